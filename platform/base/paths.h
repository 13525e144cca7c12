// Where the per-user state lives and where the running program and a loaded
// module sit on disk.
#pragma once
#include <string>

namespace morvik::base {

// $MORVIK_HOME, else $XDG_DATA_HOME/morvik, else ~/.local/share/morvik;
// created (mode 0700) when missing. No trailing slash.
std::string userRoot();

// Full path of the running program's executable ("" when unknown).
std::string executablePath();

// Full path of the shared object that contains `address` ("" when unknown).
std::string modulePathOf(const void* address);

// Creates a directory and its parents with the given mode; true when it exists afterwards.
bool makeDirectories(const std::string& path, unsigned mode = 0700);

// Reads a whole file; false when it cannot be opened or read.
bool readFile(const std::string& path, std::string& bytes);

// Writes bytes to a temporary file beside `path` and renames it into place,
// so that a reader never sees half a file. The file gets `mode`.
bool writeFileAtomically(const std::string& path, const std::string& bytes, unsigned mode = 0644);

}  // namespace morvik::base
