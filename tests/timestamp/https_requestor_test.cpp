// The HTTPS road of the time-stamp client: the test authority behind a TLS
// server of the test library, and `openssl s_server` as an independent peer.
// No row may leave a descriptor open.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xercesc/dom/DOM.hpp>
#include <xsec/framework/XSECException.hpp>

#include "Veldoran11.h"
#include "platform/crypt/store.h"
#include "signer/engine/xml_io.h"
#include "signer/timestamp/soap_requestor.h"
#include "tests/dialogs/scripted_fixture.h"
#include "tests/support/deadline.h"
#include "tests/support/child_run.h"
#include "tests/support/hostile_xml.h"
#include "tests/support/test_home.h"
#include "tools/testpki/http_server.h"
#include "tools/testpki/tls_server.h"
#include "tools/testtsa/test_tsa.h"

using namespace testsupport;
using morvik::crypt::Certificate;
using morvik::crypt::Store;
using testpki::TlsServer;

namespace {

// Seconds allowed for a whole exchange; installed in SetUpTestSuite, it bounds the reply that
// trickles without end.
constexpr long kTotalTimeout = 3;
// The three messages the operation is expected to report: setup of the connection failed, writing
// the request failed, reading the reply failed.
const char kSetup[] = "An error occurred in XSECURIResolverSSLWin32";
const char kWriting[] = "Error reported writing to socket";
const char kReading[] = "Error reported reading socket";

// Counts entries of /proc/self/fd, including "." and ".." and the descriptor opendir holds. These
// appear in every count, so before and after values compare equally. Without /proc it returns 0,
// and the comparisons then always match.
int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Result of one time-stamp call: the error code, its message, and whether an XML result came back
// (freed in stamp).
struct Outcome {
    int error;
    std::string message;
    bool hasXml;
};

// `openssl s_server` in its plain mode: what the client sends appears on
// its output, what is written to its input goes to the client, and the end
// of its input ends the connection. One connection, at most 60 seconds.
class OpensslServer {
public:
    // Two pipes: `in` feeds the server's standard input, and `out` collects its standard output
    // and error. Port 0 lets the system choose a free port, which is read back from the ACCEPT
    // line.
    explicit OpensslServer(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            // The child closes all four original ends, so it holds no write end of its own input;
            // otherwise closeInput would never produce an end of input.
            for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
            std::vector<std::string> all = {"timeout", "60", "openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1"};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("timeout", argv.data());
            _exit(127);
        }
        // The parent closes the write end of `out`, so reads return 0 once the server has exited.
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
        // Waits up to 10 s for the ACCEPT line, then up to 2 s for its newline, searching from
        // ACCEPT so that all the port digits have arrived.
        if (!readUntil("ACCEPT 127.0.0.1:", 10000) || !readUntil("\n", 2000, text_.find("ACCEPT")))
            throw std::runtime_error("s_server did not start: " + text_);
        port_ = std::atoi(text_.c_str() + text_.find("ACCEPT 127.0.0.1:") + 17);
    }
    // Input is closed first so the server sees its end; a process not yet reaped by finish is
    // ended with SIGTERM and waited for.
    ~OpensslServer() {
        closeInput();
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) close(output_);
    }
    int port() const { return port_; }
    const std::string& text() const { return text_; }
    // Appends output to text_ until `marker` occurs at or after `from`, recomputing the time left
    // on each round. Returns false on timeout, end of output or a read error. text_ keeps
    // everything read, so later searches also see earlier output.
    bool readUntil(const std::string& marker, int ms, size_t from = 0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (text_.find(marker, from) == std::string::npos) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
            pollfd p{output_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) return false;
            char buf[4096];
            ssize_t n = read(output_, buf, sizeof buf);
            if (n <= 0) return false;
            text_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    void write(const std::string& bytes) {
        // A single write call; a partial write counts as a test failure.
        if (::write(input_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ADD_FAILURE() << "write";
    }
    void closeInput() {
        // Safe to call more than once: the descriptor is set to -1 after the first close.
        if (input_ >= 0) close(input_);
        input_ = -1;
    }
    // Everything it wrote until it ended (at most `ms`).
    const std::string& finish(int ms = 10000) {
        // The marker is not expected in the output, so reading stops only at end of output or
        // after `ms`. Setting exited_ after a successful wait keeps the destructor from signalling
        // a process that is already reaped.
        readUntil("\x01never", ms);
        exited_ = waitpid(pid_, nullptr, 0) == pid_;
        return text_;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1, port_ = 0;
    bool exited_ = false;
    std::string text_;
};

// One HTTP exchange with the plain test authority.
std::string askPlain(int port, const std::string& request) {
    // SOCK_CLOEXEC keeps this socket out of the processes the tests start with exec.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    std::string answer;
    // A failed connect gives an empty answer; the socket is closed either way.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. The loop then reads
        // until the authority closes the connection.
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[16384];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

class Https : public ScriptedDialogTest {
protected:
    // Suite-wide objects: created in SetUpTestSuite and deleted in reverse order in
    // TearDownTestSuite.
    static inline testpki::Authority* root = nullptr;
    static inline testpki::Authority* intermediate = nullptr;
    static inline testpki::Authority* strangerRoot = nullptr;
    static inline testtsa::TestTsa* tsa = nullptr;
    static inline testpki::Cert* server = nullptr;
    static inline testpki::Cert* ana = nullptr;
    static inline TempDir* files = nullptr;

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
        tsa = new testtsa::TestTsa(*intermediate, 600);
        server = new testpki::Cert(intermediate->issue(serverProfile()));
        testpki::CertProfile client;
        client.subject = "/CN=Ana Novak/O=Morvik Test/C=SI";
        client.extendedKeyUsage = "clientAuth";
        ana = new testpki::Cert(intermediate->issue(client));
        files = new TempDir;
        // anchors.pem holds the root and the intermediate for openssl's -CAfile; intermediate.pem
        // is the chain the servers send.
        writeFile(files->file("anchors.pem"), root->cert().pem() + intermediate->cert().pem());
        writeFile(files->file("intermediate.pem"), intermediate->cert().pem());
        // These limits apply to every request in the suite. The 200000-byte cap is what the
        // "larger than the cap" reply exceeds.
        veldoran::SoapLimits limits;
        limits.connectTimeoutSeconds = 2;
        limits.totalTimeoutSeconds = kTotalTimeout;
        limits.maxReplyBytes = 200000;
        veldoran::setDefaultSoapLimits(limits);
    }
    static void TearDownTestSuite() {
        // Restores default-constructed limits, so later suites do not inherit these.
        veldoran::setDefaultSoapLimits({});
        delete files;
        delete ana;
        delete server;
        delete tsa;
        delete strangerRoot;
        delete intermediate;
        delete root;
    }
    // Each test starts with a fresh home from the listener, so the stores hold only what is added
    // here: the root in ROOT and the intermediate in CA.
    void SetUp() override {
        ScriptedDialogTest::SetUp();
        Store::open("ROOT").addCertificate(Certificate::fromBytes(root->cert().der()));
        Store::open("CA").addCertificate(Certificate::fromBytes(intermediate->cert().der()));
        // Ana's certificate and key in "MY", and another that must never be sent.
        for (const testpki::Cert* c : {ana, server}) {
            Store::open("MY").addCertificate(Certificate::fromBytes(c->der()));
            Certificate stored = Store::open("MY").findBySha1(c->sha1());
            // An ASSERT failure here returns from SetUp, and gtest then skips the test body.
            ASSERT_TRUE(Store::open("MY").addPrivateKey(stored, c->key().get()));
        }
    }

    // The time-stamp operation with Ana's certificate named by thumbprint.
    // `subject`: Ana's certificate named by its subject instead; "-": chosen in the chooser.
    static Outcome stamp(const std::string& address, const std::string& subject = "") {
        // The record is zeroed, so fields that are not set below are null or 0. `data` must
        // outlive the call, because cFileNames points into it.
        PropRecord p;
        std::memset(&p, 0, sizeof p);
        std::string data = "XML:<invoice>total 10</invoice>";
        p.cFileNames = data.data();
        p.references = const_cast<char*>(address.c_str());
        // "-" sends no certificate entry, which leaves the choice to the chooser dialog.
        p.infoCount = subject == "-" ? 0 : 1;
        if (subject.empty())
            std::memcpy(p.certInfo[0].certHash, ana->sha1().data(), 20);
        else if (subject != "-")
            std::snprintf(p.certInfo[0].subject, sizeof p.certInfo[0].subject, "%s", subject.c_str());
        // The exchange ends within its own time limits; the guard only catches a hang.
        ResultRecord r = testsupport::returnsWithin(std::chrono::seconds(60), [&] { return timestamp(p); });
        // The message and the XML flag are copied before FreeString releases the result.
        Outcome o{r.error, r.errorMessage, r.xml != nullptr};
        FreeString(r.xml);
        return o;
    }

    static void writePem(const std::string& name, const testpki::Cert& c) {
        writeFile(files->file(name + ".crt"), c.pem());
        writeFile(files->file(name + ".key"), c.key().pkcs8Pem());
    }
};

// The request head follows the address. Port 443 is left out of Host, any other port stays, the
// fragment is dropped, the query is kept, an empty path becomes "/", and IPv6 brackets are kept in
// Host.
TEST_F(Https, RequestHeadAsTheAddressSaysIt) {
    struct Case {
        const char16_t* address;
        std::string requestLine, host;
    } cases[] = {
        {u"https://tsa.example/ts", "POST /ts HTTP/1.0", "Host: tsa.example"},
        {u"https://tsa.example:443/ts", "POST /ts HTTP/1.0", "Host: tsa.example"},
        {u"https://tsa.example:8443/ts?a=1&b=2#part", "POST /ts?a=1&b=2 HTTP/1.0", "Host: tsa.example:8443"},
        {u"https://tsa.example", "POST / HTTP/1.0", "Host: tsa.example"},
        {u"https://[::1]:8443/x", "POST /x HTTP/1.0", "Host: [::1]:8443"},
    };
    for (const Case& c : cases) {
        veldoran::XSECSOAPRequestorSSLWin32 requestor(c.address);
        // 123 is only the body length passed in; it must reappear as Content-Length.
        EXPECT_EQ(requestor.requestHead(123), c.requestLine + "\r\nContent-Type: text/xml; charset=utf-8\r\n" + c.host +
                                                  "\r\nContent-Length: 123\r\nSOAPAction: \"\"\r\n\r\n");
    }
}

TEST_F(Https, GrantedOverTlsWithTheChosenClientCertificateOnly) {
    TlsServer tls(*server, {intermediate->cert()}, 120);
    tls.requireClientCertificate(root->cert(), {intermediate->cert()});
    // The TLS server passes the decrypted request to the test authority and relays its answer.
    tls.forwardTo(tsa->port());
    // The baseline is taken after the servers start, so only descriptors the operation leaves open
    // can change the count.
    const int before = openDescriptors();
    for (std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        // Earlier connections are counted first, so waitHandled waits for this run's connection.
        size_t count = tls.connections().size();
        Outcome o = stamp(tls.url("/granted", host));
        EXPECT_EQ(o.error, 1) << o.message;
        EXPECT_TRUE(o.hasXml);
        ASSERT_TRUE(tls.waitHandled(count + 1));
        TlsServer::Connection seen = tls.connections().back();
        ASSERT_EQ(seen.clientChain.size(), 1u);
        EXPECT_EQ(seen.clientChain[0], ana->der());
        // The client closed its side of the connection itself.
        EXPECT_TRUE(seen.clientClosed);
        // The head as built, with the port since it is not 443.
        EXPECT_EQ(seen.request.find("POST /granted HTTP/1.0\r\nContent-Type: text/xml; charset=utf-8\r\nHost: " + host +
                                    ":" + std::to_string(tls.port()) + "\r\nContent-Length: "),
                  0u)
            << seen.request.substr(0, 200);
        // The head ends with SOAPAction and an empty line, and the XML body follows at once.
        EXPECT_NE(seen.request.find("\r\nSOAPAction: \"\"\r\n\r\n<?xml"), std::string::npos);
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Https, TheCertificateNamedBySubjectOrChosenIsTheOnePresented) {
    TlsServer tls(*server, {intermediate->cert()}, 120);
    tls.requireClientCertificate(root->cert(), {intermediate->cert()});
    tls.forwardTo(tsa->port());
    // Picks the row whose first column is Ana Novak and confirms. One script is queued for the one
    // run that leaves the choice to the chooser.
    morvik::ui::queueScript([](morvik::ui::DialogDriver& d) {
        EXPECT_EQ(d.text(5016), "Choose certificate to use for SSL");
        auto rows = d.listRows(5003);
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i][0] == "Ana Novak") d.selectRows(5003, {static_cast<int>(i)});
        d.press(5004);
    });
    for (std::string how : {"Ana Novak", "-"}) {
        SCOPED_TRACE(how);
        size_t count = tls.connections().size();
        Outcome o = stamp(tls.url("/granted"), how);
        EXPECT_EQ(o.error, 1) << o.message;
        ASSERT_TRUE(tls.waitHandled(count + 1));
        ASSERT_EQ(tls.connections().back().clientChain.size(), 1u);
        EXPECT_EQ(tls.connections().back().clientChain[0], ana->der());
    }
}

TEST_F(Https, RepliesThatFailAndRepliesThatAreUsed) {
    TlsServer tls(*server, {intermediate->cert()}, 120);
    const std::string fault = "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                              "<env:Body><env:Fault><faultcode>env:Server</faultcode></env:Fault></env:Body></env:Envelope>";
    const std::string ok = "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n";
    const std::string sized = ok + "Content-Length: " + std::to_string(fault.size()) + "\r\n\r\n";
    using E = TlsServer::Ending;
    // Each row gives the TLS records sent and how the connection ends. Every row must give error
    // 0, its message and no XML. For the cap row, 13 records of 16000 spaces make 208000 bytes,
    // above the 200000 cap. The trickling row can end only through kTotalTimeout.
    struct Case {
        const char* what;
        std::vector<std::string> records;
        E ending;
        std::string message;
    } cases[] = {
        {"status 500 with a fault", {"HTTP/1.0 500 Internal Server Error\r\n\r\n" + fault}, E::CloseNotify, kWriting},
        {"redirect", {"HTTP/1.0 302 Found\r\nLocation: https://127.0.0.1/x\r\n\r\n"}, E::CloseNotify, kWriting},
        {"redirect without Location", {"HTTP/1.0 302 Found\r\n\r\n"}, E::CloseNotify, kReading},
        {"no status line", {"garbage\r\n\r\n" + fault}, E::CloseNotify, kReading},
        {"reset in the middle of the body", {sized + fault.substr(0, 40)}, E::Reset, kReading},
        {"reset, no length", {ok + "\r\n" + fault.substr(0, 40)}, E::Reset, kReading},
        {"ended in the middle of the body", {sized + fault.substr(0, 40)}, E::Close, kReading},
        {"never ends", {ok + "\r\n<env:Envelope xmlns:env=\"x\">"}, E::Trickle, kReading},
        {"larger than the cap", {ok + "\r\n", std::string(16000, ' '), std::string(16000, ' '), std::string(16000, ' '),
                                 std::string(16000, ' '), std::string(16000, ' '), std::string(16000, ' '),
                                 std::string(16000, ' '), std::string(16000, ' '), std::string(16000, ' '),
                                 std::string(16000, ' '), std::string(16000, ' '), std::string(16000, ' '),
                                 std::string(16000, ' '), fault},
         E::CloseNotify, kReading},
        {"head never ends", {"HTTP/1.0 200 OK\r\nServer: x"}, E::CloseNotify, kWriting},
        {"nothing at all", {}, E::CloseNotify, kSetup},
        {"200 without body", {sized.substr(0, sized.find("Content-Length")) + "\r\n"}, E::CloseNotify, kSetup},
        // Used: the fault is read from the reply.
        {"fault, closed with an alert", {sized + fault}, E::CloseNotify, "SOAP Fault : "},
        {"fault, closed without an alert", {sized + fault}, E::Close, "SOAP Fault : "},
        {"fault, reset after the whole body", {sized + fault}, E::Reset, "SOAP Fault : "},
        {"head across three records", {"HTTP/1.0 200", " OK\r\nContent-Type: text/xml\r\n", "\r\n" + fault}, E::CloseNotify,
         "SOAP Fault : "},
    };
    // The baseline is taken once; every case must return to it.
    const int before = openDescriptors();
    // One server serves every row, so the count of handled connections grows by one per row.
    size_t handled = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sets the reply and ending for the next connection.
        tls.answer(c.records, c.ending);
        Outcome o = stamp(tls.url("/tsa"));
        EXPECT_EQ(o.error, 0);
        EXPECT_EQ(o.message, c.message);
        EXPECT_FALSE(o.hasXml);
        ASSERT_TRUE(tls.waitHandled(++handled));
        EXPECT_EQ(openDescriptors(), before);
    }
}

// The requestor is used directly with no client certificate set, against a server that requires
// one, at each maximum protocol version the loop sets.
TEST_F(Https, ServerAskingForACertificateWhenNoneWasChosen) {
    TlsServer tls(*server, {intermediate->cert()}, 60);
    tls.requireClientCertificate(root->cert(), {intermediate->cert()});
    tls.answer({"HTTP/1.0 200 OK\r\n\r\n"});
    const int before = openDescriptors();
    for (int version : {0, TLS1_2_VERSION}) {
        tls.setMaxVersion(version);
        size_t count = tls.connections().size();
        xercesc::DOMDocument* request =
            xercesc::DOMImplementationRegistry::getDOMImplementation(u"Core")->createDocument(nullptr, u"request", nullptr);
        {
            veldoran::XSECSOAPRequestorSSLWin32 requestor(veldoran::fromAnsi(tls.url("/tsa")).c_str());
            try {
                requestor.doRequest(request);
                ADD_FAILURE() << "no exception";
            } catch (const XSECException& e) {
                EXPECT_EQ(veldoran::toAnsi(e.getMsg()), kSetup);
                EXPECT_EQ(e.getType(), XSECException::ErrorOpeningURI);
            }
            EXPECT_NE(requestor.lastTlsError().find("client certificate"), std::string::npos) << requestor.lastTlsError();
        }
        request->release();
        ASSERT_TRUE(tls.waitHandled(count + 1));
        // The failure happens in the handshake, so the server never got a request byte.
        EXPECT_EQ(tls.connections().back().request, "");
    }
    EXPECT_EQ(openDescriptors(), before);
}

// openssl s_server as the peer: it requires and checks Ana's certificate,
// and the test carries the request to the authority and its answer back.
TEST_F(Https, GrantedThroughOpensslServer) {
    // The server's certificate and key are written as PEM files for openssl.
    writePem("server", *server);
    const int before = openDescriptors();
    {
    // -Verify 2 requires a client certificate and -verify_return_error makes a failed check end
    // the handshake. The inner scope closes the peer's pipes before the final descriptor count.
    OpensslServer peer({"-cert", files->file("server.crt"), "-key", files->file("server.key"), "-cert_chain",
                        files->file("intermediate.pem"), "-Verify", "2", "-verify_return_error", "-CAfile",
                        files->file("anchors.pem")});
    // stamp blocks until a reply arrives, and the reply is relayed by this thread, so stamp runs
    // on another thread.
    std::future<Outcome> result =
        std::async(std::launch::async, [&] { return stamp("https://127.0.0.1:" + std::to_string(peer.port()) + "/granted"); });
    ASSERT_TRUE(peer.readUntil("</env:Envelope>", 15000)) << peer.text();
    // Cuts the request from its request line to the end of the envelope; 15 is the length of
    // "</env:Envelope>".
    std::string request = peer.text().substr(peer.text().find("POST /granted HTTP/1.0\r\n"));
    request = request.substr(0, request.find("</env:Envelope>") + 15);
    // The request is carried over plain HTTP to the authority, whose answer must be a 200.
    std::string answer = askPlain(tsa->port(), request);
    ASSERT_EQ(answer.find("HTTP/1.0 200 OK\r\n"), 0u) << answer.substr(0, 200);
    peer.write(answer);
    // Closing the server's input ends the connection, so the client sees the end of the reply.
    peer.closeInput();
    Outcome o = result.get();
    EXPECT_EQ(o.error, 1) << o.message;
    EXPECT_TRUE(o.hasXml);
    std::string seen = peer.finish();
    // The one client certificate it printed is Ana's.
    size_t at = seen.find("Client certificate\n");
    ASSERT_NE(at, std::string::npos) << seen;
    // 19 is the length of "Client certificate\n" and 26 that of "-----END CERTIFICATE-----\n", so
    // `pem` runs from the first line after the heading through the end line.
    std::string pem = seen.substr(at + 19, seen.find("-----END CERTIFICATE-----\n", at) + 26 - at - 19);
    EXPECT_EQ(pem, ana->pem());
    EXPECT_EQ(seen.find("Client certificate\n", at + 1), std::string::npos);
    // Host carries the port because it is not 443.
    EXPECT_NE(seen.find("Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"), std::string::npos);
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Https, NoRequestByteForAServerThatIsNotTheOneMeant) {
    // Each certificate is the server profile with one change. The lambdas capture nothing, so they
    // convert to the function pointer.
    auto issue = [](const testpki::Authority& by, void (*change)(testpki::CertProfile&)) {
        testpki::CertProfile p = serverProfile();
        change(p);
        return by.issue(p);
    };
    testpki::Cert otherHost = issue(*intermediate, [](testpki::CertProfile& p) {
        p.subject = "/CN=tsa.example/O=Morvik Test/C=SI";
        p.subjectAltName = "DNS:tsa.example";
    });
    testpki::Cert expired = issue(*intermediate, [](testpki::CertProfile& p) {
        // Valid from ten days to one day before now, counting 86400 seconds a day.
        p.notBeforeOffset = -10 * 86400;
        p.notAfterOffset = -86400;
    });
    testpki::Cert stranger = issue(*strangerRoot, [](testpki::CertProfile&) {});
    // A wildcard names no address, however it is written.
    testpki::Cert wildcard = issue(*intermediate, [](testpki::CertProfile& p) {
        p.subject = "/CN=wildcard/O=Morvik Test/C=SI";
        p.subjectAltName = "DNS:*.0.0.1";
    });
    testpki::Cert clientOnly = issue(*intermediate, [](testpki::CertProfile& p) { p.extendedKeyUsage = "clientAuth"; });
    // The stranger's root serves as the chain, so its certificate leads to no root in ROOT.
    writeFile(files->file("stranger-chain.pem"), strangerRoot->cert().pem());
    struct Case {
        const char* what;
        const testpki::Cert* cert;
        std::string chain;
        morvik::crypt::SslPolicyError error;
    } cases[] = {
        {"another host", &otherHost, "intermediate.pem", morvik::crypt::SslPolicyError::WrongHost},
        {"a wildcard for the address", &wildcard, "intermediate.pem", morvik::crypt::SslPolicyError::WrongHost},
        {"expired", &expired, "intermediate.pem", morvik::crypt::SslPolicyError::NotTimeValid},
        {"no root in ROOT", &stranger, "stranger-chain.pem", morvik::crypt::SslPolicyError::UntrustedRoot},
        {"client authentication only", &clientOnly, "intermediate.pem", morvik::crypt::SslPolicyError::WrongUsage},
    };
    // For each row: the client offers Ana's certificate, the handshake must fail with the row's
    // policy error, and openssl must show the connection closed with no POST received.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writePem("row", *c.cert);
        // The baseline is taken per row; the inner scope closes the peer before the count.
        const int before = openDescriptors();
        {
        OpensslServer peer({"-cert", files->file("row.crt"), "-key", files->file("row.key"), "-cert_chain",
                            files->file(c.chain)});
        xercesc::DOMDocument* request =
            xercesc::DOMImplementationRegistry::getDOMImplementation(u"Core")->createDocument(nullptr, u"request", nullptr);
        {
            veldoran::XSECSOAPRequestorSSLWin32 requestor(
                veldoran::fromAnsi("https://127.0.0.1:" + std::to_string(peer.port()) + "/tsa").c_str());
            // The client certificate is set, so the failure comes from judging the server, not
            // from a missing certificate.
            Certificate client = Store::open("MY").findBySha1(ana->sha1());
            requestor.setClientCertificate(&client);
            try {
                requestor.doRequest(request);
                ADD_FAILURE() << "no exception";
            } catch (const XSECException& e) {
                EXPECT_EQ(veldoran::toAnsi(e.getMsg()), kSetup);
                EXPECT_EQ(e.getType(), XSECException::ErrorOpeningURI);
            }
            EXPECT_EQ(requestor.lastPolicyError(), c.error);
        }
        request->release();
        std::string seen = peer.finish();
        EXPECT_NE(seen.find("CONNECTION CLOSED"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("POST"), std::string::npos) << seen;
        }
        EXPECT_EQ(openDescriptors(), before);
    }
    // The same through the operation: its message, and nothing of a token.
    writePem("row", otherHost);
    // One bad row again through the whole operation, checking the message it returns and that no
    // token comes back.
    OpensslServer peer({"-cert", files->file("row.crt"), "-key", files->file("row.key"), "-cert_chain",
                        files->file("intermediate.pem")});
    Outcome o = stamp("https://127.0.0.1:" + std::to_string(peer.port()) + "/tsa");
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.message, kSetup);
    EXPECT_FALSE(o.hasXml);
    EXPECT_EQ(peer.finish().find("POST"), std::string::npos);
}

// A server that asks for a client certificate sees it only once it has been
// judged the one meant; one that is not never gets it, over TLS 1.2 and 1.3.
// A server that refuses the certificate it got fails the handshake.
TEST_F(Https, TheClientCertificateReachesOnlyTheServerMeant) {
    // A negative notAfter makes the certificate expired; 0 keeps the profile's validity.
    auto issue = [](const testpki::Authority& by, const char* subject, const char* altName, long notAfter) {
        testpki::CertProfile p = serverProfile();
        p.subject = subject;
        p.subjectAltName = altName;
        if (notAfter < 0) {
            p.notBeforeOffset = -10 * 86400;
            p.notAfterOffset = notAfter;
        }
        return by.issue(p);
    };
    const testpki::Cert otherHost = issue(*intermediate, "/CN=tsa.example", "DNS:tsa.example", 0);
    const testpki::Cert expired = issue(*intermediate, "/CN=localhost", "DNS:localhost,IP:127.0.0.1", -86400);
    const testpki::Cert stranger = issue(*strangerRoot, "/CN=localhost", "DNS:localhost,IP:127.0.0.1", 0);
    const testpki::Cert wildcard = issue(*intermediate, "/CN=wildcard", "DNS:*.0.0.1", 0);
    // The address given as a DNS name is accepted as naming 127.0.0.1.
    const testpki::Cert addressAsName = issue(*intermediate, "/CN=address", "DNS:127.0.0.1", 0);
    struct Case {
        const char* what;
        const testpki::Cert* cert;
        const testpki::Authority* issuer;
        const testpki::Authority* acceptedClients;  // null: takes any client certificate
        bool granted;
    } cases[] = {
        {"the server meant", server, intermediate, nullptr, true},
        {"the address written as a name", &addressAsName, intermediate, nullptr, true},
        {"another host", &otherHost, intermediate, nullptr, false},
        {"a wildcard for the address", &wildcard, intermediate, nullptr, false},
        {"expired", &expired, intermediate, nullptr, false},
        {"no root in ROOT", &stranger, strangerRoot, nullptr, false},
        {"refuses the client certificate", server, intermediate, strangerRoot, false},
    };
    const int before = openDescriptors();
    // Every row runs under TLS 1.2 and under TLS 1.3 as the maximum version.
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (version == TLS1_2_VERSION ? ", TLS 1.2" : ", TLS 1.3"));
            {
            // A new server for each row, so waitHandled(1) refers to this row's only connection.
            TlsServer tls(*c.cert, {c.issuer->cert()}, 60);
            tls.setMaxVersion(version);
            // A server requiring certificates under the stranger root refuses Ana's, so the
            // handshake fails after the certificate was sent; the others only ask for one.
            if (c.acceptedClients)
                tls.requireClientCertificate(c.acceptedClients->cert());
            else
                tls.askForClientCertificate(root->cert());
            tls.forwardTo(tsa->port());
            Outcome o = stamp(tls.url("/granted"));
            ASSERT_TRUE(tls.waitHandled(1));
            const TlsServer::Connection seen = tls.connections().back();
            if (c.granted) {
                EXPECT_EQ(o.error, 1) << o.message;
                ASSERT_EQ(seen.clientChain.size(), 1u);
                EXPECT_EQ(seen.clientChain[0], ana->der());
                continue;
            }
            EXPECT_EQ(o.error, 0);
            EXPECT_EQ(o.message, kSetup);
            EXPECT_FALSE(o.hasXml);
            // No request byte reaches a server that fails, whichever way it fails.
            EXPECT_EQ(seen.request, "");
            // The refusing server is the one meant, so Ana's certificate did reach it; the servers
            // not meant saw none.
            if (c.acceptedClients) {
                ASSERT_EQ(seen.clientChain.size(), 1u);
                EXPECT_EQ(seen.clientChain[0], ana->der());
            } else {
                EXPECT_TRUE(seen.clientChain.empty());
            }
            }
            EXPECT_EQ(openDescriptors(), before);
        }
    }
}

}  // namespace

