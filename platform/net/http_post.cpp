/*
 * Sends one HTTP/1.0 POST through libcurl and sorts its outcome into a RetrieveResult. postUrl
 * checks the scheme, builds the header list, points libcurl at the caller's body and a BodySink,
 * and performs the transfer. It then maps size overflow, timeouts, other libcurl errors and
 * non-200 statuses to failure kinds, in that order; only a 200 answer hands over the collected
 * body.
 */
#include "platform/net/http_post.h"

#include <curl/curl.h>
#include <strings.h>

#include <memory>

#include "platform/net/curl_support.h"

namespace morvik::net {
namespace {

// Lets a unique_ptr free a whole curl_slist header list on every return path.
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

RetrieveResult postUrl(const std::string& url, const std::string& body, const PostOptions& options) {
    initialiseCurlOnce();
    RetrieveResult result;
    if (url.size() <= 7 || strncasecmp(url.c_str(), "http://", 7) != 0) {
        result.failure = RetrieveFailure::BadUrl;
        result.error = "not an http URL";
        return result;
    }
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        result.failure = RetrieveFailure::Transfer;
        result.error = "cannot start the HTTP request";
        return result;
    }
    std::unique_ptr<curl_slist, SlistFree> headers;
    for (const std::string& h : options.headers) {
        curl_slist* more = curl_slist_append(headers.get(), h.c_str());
        if (!more) {
            result.failure = RetrieveFailure::Transfer;
            result.error = "cannot start the HTTP request";
            return result;
        }
        // Once the list exists, curl_slist_append returns the same head; releasing first keeps
        // reset from freeing the list it is handed back. When an append fails, the old list is
        // still owned and is freed on return.
        headers.release();
        headers.reset(more);
    }
    std::string answer;
    BodySink sink{&answer, options.maxBytes};
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl reads the body in place, so `body` must outlive curl_easy_perform, as the caller's
    // reference does; the explicit size also allows zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connectTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, options.totalTimeoutSeconds);
    // A second cap, enforced by libcurl itself and reported as CURLE_FILESIZE_EXCEEDED.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBytes));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    CURLcode code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    // Overflow is tested first: the sink's zero return makes libcurl report a write error, which
    // would otherwise be classed as Transfer.
    if (sink.overflow || code == CURLE_FILESIZE_EXCEEDED) {
        result.failure = RetrieveFailure::TooLarge;
        result.error = "the answer is larger than " + std::to_string(options.maxBytes) + " bytes";
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
        curl_off_t connected = 0;
        // A zero connect time means the timeout came before the connection was made.
        bool noConnection = curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected == 0;
        result.failure = noConnection ? RetrieveFailure::NoConnection : RetrieveFailure::Timeout;
        result.error = noConnection
                           ? "no connection within " + std::to_string(options.connectTimeoutSeconds) + " seconds"
                           : "no complete answer within " + std::to_string(options.totalTimeoutSeconds) + " seconds";
    } else if (code != CURLE_OK) {
        result.failure = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST
                             ? RetrieveFailure::NoConnection
                             : code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL
                                   ? RetrieveFailure::BadUrl
                                   : RetrieveFailure::Transfer;
        result.error = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
    } else if (result.status != 200) {
        result.failure = RetrieveFailure::HttpStatus;
        result.error = "the server answered with HTTP status " + std::to_string(result.status);
    } else {
        result.ok = true;
        result.body = std::move(answer);
    }
    return result;
}

}  // namespace morvik::net
