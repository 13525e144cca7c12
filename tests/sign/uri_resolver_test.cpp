/*
 * Tests that the resolver reads local files and HTTP URLs and refuses what it should not. fetch
 * turns a URI into the whole byte stream, or into "error" when an XSECException comes from
 * resolving or from reading. The first test builds a temporary directory with a file whose name
 * needs escaping, a FIFO, a link to /dev/zero, a sparse oversized file and a zero-filled file. It
 * also starts a loopback server, runs each case under a deadline, and then checks resolution
 * against a base URI. The second test checks fileUriFor and percentDecoded.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <xercesc/util/BinInputStream.hpp>
#include <xsec/framework/XSECException.hpp>

#include "platform/base/codepage.h"
#include "signer/engine/uri_resolver.h"
#include "tools/testpki/http_server.h"
#include "tests/support/deadline.h"
#include "tests/support/test_home.h"

using veldoran::UriResolver;

namespace {

// The whole stream, or "error" when the resolver refuses.
std::string fetch(UriResolver& resolver, const std::string& uri) {
    std::unique_ptr<xercesc::BinInputStream> in;
    try {
        // resolveURI takes UTF-16, so the UTF-8 URI is converted first, and the unique_ptr then
        // owns the returned stream.
        in.reset(resolver.resolveURI(morvik::base::utf8ToUtf16(uri).c_str()));
    } catch (const XSECException&) {
        return "error";
    }
    std::string out;
    XMLByte buf[7];  // small reads cross every boundary
    try {
        // A refusal that comes while reading, not only one from resolveURI, also yields "error".
        for (XMLSize_t n; (n = in->readBytes(buf, sizeof buf)) > 0;) out.append(reinterpret_cast<char*>(buf), n);
    } catch (const XSECException&) {
        return "error";
    }
    return out;
}

}  // namespace

TEST(UriResolver, FilesUrlsAndWhatItRefuses) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("a b%.txt"), "local bytes");
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));
    ASSERT_EQ(0, symlink("/dev/zero", dir.file("zero").c_str()));
    testsupport::writeFile(dir.file("big"), "");
    // 64 * 1024 * 1024 + 1 = 67,108,865 bytes; truncate makes the file sparse, so no disk space is
    // used.
    ASSERT_EQ(0, truncate(dir.file("big").c_str(), 64 * 1024 * 1024 + 1));  // sparse: one byte over the cap
    testsupport::writeFile(dir.file("full"), "");
    // Growing an empty file to 1024 bytes fills it with zeros, which the case expects as 1024 NUL
    // characters.
    ASSERT_EQ(0, truncate(dir.file("full").c_str(), 1024));
    testpki::HttpServer server;
    server.serve("/ok", "served bytes");
    server.serve("/gone", "an error page", 404);
    // The name "a b%.txt" escaped: the space becomes %20 and the % becomes %25.
    const std::string escaped = dir.path() + "/a%20b%25.txt";
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // The relative cases resolve from the current directory, so it moves into dir here and is
    // restored before the base-URI part.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    struct Case {
        std::string uri;
        std::string expected;
    } cases[] = {
        {"file://" + escaped, "local bytes"},
        {"file://localhost" + escaped, "local bytes"},
        {"FILE://" + escaped, "local bytes"},
        {"file:" + escaped, "local bytes"},
        {"a%20b%25.txt", "local bytes"},  // relative: from the current directory
        {"file://otherhost" + escaped, "error"},
        {"file://" + dir.path(), "error"},  // a directory
        {"file://" + dir.path() + "/missing", "error"},
        // Only regular files: a FIFO would wait for a writer, a device never end.
        {"file://" + dir.file("fifo"), "error"},
        {"fifo", "error"},
        {"file://" + dir.file("zero"), "error"},
        {"file:///dev/zero", "error"},
        {"file://" + dir.file("big"), "error"},  // more than a fetched body may be
        {"file://" + dir.file("full"), std::string(1024, '\0')},
        {server.url("/ok"), "served bytes"},
        {server.url("/gone"), "error"},  // the status counts, not the body
        {"gopher://127.0.0.1/x", "error"},
    };
    UriResolver resolver;
    // Each fetch runs under returnsWithin, so a resolver stuck on the FIFO or device ends the test
    // program instead of hanging it.
    for (const Case& c : cases)
        EXPECT_EQ(testsupport::returnsWithin(std::chrono::seconds(60), [&] { return fetch(resolver, c.uri); }),
                  c.expected)
            << c.uri;
    ASSERT_EQ(chdir(old), 0);

    // With a base URI, a relative reference is taken from it.
    resolver.setBaseURI(morvik::base::utf8ToUtf16(server.url("/dir/doc.xml")).c_str());
    server.serve("/dir/ok", "beside the document");
    EXPECT_EQ(fetch(resolver, "ok"), "beside the document");
}

TEST(FileUriFor, AbsoluteAndEscaped) {
    testsupport::TempDir dir;  // a current directory with nothing to escape
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const std::string cwd = dir.path();
    struct Case {
        std::string name;
        std::string uri;
    } cases[] = {
        {"C:\\d\\a.txt", "file:///d/a.txt"},
        {"/srv/x y/#1.txt", "file:///srv/x%20y/%231.txt"},
        {"rel.txt", "file://" + cwd + "/rel.txt"},
        {"d:rel\\b.txt", "file://" + cwd + "/rel/b.txt"},
        {"/\xe8\x3f\x25", "file:///%E8%3F%25"},
    };
    // Drive letters are dropped and backslashes become slashes, so "d:rel\\b.txt" is taken as
    // rel/b.txt under the current directory.
    for (const Case& c : cases) EXPECT_EQ(veldoran::fileUriFor(c.name), c.uri) << c.name;
    ASSERT_EQ(chdir(old), 0);
    // "%2x" and "%4" are not complete escapes and stay as they are; only %20 decodes.
    EXPECT_EQ(veldoran::percentDecoded("a%20b%2x%4"), "a b%2x%4");
}