// Hostile replies, over http and https, before any signature is looked at:
// the reply parse has the bounds of every parse, checked while reading.
// Each call runs in a child process: a code and the parser's text, in
// bounded time and memory, no signal.
TEST_F(Https, HostileRepliesAreRefusedWhileRead) {
    // The cap is raised to 1048576 bytes for this test, so every hostile reply gets past the size
    // limit and reaches the parser. It is put back to 200000 at the end.
    veldoran::SoapLimits limits = veldoran::defaultSoapLimits();
    limits.maxReplyBytes = 1048576;
    veldoran::setDefaultSoapLimits(limits);
    const std::string envelope = "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Body>";
    const std::string end = "</env:Body></env:Envelope>";
    // A reply, a part its message must contain, and the kilobytes allowed, 400 × 1024 unless the
    // row says otherwise.
    struct Shape {
        const char* what;
        std::string reply;
        std::string part;
        long kilobytes = 400 * 1024;
    } shapes[] = {
        {"a body 140,000 levels deep", envelope + testsupport::nestedElements("a", 140000) + end, testsupport::kTooDeep},
        {"an entity bomb", testsupport::bombDoctype("env:Envelope") + envelope + "<a>" + testsupport::bombReferences() +
                               "</a>" + end,
         testsupport::kTooMuchExpansion},
        {"an external entity", testsupport::externalDoctype("env:Envelope") + envelope + "<a>&e;</a>" + end,
         testsupport::kUnreadEntity},
        // Each reference takes a reader of the scanner's, given back when
        // the reference ends: its memory serves the next one.
        {"many small references",
         testsupport::nestedReferencesDoctype("env:Envelope") + envelope + "<a>&e;</a>" + end,
         testsupport::kTooManyExpansions, 64 * 1024},
    };
    testpki::HttpServer http;
    TlsServer tls(*server, {intermediate->cert()}, 120);
    size_t handled = 0;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        // A reply at or above the cap would be refused by its size before any parsing.
        ASSERT_LT(shape.reply.size(), limits.maxReplyBytes);
        http.serve("/tsa", shape.reply);
        std::vector<std::string> records = {"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                                            std::to_string(shape.reply.size()) + "\r\n\r\n"};
        // The TLS body follows the head in records of 16000 bytes; a 40000-byte reply, for
        // example, is sent as 16000, 16000 and 8000.
        for (size_t at = 0; at < shape.reply.size(); at += 16000) records.push_back(shape.reply.substr(at, 16000));
        tls.answer(records);
        for (const std::string& address : {http.url("/tsa"), tls.url("/tsa")}) {
            SCOPED_TRACE(address);
            // Each call runs in a child process, which must return code -7 with the row's part in
            // its message, within the kilobyte bound.
            testsupport::expectRefusedInBounds(testsupport::measureInChild([&] {
                                                   Outcome o = stamp(address);
                                                   return codeReport(o.error, o.message);
                                               }),
                                               -7, shape.part, shape.kilobytes);
        }
        // One TLS connection per row is awaited; the plain HTTP server needs no such wait.
        ASSERT_TRUE(tls.waitHandled(++handled));
    }
    limits.maxReplyBytes = 200000;
    veldoran::setDefaultSoapLimits(limits);
}
