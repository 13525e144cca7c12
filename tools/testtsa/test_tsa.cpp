/*
 * Serves time-stamp answers to tests over loopback HTTP, with the request's URL path choosing a
 * Scenario from a fixed table. handle() reads a request, records its path and full text, takes the
 * DigestValue and Nonce from the body and wraps response() in a SOAP envelope. response() and
 * token() build the time-stamp information as a string and put it in a signature template. xmlsec1
 * then signs that template with key and certificate files that the constructor writes to a private
 * temporary directory. Scenario flags change the answer before signing, or after it for the forged
 * copy; signing_ serialises xmlsec1 runs and mutex_ guards the recorded requests.
 */
#include "tools/testtsa/test_tsa.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

namespace testtsa {
namespace {

const std::string kTs = "http://www.entrust.com/schemas/timestamp-protocol-20020207";
const std::string kDs = "http://www.w3.org/2000/09/xmldsig#";
const std::string kSoap = "http://schemas.xmlsoap.org/soap/envelope/";
const std::string kSha1 = "http://www.w3.org/2000/09/xmldsig#sha1";
const std::string kC14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";

// How the HTTP body is made: only token goes through response() and signing, while the others send
// a fault, nothing, non-XML, an oversized envelope or a body that never ends.
enum class Body { token, soapFault, empty, notXml, huge, endless };

// What one scenario changes of a plain granted answer.
struct Scenario {
    // Compared with the request path after any query string is cut off. It points at a string
    // literal, so it lives as long as the table.
    const char* path;
    std::string status = "granted";
    bool signedAnswer = true;      // false: the status alone
    bool echoNonce = true;
    std::string nonce;             // in place of the request's
    std::string digestMethod = kSha1;
    // Read only when digestMethod is not kSha1: the digest then becomes this many filler bytes, 32
    // for "/sha256" and the default 20 for "/ripemd160".
    size_t digestBytes = 20;       // of another method
    bool otherDigest = false;      // the digest of other data
    // Written into ts:CreationTime verbatim and never checked, so impossible or out-of-range times
    // reach the client as given.
    std::string creationTime;      // empty: now
    std::string policy = "1.3.6.1.4.1.99999.1.1";  // empty: no ts:Policy
    // Stem of the .key/.crt pair the constructor writes ("tsa", "nousage" or "untrusted"); any
    // other name makes the xmlsec1 run fail.
    std::string signer = "tsa";
    bool forged = false;           // an unsigned copy before the signed information
    bool unreferenced = false;     // the signature signs another object
    bool secondSignature = false;  // a signature inside the signed object
    // ts and ds declared once, on ts:TimeStampResponse, and the token signed
    // inside the whole response (inclusive canonicalisation sees them).
    bool namespacesOnResponse = false;
    // Status line for a token or fault body; handle() replaces it with 500 when building the
    // answer throws.
    int httpStatus = 200;
    Body body = Body::token;
};

// A scenario with every default and only the path set, as "/granted" uses it.
Scenario scenario(const char* path) {
    Scenario s;
    s.path = path;
    return s;
}

// Applies a lambda to a default scenario, so each table entry states only what it changes.
template <typename Change>
Scenario scenario(const char* path, Change change) {
    Scenario s = scenario(path);
    change(s);
    return s;
}

// Built once on first use as a function-local static; findScenario hands out pointers into it,
// which stay valid because the vector is never changed. scenarioPaths() returns the paths in this
// order.
const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> kScenarios = {
        scenario("/granted"),
        scenario("/granted-with-modifications", [](Scenario& s) { s.status = "grantedWithModifications"; }),
        scenario("/rejected-signed", [](Scenario& s) { s.status = "rejection"; }),
        scenario("/rejected", [](Scenario& s) {
            s.status = "rejection";
            s.signedAnswer = false;
        }),
        scenario("/granted-capital", [](Scenario& s) { s.status = "Granted"; }),
        scenario("/no-nonce", [](Scenario& s) { s.echoNonce = false; }),
        scenario("/other-nonce", [](Scenario& s) { s.nonce = "12345"; }),
        scenario("/sha256", [](Scenario& s) {
            s.digestMethod = "http://www.w3.org/2001/04/xmlenc#sha256";
            s.digestBytes = 32;
        }),
        scenario("/ripemd160", [](Scenario& s) { s.digestMethod = "http://www.w3.org/2001/04/xmlenc#ripemd160"; }),
        scenario("/other-digest", [](Scenario& s) { s.otherDigest = true; }),
        scenario("/long-policy", [](Scenario& s) { s.policy = "1.3.6.1.4.1.99999." + std::string(42, '7'); }),
        scenario("/no-policy", [](Scenario& s) { s.policy.clear(); }),
        scenario("/zone-time", [](Scenario& s) { s.creationTime = "2005-03-01T10:20:30+01:00"; }),
        scenario("/no-date", [](Scenario& s) { s.creationTime = "2039-02-29T10:20:30Z"; }),
        scenario("/year-one", [](Scenario& s) { s.creationTime = "0001-01-01T00:00:00Z"; }),
        scenario("/after-2038", [](Scenario& s) { s.creationTime = "2038-01-20T03:14:08Z"; }),
        scenario("/soap-fault", [](Scenario& s) { s.body = Body::soapFault; }),
        scenario("/http-500", [](Scenario& s) {
            s.body = Body::soapFault;
            s.httpStatus = 500;
        }),
        scenario("/empty", [](Scenario& s) { s.body = Body::empty; }),
        scenario("/not-xml", [](Scenario& s) { s.body = Body::notXml; }),
        scenario("/huge", [](Scenario& s) { s.body = Body::huge; }),
        scenario("/endless", [](Scenario& s) { s.body = Body::endless; }),
        scenario("/untrusted", [](Scenario& s) { s.signer = "untrusted"; }),
        scenario("/no-usage", [](Scenario& s) { s.signer = "nousage"; }),
        // A replayed token for other data, with an unsigned copy in front
        // that claims this request's nonce and digest.
        scenario("/forged", [](Scenario& s) {
            s.forged = true;
            s.nonce = "12345";
            s.otherDigest = true;
        }),
        scenario("/unreferenced", [](Scenario& s) { s.unreferenced = true; }),
        scenario("/second-signature", [](Scenario& s) { s.secondSignature = true; }),
        scenario("/namespaces-on-response", [](Scenario& s) { s.namespacesOnResponse = true; }),
    };
    return kScenarios;
}

// Linear search on the path without its query, so "/granted?x=1" finds "/granted"; unknown paths
// give nullptr, which handle() answers with 404.
const Scenario* findScenario(const std::string& path) {
    std::string p = path.substr(0, path.find('?'));
    for (const Scenario& s : scenarios())
        if (p == s.path) return &s;
    return nullptr;
}

std::string base64(const std::string& bytes) {
    // Four characters per three bytes, rounded up, plus one for the terminating NUL that
    // EVP_EncodeBlock writes: 20 bytes need 4*7+1 = 29, n is 28, and the resize drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string base64Decode(const std::string& text) {
    std::string clean;
    // Whitespace is dropped first so base64 broken over several lines decodes as one block.
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
    std::string out(clean.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    // Undecodable text gives an empty string; token() then rejects it as no SHA-1 digest, and
    // handle() sends a 500.
    if (n < 0) return {};
    // EVP_DecodeBlock counts '=' padding as zero bytes, so the padding is subtracted: a 20-byte
    // digest is 28 characters ending in one '=', n is 21, minus 1 gives 20.
    size_t pad = clean.size() >= 2 && clean[clean.size() - 2] == '=' ? 2 : !clean.empty() && clean.back() == '=' ? 1 : 0;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// Current UTC time as year-month-dayThh:mm:ss with three digits of milliseconds and a Z suffix.
std::string nowText() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc;
    gmtime_r(&t, &utc);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
    return buf;
}

// The text of the first element with this local name, whatever its prefix.
std::string elementText(const std::string& xml, const std::string& localName) {
    for (size_t at = 0; (at = xml.find(localName, at)) != std::string::npos; at += localName.size()) {
        // The name must follow '<' or ':' and be followed by '>' or a space, so "<ds:Nonce>"
        // matches but "xNonce" inside other text or "NonceValue" does not.
        if (at == 0 || (xml[at - 1] != '<' && xml[at - 1] != ':')) continue;
        size_t end = at + localName.size();
        if (end >= xml.size() || (xml[end] != '>' && xml[end] != ' ')) continue;
        size_t open = xml.rfind('<', at);
        // A match inside a closing tag such as "</ds:Nonce>" is skipped so the search goes on to a
        // later opening tag.
        if (open == std::string::npos || xml[open + 1] == '/') continue;
        size_t gt = xml.find('>', end);
        // A self-closing element ends the search with empty text rather than looking for a later
        // one.
        if (gt == std::string::npos || xml[gt - 1] == '/') return {};
        size_t close = xml.find('<', gt);
        // Text runs to the next '<', so for "<ts:Nonce>42</ts:Nonce>" the result is "42", and an
        // element whose content starts with a child gives only the text before it.
        return close == std::string::npos ? std::string() : xml.substr(gt + 1, close - gt - 1);
    }
    return {};
}

// Children come in a fixed order: Policy if set, Digest, SerialNumber, CreationTime, Accuracy,
// then Nonce if echoed. The ds prefix is never declared here and relies on the enclosing signature
// or response.
std::string infoXml(const Scenario& s, const std::string& digest, const std::string& nonce, int serial) {
    std::string info = s.namespacesOnResponse ? "<ts:TimeStampInfo>" : "<ts:TimeStampInfo xmlns:ts=\"" + kTs + "\">";
    if (!s.policy.empty()) info += "<ts:Policy id=\"" + s.policy + "\"/>";
    info += "<ts:Digest><ds:DigestMethod Algorithm=\"" + s.digestMethod + "\"/><ds:DigestValue>" + base64(digest) +
            "</ds:DigestValue></ts:Digest>";
    info += "<ts:SerialNumber>" + std::to_string(serial) + "</ts:SerialNumber>";
    info += "<ts:CreationTime>" + (s.creationTime.empty() ? nowText() : s.creationTime) + "</ts:CreationTime>";
    info += "<ts:Accuracy seconds=\"1\"/>";
    if (s.echoNonce) info += "<ts:Nonce>" + nonce + "</ts:Nonce>";
    return info + "</ts:TimeStampInfo>";
}

// An enveloping signature whose DigestValue, SignatureValue and X509Certificate are left empty for
// xmlsec1 to fill. The "#reference" URI must name the Id of a ds:Object inside objects. declareDs
// is false when an enclosing element already declares ds, and an empty id leaves out the Id
// attribute.
std::string signatureTemplate(const std::string& id, const std::string& reference, const std::string& objects,
                              bool declareDs = true) {
    return "<ds:Signature" + (declareDs ? " xmlns:ds=\"" + kDs + "\"" : std::string()) +
           (id.empty() ? "" : " Id=\"" + id + "\"") +
           "><ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"" + kC14n +
           "\"/><ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>"
           "<ds:Reference URI=\"#" + reference + "\"><ds:Transforms><ds:Transform Algorithm=\"" + kC14n +
           "\"/></ds:Transforms><ds:DigestMethod Algorithm=\"" + kSha1 +
           "\"/><ds:DigestValue></ds:DigestValue></ds:Reference></ds:SignedInfo><ds:SignatureValue/>"
           "<ds:KeyInfo><ds:X509Data><ds:X509Certificate/></ds:X509Data></ds:KeyInfo>" + objects + "</ds:Signature>";
}

// Strips the XML declaration xmlsec1 writes, and surrounding whitespace, so the signed text can be
// embedded in a response or envelope that has its own declaration.
std::string withoutDeclaration(const std::string& xml) {
    std::string s = xml.compare(0, 5, "<?xml") == 0 ? xml.substr(xml.find("?>") + 2) : xml;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

std::string soapEnvelope(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope xmlns:env=\"" + kSoap + "\"><env:Body>" + body +
           "</env:Body></env:Envelope>";
}

// Only 200 and 404 get their own reason phrase; every other status is labelled Internal Server
// Error.
std::string httpHead(int status, size_t length) {
    const char* reason = status == 200 ? " OK" : status == 404 ? " Not Found" : " Internal Server Error";
    return "HTTP/1.0 " + std::to_string(status) + reason +
           "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
}

// Given to receive() as its completion test: true once the head ends with a blank line and the
// body holds Content-Length bytes, with a missing header counting as zero. A head ending at offset
// 100 with Content-Length: 50 needs 154 bytes.
bool requestComplete(const std::string& data) {
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t length = 0;
    std::string head = data.substr(0, end);
    for (size_t at = 0; at < head.size();) {
        size_t eol = head.find("\r\n", at);
        std::string line = head.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        // The header name is matched case-insensitively, and a later Content-Length line overrides
        // an earlier one.
        if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) length = std::strtoul(line.c_str() + 15, nullptr, 10);
        if (eol == std::string::npos) break;
        at = eol + 2;
    }
    return data.size() >= end + 4 + length;
}

// Throws when the stream fails, so a missing key file or template stops the server or the signing
// run instead of going unnoticed.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("test TSA: cannot write " + path);
}

}  // namespace

