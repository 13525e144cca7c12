// veldoran-bench-cli: the caller that bench/run.sh times against xmlsec1.
// Signing and verifying go through the C exports only, as any C program
// calls them; the other commands make the inputs and the signer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <string>

#include "Veldoran11.h"
#include "bench/inputs.h"
#include "bench/many_parts.h"
#include "tests/support/store_fill.h"

namespace {

const char kUsage[] =
    "usage: veldoran-bench-cli setup DIR\n"
    "       veldoran-bench-cli gen-binary BYTES OUT\n"
    "       veldoran-bench-cli gen-invoice BYTES OUT [--template]\n"
    "       veldoran-bench-cli gen-parts BYTES PARTS OUT\n"
    "       veldoran-bench-cli sign-enveloping IN OUT PASSWORD_FILE\n"
    "       veldoran-bench-cli sign-enveloped IN OUT THUMBPRINT_HEX\n"
    "       veldoran-bench-cli sign-template IN OUT PASSWORD_FILE\n"
    "       veldoran-bench-cli verify IN [PASSWORD_FILE] [--no-checks]\n"
    "       veldoran-bench-cli encrypt IN OUT THUMBPRINT_HEX\n"
    "       veldoran-bench-cli decrypt IN OUT [--in-place]\n"
    "       veldoran-bench-cli decrypt-outcome IN\n"
    "       veldoran-bench-cli rounds N IN THUMBPRINT_HEX\n"
    "       veldoran-bench-cli fill-store STORE roots|crls COUNT\n"
    "       veldoran-bench-cli sign-checked IN OUT THUMBPRINT_HEX\n"
    "       veldoran-bench-cli verify-revocation IN\n"
    "The store is the one of $MORVIK_HOME.\n";

// Prints both usage texts, this file's and the many-parts commands', and returns 2, so a wrong
// command line exits differently from a failed operation, which returns 1.
int usage() {
    std::fputs(kUsage, stderr);
    std::fputs(bench::kManyPartsUsage, stderr);
    return 2;
}

// Parses a base-10 size with strtoull and throws std::runtime_error, caught in main, when no digit
// is read or characters follow the number: "4096" gives 4096, while "4k" and "" throw.
size_t sizeArgument(const char* text) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end) throw std::runtime_error(std::string("not a size: ") + text);
    return static_cast<size_t>(v);
}

// Reports a failed export with its code and message, frees the result's xml and returns exit
// status 1.
int failed(const char* what, const ResultRecord& r) {
    std::fprintf(stderr, "%s failed: error %d %s\n", what, r.error, r.errorMessage);
    FreeString(r.xml);
    return 1;
}

// Succeeds only when the export returned error 1 with non-null xml; then exactly xmlLen bytes are
// written, a short write or a failing fclose counts as failure, and xml is freed on every path,
// here or in failed().
int writeResult(const char* what, const ResultRecord& r, const std::string& out) {
    if (r.error != 1 || !r.xml) return failed(what, r);
    std::FILE* f = std::fopen(out.c_str(), "wb");
    bool ok = f && std::fwrite(r.xml, 1, static_cast<size_t>(r.xmlLen), f) == static_cast<size_t>(r.xmlLen);
    if (f && std::fclose(f) != 0) ok = false;
    FreeString(r.xml);
    if (!ok) std::fprintf(stderr, "cannot write %s\n", out.c_str());
    return ok ? 0 : 1;
}

int signAndWrite(PropRecord& p, const std::string& out) { return writeResult("sign", sign(p), out); }

// Fills `size` bytes from the first 2*size hex digits, two per byte, so "0a1b..." gives 0x0a, 0x1b
// and so on. A shorter string or an unreadable pair returns false; characters past 2*size are
// ignored.
bool hexToBytes(const std::string& hex, unsigned char* out, size_t size) {
    if (hex.size() < 2 * size) return false;
    for (size_t i = 0; i < size; ++i) {
        unsigned v;
        if (std::sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) return false;
        out[i] = static_cast<unsigned char>(v);
    }
    return true;
}

