// Calling the sign export as a C program does, for the sign tests.
#pragma once
#include <algorithm>
#include <cstring>
#include <string>

#include "Veldoran11.h"

namespace testsupport {

struct SignCall {
    std::string files;
    int32_t outputType = 0;
    std::string paths;
    std::string uriIds;
    std::string references;
    std::string sigId;
    std::string password = "secret";
    // With an empty password: the signer's thumbprint (20 bytes) as certInfo[0].
    std::string thumbprint;

    // The record the export returned, and its text (released here).
    struct Outcome {
        int error;
        std::string message;
        bool hasXml;
        std::string xml;
        int infoCount;
        std::string status;
    };

    Outcome run() const {
        PropRecord p;
        std::memset(&p, 0, sizeof p);
        p.cFileNames = const_cast<char*>(files.c_str());
        p.xmlNodePaths = const_cast<char*>(paths.c_str());
        p.references = const_cast<char*>(references.c_str());
        p.outputType = outputType;
        p.cURIId = const_cast<char*>(uriIds.c_str());
        p.cSigId = const_cast<char*>(sigId.c_str());
        p.hmacPassword = const_cast<char*>(password.c_str());
        if (!thumbprint.empty()) {
            std::memcpy(p.certInfo[0].certHash, thumbprint.data(), std::min<size_t>(thumbprint.size(), 20));
            p.infoCount = 1;
        }
        ResultRecord r = sign(p);
        Outcome o{r.error, r.errorMessage, r.xml != nullptr, r.xml ? std::string(r.xml, r.xmlLen) : std::string(),
                  r.infoCount, r.certInfo[0].status};
        FreeString(r.xml);
        return o;
    }
};

}  // namespace testsupport
