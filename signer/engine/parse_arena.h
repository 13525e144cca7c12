// The parse arena lives with the bounded parser in platform/xml.
#pragma once
#include "platform/xml/parse_arena.h"

namespace veldoran {
using morvik::xml::ParseArena;
}  // namespace veldoran
