/*
 * Fetches a URL's body for certificate work. File URLs are read straight from disk; the other
 * schemes go through libcurl, with redirects, timeouts bounded by an optional deadline, and a size
 * cap enforced by a BodySink. Failures are sorted into RetrieveFailure kinds by classify, plus a
 * check of the connect time. For LDAP, firstLdapValue takes the first attribute value from
 * libcurl's text listing and, when it is base64, decodes it before the cap is applied to it.
 */
#include "platform/net/retrieve_url.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <memory>

#include <openssl/evp.h>

#include "platform/base/paths.h"
#include "platform/net/curl_support.h"

namespace morvik::net {
namespace {

bool hasScheme(const std::string& url, const char* scheme) {
    size_t n = std::char_traits<char>::length(scheme);
    return url.size() > n && strncasecmp(url.c_str(), scheme, n) == 0;
}

// Maps libcurl codes to failure kinds; codes not listed, a write error among them, fall to
// Transfer.
RetrieveFailure classify(CURLcode code) {
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return RetrieveFailure::BadUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_LDAP_CANNOT_BIND:
        return RetrieveFailure::NoConnection;
    case CURLE_HTTP_RETURNED_ERROR:
        return RetrieveFailure::HttpStatus;
    case CURLE_OPERATION_TIMEDOUT:
        return RetrieveFailure::Timeout;
    case CURLE_FILE_COULDNT_READ_FILE:
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_LDAP_SEARCH_FAILED:
        return RetrieveFailure::NotFound;
    case CURLE_FILESIZE_EXCEEDED:
        return RetrieveFailure::TooLarge;
    default:
        return RetrieveFailure::Transfer;
    }
}

// Strips blanks and line breaks, then requires a multiple of four characters. EVP_DecodeBlock
// counts three bytes per group, padding included, so the trailing "=" signs are taken off: "QQ=="
// decodes to 3 bytes with pad 2, leaving 1.
bool decodeBase64(const std::string& text, std::string& out) {
    std::string clean;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean += c;
    if (clean.size() % 4 != 0) return false;
    out.assign(clean.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0) return false;
    size_t pad = 0;
    if (!clean.empty() && clean.back() == '=') pad = clean.size() >= 2 && clean[clean.size() - 2] == '=' ? 2 : 1;
    out.resize(static_cast<size_t>(n) - pad);
    return true;
}

// A hex digit's value, or -1 for any other character.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A file URL read here rather than by libcurl, which would open a FIFO and
// wait for a writer, or read a device without end: regular files only.
RetrieveResult readFileUrl(const std::string& url, size_t maxBytes) {
    RetrieveResult result;
    std::string rest = url.substr(7);  // after "file://"
    size_t slash = rest.find('/');
    std::string host = rest.substr(0, slash);
    if (slash == std::string::npos || (!host.empty() && strcasecmp(host.c_str(), "localhost") != 0)) {
        result.failure = RetrieveFailure::BadUrl;
        result.error = "not a file on this host: " + url;
        return result;
    }
    // Query and fragment are cut off; with neither, npos minus slash runs past the end and substr
    // keeps the rest.
    std::string encoded = rest.substr(slash, rest.find_first_of("?#", slash) - slash);
    std::string path;
    for (size_t i = 0; i < encoded.size(); ++i) {
        int hi, lo;
        // A "%" followed by two hex digits becomes that byte, so "%20" becomes a blank; any other
        // "%" is kept as it is.
        if (encoded[i] == '%' && i + 2 < encoded.size() && (hi = hexValue(encoded[i + 1])) >= 0 &&
            (lo = hexValue(encoded[i + 2])) >= 0) {
            path.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            path.push_back(encoded[i]);
        }
    }
    std::string error;
    if (!base::readFile(path, result.body, &error, maxBytes)) {
        // Opened again only to tell an oversized file (TooLarge) from any other read failure
        // (NotFound).
        base::RegularFile probe = base::RegularFile::open(path);
        result.body.clear();
        result.failure = probe && probe.size() > maxBytes ? RetrieveFailure::TooLarge : RetrieveFailure::NotFound;
        result.error = url + ": " + error;
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace

// Scans line by line and takes the first tab-indented line that has a colon. A "::" marks base64,
// so "\tattr:: QQ==" yields one byte, while "\tattr: abc" yields "abc" with any trailing carriage
// return removed.
bool firstLdapValue(const std::string& answer, std::string& value) {
    size_t pos = 0;
    while (pos < answer.size()) {
        size_t end = answer.find('\n', pos);
        if (end == std::string::npos) end = answer.size();
        std::string line = answer.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line[0] != '\t') continue;  // "DN:" lines and blanks
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (colon + 1 < line.size() && line[colon + 1] == ':') {
            size_t start = colon + 2;
            if (start < line.size() && line[start] == ' ') ++start;
            return decodeBase64(line.substr(start), value);
        }
        size_t start = colon + 1;
        if (start < line.size() && line[start] == ' ') ++start;
        value = line.substr(start);
        if (!value.empty() && value.back() == '\r') value.pop_back();
        return true;
    }
    return false;
}

RetrieveResult retrieveUrl(const std::string& url, const RetrieveOptions& options) {
    initialiseCurlOnce();
    RetrieveResult result;
    if (!hasScheme(url, "http://") && !hasScheme(url, "https://") && !hasScheme(url, "ftp://") &&
        !hasScheme(url, "ldap://") && !hasScheme(url, "file://")) {
        result.failure = RetrieveFailure::BadUrl;
        result.error = "not an http, https, ftp, ldap or file URL: " + url;
        return result;
    }
    // Dispatched before libcurl, so file URLs never reach it, whatever CURLOPT_PROTOCOLS_STR
    // allows.
    if (hasScheme(url, "file://")) return readFileUrl(url, options.maxBytes);
    long connectMs = options.connectTimeoutSeconds * 1000;
    long totalMs = options.totalTimeoutSeconds * 1000;
    // A default-constructed time point means no deadline.
    if (options.deadline != std::chrono::steady_clock::time_point{}) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(options.deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.failure = RetrieveFailure::Timeout;
            result.error = "the time for fetching is used up: " + url;
            return result;
        }
        // Zero is libcurl's "no limit of our own": the deadline is then the limit.
        const long remaining = static_cast<long>(std::min<long long>(left.count(), 24L * 3600 * 1000));
        // remaining is capped at a day so it fits a long. With limits of 15 s and 60 s and 4 s
        // left before the deadline, both become 4000 ms.
        connectMs = connectMs > 0 ? std::min(connectMs, remaining) : remaining;
        totalMs = totalMs > 0 ? std::min(totalMs, remaining) : remaining;
    }
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        result.failure = RetrieveFailure::Transfer;
        result.error = "cannot start the URL retrieval";
        return result;
    }
    std::string body;
    // For the default cap of 5120000 bytes, the LDAP sink allows 1706666 * 4 + 4096 = 6830760
    // bytes; the decoded value is checked against the real cap later.
    const bool ldap = hasScheme(url, "ldap://");
    // An LDAP answer carries the value in base64 text: a third larger, and a line around it.
    BodySink sink{&body, ldap ? options.maxBytes / 3 * 4 + 4096 : options.maxBytes};
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https,ftp,ldap,file");
    // Redirects may lead only to http or https, so a server cannot turn the fetch to ftp, ldap or
    // file.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, totalMs);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // An HTTP status of 400 or more then ends the transfer as CURLE_HTTP_RETURNED_ERROR, which
    // classify makes HttpStatus.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    if (!options.userAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.userAgent.c_str());
    CURLcode code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    // Checked before the code, because the sink's refusal surfaces as a write error.
    if (sink.overflow) {
        result.failure = RetrieveFailure::TooLarge;
        result.error = "the answer is larger than " + std::to_string(options.maxBytes) + " bytes";
    } else if (code != CURLE_OK) {
        result.failure = classify(code);
        curl_off_t connected = 0;
        if (result.failure == RetrieveFailure::Timeout &&
            curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected == 0)
            result.failure = RetrieveFailure::NoConnection;  // the connection itself timed out
        if (result.failure == RetrieveFailure::HttpStatus)
            result.error = "the server answered with HTTP status " + std::to_string(result.status);
        else
            result.error = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
    } else if (ldap) {
        std::string value;
        if (!firstLdapValue(body, value)) {
            result.failure = RetrieveFailure::NoValue;
            result.error = "the LDAP answer holds no attribute value";
        } else if (value.size() > options.maxBytes) {
            result.failure = RetrieveFailure::TooLarge;
            result.error = "the answer is larger than " + std::to_string(options.maxBytes) + " bytes";
        } else {
            result.ok = true;
            result.body = std::move(value);
        }
    } else {
        result.ok = true;
        result.body = std::move(body);
    }
    return result;
}

}  // namespace morvik::net
