/*
 * Fetches a URL's body for the engine and writes a certificate as a PEM file that the desktop
 * opens. downloadUrl turns retrieval failures into result codes. exportCertificatePemTo tries the
 * given directory first and, on a permission or missing-path error, falls back to a private
 * per-user directory. It then checks the opened file, writes all of it and hands the path to the
 * shell.
 */
#include "signer/engine/downloads.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/file_status.h"
#include "platform/base/paths.h"
#include "platform/base/shell.h"
#include "platform/net/retrieve_url.h"
#include "signer/engine/records.h"
#include "signer/engine/utilities.h"

namespace veldoran {
namespace {

std::string withSlash(const std::string& directory) {
    return !directory.empty() && directory.back() == '/' ? directory : directory + "/";
}

int createExportFile(const std::string& path) {
    // O_NOFOLLOW makes open fail when the last path component is a symbolic link, and O_TRUNC
    // empties an existing file. A new file gets 0644, less the umask.
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// An installed program's directory is not the user's to write.
bool cannotWriteThere(int error) {
    return error == EACCES || error == EPERM || error == EROFS || error == ENOENT || error == ENOTDIR;
}

// $MORVIK_HOME/exported, made or kept private (0700) to the user.
std::string privateExportDirectory() {
    const std::string dir = morvik::base::userRoot() + "/exported";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw FileException("cannot create " + dir + ": " + std::strerror(errno), errno);
    morvik::base::FileStatus st;
    // The directory must be a real directory owned by the effective user. Otherwise the call
    // throws EPERM rather than using or changing it.
    if (!morvik::base::fileStatus(dir, st, false) || !S_ISDIR(st.mode) || st.owner != geteuid())
        throw FileException(dir + " is not a directory of this user", EPERM);
    // Only the permission bits are compared, and chmod runs only when they differ. For example, a
    // mode of 0755 is tightened to 0700.
    if ((st.mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0)
        throw FileException("cannot make " + dir + " private: " + std::strerror(errno), errno);
    return dir + "/";
}

void writeAll(int fd, const std::string& path, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried, and a short write carries on from done. A zero return
        // counts as failure, so the loop cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw FileException("cannot write " + path + ": " + std::strerror(errno), errno);
        done += static_cast<size_t>(n);
    }
}

}  // namespace

bool downloadUrl(ResultRecord& result, const std::string& url, std::string& body) {
    morvik::net::RetrieveOptions options;
    options.userAgent = loadString(100);
    options.maxBytes = kDownloadLimit;
    morvik::net::RetrieveResult r = morvik::net::retrieveUrl(url, options);
    if (!r.ok) {
        // A malformed URL is reported the same way as a missing connection.
        bool noConnection = r.failure == morvik::net::RetrieveFailure::BadUrl ||
                            r.failure == morvik::net::RetrieveFailure::NoConnection;
        if (noConnection)
            recordCode(result, kNoConnection);
        else
            recordCode(result, kDownloadFailed);
        return false;
    }
    body = std::move(r.body);
    return true;
}

void exportCertificatePem(const std::string& base64, const std::string& namePart) {
    exportCertificatePemTo(moduleDirectory(), base64, namePart);
}

void exportCertificatePemTo(const std::string& directory, const std::string& base64, const std::string& namePart) {
    // A slash would put the file in some other directory, so it is refused before any path is
    // built.
    if (namePart.find('/') != std::string::npos)
        throw FileException("a certificate file name may not name a directory", EINVAL);
    const std::string file = "tmp" + namePart + ".cer";
    std::string path = withSlash(directory) + file;
    int fd = createExportFile(path);
    if (fd < 0 && cannotWriteThere(errno)) {
        path = privateExportDirectory() + file;
        fd = createExportFile(path);
    }
    if (fd < 0) throw FileException("cannot create " + path + ": " + std::strerror(errno), errno);
    {
        HandleGuard<int> guard([](int f) { close(f); }, fd);
        morvik::base::FileStatus st;
        // The check runs on the open descriptor, so the object tested is the one written.
        if (!morvik::base::fileStatus(fd, st) || !S_ISREG(st.mode))
            throw FileException(path + " is not a regular file", EINVAL);
        writeAll(fd, path, "-----BEGIN CERTIFICATE-----\r\n" + base64 + "\r\n-----END CERTIFICATE-----\r\n");
    }
    // This runs after the guard's block has closed the descriptor, so the file is complete when
    // the desktop opens it.
    morvik::base::shellOpen(path);
}

}  // namespace veldoran
