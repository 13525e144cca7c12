// Opens a file with the desktop's registered viewer, as the shell verb "open" does.
#pragma once
#include <string>

namespace morvik::base {

// Starts $MORVIK_OPEN_COMMAND (default "xdg-open") with the path as its only
// argument, without a shell, and does not wait for it. False when it could
// not be started.
bool shellOpen(const std::string& path);

}  // namespace morvik::base
