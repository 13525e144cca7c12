/*
 * Fills FileStatus from one statx call, either by a path relative to the working directory or,
 * with an empty path and AT_EMPTY_PATH, for an open descriptor itself.
 */
#include "platform/base/file_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace morvik::base {

namespace {

bool described(int dirfd, const char* path, int flags, FileStatus& status) {
    struct statx sx;
    if (statx(dirfd, path, flags, STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME,
              &sx) != 0)
        return false;
    status.mode = sx.stx_mode;
    status.owner = sx.stx_uid;
    // statx reports the device as major and minor halves; makedev joins them into the dev_t form
    // that stat would give.
    status.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    status.inode = sx.stx_ino;
    status.size = sx.stx_size;
    status.modified = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    status.changed = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    return true;
}

}  // namespace

bool fileStatus(const std::string& path, FileStatus& status, bool followLinks) {
    return described(AT_FDCWD, path.c_str(), followLinks ? 0 : AT_SYMLINK_NOFOLLOW, status);
}

bool fileStatus(int fd, FileStatus& status) { return described(fd, "", AT_EMPTY_PATH, status); }

}  // namespace morvik::base