// Dispatches on argv[1] with an exact argument count per command, so a wrong count falls through
// to usage(). Each branch fills the one zeroed PropRecord p with pointers into locals that live
// until that branch's export call returns.
int run(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    PropRecord p;
    std::memset(&p, 0, sizeof p);
    char empty[] = "";
    // After the memset every number and flag is zero; the string fields point at a writable empty
    // array rather than null, and each command overrides only the ones it needs.
    p.cFileNames = p.xmlNodePaths = p.references = p.cURIId = p.cSigId = empty;

    // runManyParts returns -1 when argv[1] is none of its commands, so only a status of 0 or more
    // ends here.
    if (int status = bench::runManyParts(argc, argv, p); status >= 0) return status;
    if (cmd == "setup" && argc == 3) {
        bench::setUpSigner(argv[2]);
        return 0;
    }
    if (cmd == "gen-binary" && argc == 4) {
        bench::writeBinary(argv[3], sizeArgument(argv[2]));
        return 0;
    }
    if (cmd == "gen-invoice" && (argc == 4 || (argc == 5 && std::strcmp(argv[4], "--template") == 0))) {
        bench::writeInvoice(argv[3], sizeArgument(argv[2]), argc == 5);
        return 0;
    }
    if (cmd == "gen-parts" && argc == 5) {
        bench::writeSignedPartsTemplate(argv[4], sizeArgument(argv[2]), static_cast<int>(sizeArgument(argv[3])));
        return 0;
    }
    if ((cmd == "sign-enveloping" || cmd == "sign-template") && argc == 5) {
        std::string in = argv[2], password = bench::readFile(argv[4]);
        p.cFileNames = in.data();
        p.hmacPassword = password.data();
        p.outputType = cmd == "sign-template" ? OT_SIGN_TEMPLATE : OT_ENVELOPING;
        return signAndWrite(p, argv[3]);
    }
    if (cmd == "sign-enveloped" && argc == 5) {
        std::string in = argv[2];
        // A char array rather than a literal, because xmlNodePaths is a non-const char*.
        char paths[] = "X;";
        p.cFileNames = in.data();
        p.xmlNodePaths = paths;
        p.outputType = OT_ENVELOPED | OT_SHA256 | OT_KEYINFO_CERTIFICATE | OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK;
        // A thumbprint too short to fill certHash counts as a usage error, exit 2.
        if (!hexToBytes(argv[4], p.certInfo[0].certHash, sizeof p.certInfo[0].certHash)) return usage();
        p.infoCount = 1;
        return signAndWrite(p, argv[3]);
    }
    if (cmd == "verify" && argc >= 3 && argc <= 5) {
        std::string in = argv[2], password;
        bool checks = true;
        // The optional arguments may come in either order; anything other than --no-checks is read
        // as a password file, so with two such files the last one wins.
        for (int i = 3; i < argc; ++i) {
            if (std::strcmp(argv[i], "--no-checks") == 0) checks = false;
            else password = bench::readFile(argv[i]);
        }
        p.cFileNames = in.data();
        p.hmacPassword = password.empty() ? nullptr : password.data();
        p.outputType = checks ? 0 : OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK;
        ResultRecord r = verify(p);
        if (r.error != 1) return failed("verify", r);
        // A signature counts as verified only when the third character of its status is '1'; at
        // most the first 20 entries are looked at, whatever infoCount says.
        for (int i = 0; i < r.infoCount && i < 20; ++i)
            if (r.certInfo[i].status[2] != '1') {
                std::fprintf(stderr, "signature %d does not verify: status %s\n", i + 1, r.certInfo[i].status);
                return 1;
            }
        std::printf("%d signature(s) verified\n", r.infoCount);
        FreeString(r.xml);
        return 0;
    }
    if (cmd == "encrypt" && argc == 5) {
        // The whole file for one recipient of "MY" (Triple-DES, RSA 1.5),
        // named by its certificate so that decrypt finds the key.
        std::string in = argv[2];
        p.cFileNames = in.data();
        p.outputType = OT_KEYINFO_CERTIFICATE | OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK;
        if (!hexToBytes(argv[4], p.certInfo[0].certHash, sizeof p.certInfo[0].certHash)) return usage();
        p.infoCount = 1;
        return writeResult("encrypt", encrypt(p), argv[3]);
    }
    if (cmd == "decrypt" && (argc == 4 || (argc == 5 && std::strcmp(argv[4], "--in-place") == 0))) {
        // The raw bytes of the first EncryptedData, or with --in-place the
        // whole document with every EncryptedData replaced by its content.
        std::string in = argv[2];
        p.cFileNames = in.data();
        p.outputType = argc == 5 ? 0 : OT_ENVELOPED;
        return writeResult("decrypt", decrypt(p), argv[3]);
    }
    if (cmd == "decrypt-outcome" && argc == 3) {
        // The raw form's code and message, whatever they are: for timing
        // decryptions that are meant to fail.
        std::string in = argv[2];
        p.cFileNames = in.data();
        p.outputType = OT_ENVELOPED;
        ResultRecord r = decrypt(p);
        std::printf("%d %s\n", r.error, r.errorMessage);
        FreeString(r.xml);
        return 0;
    }
    if (cmd == "rounds" && argc == 5) {
        // N rounds of signing a small document given as text (enveloped,
        // RSA-SHA256, the certificate's checks on) and verifying the result.
        const long rounds = static_cast<long>(sizeArgument(argv[2]));
        // The document is read and prefixed once, before the clock starts, so file reading stays
        // outside the timed loop.
        const std::string document = "XML:" + bench::readFile(argv[3]);
        unsigned char thumbprint[20];
        // Zero rounds are refused before timing, so the average below never divides by zero.
        if (rounds <= 0 || !hexToBytes(argv[4], thumbprint, sizeof thumbprint)) return usage();
        char paths[] = "X;";
        timespec start{}, end{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (long i = 0; i < rounds; ++i) {
            // Each round copies the blank p, so signing settings never reach the verify record v,
            // whose outputType stays 0 and so keeps the checks on.
            PropRecord s = p;
            s.cFileNames = const_cast<char*>(document.c_str());
            s.xmlNodePaths = paths;
            s.outputType = OT_ENVELOPED | OT_SHA256 | OT_KEYINFO_CERTIFICATE;
            std::memcpy(s.certInfo[0].certHash, thumbprint, sizeof thumbprint);
            s.infoCount = 1;
            ResultRecord signed_ = sign(s);
            if (signed_.error != 1 || !signed_.xml) return failed("sign", signed_);
            // The signed bytes are copied, with the same "XML:" prefix, before FreeString releases
            // the export's buffer.
            const std::string text = "XML:" + std::string(signed_.xml, static_cast<size_t>(signed_.xmlLen));
            FreeString(signed_.xml);
            PropRecord v = p;
            v.cFileNames = const_cast<char*>(text.c_str());
            ResultRecord r = verify(v);
            if (r.error != 1 || r.infoCount != 1 || r.certInfo[0].status[2] != '1') {
                std::fprintf(stderr, "round %ld: verify gave %d, status %s\n", i + 1, r.error, r.certInfo[0].status);
                FreeString(r.xml);
                return 1;
            }
            FreeString(r.xml);
        }
        clock_gettime(CLOCK_MONOTONIC, &end);
        // Seconds and nanoseconds are subtracted separately, a negative nanosecond part being
        // balanced by the seconds: start 1.9 s and end 2.1 s give 1000 - 800 = 200 ms. Three
        // rounds in 45 ms print 15.000 ms a round.
        const double ms = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
        std::printf("%ld rounds, %.3f ms a round\n", rounds, ms / static_cast<double>(rounds));
        return 0;
    }
    // ---- stores: thousands of roots, certificates and revocation lists
    if (cmd == "fill-store" && argc == 5) {
        // Self-signed roots, or lists each of its own issuer, none of them
        // the signer's.
        const testsupport::StoreFiller filler;
        // The count is parsed before the kind is checked; argv[2] names the store.
        const int count = static_cast<int>(sizeArgument(argv[4]));
        if (std::strcmp(argv[3], "roots") == 0) filler.addRoots(argv[2], count, "Bench Filler");
        else if (std::strcmp(argv[3], "crls") == 0) filler.addCrls(argv[2], count, "Bench Filler CA");
        else return usage();
        return 0;
    }
    if (cmd == "sign-checked" && argc == 5) {
        // Enveloped, the signer named by thumbprint, its certificate checks on.
        std::string in = argv[2];
        char paths[] = "X;";
        p.cFileNames = in.data();
        p.xmlNodePaths = paths;
        p.outputType = OT_ENVELOPED | OT_SHA256 | OT_KEYINFO_CERTIFICATE;
        if (!hexToBytes(argv[4], p.certInfo[0].certHash, sizeof p.certInfo[0].certHash)) return usage();
        p.infoCount = 1;
        return signAndWrite(p, argv[3]);
    }
    if (cmd == "verify-revocation" && argc == 3) {
        std::string in = argv[2];
        p.cFileNames = in.data();
        p.outputType = OT_CHECK_REVOCATION;
        ResultRecord r = verify(p);
        // Success needs exactly one signature whose status is exactly "1111".
        if (r.error != 1 || r.infoCount != 1 || std::strcmp(r.certInfo[0].status, "1111") != 0) {
            std::fprintf(stderr, "verify gave %d, status %s\n", r.error, r.certInfo[0].status);
            FreeString(r.xml);
            return 1;
        }
        FreeString(r.xml);
        return 0;
    }
    // ---- end of stores
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    // Exceptions from argument parsing, file reading and the input generators end here as one
    // message and exit status 1.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "veldoran-bench-cli: %s\n", e.what());
        return 1;
    }
}
