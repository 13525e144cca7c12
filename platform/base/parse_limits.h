// The bounds of every parse of outside input, in both components: settings
// of the environment, read here only.
//   MORVIK_MAX_XML_DEPTH               element nesting, default 1000 levels
//                                      (canonicalisation costs the XML
//                                      security library the square of it);
//                                      also the nesting of registry scripts
//   MORVIK_MAX_ENTITY_EXPANSION_CHARS  text that entity references and DTD
//                                      attribute defaults add, default 8000000
//   MORVIK_MAX_ENTITY_EXPANSIONS       entity references expanded, nested ones
//                                      included, default 10000
//   MORVIK_MAX_ATTRIBUTE_CHARS         one attribute value, default 1000000
//                                      (canonicalising a long value costs the
//                                      XML security library its square)
//   MORVIK_MAX_ATTRIBUTES              attributes of one element, namespace
//                                      declarations and DTD defaults
//                                      included, default 10000
#pragma once
#include <cstddef>

namespace morvik::base {

struct ParseLimits {
    size_t maxDepth;
    size_t maxEntityExpansion;
    size_t maxAttributeValue;
    size_t maxEntityExpansions;
    size_t maxAttributes;
};
ParseLimits parseLimits();

// The largest number any setting takes, the same on every target (size_t
// has 32 bits on i386).
constexpr size_t kLargestSetting = 4294967295u;

// A number from the environment setting `name`, written as plain decimal
// digits (no sign, blank or prefix) within least..most; `fallback` when it
// is not set or is anything else. Every numeric setting is read here.
size_t numberSetting(const char* name, size_t fallback, size_t least = 1, size_t most = kLargestSetting);

}  // namespace morvik::base
