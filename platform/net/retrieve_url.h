// Fetching the body of a URL (http, https, ftp, ldap, file) with timeouts and
// a size cap, as the system's URL retrieval does for certificate work.
#pragma once
#include <cstddef>
#include <string>

namespace morvik::net {

struct RetrieveOptions {
    long connectTimeoutSeconds = 15;
    long totalTimeoutSeconds = 60;
    size_t maxBytes = 5120000;
    std::string userAgent;  // empty: the library's default
};

struct RetrieveResult {
    bool ok = false;
    std::string body;   // complete body on success, empty otherwise
    long status = 0;    // HTTP status where there is one
    std::string error;  // what went wrong, for the caller's message
};

// Redirects are followed only to http and https; an HTTP error status is a
// failure, never a body.
RetrieveResult retrieveUrl(const std::string& url, const RetrieveOptions& options = {});

}  // namespace morvik::net
