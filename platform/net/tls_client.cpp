/*
 * A TLS client over a nonblocking TCP socket, driven by OpenSSL through a custom BIO whose
 * callbacks call back into TlsClient, which waits with poll under per-operation limits and an
 * optional deadline. connect connects the socket and sets up callbacks that route four things: the
 * server's chain to the caller's check, the certificate request to the chosen client certificate,
 * and alerts and session tickets to the client. It then runs the handshake and turns the flags
 * those callbacks set into one TlsError. Only the first failure recorded by fail is kept until the
 * next connect.
 */
#include "platform/net/tls_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

namespace morvik::net {
namespace {

using Clock = std::chrono::steady_clock;

// The BIO's data is the TlsClient set in connect.
TlsClient* clientOf(BIO* bio) { return static_cast<TlsClient*>(BIO_get_data(bio)); }

// bioWrite blocks until it sends or fails, so this callback sets no retry flag.
int bioWriteCb(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    return clientOf(bio)->bioWrite(data, size);
}

// How long a TLS 1.3 client waits for the server's verdict on its certificate.
constexpr int kVerdictWaitMs = 2000;
// A value recv never yields here; it marks "try later", so that bioReadCb sets the retry flag and
// OpenSSL reports SSL_ERROR_WANT_READ.
constexpr int kRetryLater = -2;

int bioReadCb(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    int n = clientOf(bio)->bioRead(data, size);
    if (n != kRetryLater) return n;
    BIO_set_retry_read(bio);
    return -1;
}

// Writes go straight to the socket, so a flush has nothing to do and succeeds; every other control
// is unsupported.
long bioCtrlCb(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// Marks the BIO initialised; its data is attached in connect.
int bioCreateCb(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Sends with MSG_NOSIGNAL (a closed peer never raises SIGPIPE in the
// caller's process) and waits with poll under the client's time limits.
BIO_METHOD* socketMethod() {
    // Built once per process under call_once and shared by the BIOs of all clients.
    static BIO_METHOD* method = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "morvik tls socket");
        BIO_meth_set_write(method, bioWriteCb);
        BIO_meth_set_read(method, bioReadCb);
        BIO_meth_set_ctrl(method, bioCtrlCb);
        BIO_meth_set_create(method, bioCreateCb);
    });
    return method;
}

int certificateCb(SSL* ssl, void* arg) { return static_cast<TlsClient*>(arg)->onCertificateRequest(ssl); }

int serverCertificatesCb(X509_STORE_CTX* store, void* arg) {
    return static_cast<TlsClient*>(arg)->onServerCertificates(store);
}

// Only alerts read from the server are passed on; the app data is the TlsClient set in connect.
void infoCb(const SSL* ssl, int where, int value) {
    if (where & SSL_CB_READ_ALERT) static_cast<TlsClient*>(SSL_get_app_data(ssl))->onAlert(value);
}

// Returning 0 tells OpenSSL that the callback took no reference to the session.
int sessionCb(SSL* ssl, SSL_SESSION*) {
    static_cast<TlsClient*>(SSL_get_app_data(ssl))->onSessionTicket();
    return 0;  // not kept
}

// The alerts a server sends when it does not take the client's certificate.
bool refusesClientCertificate(int alert) {
    // Consulted only when a certificate was sent.
    switch (alert) {
    case SSL_AD_HANDSHAKE_FAILURE:
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
    case SSL_AD_DECRYPT_ERROR:
    case SSL_AD_CERTIFICATE_REQUIRED:
        return true;
    default:
        return false;
    }
}

// The buffer is sized for an IPv6 address, the larger of the two; connect sends SNI only for
// names.
bool isIpLiteral(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Drains OpenSSL's error queue, joining the messages with "; ", so the queue is empty afterwards.
std::string opensslErrors() {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

}  // namespace

TlsClient::TlsClient() = default;

TlsClient::~TlsClient() { close(); }

// Keeps only the first error, and returns false so callers can write return fail(...).
bool TlsClient::fail(TlsError error, const std::string& text) {
    if (error_ == TlsError::None) {
        error_ = error;
        errorText_ = text;
    }
    return false;
}

// Clamps to what is left before the deadline: a limit of 1000 ms with 300 ms left gives 300, and a
// passed deadline gives 0.
int TlsClient::remainingMs(int limitMs) const {
    if (deadline_ == Clock::time_point::max()) return limitMs;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left < 0) left = 0;
    return left < limitMs ? static_cast<int>(left) : limitMs;
}

bool TlsClient::waitFor(short events) {
    // The end is fixed once, so a poll interrupted by EINTR resumes against the same limit instead
    // of starting over.
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(remainingMs(opTimeoutMs_));
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, events, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // the next call reports the error
    }
}

// Returns the bytes read, 0 at end of stream (sawEnd_), -1 with ioErrno_ or timedOut_ set, or
// kRetryLater while awaiting a verdict.
int TlsClient::bioRead(char* data, int size) {
    for (;;) {
        ssize_t n = recv(fd_, data, static_cast<size_t>(size), 0);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) {
            sawEnd_ = true;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ioErrno_ = errno;
            return -1;
        }
        // Waiting for a verdict: a ticket is one, and silence past the wait is taken as one.
        if (awaitingVerdict_ && ticketSeen_) return kRetryLater;
        if (!waitFor(POLLIN)) {
            if (awaitingVerdict_) return kRetryLater;
            timedOut_ = true;
            return -1;
        }
    }
}

