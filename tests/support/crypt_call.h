// Calling the encrypt and decrypt exports as a C program does.
#pragma once
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Veldoran11.h"

namespace testsupport {

struct CryptCall {
    std::string files;  // a file name, or a document (file, URL or "XML:" text)
    std::string paths;  // encrypt: empty for the whole file
    int32_t outputType = OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK;
    // certInfo entries by thumbprint (20 raw bytes each).
    std::vector<std::string> thumbprints;

    struct Outcome {
        int error;
        std::string message;
        bool hasXml;
        std::string xml;  // xmlLen bytes
        bool terminated;  // a NUL after them
        int infoCount;
        std::vector<std::string> status, subject, certHash;  // entries 0..9
    };

    Outcome encrypt() const { return call(&::encrypt); }
    Outcome decrypt() const { return call(&::decrypt); }

private:
    Outcome call(ResultRecord (*operation)(PropRecord)) const {
        PropRecord p;
        std::memset(&p, 0, sizeof p);
        p.cFileNames = const_cast<char*>(files.c_str());
        p.xmlNodePaths = const_cast<char*>(paths.c_str());
        p.outputType = outputType;
        for (size_t i = 0; i < thumbprints.size() && i < 10; ++i)
            std::memcpy(p.certInfo[i].certHash, thumbprints[i].data(), std::min<size_t>(thumbprints[i].size(), 20));
        p.infoCount = static_cast<int16_t>(thumbprints.size());
        ResultRecord r = operation(p);
        Outcome o{r.error, r.errorMessage, r.xml != nullptr, {}, false, r.infoCount, {}, {}, {}};
        if (r.xml) {
            o.xml.assign(r.xml, static_cast<size_t>(r.xmlLen));
            o.terminated = r.xml[r.xmlLen] == '\0';
        }
        for (int i = 0; i < 10; ++i) {
            o.status.push_back(r.certInfo[i].status);
            o.subject.push_back(r.certInfo[i].subject);
            o.certHash.push_back(std::string(reinterpret_cast<const char*>(r.certInfo[i].certHash), 20));
        }
        FreeString(r.xml);
        return o;
    }
};

}  // namespace testsupport
