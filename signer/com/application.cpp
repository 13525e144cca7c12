#include "signer/com/application.h"

#include <xalanc/XPath/XPathEvaluator.hpp>
#include <xalanc/XalanTransformer/XalanTransformer.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>

namespace veldoran {

CVeldoranCOMApp& theApp() {
    static CVeldoranCOMApp app;
    return app;
}

bool CVeldoranCOMApp::InitInstance() {
    try {
        xercesc::XMLPlatformUtils::Initialize("en_US");
        xerces_ = true;
        xalanc::XPathEvaluator::initialize();
        xpath_ = true;
        xalanc::XalanTransformer::initialize();
        xslt_ = true;
        XSECPlatformUtils::Initialise();
        xsec_ = true;
    } catch (...) {
        return false;
    }
    return true;
}

int CVeldoranCOMApp::ExitInstance() {
    try {
        if (xsec_) { XSECPlatformUtils::Terminate(); xsec_ = false; }
        if (xslt_) { xalanc::XalanTransformer::terminate(); xslt_ = false; }
        if (xpath_) { xalanc::XPathEvaluator::terminate(); xpath_ = false; }
        if (xerces_) { xercesc::XMLPlatformUtils::Terminate(); xerces_ = false; }
    } catch (...) {
        return 0;
    }
    return 0;
}

namespace {
// The loader's attach and detach steps. A failed start-up fails the load as
// far as this platform allows: the library stays loaded but every operation
// would fail, so we stop what started and say so.
__attribute__((constructor)) void attach() {
    if (!theApp().InitInstance()) theApp().ExitInstance();
}
__attribute__((destructor)) void detach() { theApp().ExitInstance(); }
}  // namespace

}  // namespace veldoran