int TlsClient::bioWrite(const char* data, int size) {
    for (;;) {
        ssize_t n = send(fd_, data, static_cast<size_t>(size), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ioErrno_ = errno;
            return -1;
        }
        // A send that cannot proceed within the time limit is recorded as a timeout.
        if (!waitFor(POLLOUT)) {
            timedOut_ = true;
            return -1;
        }
    }
}

// Returning 1 without a certificate lets the handshake go on without one; returning 0 aborts it,
// and keyFailed_ tells connect why.
int TlsClient::onCertificateRequest(SSL* ssl) {
    certificateRequested_ = true;
    if (!clientCertificate_ || !*clientCertificate_) return 1;  // none to present; connect() refuses
    crypt::PrivateKey key = clientCertificate_->privateKey();
    if (key.status != crypt::KeyStatus::Ok || SSL_use_certificate(ssl, clientCertificate_->x509()) != 1 ||
        SSL_use_PrivateKey(ssl, key.key.get()) != 1 || SSL_check_private_key(ssl) != 1) {
        keyFailed_ = true;
        return 0;
    }
    certificateSent_ = true;
    return 1;
}

int TlsClient::onServerCertificates(X509_STORE_CTX* store) {
    // Collects the chain as the server sent it, or only the leaf when it sent none.
    peer_.clear();
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store))
        for (int i = 0; i < sk_X509_num(sent); ++i) peer_.emplace_back(sk_X509_value(sent, i));
    if (peer_.empty())
        if (X509* leaf = X509_STORE_CTX_get0_cert(store)) peer_.emplace_back(leaf);
    // With no check set, any chain is accepted. A refusal records the application verification
    // error and returns 0, which under SSL_VERIFY_PEER ends the handshake.
    if (!serverCheck_ || serverCheck_(peer_)) return 1;
    serverRefused_ = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

bool TlsClient::connectSocket(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0 || !list) return fail(TlsError::Resolve, std::string("cannot resolve host: ") + gai_strerror(rc));
    std::string lastError = "no address";
    bool timedOut = false;
    for (addrinfo* a = list; a; a = a->ai_next) {
        // Nonblocking, so the connect can be bounded with poll; each address gets connectMs, but
        // never more than the deadline leaves.
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            lastError = std::strerror(errno);
            continue;
        }
        // Set before waitFor, which polls fd_.
        fd_ = fd;
        opTimeoutMs_ = timeouts_.connectMs;
        int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
        int err = r == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            if (!waitFor(POLLOUT)) {
                err = ETIMEDOUT;
                timedOut = true;
            } else {
                socklen_t len = sizeof err;
                // After POLLOUT, SO_ERROR holds the outcome of the connect.
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
        }
        if (err == 0) {
            freeaddrinfo(list);
            return true;
        }
        lastError = std::strerror(err);
        ::close(fd);
        fd_ = -1;
        // The remaining addresses are skipped once the deadline has passed.
        if (remainingMs(1) == 0) break;
    }
    freeaddrinfo(list);
    // One timed-out address makes the whole failure a Timeout, with the last address's text: a
    // timeout followed by a refusal reports Timeout with "Connection refused".
    return fail(timedOut ? TlsError::Timeout : TlsError::Connect, "cannot connect: " + lastError);
}

