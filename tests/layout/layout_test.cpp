// The byte layout of the records is an external interface.
#include <gtest/gtest.h>

#include <cstddef>

#include "Veldoran11.h"

namespace {

// One row of the layout table: the offset or size the compiler gives in this build, beside the
// value the interface fixes for 4-byte pointers and the one for 8-byte pointers.
struct Field {
    const char* name;
    size_t actual;
    size_t i386;
    size_t x86_64;
};

// FIELD takes the member's offsetof and SIZE takes the record's sizeof, each labelled
// "Record.member" or "sizeof Record", so a failing row names itself.
#define FIELD(rec, member, a, b) Field{#rec "." #member, offsetof(rec, member), a, b}
#define SIZE(rec, a, b) Field{"sizeof " #rec, sizeof(rec), a, b}

// PropRecord's pointers double in width on 64-bit builds, so its members step 4, 8, 12 there and
// 8, 16, 24 here; CertInfoRecord, TSInfoRecord and CertSelectionRecord keep one layout for both.
const Field kLayout[] = {
    SIZE(CertInfoRecord, 626, 626),
    FIELD(CertInfoRecord, certHash, 0, 0),
    FIELD(CertInfoRecord, serialNumber, 20, 20),
    FIELD(CertInfoRecord, subject, 219, 219),
    FIELD(CertInfoRecord, issuer, 418, 418),
    FIELD(CertInfoRecord, error, 618, 618),
    FIELD(CertInfoRecord, status, 620, 620),
    SIZE(TSInfoRecord, 365, 365),
    FIELD(TSInfoRecord, digest, 99, 99),
    FIELD(TSInfoRecord, digestAlg, 119, 119),
    FIELD(TSInfoRecord, creationTime, 168, 168),
    FIELD(TSInfoRecord, serialNumber, 217, 217),
    FIELD(TSInfoRecord, nonce, 316, 316),
    SIZE(PropRecord, 6292, 6320),
    FIELD(PropRecord, cFileNames, 0, 0),
    FIELD(PropRecord, xmlNodePaths, 4, 8),
    FIELD(PropRecord, references, 8, 16),
    FIELD(PropRecord, outputType, 12, 24),
    FIELD(PropRecord, cURIId, 16, 32),
    FIELD(PropRecord, cSigId, 20, 40),
    FIELD(PropRecord, hmacPassword, 24, 48),
    FIELD(PropRecord, certInfo, 28, 56),
    FIELD(PropRecord, infoCount, 6288, 6316),
    SIZE(ResultRecord, 20032, 20040),
    FIELD(ResultRecord, xml, 0, 0),
    FIELD(ResultRecord, xmlLen, 4, 8),
    FIELD(ResultRecord, error, 8, 12),
    FIELD(ResultRecord, errorMessage, 10, 14),
    FIELD(ResultRecord, infoCount, 210, 214),
    FIELD(ResultRecord, certInfo, 212, 216),
    FIELD(ResultRecord, tsInfo, 12732, 12736),
    SIZE(CertSelectionRecord, 6264, 6264),
    FIELD(CertSelectionRecord, infoCount, 6260, 6260),
    FIELD(CertSelectionRecord, error, 6262, 6262),
};

TEST(RecordLayout, EveryFieldSitsWhereTheInterfaceSays) {
    for (const Field& f : kLayout) {
        // The column is chosen by pointer width alone: 4 bytes selects i386, and any other width,
        // including any 64-bit target, is held to the x86_64 numbers.
        size_t expected = sizeof(void*) == 4 ? f.i386 : f.x86_64;
        EXPECT_EQ(f.actual, expected) << f.name;
    }
}

}  // namespace
