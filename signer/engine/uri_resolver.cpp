/*
 * Turns the URIs that signature references name into byte streams for the security library. A URI
 * with no scheme is resolved against the base URI when that base has a scheme; otherwise it is
 * read as a local file from the current directory. File URIs become local paths and are read as
 * regular files, while http, https and ftp bodies are fetched whole through the platform
 * retrieval, under the resolver's shared time budget, and served from memory. Every refusal or
 * failure leaves through fail as an XSECException naming the URI. The helpers below also build
 * file URIs from local names, the reverse of localFilePath.
 */
#include "signer/engine/uri_resolver.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include <xercesc/util/BinInputStream.hpp>
#include <xsec/framework/XSECException.hpp>

#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "signer/engine/url_input.h"
#include "signer/engine/utilities.h"

using namespace xercesc;

namespace veldoran {
namespace {

// Marked noreturn so callers such as resolveURI may end on it without returning a stream; the
// message carries the URI text as it stood after resolution.
[[noreturn]] void fail(const std::string& uri, const std::string& why) {
    throw XSECException(XSECException::ErrorOpeningURI, ("Error opening URI " + uri + ": " + why).c_str());
}

// Serves a fetched body from memory; the stream owns the string, so the body lives as long as the
// parser holds the stream.
class BodyStream : public BinInputStream {
public:
    explicit BodyStream(std::string body) : body_(std::move(body)) {}
    XMLFilePos curPos() const override { return pos_; }
    XMLSize_t readBytes(XMLByte* const toFill, const XMLSize_t maxToRead) override {
        // copy hands over what is left from pos_, at most maxToRead bytes, and returns 0 once the
        // body is used up, which the reader takes as the end of the stream.
        size_t n = body_.copy(reinterpret_cast<char*>(toFill), maxToRead, pos_);
        pos_ += n;
        return n;
    }
    const XMLCh* getContentType() const override { return nullptr; }

private:
    std::string body_;
    size_t pos_ = 0;
};

// A local file: regular files only (a FIFO or device would block or never
// end) and no more than a fetched body may be.
class FileStream : public BinInputStream {
public:
    FileStream(const std::string& path, const std::string& uri)
        : uri_(uri), file_(morvik::base::RegularFile::open(path)) {
        // Opening fails for a missing file or one that is not regular; the size is checked before
        // any read, so an oversized file is refused at once.
        if (!file_) fail(uri, file_.error());
        if (file_.size() > kMaxFetchedBytes) fail(uri, "larger than " + std::to_string(kMaxFetchedBytes) + " bytes");
    }
    XMLFilePos curPos() const override { return pos_; }
    XMLSize_t readBytes(XMLByte* const toFill, const XMLSize_t maxToRead) override {
        for (;;) {
            ssize_t n = read(file_.fd(), toFill, maxToRead);
            // A read interrupted by a signal is retried rather than reported.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail(uri_, std::strerror(errno));
            // pos_ counts every byte handed over so far; a read of 0 at end of file leaves it
            // unchanged and returns 0.
            pos_ += static_cast<XMLFilePos>(n);
            // It may grow while it is read.
            if (pos_ > kMaxFetchedBytes) fail(uri_, "larger than " + std::to_string(kMaxFetchedBytes) + " bytes");
            return static_cast<XMLSize_t>(n);
        }
    }
    const XMLCh* getContentType() const override { return nullptr; }

private:
    std::string uri_;
    morvik::base::RegularFile file_;
    XMLFilePos pos_ = 0;
};

// The scheme of an absolute URI ("" for a relative reference).
std::string schemeOf(const std::string& uri) {
    size_t i = 0;
    while (i < uri.size() && (std::isalnum(static_cast<unsigned char>(uri[i])) || uri[i] == '+' || uri[i] == '-' ||
                              uri[i] == '.'))
        ++i;
    if (i == 0 || i >= uri.size() || uri[i] != ':' || !std::isalpha(static_cast<unsigned char>(uri[0]))) return {};
    std::string scheme = uri.substr(0, i);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

std::string currentDirectory() {
    std::string dir(4096, '\0');
    // When getcwd fails, for instance because the path does not fit the 4096 bytes, the root is
    // used instead.
    if (!getcwd(dir.data(), dir.size())) return "/";
    // getcwd writes a terminated string, so the size is cut back to its length.
    dir.resize(std::strlen(dir.c_str()));
    return dir;
}

// Cuts at the first '?' or '#'; with neither, find_first_of gives npos and the whole text is kept.
std::string withoutQueryAndFragment(const std::string& text) { return text.substr(0, text.find_first_of("?#")); }

// A relative reference made absolute against an absolute base URI: "//"
// keeps the base's scheme, "/" its authority too, anything else its
// directory.
std::string resolvedAgainst(const std::string& base, const std::string& relative) {
    const std::string scheme = base.substr(0, base.find(':') + 1);
    if (relative.compare(0, 2, "//") == 0) return scheme + relative;
    const std::string rest = withoutQueryAndFragment(base);
    size_t pathStart = scheme.size();
    // With an authority, the path starts at the first '/' after it, or at the end of the text when
    // there is none.
    if (rest.compare(pathStart, 2, "//") == 0) pathStart = std::min(rest.find('/', pathStart + 2), rest.size());
    if (!relative.empty() && relative[0] == '/') return rest.substr(0, pathStart) + relative;
    size_t slash = rest.rfind('/');
    if (slash == std::string::npos || slash < pathStart) return rest.substr(0, pathStart) + "/" + relative;
    return rest.substr(0, slash + 1) + relative;
}

BinInputStream* openFileUri(const std::string& uri) {
    std::string path;
    if (!localFilePath(uri, path)) fail(uri, "the file is on another host");
    return new FileStream(path, uri);
}

}  // namespace

// Only a '%' followed by two hex digits is decoded, so "a%20b" becomes "a b" while "100%" and
// "%zz" are kept as they are.
std::string percentDecoded(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool localFilePath(const std::string& fileUri, std::string& path) {
    std::string rest = fileUri.substr(5);  // after "file:"
    if (rest.compare(0, 2, "//") == 0) {
        size_t slash = rest.find('/', 2);
        std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        if (!host.empty() && strcasecmp(host.c_str(), "localhost") != 0) return false;
        // An authority with no path after it names the root.
        rest = slash == std::string::npos ? "/" : rest.substr(slash);
    }
    path = percentDecoded(withoutQueryAndFragment(rest));
    return true;
}

std::string fileUriFor(const std::string& name) {
    std::string path = textAfterFirstColon(name);
    toForwardSlashes(path);
    return fileUriForPath(path);
}

std::string fileUriForPath(const std::string& given) {
    std::string path = given;
    if (path.empty() || path[0] != '/') path = currentDirectory() + "/" + path;
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            uri.push_back(hex[c >> 4]);
            uri.push_back(hex[c & 15]);
        }
    }
    return uri;
}

UriResolver::UriResolver() = default;

BinInputStream* UriResolver::resolveURI(const XMLCh* uri) {
    // A null URI is refused before any conversion.
    if (!uri) throw XSECException(XSECException::ErrorOpeningURI, "Error opening URI: no URI");
    std::string text = morvik::base::utf16ToUtf8(uri);
    std::string scheme = schemeOf(text);
    if (scheme.empty()) {
        std::string base = morvik::base::utf16ToUtf8(base_);
        // A relative reference is resolved only against a base that has a scheme; the result is
        // scanned again, so a file base leads to the file branch below.
        if (!schemeOf(base).empty()) {
            text = resolvedAgainst(base, text);
            scheme = schemeOf(text);
        } else {
            // No base: a relative reference names a file from the current directory.
            std::string path = percentDecoded(withoutQueryAndFragment(text));
            if (path.empty() || path[0] != '/') path = currentDirectory() + "/" + path;
            // The undecoded text stays as the URI named in error messages.
            return new FileStream(path, text);
        }
    }
    if (scheme == "file") return openFileUri(text);
    if (scheme == "http" || scheme == "https" || scheme == "ftp") {
        std::string body, error;
        const auto start = std::chrono::steady_clock::now();
        const bool fetched = fetchUrlForParse(text.c_str(), body, error, budget_.deadline());
        // Charged before the result is checked, so failed and timed-out fetches also use up the
        // budget that clones share.
        budget_.charge(start);
        if (!fetched) fail(text, error);
        return new BodyStream(std::move(body));
    }
    // Any other scheme, including one reached through resolution, is refused.
    fail(text, "unsupported scheme");
}

}  // namespace veldoran
