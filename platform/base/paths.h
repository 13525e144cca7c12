// Where the per-user state lives and where the running program and a loaded
// module sit on disk.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace morvik::base {

// $MORVIK_HOME, else $XDG_DATA_HOME/morvik, else ~/.local/share/morvik;
// created (mode 0700) when missing. No trailing slash.
std::string userRoot();

// Full path of the running program's executable ("" when unknown).
std::string executablePath();

// Full path of the shared object that contains `address` ("" when unknown).
std::string modulePathOf(const void* address);

// Creates a directory and its parents with the given mode; true when it exists afterwards.
bool makeDirectories(const std::string& path, unsigned mode = 0700);

// A file opened for reading that is known to be a regular file. The open
// never blocks (a FIFO or device name would otherwise wait for a writer or
// read without end): O_NONBLOCK, then fstat. The descriptor closes with it.
class RegularFile {
public:
    // `followLinks` false: a symbolic link is refused too (O_NOFOLLOW).
    static RegularFile open(const std::string& path, bool followLinks = true);
    RegularFile() = default;
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    explicit operator bool() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    uint64_t size() const { return size_; }
    // Why the open failed: the errno text, or "not a regular file".
    const std::string& error() const { return error_; }
    int errorNumber() const { return errno_; }
    // Hands the descriptor over (closing it is then the caller's job).
    int release();

private:
    int fd_ = -1;
    uint64_t size_ = 0;
    int errno_ = 0;
    std::string error_;
};

// What readFile takes at most unless told otherwise.
constexpr size_t kMaxReadFileBytes = 64u * 1024 * 1024;

// Reads a whole regular file of at most `maxBytes`; false when it cannot be
// opened or read, is no regular file or is larger (`error` says which).
bool readFile(const std::string& path, std::string& bytes, std::string* error = nullptr,
              size_t maxBytes = kMaxReadFileBytes);

// What a write did, for callers that report it or undo it.
struct FileWrite {
    std::string error;    // why it failed, for the user (names the file)
    std::string created;  // the file it made where there was none, else ""
};

// "PATH is a FIFO, not a regular file" when something other than a regular
// file (links followed) is at `path`; "" when a regular file or nothing is.
std::string notRegularFile(const std::string& path);

// Writes bytes to a temporary file beside `path` and renames it into place,
// so that a reader never sees half a file. Only a regular file is replaced,
// or a new one made; a directory, device, FIFO or socket there is refused,
// and a symbolic link is written through (it stays a link, the file it
// names gets the bytes). The file gets `mode`. On failure the temporary
// file is gone, errno says why and `outcome->error` too.
bool writeFileAtomically(const std::string& path, const std::string& bytes, unsigned mode = 0644,
                         FileWrite* outcome = nullptr);

}  // namespace morvik::base
