/*
 * Evaluates an XPath expression over a Xerces DOM document by wrapping the document for Xalan,
 * running the expression with the document element as context node, and mapping the first selected
 * node back to the Xerces node it stands for. Quiet subclasses two Xalan contexts so that problems
 * classed as errors become std::runtime_error and all other problems are dropped. Every Xalan
 * object the evaluation needs is a local of the one call, and the returned node belongs to the
 * caller's document.
 */
#include "signer/engine/xpath_select.h"

#include <stdexcept>

#include <xalanc/XPath/ElementPrefixResolverProxy.hpp>
#include <xalanc/XPath/XObjectFactoryDefault.hpp>
#include <xalanc/XPath/XPath.hpp>
#include <xalanc/XPath/XPathConstructionContextDefault.hpp>
#include <xalanc/XPath/XPathEnvSupportDefault.hpp>
#include <xalanc/XPath/XPathExecutionContextDefault.hpp>
#include <xalanc/XPath/XPathFactoryDefault.hpp>
#include <xalanc/XPath/XPathProcessorImpl.hpp>
#include <xalanc/XalanDOM/XalanDocument.hpp>
#include <xalanc/XalanDOM/XalanElement.hpp>
#include <xalanc/XercesParserLiaison/XercesDOMSupport.hpp>
#include <xalanc/XercesParserLiaison/XercesDocumentWrapper.hpp>
#include <xalanc/XercesParserLiaison/XercesParserLiaison.hpp>

namespace veldoran {
namespace {

using namespace xalanc;

// Xalan prints its problems on standard error before it throws; this
// library reports through its results only.
template <class Context>
class Quiet : public Context {
public:
    using eSource = typename Context::eSource;
    using eClassification = typename Context::eClassification;
    // This overload and the one without a Locator behave alike: only the error classification
    // throws, and warnings and messages return without effect so evaluation goes on.
    void problem(eSource, eClassification c, const XalanDOMString&, const Locator*, const XalanNode*) override {
        if (c == Context::eError) throw std::runtime_error("XPath error");
    }
    void problem(eSource, eClassification c, const XalanDOMString&, const XalanNode*) override {
        if (c == Context::eError) throw std::runtime_error("XPath error");
    }
};

}  // namespace

// The liaison, the wrapped document, the factories and the compiled path are all locals of this
// call; only the returned node outlives it, and it belongs to `document`, not to anything built
// here.
xercesc::DOMNode* selectSingleNode(xercesc::DOMDocument* document, const std::u16string& expression) {
    XercesParserLiaison liaison;
    XercesDOMSupport domSupport(liaison);
    // The wrapper maps Xalan's nodes back to the Xerces nodes they stand for.
    XalanDocument* wrapped = liaison.createDocument(document, true, true, true);
    XercesDocumentWrapper* wrapper = liaison.mapDocumentToWrapper(wrapped);
    XalanNode* context = wrapped->getDocumentElement();
    // A document with no document element has no context node, so nothing is selected and null is
    // returned before any expression is compiled.
    if (!context) return nullptr;

    Quiet<XPathEnvSupportDefault> envSupport;
    Quiet<XPathConstructionContextDefault> construction;
    XObjectFactoryDefault objects;
    XPathFactoryDefault paths;
    XPathProcessorImpl processor;
    // No namespace node: prefixes in the expression are not bound.
    ElementPrefixResolverProxy prefixes(nullptr, envSupport, domSupport);
    XPath* xpath = paths.create();
    processor.initXPath(*xpath, construction, XalanDOMString(expression.c_str()), prefixes);
    XPathExecutionContextDefault execution(envSupport, domSupport, objects, context, nullptr, &prefixes);
    XObjectPtr result = xpath->execute(context, prefixes, execution);
    // An expression that yields a number, string or boolean selects no node, so it gives null
    // rather than an error.
    if (result->getType() != XObject::eTypeNodeSet) return nullptr;
    const NodeRefListBase& nodes = result->nodeset();
    // Only the first node of the set is kept, and an empty set gives null.
    XalanNode* found = nodes.getLength() ? nodes.item(0) : nullptr;
    // mapNode gives a const Xerces node; the const is dropped because the node is one of the
    // caller's own document.
    return found ? const_cast<xercesc::DOMNode*>(wrapper->mapNode(found)) : nullptr;
}

}  // namespace veldoran
