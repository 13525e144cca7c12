// Hostile documents that every reader of outside XML must refuse while it
// reads, and the check of how a call on one ended (see child_run.h).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "tests/support/child_run.h"

namespace testsupport {

inline std::string repeatedText(const std::string& piece, size_t times) {
    std::string s;
    s.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) s += piece;
    return s;
}

// `levels` elements <name> inside one another around `inner`.
inline std::string nestedElements(const std::string& name, size_t levels, const std::string& inner = "") {
    return repeatedText("<" + name + ">", levels) + inner + repeatedText("</" + name + ">", levels);
}

// A DOCTYPE for `root` declaring entity e of 1,000 characters, and 9,000
// references to it: 27 KB that ask for 9 million characters.
inline std::string bombDoctype(const std::string& root) {
    return "<!DOCTYPE " + root + " [<!ENTITY e \"" + std::string(1000, 'x') + "\">]>";
}
inline std::string bombReferences() { return repeatedText("&e;", 9000); }

// A DOCTYPE for `root` declaring e, which expands through four levels of
// ten references each to 10,000 copies of "xyz": one reference to it asks
// for 11,111 expansions from under 400 bytes.
inline std::string nestedReferencesDoctype(const std::string& root) {
    return "<!DOCTYPE " + root + " [<!ENTITY a \"xyz\"><!ENTITY b \"" + repeatedText("&a;", 10) +
           "\"><!ENTITY c \"" + repeatedText("&b;", 10) + "\"><!ENTITY d \"" + repeatedText("&c;", 10) +
           "\"><!ENTITY e \"" + repeatedText("&d;", 10) + "\">]>";
}

// A DOCTYPE for `root` declaring e as an external entity (a file that
// exists: reading it would give text).
inline std::string externalDoctype(const std::string& root) {
    return "<!DOCTYPE " + root + " [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>";
}
// A DOCTYPE that only names an external DTD: nothing of it is used.
inline std::string externalDtdOnly(const std::string& root) {
    return "<!DOCTYPE " + root + " SYSTEM \"file:///etc/nothing-here.dtd\">";
}

// The refusal texts of the bounded parser, as parts of a message.
constexpr const char kTooDeep[] = "nested deeper than the allowed number of levels: 1000";
constexpr const char kTooMuchExpansion[] = "Entity expansion exceeds the allowed number of characters: 8000000";
constexpr const char kTooManyExpansions[] = "Entity expansion exceeds the allowed number of references: 10000";
constexpr const char kUnreadEntity[] = "external entity that was not read: e";

// A child's report: the code, a newline, the message.
inline std::string codeReport(int code, const std::string& message) { return std::to_string(code) + "\n" + message; }

// The call ended by itself (the child's time limit guards against a hang)
// with `code` and a message holding `part`, within (outside the sanitizer
// build) `kilobytes` of new memory.
inline void expectRefusedInBounds(const ChildOutcome& o, int code, const std::string& part,
                                  long kilobytes = 400 * 1024) {
    ASSERT_TRUE(o.exited) << o.describe();
    EXPECT_EQ(o.signal, 0) << o.describe();
    const size_t newline = o.report.find('\n');
    ASSERT_NE(newline, std::string::npos) << o.describe();
    EXPECT_EQ(std::stoi(o.report.substr(0, newline)), code) << o.describe();
    EXPECT_NE(o.report.find(part, newline), std::string::npos) << o.describe();
#ifndef VELDORAN_SLOW_BUILD
    EXPECT_LT(o.grownKilobytes(), kilobytes) << o.describe();
#else
    (void)kilobytes;
#endif
}

}  // namespace testsupport
