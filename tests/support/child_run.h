// Runs a call in a child process and reports how it ended: whether a signal
// killed it, what it wrote back, its peak memory and its time. Hostile-input
// tests use it so that a crash fails the test instead of the test program,
// and so that memory is measured for the one call alone.
#pragma once
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/deadline.h"

namespace testsupport {

struct ChildOutcome {
    bool exited = false;       // ended by _exit, not by a signal or the time limit
    int exitCode = -1;
    int signal = 0;            // the signal that ended it, 0 if none
    bool timedOut = false;     // killed after the time limit
    std::string report;        // what the call returned as text
    long peakKilobytes = 0;    // the child's peak resident memory
    long startKilobytes = 0;   // resident memory it began with (the parent's at the fork)
    long grownKilobytes() const { return peakKilobytes > startKilobytes ? peakKilobytes - startKilobytes : 0; }
    double seconds = 0;        // wall time, as a plain build would take it
    std::string describe() const {
        std::string s = exited ? "exit " + std::to_string(exitCode) : "";
        if (signal) s += "signal " + std::to_string(signal);
        if (timedOut) s += " (timed out)";
        return s + ", " + std::to_string(peakKilobytes) + " KB peak (" + std::to_string(grownKilobytes()) + " KB grown), " + std::to_string(seconds) +
               " s: " + report;
    }
};

// This process's resident memory now, from /proc.
inline long residentKilobytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs `call` in a forked child; its returned text comes back in `report`.
// The child is killed after `limitSeconds` (stretched for slow builds).
// Nothing the child changes in memory reaches this process.
inline ChildOutcome runInChild(const std::function<std::string()>& call, double limitSeconds = 60) {
    ChildOutcome out;
    int fds[2];
    if (pipe(fds) != 0) {
        out.report = "pipe failed";
        return out;
    }
    std::fflush(nullptr);
    out.startKilobytes = residentKilobytes();
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string text = call();
        size_t at = 0;
        while (at < text.size()) {
            ssize_t n = write(fds[1], text.data() + at, text.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        close(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        out.report = "fork failed";
        return out;
    }
    // A watchdog kills the child when it runs past the limit.
    const double limit = limitSeconds * kSlowdown;
    bool done = false;
    std::thread watchdog([&] {
        const auto until = start + std::chrono::duration<double>(limit);
        while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE)) {
            if (std::chrono::steady_clock::now() > until) {
                __atomic_store_n(&out.timedOut, true, __ATOMIC_RELEASE);
                kill(pid, SIGKILL);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            out.report.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(fds[0]);
    int status = 0;
    struct rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    __atomic_store_n(&done, true, __ATOMIC_RELEASE);
    watchdog.join();
    out.seconds = secondsSince(start) / kSlowdown;
    out.peakKilobytes = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        out.exited = !out.timedOut;
        out.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.signal = WTERMSIG(status);
    }
    return out;
}

// runInChild for a memory bound: the child first gives back to the system
// the free heap it inherited, and its peak is counted from there, so that
// what the call takes shows even where the parent's free pages would have
// served it unseen.
inline ChildOutcome measureInChild(const std::function<std::string()>& call, double limitSeconds = 60) {
    ChildOutcome out = runInChild(
        [&] {
            malloc_trim(0);
            // Resets the peak resident memory to what is resident now.
            if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
                std::fputs("5", f);
                std::fclose(f);
            }
            const long start = residentKilobytes();
            return std::to_string(start) + "\n" + call();
        },
        limitSeconds);
    const size_t newline = out.report.find('\n');
    if (newline != std::string::npos) {
        out.startKilobytes = std::atol(out.report.substr(0, newline).c_str());
        out.report.erase(0, newline + 1);
    }
    return out;
}

}  // namespace testsupport
