// A process that loads the library at run time, uses it, unloads it and
// exits must end cleanly: exit status 0, no signal, no sanitizer report.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_home.h"

extern char** environ;

namespace {

struct Ending {
    bool exited = false;
    int status = -1;
    int signal = 0;
    std::string output;
};

// Runs the helper with `steps`, standard output and error to one file.
Ending runHelper(const std::string& steps) {
    testsupport::TempDir dir;
    std::string log = dir.file("out.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const char* argv[] = {DLOPEN_HELPER, VELDORAN_LIBRARY, steps.c_str(), nullptr};
    pid_t child = -1;
    Ending e;
    int rc = posix_spawn(&child, DLOPEN_HELPER, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return e;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return e;
    e.exited = WIFEXITED(status);
    e.status = e.exited ? WEXITSTATUS(status) : -1;
    e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    e.output = testsupport::readFile(log);
    return e;
}

TEST(LoadUnload, EveryWayEndsCleanly) {
    struct Case {
        const char* steps;
        bool signs;
    };
    const Case cases[] = {
        {"none", false},        // load, exit
        {"sign", true},         // load, sign, exit
        {"close", false},       // load, dlclose, exit
        {"sign+close", true},   // load, sign, dlclose, exit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        Ending e = runHelper(c.steps);
        EXPECT_TRUE(e.exited) << "signal " << e.signal << "\n" << e.output;
        EXPECT_EQ(e.status, 0) << e.output;
        EXPECT_EQ(e.output.find("free()"), std::string::npos) << e.output;
        EXPECT_EQ(e.output.find("Sanitizer"), std::string::npos) << e.output;
        EXPECT_EQ(e.output.find("runtime error"), std::string::npos) << e.output;
        EXPECT_EQ(e.output.find("sign 1") != std::string::npos, c.signs) << e.output;
    }
}

}  // namespace
