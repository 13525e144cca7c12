// Whether a file is a whole shared object for this machine, checked before
// the loader maps it: a cut or foreign file would otherwise be mapped past
// its end and kill the process with SIGBUS instead of failing the load.
#pragma once
#include <string>

namespace morvik::com {

// True when `path` holds an ELF shared object of this process's class,
// byte order and machine whose header tables and loadable segments all lie
// within the file. Otherwise false, with the reason in `why`.
bool isWholeSharedObject(const std::string& path, std::string* why);

}  // namespace morvik::com
