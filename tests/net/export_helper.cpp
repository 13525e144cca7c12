// export_certificate_helper BASE64-FILE NAME: exports and prints "ok", or
// the file error's text.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "signer/engine/downloads.h"
#include "signer/engine/utilities.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    try {
        veldoran::exportCertificatePem(text.str(), argv[2]);
    } catch (const veldoran::FileException& e) {
        std::printf("FileException: %s\n", e.what());
        return 1;
    }
    std::printf("ok\n");
    return 0;
}
