// XPath, XPath Filter 2.0 and XSLT transforms run expressions and programs
// from the signature over the document. Before the security library runs
// any of them, their cost is bounded from the document's size and depth,
// and a style sheet must read nothing from outside and always end.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include <xercesc/dom/DOM.hpp>

#include "signer/engine/reference_checks.h"

namespace veldoran {

// kAlgorithmNotAllowed, followed by the transform's URI and the reason, for
// the first transform under `signature` (its references and manifests)
// that is refused; no refusal otherwise.
Refusal refusalOfTransforms(xercesc::DOMElement* signature);

// The security library resolves the prefixes of an XPath (transform or
// filter) only by the declarations on the XPath element itself, not by
// those it inherits. While this lives, each such element also carries the
// declarations of prefixes it inherits; they are redundant there, so the
// canonical form is unchanged, and they are removed again at the end.
class InheritedNamespaces {
public:
    explicit InheritedNamespaces(xercesc::DOMElement* signature);
    ~InheritedNamespaces();
    InheritedNamespaces(const InheritedNamespaces&) = delete;
    InheritedNamespaces& operator=(const InheritedNamespaces&) = delete;

private:
    std::vector<std::pair<xercesc::DOMElement*, std::u16string>> added_;  // element, prefix
};

// In the XPath data model a CDATA section is text, but the XPath engine
// tells it from text, so that text() misses it. While this lives, and only
// when the signature has an XPath or XPath Filter 2.0 transform, each CDATA
// section of the document outside the signature stands as a text node of
// the same data (the canonical form is the same); the sections are put
// back at the end.
class CdataAsText {
public:
    explicit CdataAsText(xercesc::DOMElement* signature);
    ~CdataAsText();
    CdataAsText(const CdataAsText&) = delete;
    CdataAsText& operator=(const CdataAsText&) = delete;

private:
    std::vector<std::pair<xercesc::DOMNode*, xercesc::DOMNode*>> swapped_;  // text, section
};

}  // namespace veldoran
