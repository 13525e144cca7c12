// The TLS client and the SSL server policy against TLS servers of the test
// library on 127.0.0.1, with certificates of the test PKI.
#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/crypt/ssl_policy.h"
#include "platform/crypt/store.h"
#include "platform/net/tls_client.h"
#include "tests/support/deadline.h"
#include "tools/testpki/testpki.h"
#include "tools/testpki/tls_server.h"

using morvik::crypt::Certificate;
using morvik::crypt::SslPolicyError;
using morvik::crypt::Store;
using morvik::net::TlsClient;
using morvik::net::TlsError;

namespace {

// Counts the entries of /proc/self/fd, which include "." and ".." and the listing's own
// descriptor. That overhead is the same in every count, so equal counts before and after show no
// descriptor was leaked.
int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Converts a test PKI certificate into the platform type by way of its DER bytes.
Certificate fromTest(const testpki::Cert& c) { return Certificate::fromBytes(c.der()); }

// One PKI serves the whole suite: a root, an intermediate under it, an unrelated root, and a
// server certificate issued by the intermediate. The static pointers are created in SetUpTestSuite
// and deleted in the reverse order.
class Tls : public ::testing::Test {
protected:
    static inline testpki::Authority* root = nullptr;
    static inline testpki::Authority* intermediate = nullptr;
    static inline testpki::Authority* strangerRoot = nullptr;
    static inline testpki::Cert* server = nullptr;

    static testpki::CertProfile serverProfile() {
        testpki::CertProfile p;
        p.subject = "/CN=localhost/O=Morvik Test/C=SI";
        p.subjectAltName = "DNS:localhost,IP:127.0.0.1";
        p.extendedKeyUsage = "serverAuth";
        return p;
    }
    static void SetUpTestSuite() {
        root = new testpki::Authority(testpki::Authority::root("/CN=Morvik Test Root/O=Morvik Test/C=SI"));
        intermediate = new testpki::Authority(root->intermediate("/CN=Morvik Test Intermediate/O=Morvik Test/C=SI"));
        strangerRoot = new testpki::Authority(testpki::Authority::root("/CN=Stranger Root/O=Elsewhere/C=SI"));
        server = new testpki::Cert(intermediate->issue(serverProfile()));
    }
    static void TearDownTestSuite() {
        delete server;
        delete strangerRoot;
        delete intermediate;
        delete root;
    }
    // Only the root goes into "ROOT" before each test, so a chain verifies only if the
    // intermediate is sent by the server or found in "CA".
    void SetUp() override { Store::open("ROOT").addCertificate(fromTest(root->cert())); }

