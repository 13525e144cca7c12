// A file as stat sees it, for the caches of decoded store files and keys: a
// rewrite, a rename over it or a new file of the same name changes one of
// these. A stamp too young to be trusted (a rewrite within the same clock
// tick keeps it) is not settled: its bytes decide.
#pragma once
#include <sys/stat.h>

#include <ctime>

namespace morvik::crypt {

struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{}, changed{};
};

inline bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

inline bool sameStamp(const FileStamp& a, const FileStamp& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && sameTime(a.modified, b.modified) &&
           sameTime(a.changed, b.changed);
}

inline FileStamp stampOf(const struct stat& st) {
    FileStamp f;
    f.device = st.st_dev;
    f.inode = st.st_ino;
    f.size = st.st_size;
    f.modified = st.st_mtim;
    f.changed = st.st_ctim;
    return f;
}

// Older than two seconds at `readAt`: trusted without reading the bytes.
inline bool settledAt(const FileStamp& stamp, const timespec& readAt) {
    constexpr time_t kSettledSeconds = 2;
    const timespec& latest = stamp.modified.tv_sec > stamp.changed.tv_sec ? stamp.modified : stamp.changed;
    return latest.tv_sec + kSettledSeconds < readAt.tv_sec;
}

}  // namespace morvik::crypt
