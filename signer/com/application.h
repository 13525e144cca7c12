// The library's one application object: brings up the COM module and the
// XML libraries that every operation relies on and takes them down again,
// once per process.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Veldoran11.h"

namespace veldoran {

// One library the application starts: its start and its stop (either may throw).
struct LibraryStep {
    const char* name;
    void (*start)();
    void (*stop)();
};

class CVeldoranCOMApp {
public:
    // The four XML libraries in their order: parser platform, XPath
    // evaluator, XSLT transformer, security library.
    CVeldoranCOMApp();
    // Other steps in their place (the engine tests use it to make a start fail).
    CVeldoranCOMApp(std::vector<LibraryStep> steps, void (*termModule)());

    // True when every library started; stops at the first that throws (what
    // started stays up until ExitInstance), with its text in `why`.
    bool InitInstance(std::string* why = nullptr);
    // Stops what was started, in reverse order, then the COM module; 0 at
    // once, skipping the rest, when a stop throws.
    int ExitInstance();

    bool started() const;

private:
    std::vector<LibraryStep> steps_;
    void (*termModule_)();
    // Which libraries are up: a library that never started must not be stopped.
    std::vector<bool> up_;
};

CVeldoranCOMApp& theApp();

// Runs an application's InitInstance once and arranges its one ExitInstance.
// Every later start() answers at once whether the libraries are up: false
// after a failed start-up (what did start is stopped again) and after the
// shut-down. Calls into the libraries enter and leave through it, so that
// the shut-down waits for the calls still running and refuses new ones.
// Safe from any thread.
class StartUp {
public:
    explicit StartUp(CVeldoranCOMApp& app) : app_(app) {}
    // `atExit`: register the shut-down to run at exit and at unloading.
    bool start(bool atExit = false);
    void shutDown();
    // Starts when not yet started; true, with the call counted, while the
    // libraries are up; false once they are not (then leave() is not called).
    bool enter(bool atExit = false);
    void leave();
    // What made the start-up fail, when it said.
    std::string failure();
private:
    enum class Phase { kNotStarted, kUp, kFailed, kClosing, kDown };
    bool startLocked(bool atExit);
    CVeldoranCOMApp& app_;
    std::mutex lock_;
    std::condition_variable idle_;
    Phase phase_ = Phase::kNotStarted;
    int calls_ = 0;
    std::string failure_;
};

// The library's start-up: the process's StartUp of theApp().
bool startUp();

// One call into the libraries: holds them up while it lives; false when
// they are not up (never started, failed, or shutting down).
class LibraryCall {
public:
    LibraryCall();
    ~LibraryCall();
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;
    explicit operator bool() const { return entered_; }
private:
    bool entered_;
};

// Runs one operation while the libraries are up; when they are not, a
// record that says so.
ResultRecord runStarted(ResultRecord (*operation)(const PropRecord&), const PropRecord& prop);

}  // namespace veldoran