void TlsClient::failFromSsl(int ret, const char* what) {
    // SYSCALL and SSL errors mark the connection broken, so shutdown will not write to it.
    int e = SSL_get_error(ssl_, ret);
    broken_ = e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL;
    std::string detail = opensslErrors();
    // Precedence: a refusal alert after our certificate comes first, then a timeout, a socket
    // error and end of stream, and otherwise OpenSSL's own report.
    if (certificateSent_ && refusesClientCertificate(alert_))
        fail(TlsError::Handshake, std::string("handshake failed: the server refused the client certificate (") +
                                      SSL_alert_desc_string_long(alert_) + ")");
    else if (timedOut_)
        fail(TlsError::Timeout, std::string(what) + ": timed out");
    else if (ioErrno_ != 0)
        fail(TlsError::Reset, std::string(what) + ": " + std::strerror(ioErrno_));
    else if (sawEnd_)
        fail(TlsError::Closed, std::string(what) + ": the server closed the connection");
    else
        fail(TlsError::Protocol, std::string(what) + ": " + (detail.empty() ? "TLS failure" : detail));
}

bool TlsClient::connect(const std::string& host, int port) {
    // close resets every per-connection flag, and error_ is cleared because fail keeps only the
    // first error.
    close();
    error_ = TlsError::None;
    errorText_.clear();
    if (!connectSocket(host, port)) return false;

    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_ || SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1) {
        close();
        return fail(TlsError::Handshake, "cannot set up TLS: " + opensslErrors());
    }
    // The server's chain is judged by the caller's own check, in the
    // handshake: a refused server ends it before it sees our certificate.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // Hands chain verification to the caller's check; SSL_VERIFY_PEER is what makes a 0 from it
    // end the handshake.
    SSL_CTX_set_cert_verify_callback(ctx_, serverCertificatesCb, this);
    SSL_CTX_set_cert_cb(ctx_, certificateCb, this);
    SSL_CTX_set_info_callback(ctx_, infoCb);
    // Client caching without the internal store makes OpenSSL pass each new session, such as a TLS
    // 1.3 ticket, to sessionCb.
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx_, sessionCb);
    ssl_ = SSL_new(ctx_);
    // The BIO is made only when the SSL object was; close frees whichever of the two exists.
    BIO* bio = ssl_ ? BIO_new(socketMethod()) : nullptr;
    if (!bio) {
        close();
        return fail(TlsError::Handshake, "cannot set up TLS: " + opensslErrors());
    }
    BIO_set_data(bio, this);
    // One BIO serves both directions, and the SSL object owns it from here on.
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_app_data(ssl_, this);
    if (!isIpLiteral(host) && !host.empty()) SSL_set_tlsext_host_name(ssl_, host.c_str());

    opTimeoutMs_ = timeouts_.connectMs;
    int r = SSL_connect(ssl_);
    // The callbacks' flags name the cause first. Only when none applies and the socket reported
    // nothing is it a plain handshake failure; otherwise failFromSsl sorts out timeouts, resets
    // and closes.
    if (r != 1) {
        if (serverRefused_) {
            broken_ = true;
            fail(TlsError::ServerRefused, "the server's certificate is refused");
        } else if (keyFailed_) {
            broken_ = true;
            fail(TlsError::ClientCertificate, "the client certificate's private key cannot be used");
        } else if (certificateRequested_ && !certificateSent_) {
            broken_ = true;
            fail(TlsError::ClientCertificate, "the server asks for a client certificate and none was chosen");
        } else if (!timedOut_ && ioErrno_ == 0 && !sawEnd_) {
            broken_ = true;
            fail(TlsError::Handshake, "handshake failed: " + opensslErrors());
        } else {
            failFromSsl(r, "handshake");
        }
        close();
        return false;
    }
    // Without a certificate of its own the client goes no further than a
    // server that asked for one (TLS 1.3 would only tell after the request).
    if (certificateRequested_ && !certificateSent_) {
        close();
        return fail(TlsError::ClientCertificate, "the server asks for a client certificate and none was chosen");
    }
    // Replaces the chain gathered during verification with the one the session keeps.
    peer_.clear();
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_))
        for (int i = 0; i < sk_X509_num(chain); ++i) peer_.emplace_back(sk_X509_value(chain, i));
    // Under TLS 1.3 a server can reject the client certificate after SSL_connect has returned, so
    // its answer is awaited.
    if (certificateSent_ && SSL_version(ssl_) >= TLS1_3_VERSION && !awaitCertificateVerdict()) {
        close();
        return false;
    }
    return true;
}

