// downloadUrl's codes against the loopback server, and the PEM export from a
// program that sits in a temporary directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "signer/engine/downloads.h"
#include "signer/engine/records.h"
#include "signer/engine/utilities.h"
#include "tests/support/test_home.h"
#include "tools/testpki/http_server.h"

using namespace veldoran;

namespace {

TEST(DownloadUrl, HandsBackTheWholeBodyWithTheVersionAsAgent) {
    testpki::HttpServer server;
    // The length-taking std::string constructor keeps the embedded zero bytes; built from a plain
    // C string, the body would stop at the first zero.
    std::string body("\0\1crl\0", 6);
    server.serve("/a", body);
    server.serve("/empty", "");
    server.serve("/full", std::string(kDownloadLimit, 'y'));
    struct Case {
        const char* path;
        size_t size;
    } cases[] = {{"/a", 6}, {"/empty", 0}, {"/full", kDownloadLimit}};
    // The cases cover zero bytes inside the body, an empty body and a body of exactly
    // kDownloadLimit bytes. Each must come back whole, and result.error must read 1 afterwards.
    for (const Case& k : cases) {
        ResultRecord result = newResultRecord();
        // The output starts with text in it, so a size of 0 after the call shows that the empty
        // body replaced it and the string was not just left alone.
        std::string got = "unchanged";
        ASSERT_TRUE(downloadUrl(result, server.url(k.path), got)) << k.path;
        EXPECT_EQ(k.size, got.size());
        EXPECT_EQ(1, result.error);
    }
    std::string got;
    ResultRecord result = newResultRecord();
    // A second fetch of "/a" compares the bytes themselves, not only the size, and lets the server
    // report the User-Agent header it received.
    downloadUrl(result, server.url("/a"), got);
    EXPECT_EQ(body, got);
    EXPECT_EQ("Veldoran 1.1.0", server.lastUserAgent());
}

TEST(DownloadUrl, RecordsNoConnectionOrDownloadFailureAndKeepsTheBody) {
    testpki::HttpServer server;
    server.serve("/over", std::string(kDownloadLimit + 1, 'y'));
    server.serve("/error", "error page", 500);
    // A server that is started and then stopped gives a URL whose port refuses connections,
    // without depending on any outside host.
    testpki::HttpServer closed;
    std::string refused = closed.url("/x");
    closed.stop();
    struct Case {
        std::string url;
        int16_t code;
        const char* message;
    } cases[] = {
        {refused, -39, "There is no Internet connection"},
        {"nonsense", -39, "There is no Internet connection"},
        {server.url("/missing"), -40, "An error occurred during file download"},
        {server.url("/error"), -40, "An error occurred during file download"},
        {server.url("/over"), -40, "An error occurred during file download"},
    };
    // Refused and unparsable URLs both give -39. A 404, a 500 and a body one byte over
    // kDownloadLimit all give -40. On every failure the output keeps its earlier text.
    for (const Case& k : cases) {
        ResultRecord result = newResultRecord();
        std::string body = "unchanged";
        EXPECT_FALSE(downloadUrl(result, k.url, body)) << k.url;
        EXPECT_EQ(k.code, result.error) << k.url;
        EXPECT_STREQ(k.message, result.errorMessage);
        EXPECT_EQ("unchanged", body);
    }
    // A failure already recorded stays the one reported.
    ResultRecord result = newResultRecord();
    // A failure recorded before the call wins: the refused connection that follows leaves -5 and
    // its message in place.
    recordErrorText(result, -5, "earlier");
    std::string body;
    EXPECT_FALSE(downloadUrl(result, refused, body));
    EXPECT_EQ(-5, result.error);
    EXPECT_STREQ("earlier", result.errorMessage);
}

// The helper is copied into a temporary directory, so the program's own directory, where exports
// go, is that directory. The open command is pointed at a script that appends each argument it
// receives to "opened".
struct Export : ::testing::Test {
    testsupport::TempDir dir;
    std::string helper = dir.file("host");
    void SetUp() override {
        ASSERT_EQ(0, testsupport::runCommand("cp '" + testsupport::binaryDir() +
                                             "/tests/net/export_certificate_helper' '" + helper + "'"));
        // The viewer: a script that notes what it was asked to open.
        testsupport::writeFile(dir.file("viewer"), "#!/bin/sh\necho \"$1\" >> '" + dir.file("opened") + "'\n");
        chmod(dir.file("viewer").c_str(), 0755);
        setenv("MORVIK_OPEN_COMMAND", dir.file("viewer").c_str(), 1);
    }
    // The variable is removed after each test, so later tests do not run the recording script.
    void TearDown() override { unsetenv("MORVIK_OPEN_COMMAND"); }
    // Writes the text to a file and runs the helper on it. The return value is the helper's exit
    // status: 0 after "ok", 1 after a FileException. The output goes into out when out is given.
    int run(const std::string& base64, const std::string& name, std::string* out = nullptr) {
        testsupport::writeFile(dir.file("b64"), base64);
        return testsupport::runCommand("'" + helper + "' '" + dir.file("b64") + "' '" + name + "'", out);
    }
    std::string opened() {
        // The check polls up to 50 times at 100 ms, about five seconds, for the viewer's log
        // before reading it.
        for (int i = 0; i < 50 && access(dir.file("opened").c_str(), F_OK) != 0; ++i) usleep(100000);
        return testsupport::readFile(dir.file("opened"));
    }
};

TEST_F(Export, WritesPemWithCrlfBesideTheProgramAndOpensIt) {
    // A 76-character line followed by "\n" shows that line breaks inside the text are written as
    // given, while the markers end in CRLF.
    std::string base64 = std::string(76, 'A') + "\n" + "QUJD";
    ASSERT_EQ(0, run(base64, "7"));
    EXPECT_EQ("-----BEGIN CERTIFICATE-----\r\n" + base64 + "\r\n-----END CERTIFICATE-----\r\n",
              testsupport::readFile(dir.file("tmp7.cer")));
    EXPECT_EQ(dir.file("tmp7.cer") + "\n", opened());
    // Replaced by a later export of the same name; an empty text keeps both markers.
    ASSERT_EQ(0, run("", "7"));
    // Exporting under the same name again replaces tmp7.cer.
    EXPECT_EQ("-----BEGIN CERTIFICATE-----\r\n\r\n-----END CERTIFICATE-----\r\n",
              testsupport::readFile(dir.file("tmp7.cer")));
}

TEST_F(Export, NeverFollowsALinkAndThrowsTheFileError) {
    testsupport::writeFile(dir.file("victim"), "keep me");
    // tmp0.cer is a symbolic link to another file. The export must exit 1 with FileException text
    // and leave the link's target unchanged.
    ASSERT_EQ(0, symlink(dir.file("victim").c_str(), dir.file("tmp0.cer").c_str()));
    std::string out;
    EXPECT_EQ(1, run("QUJD", "0", &out));
    EXPECT_NE(std::string::npos, out.find("FileException")) << out;
    EXPECT_EQ("keep me", testsupport::readFile(dir.file("victim")));
    // A name containing a slash and ".." fails the same way.
    EXPECT_EQ(1, run("QUJD", "/../x", &out));
}

TEST_F(Export, AnUnwritableProgramDirectoryFallsBackToAPrivateDirectoryOfTheUser) {
    // The fallback directory is "exported" under the user's root, which is taken from the
    // environment.
    const std::string home = getenv("MORVIK_HOME");
    const std::string exported = home + "/exported";
    testsupport::writeFile(dir.file("plain"), "a file, not a directory");
    ASSERT_EQ(mkdir(dir.file("readonly").c_str(), 0500), 0);
    struct Case {
        const char* what;
        std::string programDirectory;
        mode_t existingMode;  // of an exported directory made before, 0: none
        bool fallsBack;
    } cases[] = {
        {"a path under a file", dir.file("plain") + "/", 0, true},
        {"a directory of the kernel's", "/proc/", 0, true},
        {"the directory made before stays, made private again", "/proc/", 0755, true},
        {"a directory without write permission", dir.file("readonly"), 0, geteuid() != 0},  // root writes anywhere
        {"a writable directory", dir.path(), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with no fallback directory, no viewer log and no earlier tmp5.cer, so
        // nothing left over can satisfy its checks.
        testsupport::runCommand("rm -rf '" + exported + "' '" + dir.file("opened") + "' '" + dir.file("tmp5.cer") +
                                "' '" + dir.file("readonly/tmp5.cer") + "'");
        if (c.existingMode) {
            ASSERT_EQ(mkdir(exported.c_str(), c.existingMode), 0);
        }
        exportCertificatePemTo(c.programDirectory, "QUJD", "5");
        // When there is no fallback, a slash is added only if the directory lacks one: dir.path()
        // gives "<dir>/tmp5.cer", and "/proc/" would give "/proc/tmp5.cer".
        const std::string path =
            c.fallsBack ? exported + "/tmp5.cer"
                        : c.programDirectory + (c.programDirectory.back() == '/' ? "" : "/") + "tmp5.cer";
        EXPECT_EQ("-----BEGIN CERTIFICATE-----\r\nQUJD\r\n-----END CERTIFICATE-----\r\n", testsupport::readFile(path));
        EXPECT_EQ(path + "\n", opened());
        struct stat st;
        if (c.fallsBack) {
            ASSERT_EQ(stat(exported.c_str(), &st), 0);
            // The fallback directory must end at mode 0700, even in the case that made it
            // beforehand as 0755.
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        } else {
            EXPECT_NE(stat(exported.c_str(), &st), 0) << "nothing written beside the user's root";
        }
    }
    // An exported directory that is a link, or not a directory, is not used.
    testsupport::runCommand("rm -rf '" + exported + "'");
    // With "exported" a symbolic link to the temporary directory, the export throws, and no
    // tmp6.cer appears through the link.
    ASSERT_EQ(symlink(dir.path().c_str(), exported.c_str()), 0);
    EXPECT_THROW(exportCertificatePemTo("/proc/", "QUJD", "6"), FileException);
    EXPECT_NE(access(dir.file("tmp6.cer").c_str(), F_OK), 0);
}

}  // namespace
