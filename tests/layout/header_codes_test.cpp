// The result-code table of the public header says what the library records:
// every row's text is the code's own message, and every code with a message
// of the string table has its row.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "signer/engine/records.h"
#include "signer/engine/result_codes.h"

TEST(PublicHeader, ResultCodeTableMatchesTheLibrary) {
    std::ifstream header(VELDORAN_SOURCE_DIR "/include/Veldoran11.h");
    ASSERT_TRUE(header);
    const std::regex row(R"(^ \*\s+(-?\d+)  (.*)$)");
    std::map<int, std::string> rows;
    std::string line;
    while (std::getline(header, line)) {
        std::smatch m;
        if (std::regex_match(line, m, row)) rows[std::stoi(m[1])] = m[2];
    }
    ASSERT_GT(rows.size(), 40u);
    for (const auto& [code, text] : rows) {
        SCOPED_TRACE(code);
        int id = veldoran::resultCodeStringId(static_cast<veldoran::ResultCode>(code));
        if (id == 0) {
            EXPECT_TRUE(text[0] == '(' || code == veldoran::kSuccess) << text;
        } else {
            std::string message = veldoran::loadString(id);
            EXPECT_EQ(text.substr(0, message.size() + 2), "\"" + message + "\"");
        }
    }
    for (int code = -100; code <= 1; ++code) {
        if (veldoran::resultCodeStringId(static_cast<veldoran::ResultCode>(code))) {
            EXPECT_TRUE(rows.count(code)) << "no row for " << code;
        }
    }
}
