// The component's one application object: the COM module's state and the
// per-process start of the XML parser, once per process.
#pragma once

namespace ruvel14 {

class CRuvel14App {
public:
    // True when the parser platform is up.
    bool InitInstance();
    // Stops the parser platform if this object started it, then the module.
    int ExitInstance();
    bool started() const { return xerces_; }

private:
    // The parser platform counts its starts: the signing library in the same
    // process starts and stops it on its own count, in either order.
    bool xerces_ = false;
};

CRuvel14App& theApp();

// Runs InitInstance once per process and arranges the one ExitInstance;
// later calls answer whether the component is up. Safe from any thread.
bool startUp();

}  // namespace ruvel14
