#include "signer/engine/xpath_select.h"

#include <xalanc/XPath/XPathEvaluator.hpp>
#include <xalanc/XalanDOM/XalanDocument.hpp>
#include <xalanc/XalanDOM/XalanElement.hpp>
#include <xalanc/XercesParserLiaison/XercesDOMSupport.hpp>
#include <xalanc/XercesParserLiaison/XercesDocumentWrapper.hpp>
#include <xalanc/XercesParserLiaison/XercesParserLiaison.hpp>

namespace veldoran {

xercesc::DOMNode* selectSingleNode(xercesc::DOMDocument* document, const std::u16string& expression) {
    using namespace xalanc;
    XercesParserLiaison liaison;
    XercesDOMSupport support(liaison);
    // The wrapper maps Xalan's nodes back to the Xerces nodes they stand for.
    XalanDocument* wrapped = liaison.createDocument(document, true, true, true);
    XercesDocumentWrapper* wrapper = liaison.mapDocumentToWrapper(wrapped);
    XalanNode* context = wrapped->getDocumentElement();
    if (!context) return nullptr;
    XPathEvaluator evaluator;
    XalanNode* found = evaluator.selectSingleNode(support, context, expression.c_str());
    return found ? const_cast<xercesc::DOMNode*>(wrapper->mapNode(found)) : nullptr;
}

}  // namespace veldoran
