/*
 * Helpers for the user's state directory, the program's own location, and file access that refuses
 * anything but regular files. Reads open through RegularFile, which checks the descriptor it
 * holds, and readFile enforces a byte cap both from that size and while reading. Writes resolve
 * symbolic links themselves with writeTarget, fill a temporary file in the same directory and
 * rename it into place. When the target did not exist, a no-replace rename is used, so a file
 * created there meanwhile leads to another look.
 */
#include "platform/base/paths.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "platform/base/file_status.h"

namespace morvik::base {

bool makeDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    FileStatus st;
    if (fileStatus(path, st)) return S_ISDIR(st.mode);
    size_t slash = path.find_last_of('/');
    // Parents are made first, recursively; their result is not checked, since the final mkdir
    // reports failure anyway. EEXIST from the final mkdir also counts as success.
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
    // readlink adds no terminator, so the string is built from the returned length.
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
    // A relative name is made absolute against the current directory.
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
    FileStatus st;
    // Checked on the descriptor, not the path, so the type and size describe the very file that
    // was opened.
    if (!fileStatus(fd, st)) {
        f.errno_ = errno;
        f.error_ = std::strerror(f.errno_);
        close(fd);
        return f;
    }
    if (!S_ISREG(st.mode)) {
        f.errno_ = S_ISDIR(st.mode) ? EISDIR : EINVAL;
        f.error_ = S_ISDIR(st.mode) ? std::strerror(EISDIR) : "not a regular file";
        close(fd);
        return f;
    }
    f.fd_ = fd;
    f.size_ = st.size;
    return f;
}

// fd_ starts at -1, so the move assignment closes nothing and takes over the other object's
// descriptor.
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
    // The size from open rejects a large file before any memory is reserved.
    if (file.size() > maxBytes) return failed("larger than " + std::to_string(maxBytes) + " bytes");
    std::string data;
    data.reserve(static_cast<size_t>(file.size()));
    // On the heap: short of memory that is a bad_alloc, where a stack that
    // cannot grow is a crash.
    constexpr size_t kPiece = 65536;
    std::unique_ptr<char[]> buf(new char[kPiece]);
    for (;;) {
        ssize_t n = read(file.fd(), buf.get(), kPiece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(std::strerror(errno));
        if (n == 0) break;
        // The file may grow while it is read.
        if (data.size() + static_cast<size_t>(n) > maxBytes)
            return failed("larger than " + std::to_string(maxBytes) + " bytes");
        data.append(buf.get(), static_cast<size_t>(n));
    }
    bytes = std::move(data);
    return true;
}

namespace {

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "no regular file";
}

std::string notRegularText(const std::string& path, mode_t mode) {
    return path + " is " + kindOf(mode) + ", not a regular file";
}

// The file a write to `path` lands in: symbolic links followed, the last
// one's name kept where nothing is there yet. `exists` false then.
bool writeTarget(const std::string& path, std::string& target, bool& exists, FileStatus& status) {
    target = path;
    for (int hops = 0;; ++hops) {
        if (!fileStatus(target, status, false)) {
            if (errno != ENOENT) return false;
            exists = false;
            return true;
        }
        if (!S_ISLNK(status.mode)) {
            exists = true;
            return true;
        }
        // After 40 links have been followed, it gives up with ELOOP.
        if (hops == 40) {
            errno = ELOOP;
            return false;
        }
        char buf[PATH_MAX];
        ssize_t n = readlink(target.c_str(), buf, sizeof buf);
        if (n < 0) return false;
        // A full buffer means the link text may be cut short.
        if (n == static_cast<ssize_t>(sizeof buf)) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::string next(buf, static_cast<size_t>(n));
        size_t slash = target.rfind('/');
        // A relative link target is taken from the link's directory: /a/b pointing to c becomes
        // /a/c.
        if (next[0] != '/' && slash != std::string::npos) next = target.substr(0, slash + 1) + next;
        target = std::move(next);
    }
}

// Moves `tmp` to `target` where nothing may be: false with EEXIST when a
// file appeared there meanwhile.
bool renameIntoNothing(const std::string& tmp, const std::string& target) {
    if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a hard link fails where a file is.
    if (link(tmp.c_str(), target.c_str()) != 0) return false;
    unlink(tmp.c_str());
    return true;
}

}  // namespace

std::string notRegularFile(const std::string& path) {
    FileStatus st;
    // Nothing there, or a status that cannot be read, gives "" just as a regular file does.
    if (!fileStatus(path, st) || S_ISREG(st.mode)) return {};
    return notRegularText(path, st.mode);
}

bool writeFileAtomically(const std::string& path, const std::string& bytes, unsigned mode, FileWrite* outcome) {
    FileWrite ignored;
    FileWrite& out = outcome ? *outcome : ignored;
    out = {};
    auto failed = [&out](int why, std::string text) {
        out.error = text.empty() ? std::strerror(why) : std::move(text);
        errno = why;  // the caller tells the user why
        return false;
    };
    // A file made at the target between the look and the rename is looked
    // at again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each pass looks at the target again; only a new file appearing at a target that was
        // absent leads to another pass, at most three in all.
        std::string target;
        bool exists = false;
        FileStatus st;
        if (!writeTarget(path, target, exists, st)) return failed(errno, {});
        if (exists && !S_ISREG(st.mode)) return failed(S_ISDIR(st.mode) ? EISDIR : EEXIST, notRegularText(target, st.mode));

        // The temporary file sits beside the target, so the rename stays within one file system.
        std::string tmp = target + ".tmp-XXXXXX";
        int fd = mkstemp(tmp.data());
        if (fd < 0) return failed(errno, {});
        // mkstemp creates the file with mode 0600, so the requested mode is set on the descriptor
        // before any byte is written.
        bool ok = fchmod(fd, mode) == 0;
        size_t done = 0;
        while (ok && done < bytes.size()) {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A write of zero bytes would loop forever; it is treated as an I/O error.
            if (n == 0) errno = EIO;
            ok = n > 0;
            if (ok) done += static_cast<size_t>(n);
        }
        // The data reaches the disk before the new name points at it.
        ok = ok && fsync(fd) == 0;
        // errno is captured before close, which could overwrite it.
        int why = ok ? 0 : errno;
        if (close(fd) != 0 && ok) {
            why = errno;
            ok = false;
        }
        // An existing regular file is replaced by rename; an absent one is claimed only if it is
        // still absent.
        if (ok && !(exists ? rename(tmp.c_str(), target.c_str()) == 0 : renameIntoNothing(tmp, target))) {
            why = errno;
            ok = false;
        }
        if (ok) {
            if (!exists) out.created = target;
            return true;
        }
        unlink(tmp.c_str());
        // Only the EEXIST from a no-replace rename is retried; every other failure ends here, with
        // the temporary file already removed.
        if (exists || why != EEXIST) return failed(why, {});
    }
    return failed(EEXIST, {});
}

}  // namespace morvik::base
