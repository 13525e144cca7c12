// A small HTTP/1.0 server on 127.0.0.1 for tests (revocation lists,
// downloads): runs on its own thread on an ephemeral port from start() to
// stop() or destruction. Each connection carries one GET request.
#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testpki {

class HttpServer {
public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Paths not served answer 404.
    void serve(const std::string& path, const std::string& body, int status = 200);
    void redirect(const std::string& path, const std::string& location);
    // Answers after `seconds`, for timeout tests.
    void delay(const std::string& path, int seconds);

    int port() const { return port_; }
    std::string url(const std::string& path) const;
    // Paths requested so far, in order, and the last User-Agent seen.
    std::vector<std::string> requests() const;
    std::string lastUserAgent() const;
    void stop();

private:
    struct Answer {
        int status = 200;
        std::string body, location;
        int delaySeconds = 0;
    };
    void run();
    void handle(int fd);

    int listenFd_ = -1;
    int port_ = 0;
    int wakeFd_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> requests_;
    std::string userAgent_;
    std::thread thread_;
};

}  // namespace testpki
