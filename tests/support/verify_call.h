// Calling the verify export as a C program does, for the verify tests.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Veldoran11.h"

namespace testsupport {

struct VerifyCall {
    std::string document;  // a file name, URL or "XML:" text
    int32_t outputType = 0;
    std::string password;  // empty: a null hmacPassword

    struct Entry {
        std::string status, subject, issuer, serialNumber, certHash;
        int error;  // the entry's own field
    };
    struct Outcome {
        int error;
        std::string message;
        int infoCount;
        bool hasXml;
        std::vector<Entry> entries;  // all twenty, filled or not
        std::string status(int i) const { return entries[i].status; }
    };

    Outcome run() const {
        PropRecord p;
        std::memset(&p, 0, sizeof p);
        p.cFileNames = const_cast<char*>(document.c_str());
        p.outputType = outputType;
        p.hmacPassword = password.empty() ? nullptr : const_cast<char*>(password.c_str());
        ResultRecord r = verify(p);
        Outcome o{r.error, r.errorMessage, r.infoCount, r.xml != nullptr, {}};
        for (const CertInfoRecord& c : r.certInfo)
            o.entries.push_back({c.status, c.subject, c.issuer, c.serialNumber,
                                 std::string(reinterpret_cast<const char*>(c.certHash), sizeof c.certHash), c.error});
        FreeString(r.xml);
        return o;
    }
};

inline VerifyCall::Outcome verifyDocument(const std::string& document, int32_t outputType,
                                          const std::string& password = "") {
    return VerifyCall{document, outputType, password}.run();
}

// "XML:" text of one document holding these signatures side by side.
inline std::string documentOf(const std::vector<std::string>& signatures) {
    std::string xml = "XML:<all>";
    for (const std::string& s : signatures) xml += s;
    return xml + "</all>";
}

// Changes the first `from` in `text` to `to`; the change must apply.
inline void change(std::string& text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " not in " << text;
    text.replace(at, from.size(), to);
}

inline const std::string kTimeStampNs = "http://www.entrust.com/schemas/timestamp-protocol-20020207";

}  // namespace testsupport
