#include "platform/base/parse_limits.h"

#include <cerrno>
#include <cstdlib>

namespace morvik::base {

size_t numberSetting(const char* name, size_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(text, &end, 10);
    if (errno != 0 || *end || n == 0 || text[0] == '-') return fallback;
    return static_cast<size_t>(n);
}

ParseLimits parseLimits() {
    return {numberSetting("MORVIK_MAX_XML_DEPTH", 1000), numberSetting("MORVIK_MAX_ENTITY_EXPANSION_CHARS", 8000000),
            numberSetting("MORVIK_MAX_ATTRIBUTE_CHARS", 1000000), numberSetting("MORVIK_MAX_ENTITY_EXPANSIONS", 10000),
            numberSetting("MORVIK_MAX_ATTRIBUTES", 10000)};
}

}  // namespace morvik::base
