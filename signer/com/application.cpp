#include "signer/com/application.h"

#include "signer/com/com_module.h"

#include <cxxabi.h>
#include <mutex>

#include <openssl/crypto.h>
#include <xalanc/XPath/XPathEvaluator.hpp>
#include <xalanc/XalanTransformer/XalanTransformer.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>

// This object's own handle, as the compiler's start files define it.
extern "C" void* __dso_handle;

namespace veldoran {

CVeldoranCOMApp& theApp() {
    static CVeldoranCOMApp app;
    return app;
}

bool CVeldoranCOMApp::InitInstance() {
    // The COM module first: built now, its static storage outlives the
    // shut-down handler that startUp registers afterwards.
    comModule();
    typeInfoOf(IID_IVeldoran);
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
    termComModule();
    return 0;
}

namespace {

enum class Phase { kNotStarted, kUp, kFailed, kDown };

std::mutex phaseLock;
Phase phase = Phase::kNotStarted;

void shutDown(void*) {
    std::lock_guard<std::mutex> hold(phaseLock);
    if (phase != Phase::kUp) return;
    phase = Phase::kDown;
    theApp().ExitInstance();
}

}  // namespace

// Why the shut-down is an exit handler and not a destructor function: the
// XML libraries' static objects are C++ statics, whose destructors the C
// run time registers with __cxa_atexit when their library is loaded. exit()
// runs those handlers, newest first, before the loader runs any library's
// destructor functions (fini_array); for a library opened with dlopen they
// are all newer than the loader's own handler, so Xalan's statics were gone
// when a destructor-attribute shut-down called XalanTransformer::terminate.
// A handler registered here, after those libraries are loaded and started
// (and after OpenSSL has registered its own clean-up), is newer than all of
// theirs and so runs before any of them: at exit, and at dlclose, which runs
// this object's handlers (__cxa_finalize) before its dependencies go.
bool startUp() {
    std::lock_guard<std::mutex> hold(phaseLock);
    if (phase != Phase::kNotStarted) return phase == Phase::kUp;
    OPENSSL_init_crypto(0, nullptr);
    if (theApp().InitInstance() && abi::__cxa_atexit(shutDown, nullptr, &__dso_handle) == 0) {
        phase = Phase::kUp;
        return true;
    }
    theApp().ExitInstance();
    phase = Phase::kFailed;
    return false;
}

namespace {
// The loader's attach step starts the libraries, so that whatever links this
// library finds them up; the exports and the activation entry check again.
__attribute__((constructor)) void attach() { startUp(); }
}  // namespace

}  // namespace veldoran
