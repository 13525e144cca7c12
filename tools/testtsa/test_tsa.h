// A test time-stamp authority on 127.0.0.1 that speaks the XML time-stamp
// protocol (revision 2002-02-07) over SOAP 1.1 and HTTP/1.0. Its tokens are
// signed by xmlsec1, an implementation independent of the client's, with
// keys of the test PKI. The URL path chooses what the authority answers
// (see kScenarios in the source); every answer is made for the request it
// got (digest and nonce echoed unless the scenario changes them).
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "tools/testpki/http_server.h"
#include "tools/testpki/testpki.h"

namespace testtsa {

class TestTsa : public testpki::LoopbackServer {
public:
    // Three signers issued by `issuer`'s side of the test PKI: the authority
    // (time-stamping extended key usage), one without that usage, and one
    // under a root of its own that nobody trusts. Serves for at most
    // `lifetimeSeconds`.
    explicit TestTsa(const testpki::Authority& issuer, int lifetimeSeconds = 300);
    ~TestTsa() override;

    std::string url(const std::string& path) const;
    const testpki::Cert& signer() const { return tsa_; }
    // The paths asked for, in order, and the last request whole (head and body).
    std::vector<std::string> requests() const;
    std::string lastRequest() const;

    // The signed token alone for data of this SHA-1 digest (raw bytes): the
    // fixture of the verify-timestamp tests. The scenario's path, e.g.
    // "/granted" or "/other-digest".
    std::string token(const std::string& path, const std::string& sha1, const std::string& nonce);

    // The ts:TimeStampResponse the scenario answers with, its token made as
    // token() makes it; for "/namespaces-on-response" token() gives this
    // whole response, inside which the token was signed.
    std::string response(const std::string& path, const std::string& sha1, const std::string& nonce);

    // The paths of every scenario.
    static std::vector<std::string> scenarioPaths();

private:
    void handle(int fd) override;
    std::string signTemplate(const std::string& templ, const std::string& signer);

    std::string dir_;
    testpki::Cert tsa_, noUsage_, untrusted_;
    testpki::Authority untrustedRoot_;
    std::mutex signing_;  // one xmlsec1 run at a time: they share the directory
    int serial_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::string lastRequest_;
};

}  // namespace testtsa
