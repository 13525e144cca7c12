// Inputs named by URL are fetched through the platform's retrieval.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace veldoran {

// The most a document, or one referenced content, may be, fetched or read.
constexpr size_t kMaxFetchedBytes = 64u * 1024 * 1024;

// How long all the fetching of one call may take together:
// $MORVIK_FETCH_DEADLINE_SECONDS (a whole number from 1 to 86400; 60 when
// unset or not such a number).
std::chrono::seconds fetchTimeForOneCall();

// The fetching time one call has left, fetchTimeForOneCall() at the start.
// Copies share it, so every fetch of the call draws on the same time; only
// time spent fetching counts.
class FetchBudget {
public:
    FetchBudget();
    // The end of a fetch that starts now.
    std::chrono::steady_clock::time_point deadline() const;
    // Takes off the time since `start`, when a fetch began.
    void charge(std::chrono::steady_clock::time_point start);

private:
    std::shared_ptr<std::chrono::steady_clock::duration> left_;
};

// http://, https://, ftp:// or file:// (letter case ignored).
bool isFetchedUrl(const char* input);
// Fetches the whole body; false with a reason otherwise. Each timeout is at
// most what remains until `deadline` when one is given.
bool fetchUrlForParse(const char* url, std::string& body, std::string& error,
                      std::chrono::steady_clock::time_point deadline = {});

}  // namespace veldoran
