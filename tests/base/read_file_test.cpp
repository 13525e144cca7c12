// The base layer's file reader: regular files only, opened without
// blocking, and never more than the cap.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/base/paths.h"
#include "tests/support/deadline.h"
#include "tests/support/test_home.h"

namespace {

TEST(ReadFile, RegularFilesUpToTheCapAndNothingThatWouldBlockOrNeverEnd) {
    testsupport::TempDir dir;
    // The symlinks name a fifo and /dev/zero; each is followed and then refused because of what it
    // points to.
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));
    ASSERT_EQ(0, symlink("/dev/zero", dir.file("zero").c_str()));
    ASSERT_EQ(0, symlink(dir.file("fifo").c_str(), dir.file("to-fifo").c_str()));
    // Exactly 5 bytes, including an embedded zero, which meets the cap of 5 passed below; "over"
    // has 6.
    testsupport::writeFile(dir.file("full"), std::string("ab\0cd", 5));
    testsupport::writeFile(dir.file("over"), "abcdef");
    testsupport::writeFile(dir.file("empty"), "");
    struct Case {
        std::string path;
        bool ok;
        std::string bytes;  // or the start of the reason
    } cases[] = {
        {dir.file("full"), true, std::string("ab\0cd", 5)},
        {dir.file("empty"), true, ""},
        {dir.file("over"), false, "larger than 5 bytes"},
        {dir.file("fifo"), false, "not a regular file"},
        {dir.file("to-fifo"), false, "not a regular file"},
        {dir.file("zero"), false, "not a regular file"},
        {"/dev/zero", false, "not a regular file"},
        {dir.path(), false, "Is a directory"},
        {dir.file("missing"), false, "No such file"},
    };
    for (const Case& c : cases) {
        // The sentinel shows that a failed read leaves the output unchanged.
        std::string bytes = "untouched", error;
        // Bounds each call so that a read that would block on the fifo, or never end on /dev/zero,
        // fails instead of hanging.
        bool ok = testsupport::returnsWithin(std::chrono::seconds(60),
                                             [&] { return morvik::base::readFile(c.path, bytes, &error, 5); });
        EXPECT_EQ(c.ok, ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(c.bytes, bytes) << c.path;
        } else {
            // rfind with position 0 returns 0 only when the error starts with the expected text.
            EXPECT_EQ(0u, error.rfind(c.bytes, 0)) << c.path << ": " << error;
            EXPECT_EQ("untouched", bytes) << c.path;
        }
    }
    // Without a cap of its own the reader still takes ordinary files.
    std::string bytes;
    // Without the cap argument, the 6-byte file is read whole.
    EXPECT_TRUE(morvik::base::readFile(dir.file("over"), bytes));
    EXPECT_EQ("abcdef", bytes);
}

}  // namespace
