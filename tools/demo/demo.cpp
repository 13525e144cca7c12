// The main job, end to end on an embedded default invoice or on the XML file
// named as the first argument: sign it through the C interface with an
// enveloped HMAC signature (a fresh random key for each run, never shown)
// and print the signed document and the result record.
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
    morvik::base::secureClear(key);

    std::printf("sign: error %d%s%s\n", result.error, result.errorMessage[0] ? ", " : "", result.errorMessage);
    if (result.xml) std::printf("%d bytes:\n%s\n", result.xmlLen, result.xml);
    FreeString(result.xml);
    return result.error == 1 ? 0 : 1;
}
