/*
 * Writes the generated inputs of the benchmarks and sets up their signer. writeBinary streams
 * pseudo-random 64 KiB blocks. writeInvoice and writeSignedPartsTemplate both go through
 * writeRacun, which emits numbered line items until a byte estimate reaches the requested length,
 * and may close a part with a template from signatureTemplate. setUpSigner issues a test root and
 * leaf, puts the certificates, the leaf's private key and the root's list into the stores, then
 * writes PEM files and the thumbprint. readFile and writeFile move bytes unchanged and throw
 * std::runtime_error when they fail.
 */
#include "bench/inputs.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/crypt/certificate.h"
#include "platform/crypt/store.h"
#include "tools/testpki/testpki.h"

namespace bench {
namespace {

const char kDsig[] = "http://www.w3.org/2000/09/xmldsig#";

// The empty DigestValue, SignatureValue and X509Certificate are left for the signer to fill. An
// empty uri references the whole document and "#r1" the element with Id r1; the
// enveloped-signature transform leaves the signature out of the digest.
std::string signatureTemplate(const std::string& uri) {
    return std::string("<ds:Signature xmlns:ds=\"") + kDsig +
           "\"><ds:SignedInfo><ds:CanonicalizationMethod "
           "Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
           "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
           "<ds:Reference URI=\"" + uri + "\"><ds:Transforms><ds:Transform "
           "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></ds:Transforms>"
           "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue/>"
           "</ds:Reference></ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo><ds:X509Data><ds:X509Certificate/>"
           "</ds:X509Data></ds:KeyInfo></ds:Signature>";
}

// One invoice element of about `length` bytes.
void writeRacun(std::ostream& out, size_t length, const std::string& id, const std::string& tail) {
    out << "<Racun Id=\"" << id << "\">\n<GlavaRacuna><VrstaRacuna>380</VrstaRacuna>"
        << "<StevilkaRacuna>2026-" << id << "</StevilkaRacuna><DatumRacuna>2026-12-15</DatumRacuna>"
        << "</GlavaRacuna>\n<PostavkeRacuna>\n";
    // 200 stands for the header already written. Lines are added until the estimate reaches
    // length, so a part overshoots by at most one line plus the closing tags, and a length of 200
    // or less gives no lines.
    size_t written = 200;
    char line[400];
    for (unsigned long n = 1; written < length; ++n) {
        // Every field is derived from n, so the lines differ: n = 1 gives item 1, "Artikel 7919",
        // 2 kosov, quantity 2 and price 31.01.
        int k = std::snprintf(line, sizeof line,
                              "<Postavka><Stevilka>%lu</Stevilka><Opis>Artikel %lu, pakiranje po %lu kosov</Opis>"
                              "<Kolicina>%lu</Kolicina><Cena>%lu.%02lu</Cena><DDV>22.00</DDV></Postavka>\n",
                              n, n * 7919 % 100000, n % 12 + 1, n % 40 + 1, n * 31 % 1000, n % 100);
        out.write(line, k);
        written += static_cast<size_t>(k);
    }
    out << "</PostavkeRacuna>\n" << tail << "</Racun>\n";
}

}  // namespace

void writeBinary(const std::string& path, size_t length) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 16, '\0');
    // The state carries over from block to block, so each block continues the sequence rather than
    // restarting it. The final block is cut to the bytes still missing, and a length of 0 writes
    // an empty file.
    unsigned long long x = 0x9E3779B97F4A7C15ull;
    for (size_t done = 0; done < length;) {
        for (char& c : block) {  // xorshift
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x >> 32);
        }
        size_t n = std::min(block.size(), length - done);
        out.write(block.data(), static_cast<std::streamsize>(n));
        done += n;
    }
    if (!out) throw std::runtime_error("cannot write " + path);
}

void writeInvoice(const std::string& path, size_t length, bool withTemplate) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<IzdaniRacunEnostavni>\n";
    writeRacun(out, length, "data", "");
    if (withTemplate) out << signatureTemplate("");
    out << "</IzdaniRacunEnostavni>\n";
    if (!out) throw std::runtime_error("cannot write " + path);
}

void writeSignedPartsTemplate(const std::string& path, size_t length, int parts) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Racuni>\n";
    for (int i = 1; i <= parts; ++i) {
        const std::string id = "r" + std::to_string(i);
        // Each part gets length/parts bytes: 1,000,000 bytes over 4 parts give four parts of about
        // 250,000 bytes, with Ids r1 to r4.
        writeRacun(out, length / static_cast<size_t>(parts), id, signatureTemplate("#" + id));
    }
    out << "</Racuni>\n";
    if (!out) throw std::runtime_error("cannot write " + path);
}

void setUpSigner(const std::string& dir) {
    testpki::Authority root = testpki::Authority::root("/CN=Bench Root/O=Morvik Test/C=SI");
    testpki::CertProfile profile;
    profile.subject = "/CN=Bench Signer/O=Morvik Test/C=SI";
    testpki::Cert leaf = root.issue(profile);
    morvik::crypt::Certificate cert = morvik::crypt::Certificate::fromBytes(leaf.der());
    morvik::crypt::Store my = morvik::crypt::Store::open("MY");
    // The leaf certificate goes into "MY" before its private key is attached to it; a failed key
    // store throws.
    my.addCertificate(cert);
    if (!my.addPrivateKey(cert, leaf.key().get())) throw std::runtime_error("cannot store the signer's key");
    morvik::crypt::Store::open("ROOT").addCertificate(morvik::crypt::Certificate::fromBytes(root.cert().der()));
    // A current list of the root, for verifying with revocation checks.
    morvik::crypt::Store::open("CA").addCrl(morvik::crypt::Crl::fromBytes(root.crl({}).der()),
                                            morvik::crypt::AddDisposition::Always);
    writeFile(dir + "/key.pem", leaf.key().pkcs8Pem());
    writeFile(dir + "/cert.pem", leaf.pem());
    writeFile(dir + "/root.pem", root.cert().pem());
    writeFile(dir + "/thumbprint.hex", cert.thumbprintHex());
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace bench
