// A small HTTP/1.0 server on 127.0.0.1 for tests: a thread on an ephemeral
// port, serving fixed bodies by path, stopped with the object.
#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class HttpServer {
public:
    HttpServer();  // listening when constructed
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Serves `body` at `path` with `status` (every other path gives 404).
    void serve(const std::string& path, const std::string& body, int status = 200);
    // "http://127.0.0.1:<port>" + path.
    std::string url(const std::string& path) const;
    int requestCount() const { return requests_; }

private:
    struct Reply {
        int status;
        std::string body;
    };
    void loop();
    void answer(int client);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::map<std::string, Reply> replies_;
    std::thread thread_;
};

}  // namespace testsupport
