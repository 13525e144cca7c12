// Inputs named by URL are fetched through the platform's retrieval.
#pragma once
#include <string>

namespace veldoran {

// http://, https:// or ftp:// (letter case ignored).
bool isFetchedUrl(const char* input);
// Fetches the whole body; false with a reason otherwise.
bool fetchUrlForParse(const char* url, std::string& body, std::string& error);

}  // namespace veldoran
