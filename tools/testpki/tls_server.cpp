/*
 * A one-connection-at-a-time TLS endpoint for tests, built on LoopbackServer. The setters change
 * the shared SSL_CTX and the reply settings under mutex_. handle snapshots those settings and
 * creates the SSL under the same lock, then accepts, reads one HTTP request, answers from fixed
 * records or from relay to a plain port, and ends the connection in the chosen way. Verify
 * callbacks and handle fill a Connection through the SSL app data, and the result is appended to
 * connections_ even when the handshake fails.
 */
#include "tools/testpki/tls_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <openssl/err.h>

namespace testpki {
namespace {

// The body is complete once the bytes after the blank line reach Content-Length; 17 is the length
// of "\r\nContent-Length:". With the headers ending at offset 100 and a length of 10, 114 bytes
// are needed. Only a header before the blank line, in that exact spelling, counts; without one the
// body is taken as empty.
bool requestComplete(const std::string& data) {
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t length = 0;
    size_t at = data.find("\r\nContent-Length:");
    if (at != std::string::npos && at < end) length = std::strtoul(data.c_str() + at + 17, nullptr, 10);
    return data.size() >= end + 4 + length;
}

void setTimeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string derOf(X509* x) {
    unsigned char* out = nullptr;
    int n = i2d_X509(x, &out);
    std::string der = n > 0 ? std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)) : std::string();
    OPENSSL_free(out);
    return der;
}

// The client's certificate as it arrives, kept even when the handshake then fails.
void recordClientCertificate(X509_STORE_CTX* store) {
    // The verify callback is called for the certificates in the chain. Only the first certificate
    // seen is kept, and handle replaces it with the full chain if the handshake succeeds.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* seen = ssl ? static_cast<TlsServer::Connection*>(SSL_get_app_data(ssl)) : nullptr;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (seen && leaf && seen->clientChain.empty()) seen->clientChain.push_back(derOf(leaf));
}

int recordAndJudge(int ok, X509_STORE_CTX* store) {
    recordClientCertificate(store);
    // Keeps OpenSSL's own verdict.
    return ok;
}

int recordAndTake(int, X509_STORE_CTX* store) {
    recordClientCertificate(store);
    // Accepts any certificate, whatever the verification found.
    return 1;
}

}  // namespace

TlsServer::TlsServer(const Cert& certificate, const std::vector<Cert>& chain, int lifetimeSeconds) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate(ctx_, certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, certificate.key().get()) != 1)
        throw std::runtime_error("test TLS server: certificate");
    for (const Cert& c : chain)
        if (SSL_CTX_add1_chain_cert(ctx_, c.get()) != 1) throw std::runtime_error("test TLS server: chain");
    // The certificate and chain are set before start so the first connection already sees them.
    setLifetime(lifetimeSeconds);
    start();
}

TlsServer::~TlsServer() {
    // Connections are stopped before the context they create SSL objects from is freed.
    stop();
    SSL_CTX_free(ctx_);
}

void TlsServer::requireClientCertificate(const Cert& anchor, const std::vector<Cert>& intermediates) {
    std::lock_guard<std::mutex> lock(mutex_);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), anchor.get());
    for (const Cert& c : intermediates) X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), c.get());
    SSL_CTX_add_client_CA(ctx_, anchor.get());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, recordAndJudge);
    // Allows up to four certificates above the client's own one in the verified chain.
    SSL_CTX_set_verify_depth(ctx_, 4);
}

void TlsServer::askForClientCertificate(const Cert& namedIssuer) {
    std::lock_guard<std::mutex> lock(mutex_);
    SSL_CTX_add_client_CA(ctx_, namedIssuer.get());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, recordAndTake);
}

void TlsServer::setMaxVersion(int version) {
    std::lock_guard<std::mutex> lock(mutex_);
    SSL_CTX_set_max_proto_version(ctx_, version);
}

