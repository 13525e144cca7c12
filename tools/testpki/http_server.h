// Small servers on 127.0.0.1 for tests: HTTP/1.0 for revocation lists and
// downloads (one GET per connection), and one that never answers, running
// on their own thread from construction to stop() or destruction.
#pragma once
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testpki {

// Listens on 127.0.0.1 on an ephemeral port and hands each connection, one
// at a time, to handle() on its own thread. Derived classes call start()
// last in their constructor and stop() first in their destructor.
class LoopbackServer {
public:
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    int port() const { return port_; }
    // Ends the thread; the port then refuses connections.
    void stop();
    // After this many seconds from now the server takes no more connections
    // and stopping() holds, so that no test server outlives its test.
    void setLifetime(int seconds);

protected:
    LoopbackServer();
    virtual ~LoopbackServer();
    void start();
    virtual void handle(int fd) = 0;
    // Called on the server's thread about once a second.
    virtual void tick() {}
    // After a handled connection's socket is closed.
    virtual void closed() {}
    bool stopping() const;
    // Reads until `complete` says the bytes so far make a request (5 s per read).
    static bool receive(int fd, std::string& data, bool (*complete)(const std::string&));
    static void sendAll(int fd, const std::string& data);

private:
    void run();
    int listenFd_ = -1;
    int port_ = 0;
    int wakeFd_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<long long> deadline_{0};  // steady-clock milliseconds; 0: none
    std::thread thread_;
};

class HttpServer : public LoopbackServer {
public:
    HttpServer();
    ~HttpServer() override;

    // Paths not served answer 404.
    void serve(const std::string& path, const std::string& body, int status = 200);
    void redirect(const std::string& path, const std::string& location);
    // Answers after `seconds`, for timeout tests (sooner when the client
    // has gone, so that the next connection is not held up).
    void delay(const std::string& path, int seconds);
    // Sends the head at once, then the body one byte a second (until the
    // client goes): a transfer that keeps moving but never ends in time.
    void trickle(const std::string& path);

    std::string url(const std::string& path) const;
    // Paths requested so far, in order, and the last User-Agent seen.
    std::vector<std::string> requests() const;
    std::string lastUserAgent() const;

private:
    struct Answer {
        int status = 200;
        std::string body, location;
        int delaySeconds = 0;
        bool trickle = false;
    };
    void handle(int fd) override;

    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> requests_;
    std::string userAgent_;
};

// Accepts every connection and never answers nor reads: for tests of calls
// that must not wait for good. Its lifetime is bounded: after
// `lifetimeSeconds` it closes what it holds and every later connection.
class SilentServer : public LoopbackServer {
public:
    explicit SilentServer(int lifetimeSeconds = 60);
    ~SilentServer() override;

    std::string url(const std::string& path) const;
    // Connections accepted so far.
    int connections() const { return connections_; }

private:
    void handle(int fd) override;
    void tick() override;
    void closeHeld();

    std::chrono::steady_clock::time_point end_;
    std::vector<int> held_;  // the server's thread only
    std::atomic<int> connections_{0};
};

}  // namespace testpki
