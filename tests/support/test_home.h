// Test support: every test case runs with its own per-user root.
#pragma once
#include <string>

namespace testsupport {

// A directory removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
private:
    std::string path_;
};

// Writes bytes to a file, replacing it.
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

// Runs a command line through /bin/sh (test code only); returns the exit
// status and collects standard output and error together.
int runCommand(const std::string& commandLine, std::string* output = nullptr);

// As runCommand, with the shell and what it runs limited to files of at
// most `maxFileBytes` (RLIMIT_FSIZE, set in the child before the shell
// starts). `signal` is the signal that ended the shell's command, 0 if none.
struct LimitedRun {
    int exitStatus = -1;
    int signal = 0;
    std::string output;
};
LimitedRun runCommandWithFileLimit(const std::string& commandLine, unsigned long maxFileBytes);

// Where the tests find their sources and fixtures.
std::string sourceDir();
std::string binaryDir();

}  // namespace testsupport
