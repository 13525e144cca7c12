// What the transfers on libcurl share: the library's one-time start and a
// body collector that stops a transfer at its size cap.
#pragma once
#include <cstddef>
#include <string>

namespace morvik::net {

// curl_global_init, once per process.
void initialiseCurlOnce();

// Collects a reply body up to `limit` bytes; past it the transfer aborts and
// `overflow` is set.
struct BodySink {
    std::string* body;
    size_t limit;
    bool overflow = false;
};
// The CURLOPT_WRITEFUNCTION for a BodySink.
size_t collectBody(char* data, size_t size, size_t count, void* sink);

}  // namespace morvik::net