    // A client certificate of "MY" with its key.
    static Certificate clientInMy(const std::string& subject) {
        testpki::CertProfile p;
        p.subject = subject;
        p.extendedKeyUsage = "clientAuth";
        testpki::Cert c = intermediate->issue(p);
        Store my = Store::open("MY");
        my.addCertificate(fromTest(c));
        // The key is attached to the copy found by SHA-1. The certificate is then looked up again,
        // and that fresh lookup is returned.
        Certificate stored = Store::open("MY").findBySha1(c.sha1());
        EXPECT_TRUE(my.addPrivateKey(stored, c.key().get()));
        return Store::open("MY").findBySha1(c.sha1());
    }
};

TEST_F(Tls, ServerPolicyJudgesChainUsageTimeAndName) {
    // Issues a certificate from the server profile after one change. Lambdas with no captures
    // convert to the function pointer this takes.
    auto issue = [](const testpki::Authority& by, void (*change)(testpki::CertProfile&)) {
        testpki::CertProfile p = serverProfile();
        change(p);
        return by.issue(p);
    };
    testpki::Cert good = *server;
    testpki::Cert noUsage = issue(*intermediate, [](testpki::CertProfile& p) { p.extendedKeyUsage.clear(); });
    testpki::Cert msSgc = issue(*intermediate, [](testpki::CertProfile& p) { p.extendedKeyUsage = "msSGC"; });
    testpki::Cert nsSgc = issue(*intermediate, [](testpki::CertProfile& p) { p.extendedKeyUsage = "nsSGC"; });
    testpki::Cert clientOnly = issue(*intermediate, [](testpki::CertProfile& p) { p.extendedKeyUsage = "clientAuth"; });
    testpki::Cert expired = issue(*intermediate, [](testpki::CertProfile& p) {
        p.notBeforeOffset = -10 * 86400;
        p.notAfterOffset = -86400;
    });
    testpki::Cert stranger = issue(*strangerRoot, [](testpki::CertProfile&) {});
    testpki::Cert cnOnly = issue(*intermediate, [](testpki::CertProfile& p) { p.subjectAltName.clear(); });
    testpki::Cert ipv6 = issue(*intermediate, [](testpki::CertProfile& p) { p.subjectAltName = "IP:::1"; });
    testpki::Cert wildcard = issue(*intermediate, [](testpki::CertProfile& p) {
        p.subjectAltName = "DNS:*.morvik.test";
    });
    const testpki::Cert* inter = &intermediate->cert();

    struct Case {
        const char* what;
        const testpki::Cert* leaf;
        const testpki::Cert* sentIntermediate;  // sent by the server after its own
        bool intermediateInCa;
        std::string host;
        SslPolicyError error;
    } cases[] = {
        {"name", &good, inter, false, "localhost", SslPolicyError::None},
        {"name in capitals", &good, inter, false, "LOCALHOST", SslPolicyError::None},
        {"address", &good, inter, false, "127.0.0.1", SslPolicyError::None},
        {"intermediate from CA", &good, nullptr, true, "localhost", SslPolicyError::None},
        {"no intermediate anywhere", &good, nullptr, false, "localhost", SslPolicyError::PartialChain},
        {"another host", &good, inter, false, "tsa.example", SslPolicyError::WrongHost},
        {"another address", &good, inter, false, "127.0.0.2", SslPolicyError::WrongHost},
        {"no usage extension: any", &noUsage, inter, false, "localhost", SslPolicyError::None},
        {"Microsoft SGC", &msSgc, inter, false, "localhost", SslPolicyError::None},
        {"Netscape SGC", &nsSgc, inter, false, "localhost", SslPolicyError::None},
        {"client authentication only", &clientOnly, inter, false, "localhost", SslPolicyError::WrongUsage},
        {"expired", &expired, inter, false, "localhost", SslPolicyError::NotTimeValid},
        {"root not in ROOT", &stranger, &strangerRoot->cert(), false, "localhost", SslPolicyError::UntrustedRoot},
        {"common name without alternative names", &cnOnly, inter, false, "localhost", SslPolicyError::None},
        {"IPv6 address", &ipv6, inter, false, "::1", SslPolicyError::None},
        {"another IPv6 address", &ipv6, inter, false, "::2", SslPolicyError::WrongHost},
        {"wildcard", &wildcard, inter, false, "tsa.morvik.test", SslPolicyError::None},
        {"wildcard, two labels", &wildcard, inter, false, "a.tsa.morvik.test", SslPolicyError::WrongHost},
        {"no host", &good, inter, false, "", SslPolicyError::NoCertificate},
    };
    // Name checks ignore case. The wildcard matches one extra label, "tsa", but not two, "a.tsa".
    // A certificate with no alternative names is matched by its common name. An empty host gives
    // NoCertificate.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Store ca = Store::open("CA");
        // Each case empties "CA" by deleting the files named by thumbprint, so an intermediate
        // added for one case cannot complete another case's chain.
        for (const Certificate& old : ca.certificates()) std::remove((ca.directory() + "/" + old.thumbprintHex() + ".crt").c_str());
        if (c.intermediateInCa) Store::open("CA").addCertificate(fromTest(*inter));
        std::vector<Certificate> peer = {fromTest(*c.leaf)};
        if (c.sentIntermediate) peer.push_back(fromTest(*c.sentIntermediate));
        // verifySslServer is called a second time only to print readable text when the check
        // fails.
        EXPECT_EQ(morvik::crypt::verifySslServer(peer, c.host).error, c.error)
            << morvik::crypt::sslPolicyErrorText(morvik::crypt::verifySslServer(peer, c.host).error);
    }
    // An empty peer list gives NoCertificate.
    EXPECT_EQ(morvik::crypt::verifySslServer({}, "localhost").error, SslPolicyError::NoCertificate);
}

