/*
 * Tests the base layer's text conversions: the ANSI code page to UTF-16 and back, and UTF-8 to
 * UTF-16 and back, including the replacement of unmappable characters and broken UTF-8.
 */
#include <gtest/gtest.h>

#include "platform/base/codepage.h"

using namespace morvik::base;

TEST(AnsiCodePage, EveryByteValueRoundTrips) {
    std::string all;
    // All 256 byte values in a single string, so one call covers the whole code page.
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    std::u16string wide = ansiToUtf16(all);
    ASSERT_EQ(wide.size(), 256u);
    EXPECT_EQ(utf16ToAnsi(wide), all);
    // No two bytes share a character.
    std::u16string sorted = wide;
    std::sort(sorted.begin(), sorted.end());
    // In sorted order any duplicate sits next to its twin, so finding none proves the mapping is
    // one-to-one.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST(AnsiCodePage, IsWindows1250ByDefault) {
    ASSERT_EQ(ansiCodePage(), 1250);
    struct Case { unsigned char byte; char16_t ch; } cases[] = {
        {0x80, u'\u20AC'}, {0x8A, u'\u0160'}, {0xE8, u'\u010D'}, {0x9E, u'\u017E'},
        {0x81, u'\u0081'}, {0x83, u'\u0083'}, {0x88, u'\u0088'}, {0x90, u'\u0090'}, {0x98, u'\u0098'},
        {0x41, u'A'}, {0x00, u'\0'},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ansiToUtf16(std::string(1, static_cast<char>(c.byte)))[0], c.ch) << int(c.byte);
    }
}

TEST(AnsiCodePage, CharactersOutsideTheCodePageBecomeTheDefaultCharacter) {
    // Without a second argument, the replacement character is '?'.
    EXPECT_EQ(utf16ToAnsi(u"a\u4E2Db"), "a?b");
    EXPECT_EQ(utf16ToAnsi(u"\u00E9", '#'), "\xE9");  // é exists in 1250
    EXPECT_EQ(utf16ToAnsi(u"\u00E8", '#'), "#");     // è does not
}

TEST(Utf8, ConvertsBothWaysAndReplacesBrokenSequences) {
    std::u16string text = u"\u010Cebula \U0001F600 \u00E9";
    EXPECT_EQ(utf8ToUtf16(utf16ToUtf8(text)), text);
    EXPECT_EQ(utf16ToUtf8(u"\u010D"), "\xC4\x8D");
    // Each of these three cases must give U+FFFD rather than fail or drop bytes.
    EXPECT_EQ(utf8ToUtf16("a\xC4"), u"a\uFFFD");           // cut sequence
    EXPECT_EQ(utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong form
    EXPECT_EQ(utf8ToUtf16("\xED\xA0\x80x"), u"\uFFFD\uFFFD\uFFFDx");  // encoded surrogate
}
