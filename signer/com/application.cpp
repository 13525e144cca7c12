#include "signer/com/application.h"

#include "signer/com/com_module.h"
#include "signer/engine/crypto_provider.h"
#include "signer/engine/out_of_memory.h"
#include "signer/engine/records.h"
#include "signer/engine/result_codes.h"

#include <chrono>
#include <cxxabi.h>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/base/lasting.h"
#include "platform/crypt/caches.h"
#include "platform/crypt/openssl_memory.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <xalanc/XPath/XPathEvaluator.hpp>
#include <xalanc/XalanTransformer/XalanTransformer.hpp>
#include <xercesc/util/PanicHandler.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>

// This object's own handle, as the compiler's start files define it.
extern "C" void* __dso_handle;

namespace veldoran {

CVeldoranCOMApp& theApp() {
    static CVeldoranCOMApp app;
    return app;
}

namespace {

// The parser's default panic handler ends the process (exit(-1)), from
// inside the loader when the library is loaded; this one throws, so that a
// parser that cannot start fails the start-up instead, and the host lives.
class ThrowingPanic : public xercesc::PanicHandler {
public:
    void panic(const PanicReasons reason) override {
        throw std::runtime_error(std::string("XML parser: ") + getPanicReasonString(reason));
    }
};
// Built on first use: the load's start-up runs before this file's statics.
xercesc::PanicHandler* throwingPanic() {
    static morvik::base::Lasting<ThrowingPanic> handler;
    return &*handler;
}

// OpenSSL sets its random source up on first use and, short of memory
// there, says only that it could not: set up now, for the thread that
// loads the library, that failure is the start-up's, not a call's verdict.
void setUpRandomSource() {
    unsigned char byte;
    if (RAND_bytes(&byte, 1) != 1 || RAND_priv_bytes(&byte, 1) != 1)
        throw std::runtime_error("the random source could not be set up");
}

// The libraries in their start order.
const LibraryStep kXmlLibraries[] = {
    {"XML parser platform",
     [] {
         // Set before the start-up too: the parser may panic before it takes
         // the handler it is given.
         xercesc::XMLPlatformUtils::fgUserPanicHandler = throwingPanic();
         xercesc::XMLPlatformUtils::Initialize("en_US", nullptr, throwingPanic());
     },
     [] { xercesc::XMLPlatformUtils::Terminate(); }},
    {"XPath evaluator", [] { xalanc::XPathEvaluator::initialize(); }, [] { xalanc::XPathEvaluator::terminate(); }},
    {"XSLT transformer", [] { xalanc::XalanTransformer::initialize(); },
     [] { xalanc::XalanTransformer::terminate(); }},
    // Its OpenSSL provider, with decoded certificates shared; the library
    // takes it over and deletes it on shut-down.
    {"XML security library",
     [] {
         XSECPlatformUtils::Initialise(makeCryptoProvider());
         setUpRandomSource();
     },
     [] { XSECPlatformUtils::Terminate(); }},
};

}  // namespace

CVeldoranCOMApp::CVeldoranCOMApp() :
    CVeldoranCOMApp(std::vector<LibraryStep>(std::begin(kXmlLibraries), std::end(kXmlLibraries)), &termComModule) {}

CVeldoranCOMApp::CVeldoranCOMApp(std::vector<LibraryStep> steps, void (*termModule)()) :
    steps_(std::move(steps)), termModule_(termModule), up_(steps_.size(), false) {}

bool CVeldoranCOMApp::started() const {
    for (bool up : up_)
        if (!up) return false;
    return true;
}

bool CVeldoranCOMApp::InitInstance(std::string* why) {
    // The COM module first: built now, its static storage outlives the
    // shut-down handler that startUp registers afterwards.
    comModule();
    typeInfoOf(IID_IVeldoran);
    try {
        for (size_t i = 0; i < steps_.size(); ++i) {
            steps_[i].start();
            up_[i] = true;
        }
    } catch (const std::exception& e) {
        try {
            if (why) *why = e.what();
        } catch (...) {
        }
        return false;
    } catch (...) {
        return false;
    }
    return true;
}

int CVeldoranCOMApp::ExitInstance() {
    try {
        for (size_t i = steps_.size(); i-- > 0;) {
            if (!up_[i]) continue;
            up_[i] = false;
            steps_[i].stop();
        }
    } catch (...) {
        return 0;
    }
    if (termModule_) termModule_();
    return 0;
}

namespace {

// Never destroyed: a thread may still enter while the exit handlers run.
StartUp& processStartUp() {
    static morvik::base::Lasting<StartUp> s(theApp());
    return *s;
}

// How long a shut-down waits for the calls still running; past it (a long
// call, or one that waits on what the exiting thread holds) the libraries
// are left up for the process's end.
constexpr std::chrono::seconds kCallsDrain{10};

// What every operation answers when the XML libraries are not up.
constexpr int kNotStartedText = 200;

void shutDownAtExit(void* startUp) { static_cast<StartUp*>(startUp)->shutDown(); }

}  // namespace

void StartUp::shutDown() {
    std::unique_lock<std::mutex> hold(lock_);
    if (phase_ != Phase::kUp) return;
    // New calls are refused from here on; the running ones finish first.
    phase_ = Phase::kClosing;
    if (!idle_.wait_for(hold, kCallsDrain, [this] { return calls_ == 0; })) return;
    phase_ = Phase::kDown;
    app_.ExitInstance();
    morvik::crypt::releaseCaches();
}

bool StartUp::enter(bool atExit) {
    std::lock_guard<std::mutex> hold(lock_);
    if (phase_ == Phase::kNotStarted) startLocked(atExit);
    if (phase_ != Phase::kUp) return false;
    ++calls_;
    return true;
}

void StartUp::leave() {
    std::lock_guard<std::mutex> hold(lock_);
    if (--calls_ == 0) idle_.notify_all();
}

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
bool StartUp::start(bool atExit) {
    std::lock_guard<std::mutex> hold(lock_);
    if (phase_ != Phase::kNotStarted) return phase_ == Phase::kUp;
    return startLocked(atExit);
}

bool StartUp::startLocked(bool atExit) {
    // Short of memory anything here may throw; the load goes on and the
    // calls report the failure.
    try {
        OPENSSL_init_crypto(0, nullptr);
        if (app_.InitInstance(&failure_) &&
            (!atExit || abi::__cxa_atexit(shutDownAtExit, this, &__dso_handle) == 0)) {
            morvik::crypt::holdCaches();
            phase_ = Phase::kUp;
            return true;
        }
    } catch (const std::exception& e) {
        try {
            failure_ = e.what();
        } catch (...) {
        }
    } catch (...) {
    }
    phase_ = Phase::kFailed;
    try {
        app_.ExitInstance();
    } catch (...) {
    }
    return false;
}

std::string StartUp::failure() {
    std::lock_guard<std::mutex> hold(lock_);
    return failure_;
}

bool startUp() { return processStartUp().start(true); }

LibraryCall::LibraryCall() : entered_(processStartUp().enter(true)) {}

LibraryCall::~LibraryCall() {
    if (entered_) processStartUp().leave();
}

ResultRecord runStarted(ResultRecord (*operation)(const PropRecord&), const PropRecord& prop) {
    ResultRecord r = newResultRecord();
    // Nothing escapes into a C caller; short of memory, the answer still fits the record.
    try {
        LibraryCall call;
        // What earlier calls on this thread left on OpenSSL's error queue
        // is not read as this call's.
        morvik::crypt::forgetOpenSslErrors();
        if (call) return operation(prop);
        recordError(r, kSecurityLibraryError, kNotStartedText, processStartUp().failure());
    } catch (const std::exception& e) {
        recordErrorText(r, kCaughtException, e.what());
    } catch (...) {
        recordUnknownException(r);
    }
    return r;
}

namespace {
// The loader's attach step starts the libraries, so that whatever links this
// library finds them up; the exports and the activation entry check again.
// Nothing may escape into the loader: a failure stays for the calls to report.
__attribute__((constructor)) void attach() {
    try {
        startUp();
    } catch (...) {
    }
}
}  // namespace

}  // namespace veldoran
