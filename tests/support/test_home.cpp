/*
 * Helpers for tests: temporary directories removed with their contents on destruction, whole-file
 * write and read, shell command lines run with standard output and error merged (optionally under
 * a file-size limit), and the source and build directories fixed at compile time. A static object
 * appends a gtest listener before any test runs. That listener gives each test case its own
 * TempDir as MORVIK_HOME and removes it when the case ends. The same object also sets MORVIK_UI to
 * scripted for the whole process.
 */
#include "tests/support/test_home.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp then replaces the six trailing X
    // characters in place with a unique suffix.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/veldoran-test-XXXXXX";
    // Throwing here means no object exists, so the destructor never tries to remove a directory
    // that was not made.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    // A failed removal is only reported on stderr, since a destructor that throws would end the
    // program.
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Checked after the write, so both a failed open and a short write raise the same error.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int runCommand(const std::string& commandLine, std::string* output) {
    // stderr is redirected into the same pipe, so the caller sees both streams in the order the
    // command wrote them.
    std::string full = commandLine + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return -1;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    if (output) *output = out;
    // Returns -1 when popen fails or the shell did not exit normally; otherwise returns the
    // shell's exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

LimitedRun runCommandWithFileLimit(const std::string& commandLine, unsigned long maxFileBytes) {
    LimitedRun run;
    int fds[2];
    if (pipe(fds) != 0) return run;
    // Pending stdio buffers are flushed first, so the child does not inherit and write a second
    // copy of them.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[1]);
        // Soft and hard limits are equal, so neither the shell nor its command can raise the limit
        // again.
        struct rlimit limit = {maxFileBytes, maxFileBytes};
        // Exit code 126 marks a limit that could not be set, and 127 marks a failed exec, before
        // the command ever runs.
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        // exec leaves the shell the signal's default action.
        signal(SIGXFSZ, SIG_DFL);
        execl("/bin/sh", "sh", "-c", commandLine.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent keeps only the read end, so read returns 0 once the child and everything it
    // started have closed the pipe.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return run;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) != 0) {
        if (n > 0) run.output.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR) break;
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        run.exitStatus = WEXITSTATUS(status);
        // sh reports a command killed by a signal as 128 + its number.
        if (run.exitStatus > 128 && run.exitStatus < 128 + 65) run.signal = run.exitStatus - 128;
    } else if (WIFSIGNALED(status)) {
        // Covers the shell itself being ended by a signal, when no exit code exists.
        run.signal = WTERMSIG(status);
    }
    return run;
}

std::string sourceDir() { return VELDORAN_SOURCE_DIR; }
std::string binaryDir() { return VELDORAN_BINARY_DIR; }

namespace {
// Points $MORVIK_HOME at a fresh directory for every test case, so that no
// test reads or writes the real per-user state.
class FreshHome : public ::testing::EmptyTestEventListener {
    TempDir* home_ = nullptr;
    void OnTestStart(const ::testing::TestInfo&) override {
        home_ = new TempDir();
        setenv("MORVIK_HOME", home_->path().c_str(), 1);
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        delete home_;
        home_ = nullptr;
        unsetenv("MORVIK_HOME");
    }
};
struct Install {
    Install() {
        ::testing::UnitTest::GetInstance()->listeners().Append(new FreshHome);
        // Dialogs are scripted unless a test asks for real windows: no test
        // waits for a person, whatever display the developer has.
        setenv("MORVIK_UI", "scripted", 1);
    }
} install;
}  // namespace

}  // namespace testsupport
