/*
 * Starts libcurl once per process and gathers reply bodies into a BodySink up to its cap.
 */
#include "platform/net/curl_support.h"

#include <curl/curl.h>

#include <mutex>

namespace morvik::net {

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collectBody(char* data, size_t size, size_t count, void* user) {
    BodySink* sink = static_cast<BodySink*>(user);
    size_t n = size * count;
    // Checked before appending, so a kept body never exceeds limit; a chunk that would cross it is
    // dropped whole.
    if (sink->body->size() + n > sink->limit) {
        sink->overflow = true;
        return 0;  // aborts the transfer
    }
    sink->body->append(data, n);
    return n;
}

}  // namespace morvik::net
