/*
 * Checks the fixed-size result record and the helpers that fill it: the defaults of a fresh
 * record, the option-bit test, error recording that keeps only the first failure and cuts its
 * message to 199 characters, error texts taken from the string table by id, and bounded copies
 * into the record's fixed character fields.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "signer/engine/records.h"

using namespace veldoran;

TEST(Records, AnOperationStartsFromZeroWithSuccess) {
    // Error code 1 means success. With true, the first certificate entry's status gets the
    // placeholder "XXXX"; with false, it stays empty.
    ResultRecord r = newResultRecord(true);
    EXPECT_EQ(r.error, 1);
    EXPECT_EQ(r.xml, nullptr);
    EXPECT_EQ(r.xmlLen, 0);
    EXPECT_EQ(r.infoCount, 0);
    EXPECT_STREQ(r.errorMessage, "");
    EXPECT_STREQ(r.certInfo[0].status, "XXXX");
    EXPECT_EQ(r.certInfo[1].status[0], '\0');
    EXPECT_EQ(newResultRecord(false).certInfo[0].status[0], '\0');
}

TEST(Records, HasOption) {
    // hasOption is true only for a nonzero bit that is set in the flags. Bit 0 never matches, not
    // even in -1, where every bit is set.
    struct Case { int32_t flags, bit; bool expected; } cases[] = {
        {0x80000 | 0x200000, 0x200000, true}, {0x80000 | 0x200000, 0x80000, true},
        {0x80000 | 0x200000, 0x100000, false}, {-1, 0, false}, {0, 0, false}, {OT_DETACHED, OT_ENVELOPED, false},
    };
    for (const Case& c : cases) EXPECT_EQ(hasOption(c.flags, c.bit), c.expected) << c.flags << "/" << c.bit;
}

// Any code other than 1 is a failure, 0 included. The first failure fixes the code and the text,
// and later calls change neither. A success with text leaves the record open, so the "note" row
// ends with the later failure's "x".
TEST(Records, OnlyTheFirstFailureIsKept) {
    std::string m199(199, 'a'), m200(200, 'b'), m300(300, 'c');
    struct Step { int16_t code; std::string text; };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int16_t error;
        std::string message;
    } cases[] = {
        {"199 characters stay whole", {{-7, m199}}, -7, m199},
        {"200 are cut to 199", {{-7, m200}}, -7, std::string(199, 'b')},
        {"300 are cut to 199", {{-7, m300}}, -7, std::string(199, 'c')},
        {"a later failure is lost", {{-16, "first"}, {-30, "second"}}, -16, "first"},
        {"success after a failure changes nothing", {{-16, "first"}, {1, ""}}, -16, "first"},
        {"success on a fresh record", {{1, ""}}, 1, ""},
        {"success with text, then a failure", {{1, "note"}, {-9, "x"}}, -9, "x"},
        {"code 0 is a failure too", {{0, "boom"}, {-7, "later"}}, 0, "boom"},
    };
    for (const Case& c : cases) {
        ResultRecord r = newResultRecord();
        for (const Step& s : c.steps) recordErrorText(r, s.code, s.text);
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(std::string(r.errorMessage), c.message) << c.name;
        // After any sequence of steps, byte 199 of the message field is the terminator, so a
        // 200-character text keeps 199.
        EXPECT_EQ(r.errorMessage[199], '\0') << c.name;
    }
}

// recordError sets the code and looks the text up by id. An id with no entry still sets the code
// and leaves the message empty.
TEST(Records, RecordErrorTakesTheStringTable) {
    struct Case { int16_t code; int id; const char* text; } cases[] = {
        {-3, 110, "User did not choose certificate"},
        {-16, 140, "Certificate is not time-valid"},
        {-22, 104, "The certificate or certificate chain is based on an untrusted root"},
        {-45, 112, "Detached signature can't sign root node"},
        {-56, 111, "URL signing is not supported when ENVELOPING signature type is used, use DETACHED instead"},
        {-99, 101, ""},  // a missing entry gives an empty text
    };
    for (const Case& c : cases) {
        ResultRecord r = newResultRecord();
        recordError(r, c.code, c.id);
        EXPECT_EQ(r.error, c.code);
        EXPECT_STREQ(r.errorMessage, c.text);
    }
    // loadString returns the table entry itself, for ids outside the error texts too.
    EXPECT_EQ(loadString(100), "Veldoran 1.1.0");
    EXPECT_EQ(loadString(166), "- MORVIK Veldoran");
}

TEST(Records, FieldCopiesAreCutAndTerminated) {
    CertInfoRecord info;
    // Every byte is filled with 'z', so any write past subject would show in the following issuer
    // field.
    std::memset(&info, 'z', sizeof info);
    copyToField(info.subject, std::string(500, 's'));
    // A 500-character source is cut to 198 characters and terminated.
    EXPECT_EQ(std::strlen(info.subject), 198u);
    EXPECT_EQ(info.issuer[0], 'z');  // nothing written past the field
}
