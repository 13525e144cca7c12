// Calls that must return in time, for tests of what would otherwise wait
// for good (silent servers, FIFOs, devices).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace testsupport {

// Runs `call` on a thread of its own and waits for it at most `limit`. A
// call still running then cannot be stopped: the test program reports it
// and ends at once, failed, instead of hanging.
template <typename Call>
auto returnsWithin(std::chrono::milliseconds limit, Call call) -> decltype(call()) {
    using Result = decltype(call());
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(call));
    std::future<Result> done = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: %s: the call did not return within %lld ms\n",
                     ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    return done.get();
}

// How many times slower than a plain build this test program runs: its
// time bounds are multiplied by it (the sanitizer build sets it).
#ifdef VELDORAN_SLOW_BUILD
constexpr double kSlowdown = 10;
#else
constexpr double kSlowdown = 1;
#endif

// Seconds since `start`, for asserting how long a call took.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sets an environment variable for the scope of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

}  // namespace testsupport
