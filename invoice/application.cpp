#include "invoice/application.h"

#include <cxxabi.h>
#include <mutex>

#include <xercesc/util/PlatformUtils.hpp>

#include "invoice/objects.h"

extern "C" void* __dso_handle;

namespace ruvel14 {

CRuvel14App& theApp() {
    static CRuvel14App app;
    return app;
}

bool CRuvel14App::InitInstance() {
    comModule();
    try {
        xercesc::XMLPlatformUtils::Initialize("en_US");
        xerces_ = true;
    } catch (...) {
        return false;
    }
    return true;
}

int CRuvel14App::ExitInstance() {
    try {
        if (xerces_) {
            xerces_ = false;
            xercesc::XMLPlatformUtils::Terminate();
        }
    } catch (...) {
    }
    comModule().term();
    releaseTypeInfo();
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

// An exit handler registered after the parser library is loaded and started
// runs before that library's own static objects go, at exit and at dlclose
// (the same reasoning as the signing library's start-up).
bool startUp() {
    std::lock_guard<std::mutex> hold(phaseLock);
    if (phase != Phase::kNotStarted) return phase == Phase::kUp;
    if (theApp().InitInstance() && abi::__cxa_atexit(shutDown, nullptr, &__dso_handle) == 0) {
        phase = Phase::kUp;
        return true;
    }
    theApp().ExitInstance();
    phase = Phase::kFailed;
    return false;
}

namespace {
__attribute__((constructor)) void attach() { startUp(); }
}  // namespace

}  // namespace ruvel14
