// A private X server for the tests that open real windows: Xvfb on a free
// display number (it picks one itself), stopped when the tests end.
#pragma once
#include <string>
#include <sys/types.h>

class XvfbDisplay {
public:
    XvfbDisplay() = default;
    ~XvfbDisplay() { stop(); }
    // Starts the server and points $DISPLAY at it; false when it did not come up.
    bool start();
    void stop();
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};
