#include "platform/base/shell.h"

#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace morvik::base {

bool shellOpen(const std::string& path) {
    const char* program = std::getenv("MORVIK_OPEN_COMMAND");
    if (!program || !*program) program = "xdg-open";
    std::string prog(program), arg(path);
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
    // Reap the viewer launcher in the background so that it leaves no zombie.
    std::thread([pid] { int status; waitpid(pid, &status, 0); }).detach();
    return true;
}

}  // namespace morvik::base
