// The main job, end to end on an embedded default document or on the file
// named as the first argument: read it as an operation reads its input,
// describe it and write it back out as an operation hands out its result.
#include <cstdio>
#include <string>

#include <xercesc/parsers/XercesDOMParser.hpp>

#include "Veldoran11.h"
#include "signer/engine/mime.h"
#include "signer/engine/records.h"
#include "signer/engine/utilities.h"
#include "signer/engine/xml_io.h"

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
    std::printf("%s\n", version);
    std::printf("input: %s\n", argc > 1 ? argv[1] : "(embedded invoice)");
    std::printf("XML input: %s, media type: %s\n", veldoran::isXmlInput(input.c_str()) ? "yes" : "no",
                veldoran::getMimeType(argc > 1 ? argv[1] : "invoice.xml").c_str());

    ResultRecord result = veldoran::newResultRecord(true);
    xercesc::XercesDOMParser parser;
    if (!veldoran::parseXmlInput(parser, input.c_str(), result)) {
        std::printf("error %d: %s\n", result.error, result.errorMessage);
        return 1;
    }
    try {
        veldoran::serializeToResult(parser.getDocument(), parser.getDocument()->getXmlEncoding(), result);
    } catch (...) {
        std::printf("the document could not be written\n");
        return 1;
    }
    std::string text(result.xml, static_cast<size_t>(result.xmlLen));
    std::printf("SHA-1 of the written document: %s\n",
                veldoran::hexByteText(veldoran::digestFileSha1(("XML:" + text).c_str())).c_str());
    std::printf("result: error %d, %d bytes\n%s\n", result.error, result.xmlLen, result.xml);
    FreeString(result.xml);
    return 0;
}
