// The library's one application object: brings up the XML libraries when the
// library is loaded and takes them down when it is unloaded.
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

}  // namespace veldoran
