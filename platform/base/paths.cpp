#include "platform/base/paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace morvik::base {

bool makeDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) makeDirectories(path.substr(0, slash), mode);
    return mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

std::string userRoot() {
    std::string root;
    if (const char* h = std::getenv("MORVIK_HOME"); h && *h) {
        root = h;
    } else if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
        root = std::string(x) + "/morvik";
    } else {
        const char* home = std::getenv("HOME");
        root = std::string(home && *home ? home : "/tmp") + "/.local/share/morvik";
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    makeDirectories(root, 0700);
    return root;
}

std::string executablePath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string modulePathOf(const void* address) {
    Dl_info info;
    if (!dladdr(address, &info) || !info.dli_fname) return {};
    // The name the module was opened by, links kept (a versioned library is
    // opened through its SONAME link, which an upgrade repoints).
    if (info.dli_fname[0] == '/') return info.dli_fname;
    char real[PATH_MAX];
    if (realpath(info.dli_fname, real)) return real;
    return info.dli_fname;
}

RegularFile RegularFile::open(const std::string& path, bool followLinks) {
    RegularFile f;
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        f.errno_ = errno;
        f.error_ = std::strerror(f.errno_);
        return f;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        f.errno_ = errno;
        f.error_ = std::strerror(f.errno_);
        close(fd);
        return f;
    }
    if (!S_ISREG(st.st_mode)) {
        f.errno_ = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        f.error_ = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        close(fd);
        return f;
    }
    f.fd_ = fd;
    f.size_ = static_cast<uint64_t>(st.st_size);
    return f;
}

RegularFile::RegularFile(RegularFile&& other) noexcept { *this = std::move(other); }

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.fd_;
        size_ = other.size_;
        errno_ = other.errno_;
        error_ = std::move(other.error_);
        other.fd_ = -1;
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) close(fd_);
}

int RegularFile::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

bool readFile(const std::string& path, std::string& bytes, std::string* error, size_t maxBytes) {
    auto failed = [error](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    RegularFile file = RegularFile::open(path);
    if (!file) return failed(file.error());
    if (file.size() > maxBytes) return failed("larger than " + std::to_string(maxBytes) + " bytes");
    std::string data;
    data.reserve(static_cast<size_t>(file.size()));
    char buf[65536];
    for (;;) {
        ssize_t n = read(file.fd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(std::strerror(errno));
        if (n == 0) break;
        // The file may grow while it is read.
        if (data.size() + static_cast<size_t>(n) > maxBytes)
            return failed("larger than " + std::to_string(maxBytes) + " bytes");
        data.append(buf, static_cast<size_t>(n));
    }
    bytes = std::move(data);
    return true;
}

bool writeFileAtomically(const std::string& path, const std::string& bytes, unsigned mode) {
    std::string tmp = path + ".tmp-XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) return false;
    bool ok = fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    int why = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        why = errno;
        ok = false;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        why = errno;
        ok = false;
    }
    if (!ok) {
        unlink(tmp.c_str());
        errno = why;  // the caller tells the user why
    }
    return ok;
}

}  // namespace morvik::base