TEST_F(Tls, ClientResolvesSendsSniAndHandsOverTheServersCertificates) {
    testpki::TlsServer tls(*server, {intermediate->cert()}, 60);
    // The reply is given in two parts. The read loop below must join them into one string.
    tls.answer({"HTTP/1.0 200 OK\r\n\r\n", "hello"});
    const int before = openDescriptors();
    struct Case {
        std::string host;
        std::string sni;
    } cases[] = {{"localhost", "localhost"}, {"127.0.0.1", ""}};
    size_t handled = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        {
            TlsClient client;
            ASSERT_TRUE(client.connect(c.host, tls.port())) << client.errorText();
            // The peer certificates come in the order the server sent them, its own first and then
            // the intermediate.
            ASSERT_EQ(client.peerCertificates().size(), 2u);
            EXPECT_EQ(client.peerCertificates()[0].der(), server->der());
            EXPECT_EQ(client.peerCertificates()[1].der(), intermediate->cert().der());
            EXPECT_TRUE(client.protocolVersion() == "TLSv1.2" || client.protocolVersion() == "TLSv1.3");
            EXPECT_FALSE(client.clientCertificateRequested());
            ASSERT_TRUE(client.write("GET / HTTP/1.0\r\n\r\n"));
            std::string reply;
            TlsClient::ReadResult r;
            // Reading continues while data arrives. A clean finish must end in CloseNotify rather
            // than End.
            while ((r = client.read(reply)) == TlsClient::ReadResult::Data) {}
            EXPECT_EQ(r, TlsClient::ReadResult::CloseNotify);
            EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\nhello");
            client.shutdown();
        }
        // handled counts connections across cases, so each wait is for one more than before.
        ASSERT_TRUE(tls.waitHandled(++handled));
        testpki::TlsServer::Connection seen = tls.connections().back();
        EXPECT_EQ(seen.serverName, c.sni);
        EXPECT_TRUE(seen.clientChain.empty());
        EXPECT_TRUE(seen.clientClosed) << "the client sends its closing alert";
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Tls, ClientCertificateOnlyWhenAskedAndOnlyTheGivenOne) {
    Certificate ana = clientInMy("/CN=Ana Novak/O=Morvik Test/C=SI");
    // These store certificates have private keys. Neither is ever presented, which shows the
    // client takes no certificate from "MY" by itself.
    clientInMy("/CN=Bor Kos/O=Morvik Test/C=SI");  // another of "MY", never sent
    {
        // One of "MY" from the issuer a server names, never sent either.
        testpki::CertProfile p;
        p.subject = "/CN=Cene Stranger/O=Elsewhere/C=SI";
        testpki::Cert c = strangerRoot->issue(p);
        Store::open("MY").addCertificate(fromTest(c));
        ASSERT_TRUE(Store::open("MY").addPrivateKey(Store::open("MY").findBySha1(c.sha1()), c.key().get()));
    }
    // This certificate is never added to "MY" with a key, so it has no private key to sign with.
    testpki::Cert noKeyCert = intermediate->issue(testpki::CertProfile{});
    Certificate noKey = fromTest(noKeyCert);
    testpki::TlsServer asking(*server, {intermediate->cert()}, 60);
    asking.requireClientCertificate(root->cert(), {intermediate->cert()});
    asking.answer({"HTTP/1.0 200 OK\r\n\r\nok"});
    // Names another issuer: the given certificate is still the only one offered.
    testpki::TlsServer otherIssuer(*server, {intermediate->cert()}, 60);
    otherIssuer.askForClientCertificate(strangerRoot->cert());
    otherIssuer.answer({"HTTP/1.0 200 OK\r\n\r\nok"});
    testpki::TlsServer notAsking(*server, {intermediate->cert()}, 60);
    notAsking.answer({"HTTP/1.0 200 OK\r\n\r\nok"});

    const int before = openDescriptors();
    struct Case {
        const char* what;
        testpki::TlsServer* server;
        int maxVersion;
        const Certificate* certificate;
        TlsError error;
        bool presented;
    } cases[] = {
        {"asked, TLS 1.3", &asking, 0, &ana, TlsError::None, true},
        {"asked, TLS 1.2", &asking, TLS1_2_VERSION, &ana, TlsError::None, true},
        {"not asked", &notAsking, 0, &ana, TlsError::None, false},
        {"asked for another issuer, TLS 1.3", &otherIssuer, 0, &ana, TlsError::None, true},
        {"asked for another issuer, TLS 1.2", &otherIssuer, TLS1_2_VERSION, &ana, TlsError::None, true},
        {"asked, none chosen, TLS 1.3", &asking, 0, nullptr, TlsError::ClientCertificate, false},
        {"asked, none chosen, TLS 1.2", &asking, TLS1_2_VERSION, nullptr, TlsError::ClientCertificate, false},
        {"asked, no private key", &asking, 0, &noKey, TlsError::ClientCertificate, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each request case runs once with maxVersion 0 and once capped at TLS 1.2, so both
        // protocol versions are covered.
        c.server->setMaxVersion(c.maxVersion);
        size_t count = c.server->connections().size();
        {
            TlsClient client;
            client.setTimeouts({3000, 3000});
            client.setClientCertificate(c.certificate);
            bool connected = client.connect("127.0.0.1", c.server->port());
            EXPECT_EQ(client.error(), c.error) << client.errorText();
            // connect succeeds exactly when no error is expected.
            EXPECT_EQ(connected, c.error == TlsError::None);
            if (connected) {
                EXPECT_EQ(client.clientCertificateSent(), c.presented);
                client.write("GET / HTTP/1.0\r\n\r\n");
                std::string reply;
                while (client.read(reply) == TlsClient::ReadResult::Data) {}
                EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\nok");
                client.shutdown();
            }
        }
        // The server records a connection even when the client gave up during the handshake, so
        // the count rises by one in every case.
        ASSERT_TRUE(c.server->waitHandled(count + 1));
        testpki::TlsServer::Connection seen = c.server->connections().back();
        // When a certificate is presented, the server sees exactly that certificate's DER, alone,
        // with no chain after it.
        if (c.presented) {
            ASSERT_EQ(seen.clientChain.size(), 1u);
            EXPECT_EQ(seen.clientChain[0], ana.der());
        } else {
            EXPECT_TRUE(seen.clientChain.empty());
        }
        // Nothing of a request reaches a server that the client gave up on.
        if (c.error != TlsError::None) {
            EXPECT_EQ(seen.request, "");
        }
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Tls, ClientFailuresEndCleanlyWithinTheirTime) {
    testpki::TlsServer tls(*server, {intermediate->cert()}, 60);
    const int before = openDescriptors();
    // A port that takes connections but never speaks TLS.
    int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The listening socket binds to port 0 on loopback, and getsockname reads back the port it was
    // given.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int silentPort = ntohs(addr.sin_port);
    int closed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is reset to 0, so the second socket gets a different port that is bound but never
    // listens.
    addr.sin_port = 0;
    ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int closedPort = ntohs(addr.sin_port);  // bound, not listening: refused

    {
        TlsClient client;
        client.setTimeouts({1000, 1000});
        // A refused connection reports Connect rather than a timeout.
        EXPECT_FALSE(client.connect("127.0.0.1", closedPort));
        EXPECT_EQ(client.error(), TlsError::Connect);
    }
    {
        TlsClient client;
        client.setTimeouts({1000, 1000});
        // The port never speaks: only the handshake's timeout ends the wait.
        EXPECT_FALSE(testsupport::returnsWithin(std::chrono::seconds(60),
                                                [&] { return client.connect("127.0.0.1", silentPort); }));
        EXPECT_EQ(client.error(), TlsError::Timeout) << client.errorText();
    }
    // Both sockets are closed here, so the final descriptor count can match the first.
    close(silent);
    close(closed);

    // Read endings: a reset, an end without alert, a reply that never ends.
    struct Case {
        testpki::TlsServer::Ending ending;
        TlsClient::ReadResult last;
        TlsError error;
    } cases[] = {
        {testpki::TlsServer::Ending::Reset, TlsClient::ReadResult::Failed, TlsError::Reset},
        {testpki::TlsServer::Ending::Close, TlsClient::ReadResult::End, TlsError::None},
        {testpki::TlsServer::Ending::Trickle, TlsClient::ReadResult::Failed, TlsError::Timeout},
    };
    size_t handled = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.ending));
        // The same reply is sent each time, with a different ending. A reset gives Failed with
        // Reset. A close without an alert gives End with no error. A trickle is stopped only by
        // the deadline, giving Failed with Timeout.
        tls.answer({"HTTP/1.0 200 OK\r\n\r\npart"}, c.ending);
        {
            TlsClient client;
            client.setTimeouts({2000, 2000});
            // The deadline bounds the whole read loop, two seconds from now.
            client.setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
            ASSERT_TRUE(client.connect("127.0.0.1", tls.port())) << client.errorText();
            ASSERT_TRUE(client.write("GET / HTTP/1.0\r\n\r\n"));
            std::string reply;
            TlsClient::ReadResult r;
            // A trickle never ends by itself: only the deadline ends it.
            r = testsupport::returnsWithin(std::chrono::seconds(60), [&] {
                TlsClient::ReadResult last;
                while ((last = client.read(reply)) == TlsClient::ReadResult::Data) {}
                return last;
            });
            EXPECT_EQ(r, c.last);
            EXPECT_EQ(client.error(), c.error) << client.errorText();
            // Only the first 23 bytes, the length of the reply as given, are compared, so bytes
            // that arrive after it do not affect the check.
            EXPECT_EQ(reply.substr(0, 23), "HTTP/1.0 200 OK\r\n\r\npart");
        }
        ASSERT_TRUE(tls.waitHandled(++handled));
    }
    // Every client, server connection and test socket must have released its descriptor.
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
