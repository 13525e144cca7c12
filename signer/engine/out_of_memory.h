// Failures that are a lack of memory, whatever form the library that ran
// out gives them, so that no road reports them as a verdict on the input.
#pragma once
#include "Veldoran11.h"

namespace veldoran {

// Inside a catch handler: when the exception handled says that memory ran
// out (std::bad_alloc, the parser's OutOfMemoryException, the security
// library's allocation failures, or any failure of it over an OpenSSL call
// that ran out of memory), records that (recordOutOfMemory) and returns
// true; otherwise records nothing.
bool recordIfOutOfMemory(ResultRecord& result);
// Inside a catch (...) handler: the out-of-memory result, or else code 0
// with no text, as for any exception that says nothing of itself.
void recordUnknownException(ResultRecord& result);

}  // namespace veldoran
