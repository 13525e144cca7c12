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

// A whole number above 0 from the environment setting `name`; `fallback`
// when it is not set or is not such a number.
size_t numberSetting(const char* name, size_t fallback);

}  // namespace morvik::base
