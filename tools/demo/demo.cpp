// The main job, end to end on an embedded default invoice or on the XML file
// named as the first argument: sign it through the C interface with an
// enveloped HMAC signature (a fresh random key for each run, never shown),
// print the signed document, and verify it again.
#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/rand.h>

#include "Veldoran11.h"
#include "platform/base/secure.h"
#include "signer/engine/utilities.h"

namespace {

const char kDefaultInvoice[] =
    "XML:<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<IzdaniRacunEnostavni>"
    "<Racun Id=\"data\"><GlavaRacuna><VrstaRacuna>380</VrstaRacuna>"
    "<StevilkaRacuna>2026-0001</StevilkaRacuna></GlavaRacuna></Racun>"
    "</IzdaniRacunEnostavni>";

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
    std::string key = veldoran::base64FromBytes(std::string(reinterpret_cast<char*>(random), sizeof random));
    morvik::base::secureZero(random, sizeof random);

    PropRecord prop;
    std::memset(&prop, 0, sizeof prop);
    prop.cFileNames = input.data();
    std::string paths = "0;X;";  // the document element's first child: the invoice body
    prop.xmlNodePaths = paths.data();
    prop.outputType = OT_ENVELOPED | OT_SHA256;
    prop.hmacPassword = key.data();
    ResultRecord result = sign(prop);
    std::printf("sign: error %d%s%s\n", result.error, result.errorMessage[0] ? ", " : "", result.errorMessage);
    if (result.xml) std::printf("%d bytes:\n%s\n", result.xmlLen, result.xml);

    // Verify what was signed, with the same key, as a receiver would.
    int exitCode = result.error == 1 ? 0 : 1;
    if (result.error == 1) {
        std::string signedDocument = std::string("XML:") + result.xml;
        PropRecord check;
        std::memset(&check, 0, sizeof check);
        check.cFileNames = signedDocument.data();
        check.hmacPassword = key.data();
        ResultRecord verified = verify(check);
        std::printf("verify: error %d%s%s, %d signature(s), status %s\n", verified.error,
                    verified.errorMessage[0] ? ", " : "", verified.errorMessage, verified.infoCount,
                    verified.infoCount ? verified.certInfo[0].status : "-");
        FreeString(verified.xml);
        if (verified.error != 1) exitCode = 1;
    }
    morvik::base::secureClear(key);
    FreeString(result.xml);
    return exitCode;
}