TestTsa::TestTsa(const testpki::Authority& issuer, int lifetimeSeconds)
    : untrustedRoot_(testpki::Authority::root("/CN=Unknown TSA Root/O=Elsewhere/C=SI")) {
    // mkdtemp replaces the six X's and creates the directory, giving each instance its own files.
    char templ[] = "/tmp/veldoran-testtsa-XXXXXX";
    if (!mkdtemp(templ)) throw std::runtime_error("test TSA: mkdtemp");
    dir_ = templ;
    testpki::CertProfile profile;
    profile.subject = "/CN=Morvik Test TSA/O=Morvik Test/C=SI";
    profile.extendedKeyUsage = "critical,timeStamping";
    // The authority and untrusted_ share one profile and differ only in issuer; the profile then
    // loses its extended key usage for noUsage_.
    tsa_ = issuer.issue(profile);
    untrusted_ = untrustedRoot_.issue(profile);
    profile.subject = "/CN=Morvik Test Signer/O=Morvik Test/C=SI";
    profile.extendedKeyUsage.clear();
    noUsage_ = issuer.issue(profile);
    const std::pair<const char*, const testpki::Cert*> signers[] = {
        {"tsa", &tsa_}, {"nousage", &noUsage_}, {"untrusted", &untrusted_}};
    // Each file is named after the signer string that Scenario::signer and signTemplate() use.
    for (const auto& [name, cert] : signers) {
        writeText(dir_ + "/" + name + ".key", cert->key().pkcs8Pem());
        writeText(dir_ + "/" + name + ".crt", cert->pem());
    }
    setLifetime(lifetimeSeconds);
    // Started last, so no request is served before the key and certificate files exist.
    start();
}

