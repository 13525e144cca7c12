// A TLS server on 127.0.0.1 for tests, one connection at a time: it either
// relays each request to a plain HTTP server of the tests (the time-stamp
// authority) or answers with records given by the test, and ends the
// connection as the test says. It records what it saw of each connection.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "tools/testpki/http_server.h"
#include "tools/testpki/testpki.h"

namespace testpki {

class TlsServer : public LoopbackServer {
public:
    // `chain`: sent after the server's own certificate.
    explicit TlsServer(const Cert& certificate, const std::vector<Cert>& chain = {}, int lifetimeSeconds = 300);
    ~TlsServer() override;

    // Requires a client certificate that chains to `anchor` through
    // `intermediates` (the client sends its own certificate alone); the CA
    // list names the anchor.
    void requireClientCertificate(const Cert& anchor, const std::vector<Cert>& intermediates = {});
    // Asks for a client certificate from `namedIssuer` and takes whatever comes.
    void askForClientCertificate(const Cert& namedIssuer);
    // TLS1_2_VERSION, TLS1_3_VERSION or 0 for the default.
    void setMaxVersion(int version);

    enum class Ending { CloseNotify, Close, Reset, Trickle };
    // Relays each request to 127.0.0.1:port and sends the answer as one record.
    void forwardTo(int port, Ending ending = Ending::CloseNotify);
    // Answers with these records, one SSL_write each, then ends as told
    // (Trickle: one blank a record, every 200 ms, until the client goes).
    void answer(const std::vector<std::string>& records, Ending ending = Ending::CloseNotify);

    std::string url(const std::string& pathAndQuery, const std::string& host = "127.0.0.1") const;

    struct Connection {
        bool handshake = false;
        std::string serverName;                // SNI, empty when none was sent
        std::vector<std::string> clientChain;  // DER, the client's own first; its own alone when the handshake failed
        std::string request;                   // every byte received after the handshake
        bool clientClosed = false;             // a closing alert came after the request
    };
    std::vector<Connection> connections() const;
    // Waits until `count` connections have been handled (at most 10 s).
    bool waitHandled(size_t count) const;

private:
    void handle(int fd) override;
    void closed() override { ++handled_; }
    std::string relay(const std::string& request) const;

    SSL_CTX* ctx_ = nullptr;
    mutable std::mutex mutex_;
    int forwardPort_ = 0;
    std::vector<std::string> records_;
    Ending ending_ = Ending::CloseNotify;
    std::vector<Connection> connections_;
    std::atomic<size_t> handled_{0};
};

}  // namespace testpki