void TlsServer::forwardTo(int port, Ending ending) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Forwarding wins over fixed records, so they are cleared here; answer sets the port to 0 for
    // the same reason.
    forwardPort_ = port;
    records_.clear();
    ending_ = ending;
}

void TlsServer::answer(const std::vector<std::string>& records, Ending ending) {
    std::lock_guard<std::mutex> lock(mutex_);
    forwardPort_ = 0;
    records_ = records;
    ending_ = ending;
}

std::string TlsServer::url(const std::string& pathAndQuery, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port()) + pathAndQuery;
}

std::vector<TlsServer::Connection> TlsServer::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

bool TlsServer::waitHandled(size_t count) const {
    // Checks every 10 ms, 1000 times, so about 10 seconds at most. handled_ grows in closed().
    for (int i = 0; i < 1000; ++i) {
        if (handled_ >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string TlsServer::relay(const std::string& request) const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    setTimeouts(fd, 30);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(forwardPort_));
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        sendAll(fd, request);
        char buf[16384];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

void TlsServer::handle(int fd) {
    setTimeouts(fd, 5);
    Connection seen;
    int forwardPort;
    std::vector<std::string> records;
    Ending ending;
    SSL* ssl;
    {
        // A snapshot of the settings under the lock keeps a connection consistent while a test
        // changes them.
        std::lock_guard<std::mutex> lock(mutex_);
        forwardPort = forwardPort_;
        records = records_;
        ending = ending_;
        ssl = SSL_new(ctx_);
    }
    SSL_set_fd(ssl, fd);
    // Lets the verify callbacks reach this connection's record.
    SSL_set_app_data(ssl, &seen);
    if (SSL_accept(ssl) == 1) {
        seen.handshake = true;
        if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) seen.serverName = sni;
        if (X509* leaf = SSL_get0_peer_certificate(ssl)) {
            seen.clientChain.clear();
            seen.clientChain.push_back(derOf(leaf));
            if (STACK_OF(X509)* more = SSL_get_peer_cert_chain(ssl))
                for (int i = 0; i < sk_X509_num(more); ++i) seen.clientChain.push_back(derOf(sk_X509_value(more, i)));
        }
        char buf[16384];
        size_t n = 0;
        while (!requestComplete(seen.request) && SSL_read_ex(ssl, buf, sizeof buf, &n) == 1) seen.request.append(buf, n);
        if (requestComplete(seen.request)) {
            if (forwardPort) {
                // The relayed answer replaces any fixed records and goes out as one record.
                records = {};
                std::string answer = relay(seen.request);
                if (!answer.empty()) records.push_back(answer);
            }
            for (const std::string& r : records) SSL_write_ex(ssl, r.data(), r.size(), &n);
            switch (ending) {
            case Ending::CloseNotify:
                SSL_shutdown(ssl);
                // The client's own alert, if it sends one.
                seen.clientClosed = SSL_read_ex(ssl, buf, sizeof buf, &n) == 0 &&
                                    SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN;
                break;
            case Ending::Close:
                break;
            case Ending::Reset: {
                // After the client has had time to read what was sent.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                // Linger on with a zero timeout makes the close that follows send a reset instead
                // of a normal close.
                linger l{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                break;
            }
            case Ending::Trickle:
                while (!stopping()) {
                    // One-byte records about every 200 ms. The peek notices the client closing,
                    // and SSL_read_ex consumes whatever it sent.
                    if (SSL_write_ex(ssl, " ", 1, &n) != 1) break;
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 200) > 0) {
                        char c;
                        if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;  // the client went
                        if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) break;
                    }
                }
                break;
            }
        }
    }
    SSL_free(ssl);
    // Clears errors left on this thread's OpenSSL error queue by the connection.
    ERR_clear_error();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded for every accepted socket, including failed handshakes and incomplete requests.
        connections_.push_back(seen);
    }
}

}  // namespace testpki