bool TlsClient::awaitCertificateVerdict() {
    // bioRead takes a session ticket, or silence past kVerdictWaitMs, as acceptance and returns
    // kRetryLater, which surfaces here as SSL_ERROR_WANT_READ.
    awaitingVerdict_ = true;
    opTimeoutMs_ = kVerdictWaitMs;
    char byte;
    size_t n = 0;
    // Reads what the server sends after the handshake, keeping any data for read().
    int r = SSL_peek_ex(ssl_, &byte, 1, &n);
    awaitingVerdict_ = false;
    // Data from the server means the certificate was accepted; peeking leaves the byte for read().
    if (r == 1) return true;
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        return true;
    }
    failFromSsl(r, "handshake");
    if (error_ != TlsError::Handshake && error_ != TlsError::Timeout) {
        // Whatever else ended the connection here ended the handshake.
        const std::string text = errorText_;
        // error_ is reset so that fail records Handshake with the same text.
        error_ = TlsError::None;
        fail(TlsError::Handshake, text);
    }
    return false;
}

std::string TlsClient::protocolVersion() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

// Loops until every byte is written; each wait is bounded by ioMs and the deadline.
bool TlsClient::write(const std::string& bytes) {
    if (!ssl_) return fail(TlsError::Closed, "not connected");
    opTimeoutMs_ = timeouts_.ioMs;
    size_t done = 0;
    while (done < bytes.size()) {
        size_t n = 0;
        int r = SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &n);
        if (r != 1) {
            failFromSsl(r, "write");
            return false;
        }
        done += n;
    }
    return true;
}

TlsClient::ReadResult TlsClient::read(std::string& out, size_t max) {
    if (!ssl_) {
        fail(TlsError::Closed, "not connected");
        return ReadResult::Failed;
    }
    opTimeoutMs_ = timeouts_.ioMs;
    char buf[16384];
    size_t n = 0;
    // Reads at most 16384 bytes, or fewer when `max` is smaller, and appends them to `out`.
    int r = SSL_read_ex(ssl_, buf, max < sizeof buf ? max : sizeof buf, &n);
    if (r == 1) {
        out.append(buf, n);
        return ReadResult::Data;
    }
    int e = SSL_get_error(ssl_, r);
    // A close_notify from the server is an orderly end.
    if (e == SSL_ERROR_ZERO_RETURN) return ReadResult::CloseNotify;
    // The peer closed without close_notify: this is reported as End, and broken_ stops shutdown
    // from writing to it.
    if (sawEnd_ && !timedOut_ && ioErrno_ == 0) {
        ERR_clear_error();
        broken_ = true;
        return ReadResult::End;
    }
    failFromSsl(r, "read");
    return ReadResult::Failed;
}

void TlsClient::shutdown() {
    // Only a connection without errors gets a close_notify, with a wait of at most one second
    // inside the deadline; any error from it is discarded.
    if (!ssl_ || broken_ || error_ != TlsError::None) return;
    opTimeoutMs_ = remainingMs(1000);
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

void TlsClient::close() {
    if (ssl_) SSL_free(ssl_);  // frees the socket BIO too
    ssl_ = nullptr;
    if (ctx_) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    // The descriptor is closed here because the BIO holds only the client pointer, not the socket.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    peer_.clear();
    broken_ = timedOut_ = sawEnd_ = false;
    ioErrno_ = 0;
    certificateRequested_ = certificateSent_ = keyFailed_ = false;
    serverRefused_ = ticketSeen_ = awaitingVerdict_ = false;
    // -1 means no alert was received.
    alert_ = -1;
    ERR_clear_error();
}

}  // namespace morvik::net
