// The library's one application object: brings up the XML libraries that
// every operation relies on and takes them down again, once per process.
#pragma once

namespace veldoran {

class CVeldoranCOMApp {
public:
    // True when every library started.
    bool InitInstance();
    // Stops what was started, in reverse order; 0 at once when a stop throws.
    int ExitInstance();

    bool started() const { return xerces_ && xpath_ && xslt_ && xsec_; }

private:
    // Which libraries are up: a library that never started must not be stopped.
    bool xerces_ = false;
    bool xpath_ = false;
    bool xslt_ = false;
    bool xsec_ = false;
};

CVeldoranCOMApp& theApp();

// The library's start-up: runs InitInstance once per process and arranges
// the one ExitInstance. Every later call answers at once whether the
// libraries are up: false after a failed start-up (what did start is stopped
// again) and after the shut-down. Safe from any thread.
bool startUp();

}  // namespace veldoran
