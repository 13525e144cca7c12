// Media types by file extension.
#pragma once
#include <string>

namespace veldoran {

// The media type of the file's extension (letter case ignored), or "Unknown".
std::string getMimeType(const std::string& fileName);

}  // namespace veldoran