TestTsa::~TestTsa() {
    // Stopped before the directory is removed, so no handler is still signing inside it; the
    // error_code overload keeps a failed removal from throwing out of the destructor.
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string TestTsa::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

std::vector<std::string> TestTsa::requests() const {
    // Returns a copy under the lock, because handle() appends under the same mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::string TestTsa::lastRequest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastRequest_;
}

std::vector<std::string> TestTsa::scenarioPaths() {
    std::vector<std::string> paths;
    for (const Scenario& s : scenarios()) paths.push_back(s.path);
    return paths;
}

std::string TestTsa::signTemplate(const std::string& templ, const std::string& signer) {
    // Fixed file names in dir_, which is why token() holds signing_ around every call.
    const std::string in = dir_ + "/template.xml", out = dir_ + "/signed.xml";
    writeText(in, templ);
    // The output is deleted first, so the file read afterwards can only be this run's.
    std::remove(out.c_str());
    // --id-attr:Id on ds:Object lets xmlsec1 resolve "#TimeStampInfo-n" style references; 2>&1
    // captures its errors for the exception message.
    std::string command = "xmlsec1 --sign --privkey-pem '" + dir_ + "/" + signer + ".key','" + dir_ + "/" + signer +
                          ".crt' --id-attr:Id " + kDs + ":Object --output '" + out + "' '" + in + "' 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("test TSA: cannot run xmlsec1");
    std::string output;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    // A non-zero exit throws with xmlsec1's output, which handle() turns into a 500 body.
    if (pclose(p) != 0) throw std::runtime_error("test TSA: xmlsec1 failed: " + output);
    std::ifstream signedFile(out, std::ios::binary);
    std::stringstream text;
    text << signedFile.rdbuf();
    return withoutDeclaration(text.str());
}

std::string TestTsa::token(const std::string& path, const std::string& sha1, const std::string& nonce) {
    const Scenario* s = findScenario(path);
    // Status-only and non-token scenarios have no token to make.
    if (!s || s->body != Body::token || !s->signedAnswer) throw std::runtime_error("test TSA: no token for " + path);
    // The serial also makes the object Ids unique per token, e.g. "TimeStampInfo-3".
    const int serial = ++serial_;
    // Must be the 20 raw digest bytes, not base64.
    if (sha1.size() != 20) throw std::runtime_error("test TSA: the request holds no SHA-1 digest");
    std::lock_guard<std::mutex> lock(signing_);
    std::string digest = sha1;
    // XOR with 0x55 changes the first byte, so the signed digest belongs to other data while the
    // length stays 20.
    if (s->otherDigest) digest[0] = static_cast<char>(digest[0] ^ 0x55);
    if (s->digestMethod != kSha1) digest = std::string(s->digestBytes, '\x5a');
    const std::string infoId = "TimeStampInfo-" + std::to_string(serial);
    // A scenario nonce, when set, replaces the one from the request.
    std::string object = infoXml(*s, digest, s->nonce.empty() ? nonce : s->nonce, serial);
    // The inner signature is made first, also with the "tsa" key, and has no Id. It signs its own
    // copy of the information with nonce "777" and is placed inside the outer signed object.
    if (s->secondSignature) {
        Scenario other = *s;
        other.secondSignature = false;
        std::string innerId = "Inner-" + std::to_string(serial);
        object += signTemplate(signatureTemplate("", innerId,
                                                 "<ds:Object Id=\"" + innerId + "\">" +
                                                     infoXml(other, digest, "777", serial) + "</ds:Object>"),
                               "tsa");
    }
    std::string objects = "<ds:Object Id=\"" + infoId + "\">" + object + "</ds:Object>";
    std::string reference = infoId;
    // The note object comes before the information, and the reference points at the note, so the
    // signature is valid but does not cover the time-stamp information.
    if (s->unreferenced) {
        reference = "Note-" + std::to_string(serial);
        objects = "<ds:Object Id=\"" + reference + "\"><note>signed, but not the information</note></ds:Object>" + objects;
    }
    // The whole response is signed at once, with ds declared only on ts:TimeStampResponse.
    // Inclusive canonicalisation of the information object then takes in both declarations;
    // response() passes this result through unchanged.
    if (s->namespacesOnResponse)
        return signTemplate("<ts:TimeStampResponse xmlns:ts=\"" + kTs + "\" xmlns:ds=\"" + kDs +
                                "\"><ts:StatusInfo status=\"" + s->status + "\"/>" +
                                signatureTemplate("TimeStampToken", reference, objects, false) +
                                "</ts:TimeStampResponse>",
                            s->signer);
    std::string token = signTemplate(signatureTemplate("TimeStampToken", reference, objects), s->signer);
    if (s->forged) {
        // Added after signing: no reference covers it.
        Scenario honest = *s;
        honest.nonce.clear();
        // The copy carries the request's real digest and nonce, while the signed object carries
        // the altered digest and nonce "12345".
        std::string forged = "<ds:Object Id=\"Forged\">" + infoXml(honest, sha1, nonce, serial) + "</ds:Object>";
        size_t at = token.find("<ds:Object Id=\"" + infoId + "\"");
        if (at == std::string::npos) throw std::runtime_error("test TSA: no information object in " + token);
        // Inserted after signing, in front of the signed object, so a client that takes the first
        // TimeStampInfo reads the unsigned one.
        token.insert(at, forged);
    }
    return token;
}

std::string TestTsa::response(const std::string& path, const std::string& sha1, const std::string& nonce) {
    const Scenario* s = findScenario(path);
    // Throws for fault, empty and other non-token bodies; handle() builds those itself.
    if (!s || s->body != Body::token) throw std::runtime_error("test TSA: no response for " + path);
    // Signed inside the response: the token already is the whole of it.
    if (s->signedAnswer && s->namespacesOnResponse) return token(path, sha1, nonce);
    // A status-only scenario such as "/rejected" gets just this StatusInfo and no token.
    std::string response = "<ts:TimeStampResponse xmlns:ts=\"" + kTs + "\"><ts:StatusInfo status=\"" + s->status + "\"/>";
    if (s->signedAnswer) response += token(path, sha1, nonce);
    return response + "</ts:TimeStampResponse>";
}

void TestTsa::handle(int fd) {
    std::string request;
    if (!receive(fd, request, requestComplete)) return;
    // The path is the text between the first two spaces of the request line; a request line
    // without two spaces is dropped with no answer.
    size_t sp1 = request.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return;
    std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    {
        // Recorded before the scenario lookup, so unknown paths appear in requests() too.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(path);
        lastRequest_ = request;
    }
    const Scenario* s = findScenario(path);
    if (!s) {
        sendAll(fd, httpHead(404, 0));
        return;
    }
    // requestComplete() guaranteed the blank line, so find cannot miss here.
    std::string body = request.substr(request.find("\r\n\r\n") + 4);
    std::string answer;
    int status = s->httpStatus;
    // Any failure while building, such as a bad digest or an xmlsec1 error, becomes a 500 whose
    // body is the message, whatever status the scenario sets.
    try {
        switch (s->body) {
        case Body::token: {
            // An unsigned answer echoes nothing: any digest will do.
            std::string digest = s->signedAnswer ? base64Decode(elementText(body, "DigestValue")) : std::string(20, 'x');
            // Found by local name, so any prefix the client uses works; a missing Nonce echoes as
            // empty text.
            answer = soapEnvelope(response(path, digest, elementText(body, "Nonce")));
            break;
        }
        case Body::soapFault:
            answer = soapEnvelope("<env:Fault><faultcode>env:Server</faultcode><faultstring>The service is busy"
                                  "</faultstring></env:Fault>");
            break;
        case Body::empty:
            // The answer stays empty: a head with Content-Length 0 and the scenario's status 200.
            break;
        case Body::notXml:
            answer = "this is not XML";
            break;
        case Body::huge:
            // 16u << 20 gives 16,777,216 bytes of 'x' inside a well-formed envelope, sent with its
            // full Content-Length.
            answer = soapEnvelope("<big>" + std::string(16u << 20, 'x') + "</big>");
            break;
        case Body::endless: {
            // No Content-Length on HTTP/1.0, so the body could end only at close, and the envelope
            // is never closed.
            sendAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n<env:Envelope xmlns:env=\"" +
                            kSoap + "\"><env:Body>");
            // A byte now and then, until the client gives up or the server's time is over.
            while (!stopping()) {
                // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising
                // SIGPIPE.
                if (send(fd, " ", 1, MSG_NOSIGNAL) != 1) return;
                pollfd p{fd, POLLIN, 0};
                // Waiting up to 200 ms paces the bytes; readable input with recv returning 0 means
                // the client closed, and other input is read one byte at a time and discarded.
                if (poll(&p, 1, 200) > 0) {
                    char c;
                    if (recv(fd, &c, 1, MSG_DONTWAIT) == 0) return;  // the client closed
                }
            }
            return;
        }
        }
    } catch (const std::exception& e) {
        status = 500;
        answer = e.what();
    }
    // Head and body go out in one sendAll call.
    sendAll(fd, httpHead(status, answer.size()) + answer);
}

}  // namespace testtsa
