// What the file system says of a file, read with statx: its seconds are 64
// bits on every target, so a file dated after 2038 reads the same on i386
// (whose stat fails with EOVERFLOW there) as on x86_64.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace morvik::base {

struct FileTime {
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
};

struct FileStatus {
    mode_t mode = 0;
    uid_t owner = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    FileTime modified, changed;
};

// `followLinks` false: a symbolic link is described itself (as lstat does).
// False with errno set when the file cannot be looked at.
bool fileStatus(const std::string& path, FileStatus& status, bool followLinks = true);
bool fileStatus(int fd, FileStatus& status);

}  // namespace morvik::base
