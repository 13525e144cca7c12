/*
 * Reads bounded decimal settings from the environment and gathers the parser bounds from them.
 */
#include "platform/base/parse_limits.h"

#include <cstdint>
#include <cstdlib>

namespace morvik::base {

size_t numberSetting(const char* name, size_t fallback, size_t least, size_t most) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    uint64_t n = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return fallback;
        n = n * 10 + static_cast<uint64_t>(*c - '0');
        // n is at most `most` (no more than 2^32-1) before each step, so n * 10 + 9 cannot wrap 64
        // bits; "4294967296" exceeds it at the last digit and falls back. Leading zeros are
        // accepted.
        if (n > most) return fallback;  // also before the sum could wrap
    }
    return n < least ? fallback : static_cast<size_t>(n);
}

ParseLimits parseLimits() {
    return {numberSetting("MORVIK_MAX_XML_DEPTH", 1000), numberSetting("MORVIK_MAX_ENTITY_EXPANSION_CHARS", 8000000),
            numberSetting("MORVIK_MAX_ATTRIBUTE_CHARS", 1000000), numberSetting("MORVIK_MAX_ENTITY_EXPANSIONS", 10000),
            numberSetting("MORVIK_MAX_ATTRIBUTES", 10000)};
}

}  // namespace morvik::base
