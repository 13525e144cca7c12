#include "tools/testpki/http_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testpki {
namespace {

// Any code not listed still goes out with its own number, followed by a generic reason word.
const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

}  // namespace

LoopbackServer::LoopbackServer() {
    // SOCK_CLOEXEC keeps the listening socket out of any process the test starts.
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("test server: socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port; getsockname below reads the chosen one back into
    // addr, which is why len is passed.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // The steps run in order and stop at the first failure; the listening socket is closed on any
    // of them, so a failed constructor leaves it open nowhere.
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 16) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || pipe(wakeFd_) != 0) {
        close(listenFd_);
        throw std::runtime_error("test server: bind on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
}

LoopbackServer::~LoopbackServer() {
    // stop() returns at once when the thread was already joined, so an earlier explicit stop()
    // makes this call harmless.
    stop();
    close(listenFd_);
    close(wakeFd_[0]);
    close(wakeFd_[1]);
}

void LoopbackServer::start() {
    thread_ = std::thread([this] { run(); });
}

void LoopbackServer::stop() {
    // Only the first call does the work; after join() the thread is no longer joinable.
    if (!thread_.joinable()) return;
    // The flag is set before the wake byte is written, so the loop sees stopping() as true as soon
    // as poll() returns.
    stopping_ = true;
    char c = 0;
    if (write(wakeFd_[1], &c, 1) < 0) { /* the poll timeout ends the loop anyway */ }
    thread_.join();
    // Nobody listens any more: connections are refused.
    shutdown(listenFd_, SHUT_RDWR);
    close(listenFd_);
    listenFd_ = -1;
}

namespace {
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// 1000LL makes the multiplication 64-bit, so large second counts do not overflow an int; a
// deadline of 0 means none.
void LoopbackServer::setLifetime(int seconds) { deadline_ = nowMs() + seconds * 1000LL; }

bool LoopbackServer::stopping() const {
    // The atomic is loaded once, so the zero test and the comparison use the same value.
    long long deadline = deadline_;
    return stopping_ || (deadline != 0 && nowMs() > deadline);
}

void LoopbackServer::run() {
    while (!stopping()) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        // The one-second timeout makes tick() and the lifetime deadline run about once a second
        // even when no client connects.
        int n = poll(fds, 2, 1000);
        tick();
        // A readable wake pipe only means stop() was called; the loop head then ends the loop
        // through stopping().
        if (n <= 0 || (fds[1].revents & POLLIN)) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // handle() runs on this thread, so a slow answer holds up later connections, which wait in
        // the listen backlog of 16.
        handle(fd);
        close(fd);
        closed();
    }
}

bool LoopbackServer::receive(int fd, std::string& data, bool (*complete)(const std::string&)) {
    char buf[4096];
    // The 64 KiB cap is checked before each read, so data can end up to 4095 bytes longer than
    // that; a silent peer costs at most 5 s per read, and a closed peer or read error gives false.
    while (!complete(data) && data.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<size_t>(n));
    }
    return complete(data);
}

void LoopbackServer::sendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; a failed send ends the
        // write silently with the rest unsent.
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

HttpServer::HttpServer() { start(); }

HttpServer::~HttpServer() { stop(); }

void HttpServer::serve(const std::string& path, const std::string& body, int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] creates the entry or updates it, so serve() after delay() or trickle() keeps
    // those settings for the same path.
    Answer& a = answers_[path];
    a.status = status;
    a.body = body;
}

void HttpServer::redirect(const std::string& path, const std::string& location) {
    std::lock_guard<std::mutex> lock(mutex_);
    Answer& a = answers_[path];
    a.status = 302;
    a.location = location;
}

void HttpServer::delay(const std::string& path, int seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[path].delaySeconds = seconds;
}

void HttpServer::trickle(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[path].trickle = true;
}

std::string HttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<std::string> HttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::string HttpServer::lastUserAgent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return userAgent_;
}

void HttpServer::handle(int fd) {
    std::string request;
    // The request is complete at the blank line after the headers; the path is the text between
    // the first two spaces, e.g. "GET /ca.crl HTTP/1.0" gives "/ca.crl".
    if (!receive(fd, request, [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; })) return;
    size_t sp1 = request.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return;
    std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    Answer a;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(path);
        // Only these two exact spellings of the header are found; 14 is the length of
        // "\r\nUser-Agent: ", and the value runs to the next CRLF.
        size_t ua = request.find("\r\nUser-Agent: ");
        if (ua == std::string::npos) ua = request.find("\r\nuser-agent: ");
        if (ua != std::string::npos) {
            size_t start = ua + 14, end = request.find("\r\n", start);
            userAgent_ = request.substr(start, end - start);
        }
        auto it = answers_.find(path);
        if (it == answers_.end()) {
            a.status = 404;
            a.body = "not found";
        } else {
            // The answer is copied under the lock, so delays and trickling below run without
            // holding the mutex.
            a = it->second;
        }
    }
    // Waits this long unless the client gives up (false) or the server stops.
    auto clientStays = [&](int seconds) {
        // Each second is ten polls of 100 ms. A readable socket whose peek returns 0 or an error
        // means the client closed, giving false; pending data only waits 100 ms more.
        for (int i = 0; i < seconds * 10 && !stopping(); ++i) {
            pollfd p{fd, POLLIN, 0};
            char c;
            if (poll(&p, 1, 100) <= 0) continue;
            if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
            usleep(100000);
        }
        return true;
    };
    if (!clientStays(a.delaySeconds)) return;
    std::string head = "HTTP/1.0 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
    if (!a.location.empty()) head += "Location: " + a.location + "\r\n";
    head += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!a.trickle) {
        sendAll(fd, head + a.body);
        return;
    }
    sendAll(fd, head);
    // Every byte is followed by a one-second clientStays wait, so the transfer stops once the
    // client leaves or the server stops.
    for (char c : a.body)
        if (stopping() || send(fd, &c, 1, MSG_NOSIGNAL) != 1 || !clientStays(1)) return;
}

SilentServer::SilentServer(int lifetimeSeconds)
    : end_(std::chrono::steady_clock::now() + std::chrono::seconds(lifetimeSeconds)) {
    start();
}

SilentServer::~SilentServer() {
    stop();
    closeHeld();
}

std::string SilentServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

void SilentServer::handle(int fd) {
    ++connections_;
    // Past end_, returning lets run() close the socket at once.
    if (std::chrono::steady_clock::now() >= end_) return;  // closed at once
    // run() closes fd after handle() returns, so the duplicate is what keeps the connection open.
    int kept = dup(fd);
    if (kept >= 0) held_.push_back(kept);
}

void SilentServer::tick() {
    // tick() runs on the server thread, and the destructor calls closeHeld() only after stop() has
    // joined it, so held_ is never touched from two threads at once.
    if (std::chrono::steady_clock::now() >= end_) closeHeld();
}

void SilentServer::closeHeld() {
    for (int fd : held_) close(fd);
    held_.clear();
}

}  // namespace testpki
