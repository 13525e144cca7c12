// Signatures of many parts: one detached signature over many elements named
// by node paths, and one enveloping signature over many small files.
#pragma once
#include <string>

#include "Veldoran11.h"

namespace bench {

// Runs one of the commands below (argv[1]); -1 when argv names none of them.
//   gen-refs N OUT               a document of N elements under its root
//   sign-refs IN OUT PASSWORD_FILE N   detached HMAC over its first N elements
//   gen-files N DIR LIST_OUT     N small files in DIR, their names in LIST_OUT
//   sign-files LIST OUT PASSWORD_FILE  enveloping HMAC of the files LIST names
int runManyParts(int argc, char** argv, PropRecord& p);

extern const char kManyPartsUsage[];

}  // namespace bench
