#include "signer/engine/url_input.h"

#include <strings.h>

#include "platform/net/retrieve_url.h"

namespace veldoran {

bool isFetchedUrl(const char* input) {
    return strncasecmp(input, "http://", 7) == 0 || strncasecmp(input, "https://", 8) == 0 ||
           strncasecmp(input, "ftp://", 6) == 0;
}

bool fetchUrlForParse(const char* url, std::string& body, std::string& error) {
    morvik::net::RetrieveOptions options;
    options.maxBytes = 64u * 1024 * 1024;  // documents, not revocation lists
    morvik::net::RetrieveResult r = morvik::net::retrieveUrl(url, options);
    if (!r.ok) {
        error = r.error;
        return false;
    }
    body = std::move(r.body);
    return true;
}

}  // namespace veldoran
