// A file as the file system describes it, for the caches of decoded store
// files and keys: a rewrite, a rename over it or a new file of the same
// name changes one of these. A stamp too young to be trusted (a rewrite
// within the same clock tick keeps it) is not settled: its bytes decide.
// Times are 64-bit seconds on every target; one later than this clock can
// tell (past 2038 on i386) is never settled.
#pragma once
#include <cstdint>
#include <ctime>

#include "platform/base/file_status.h"

namespace morvik::crypt {

struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    base::FileTime modified, changed;
};

inline bool sameTime(const base::FileTime& a, const base::FileTime& b) {
    return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

inline bool sameStamp(const FileStamp& a, const FileStamp& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && sameTime(a.modified, b.modified) &&
           sameTime(a.changed, b.changed);
}

inline FileStamp stampOf(const base::FileStatus& st) {
    FileStamp f;
    f.device = st.device;
    f.inode = st.inode;
    f.size = st.size;
    f.modified = st.modified;
    f.changed = st.changed;
    return f;
}

// Older than two seconds at `readAt`: trusted without reading the bytes.
inline bool settledAt(const FileStamp& stamp, const timespec& readAt) {
    constexpr int64_t kSettledSeconds = 2;
    const int64_t latest = stamp.modified.seconds > stamp.changed.seconds ? stamp.modified.seconds : stamp.changed.seconds;
    return latest + kSettledSeconds < static_cast<int64_t>(readAt.tv_sec);
}

}  // namespace morvik::crypt
