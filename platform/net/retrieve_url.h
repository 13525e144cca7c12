// Fetching the body of a URL (http, https, ftp, ldap, file) with timeouts and
// a size cap, as the system's URL retrieval does for certificate work.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>

namespace morvik::net {

struct RetrieveOptions {
    long connectTimeoutSeconds = 15;
    long totalTimeoutSeconds = 60;
    size_t maxBytes = 5120000;
    std::string userAgent;  // empty: the library's default
    // When set, the end of the caller's whole time for fetching: both
    // timeouts shrink to what remains of it, and a retrieval after it fails
    // at once (RetrieveFailure::Timeout).
    std::chrono::steady_clock::time_point deadline{};
};

// Why a retrieval failed, for callers that tell "no connection" from "the
// transfer went wrong".
enum class RetrieveFailure {
    None,
    BadUrl,             // not a URL, or a scheme other than the five
    NoConnection,       // host not found, refused, or not reached in time
    HttpStatus,         // the server answered with an error status
    TooLarge,           // more than maxBytes
    Timeout,            // connected, but the whole transfer took too long
    NotFound,           // the file, FTP path or LDAP entry is not there
    NoValue,            // an LDAP answer without an attribute value
    Transfer,           // anything else that broke the transfer
};

struct RetrieveResult {
    bool ok = false;
    std::string body;   // complete body on success, empty otherwise
    long status = 0;    // HTTP status where there is one
    std::string error;  // what went wrong, for the caller's message
    RetrieveFailure failure = RetrieveFailure::None;
};

// Redirects are followed only to http and https; an HTTP error status is a
// failure, never a body. For an ldap URL the body is the first attribute
// value of the answer, decoded (a revocation list's DER bytes).
RetrieveResult retrieveUrl(const std::string& url, const RetrieveOptions& options = {});

// The first attribute value of an LDAP answer as libcurl writes it
// ("DN: ..." then tab-indented "attr: text" or "attr:: base64" lines).
// False when the answer holds none or its base64 does not decode.
bool firstLdapValue(const std::string& answer, std::string& value);

}  // namespace morvik::net
