// The security library follows a same-document RetrievalMethod by loading
// the element it names, and that element's own KeyInfo in turn, without
// limit: a RetrievalMethod that leads back to itself recurses until the
// stack ends. Documents are checked here before the library loads anything.
#pragma once
#include <xercesc/dom/DOM.hpp>

namespace veldoran {

// How many same-document RetrievalMethods one may lead through.
constexpr int kMaxRetrievalDepth = 8;

// Throws XSECException (the library's own kind, so every road reports it as
// it reports the library's faults) when a RetrievalMethod of the document
// leads back to itself, or through more than kMaxRetrievalDepth others.
void refuseRetrievalCycles(xercesc::DOMDocument* document);

}  // namespace veldoran
