// One HTTP/1.0 POST with its answer, for SOAP services: connect and total
// timeouts, a cap on the answer's size, no redirects, only status 200.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "platform/net/retrieve_url.h"

namespace morvik::net {

struct PostOptions {
    long connectTimeoutSeconds = 15;
    long totalTimeoutSeconds = 60;
    size_t maxBytes = 1048576;
    // Sent as they are ("Name: value").
    std::vector<std::string> headers;
};

// http URLs only. A status other than 200 is a failure (HttpStatus, with
// the status), and so is an answer beyond maxBytes (TooLarge); nothing is
// kept of a failed answer.
RetrieveResult postUrl(const std::string& url, const std::string& body, const PostOptions& options);

}  // namespace morvik::net
