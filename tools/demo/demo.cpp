// The main job, end to end on an embedded default invoice or on the XML file
// named as the first argument: sign it through the C interface with an
// enveloped HMAC signature (a fresh random key for each run, never shown),
// print the signed document, and verify it again. It uses the public C
// interface only, as any C caller would.
#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "Veldoran11.h"

namespace {

const char kDefaultInvoice[] =
    "XML:<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<IzdaniRacunEnostavni>"
    "<Racun Id=\"data\"><GlavaRacuna><VrstaRacuna>380</VrstaRacuna>"
    "<StevilkaRacuna>2026-0001</StevilkaRacuna></GlavaRacuna></Racun>"
    "</IzdaniRacunEnostavni>";

// What one status character of a certificate entry says.
const char* statusWord(char c) {
    switch (c) {
    case '1': return "good";
    case '0': return "bad";
    default: return "not determined";
    }
}

void printStatus(const char* status) {
    static const char* const kChecks[] = {"time validity", "chain", "signature", "revocation"};
    for (int i = 0; i < 4; ++i)
        std::printf("  %-14s %s\n", kChecks[i], statusWord(status[i]));
}

void printFailure(const char* step, const ResultRecord& result) {
    std::printf("%s failed: error %d%s%s\n", step, result.error, result.errorMessage[0] ? ": " : "",
                result.errorMessage);
}

}  // namespace

int main(int argc, char** argv) {
    std::string input = argc > 1 ? argv[1] : kDefaultInvoice;
    char version[1000];
    getVersion(version);
    std::printf("%s\ninput: %s\n", version, argc > 1 ? argv[1] : "(embedded invoice)");

    unsigned char random[24];
    if (RAND_bytes(random, sizeof random) != 1) {
        std::fprintf(stderr, "no random key could be made\n");
        return 1;
    }
    char encoded[4 * sizeof random / 3 + 4];
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded), random, sizeof random);
    std::string key = encoded;
    OPENSSL_cleanse(random, sizeof random);
    OPENSSL_cleanse(encoded, sizeof encoded);

    PropRecord prop;
    std::memset(&prop, 0, sizeof prop);
    prop.cFileNames = input.data();
    std::string paths = "0;X;";  // the document element's first child: the invoice body
    prop.xmlNodePaths = paths.data();
    prop.outputType = OT_ENVELOPED | OT_SHA256;
    prop.hmacPassword = key.data();
    ResultRecord result = sign(prop);
    if (result.error == 1)
        std::printf("signed: an enveloped HMAC-SHA256 signature over the invoice body, %d bytes:\n", result.xmlLen);
    else
        printFailure("signing", result);
    if (result.xml) std::printf("%s\n", result.xml);

    // Verify what was signed, with the same key, as a receiver would.
    int exitCode = result.error == 1 ? 0 : 1;
    if (result.error == 1) {
        std::string signedDocument = std::string("XML:") + result.xml;
        PropRecord check;
        std::memset(&check, 0, sizeof check);
        check.cFileNames = signedDocument.data();
        check.hmacPassword = key.data();
        ResultRecord verified = verify(check);
        if (verified.error == 1)
            std::printf("verified: valid (%d signature%s)\n", verified.infoCount, verified.infoCount == 1 ? "" : "s");
        else
            printFailure("verification", verified);
        for (int i = 0; i < verified.infoCount && i < 20; ++i) {
            std::printf("signature %d:\n", i + 1);
            printStatus(verified.certInfo[i].status);
        }
        FreeString(verified.xml);
        if (verified.error != 1) exitCode = 1;
    }
    OPENSSL_cleanse(key.data(), key.size());
    FreeString(result.xml);
    return exitCode;
}
