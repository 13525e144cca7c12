// A TLS client over a TCP socket of our own: the host resolved with
// getaddrinfo (IPv4 and IPv6, each address tried in turn), connect and I/O
// timeouts under one overall deadline, SNI for host names, TLS 1.2 or later
// with OpenSSL's default ciphers. The server's certificates are judged by
// the caller's check during the handshake, before the client shows anything
// of its own. A client certificate is presented only when the server asks
// for one, only the one given, and only to a server the check accepted;
// under TLS 1.3 the server's verdict on it is awaited before connect()
// returns.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "platform/crypt/certificate.h"

namespace morvik::net {

enum class TlsError {
    None,
    Resolve,            // the host name has no address
    Connect,            // refused or unreachable at every address
    Timeout,            // a connect, handshake, read or write ran out of time
    Handshake,          // the TLS handshake failed (the server aborted, no common protocol, refused our certificate ...)
    ServerRefused,      // the caller's check refused the server's certificates
    ClientCertificate,  // asked for a client certificate: none was given, or its key cannot be had
    Reset,              // the connection was reset or broke
    Closed,             // the server closed the connection before it was asked to
    Protocol,           // a record could not be read
};

struct TlsTimeouts {
    int connectMs = 15000;  // TCP connect and handshake, each address
    int ioMs = 60000;       // each read or write
};

class TlsClient {
public:
    TlsClient();
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    void setTimeouts(const TlsTimeouts& timeouts) { timeouts_ = timeouts; }
    // Nothing of the connection waits past this point.
    void setDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
    // Borrowed; its private key is read from its store when the server asks.
    void setClientCertificate(const crypt::Certificate* certificate) { clientCertificate_ = certificate; }
    // Judges the server's certificates (its own first) as they arrive;
    // false ends the handshake. Without a check every server is taken.
    using ServerCheck = std::function<bool(const std::vector<crypt::Certificate>&)>;
    void setServerCheck(ServerCheck check) { serverCheck_ = std::move(check); }

    // TCP connection and handshake. The host is a name or an IPv4/IPv6
    // literal (without brackets). False with error() set; nothing stays open.
    bool connect(const std::string& host, int port);

    // The server's certificates as it sent them, its own first.
    const std::vector<crypt::Certificate>& peerCertificates() const { return peer_; }
    bool clientCertificateRequested() const { return certificateRequested_; }
    bool clientCertificateSent() const { return certificateSent_; }
    std::string protocolVersion() const;

    // The whole text; false with error() set.
    bool write(const std::string& bytes);

    enum class ReadResult { Data, CloseNotify, End, Failed };
    // Appends what one record gives (at most `max` bytes). End: the server
    // closed the connection without a closing alert.
    ReadResult read(std::string& out, size_t max = 16384);

    // Sends the closing alert (best effort, not waiting for the server's).
    void shutdown();
    // Frees the TLS objects and closes the socket; also done by the destructor.
    void close();

    TlsError error() const { return error_; }
    const std::string& errorText() const { return errorText_; }

    // Internal: the socket BIO and the certificate callback.
    int bioRead(char* data, int size);
    int bioWrite(const char* data, int size);
    int onCertificateRequest(SSL* ssl);
    int onServerCertificates(X509_STORE_CTX* store);
    void onAlert(int value) { if ((value >> 8) == SSL3_AL_FATAL) alert_ = value & 0xff; }
    void onSessionTicket() { ticketSeen_ = true; }

private:
    bool fail(TlsError error, const std::string& text);
    bool connectSocket(const std::string& host, int port);
    // Waits for the socket; false when the time is over.
    bool waitFor(short events);
    int remainingMs(int limitMs) const;
    void failFromSsl(int ret, const char* what);
    // Under TLS 1.3 a server judges the client's certificate after the
    // client's side of the handshake is over: wait (briefly) for its ticket
    // or its alert. False with error() set when it refused.
    bool awaitCertificateVerdict();

    TlsTimeouts timeouts_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    int opTimeoutMs_ = 0;
    const crypt::Certificate* clientCertificate_ = nullptr;
    ServerCheck serverCheck_;
    bool serverRefused_ = false;
    int alert_ = -1;  // the last fatal alert the server sent
    bool ticketSeen_ = false, awaitingVerdict_ = false;
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool broken_ = false;  // no closing alert after a fatal error
    bool timedOut_ = false, sawEnd_ = false;
    int ioErrno_ = 0;
    bool certificateRequested_ = false, certificateSent_ = false, keyFailed_ = false;
    std::vector<crypt::Certificate> peer_;
    TlsError error_ = TlsError::None;
    std::string errorText_;
};

}  // namespace morvik::net
