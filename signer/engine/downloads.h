// Fetching a URL's body for the operations, and writing a certificate as a
// PEM file that the desktop's viewer opens.
#pragma once
#include <functional>
#include <string>

#include "Veldoran11.h"

namespace veldoran {

// Closes one handle exactly once: when run, or when the guard goes.
// An exception thrown by the close function is swallowed.
template <typename Handle>
class HandleGuard {
public:
    HandleGuard(std::function<void(Handle)> close, Handle handle) : close_(std::move(close)), handle_(handle) {}
    ~HandleGuard() { run(); }
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;
    void run() noexcept {
        if (!armed_) return;
        armed_ = false;
        try {
            close_(handle_);
        } catch (...) {
        }
    }

private:
    std::function<void(Handle)> close_;
    Handle handle_;
    bool armed_ = true;
};

// The largest body downloadUrl hands back: 500 reads of 10240 bytes.
constexpr size_t kDownloadLimit = 5120000;

// GET with the library's version text as user agent. True with the whole
// body; false after recording -39 (no connection) or -40 (the transfer,
// an HTTP error status or a body over the limit). `body` changes only on
// success.
bool downloadUrl(ResultRecord& result, const std::string& url, std::string& body);

// Writes "tmp" + namePart + ".cer" into the running program's directory as
// PEM with CRLF line ends around `base64` and asks the desktop to open it.
// Where the program's directory cannot be written (an installed program),
// the file goes to the user's private $MORVIK_HOME/exported (mode 0700).
// The file is replaced, never followed through a link. Throws FileException
// when it cannot be written.
void exportCertificatePem(const std::string& base64, const std::string& namePart);
// The same with the program's directory given.
void exportCertificatePemTo(const std::string& programDirectory, const std::string& base64,
                            const std::string& namePart);

}  // namespace veldoran
