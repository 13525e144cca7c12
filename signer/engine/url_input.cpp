/*
 * Fetches inputs named by URL through the platform retrieval, capped at kMaxFetchedBytes, and
 * keeps the time budget that one call's fetches share. The budget is a duration behind a shared
 * pointer: it is read as a deadline before each fetch and reduced by charge afterwards.
 */
#include "signer/engine/url_input.h"

#include <strings.h>

#include "platform/base/parse_limits.h"
#include "platform/net/retrieve_url.h"

namespace veldoran {

bool isFetchedUrl(const char* input) {
    return strncasecmp(input, "http://", 7) == 0 || strncasecmp(input, "https://", 8) == 0 ||
           strncasecmp(input, "ftp://", 6) == 0 || strncasecmp(input, "file://", 7) == 0;
}

std::chrono::seconds fetchTimeForOneCall() {
    return std::chrono::seconds(morvik::base::numberSetting("MORVIK_FETCH_DEADLINE_SECONDS", 60, 1, 86400));
}

// Each new budget starts full; copies made from it afterwards point at the same remaining time.
FetchBudget::FetchBudget() : left_(std::make_shared<std::chrono::steady_clock::duration>(fetchTimeForOneCall())) {}

std::chrono::steady_clock::time_point FetchBudget::deadline() const {
    // Once more time has been charged than was given, the remaining time is negative and the
    // deadline is already past.
    return std::chrono::steady_clock::now() + *left_;
}

void FetchBudget::charge(std::chrono::steady_clock::time_point start) {
    *left_ -= std::chrono::steady_clock::now() - start;
}

bool fetchUrlForParse(const char* url, std::string& body, std::string& error,
                      std::chrono::steady_clock::time_point deadline) {
    morvik::net::RetrieveOptions options;
    options.maxBytes = kMaxFetchedBytes;  // documents, not revocation lists
    options.deadline = deadline;
    morvik::net::RetrieveResult r = morvik::net::retrieveUrl(url, options);
    // On failure only error is set; body is left as it was.
    if (!r.ok) {
        error = r.error;
        return false;
    }
    body = std::move(r.body);
    return true;
}

}  // namespace veldoran
