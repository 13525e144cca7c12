// File names as the records carry them (the ANSI code page, or UTF-8 when the
// caller says so with OT_UTF8_FILE_NAMES) and as the file system takes them
// (UTF-8). Every file-system call and file URI of the engine goes through
// this one conversion, so that a name reaches the disk the same way on
// every road.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace veldoran {

// A file name from a record, in the file system's encoding.
std::string fileSystemName(std::string_view recordText, int32_t outputType);

// A file-system name as the messages of the records carry it (the ANSI code page).
std::string messageName(std::string_view fileSystemName);

}  // namespace veldoran
