// ruvel14-schemas run as a user runs it: what it leaves on disk and in the
// settings when a write fails or the settings cannot be read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "invoice/schemas.h"
#include "platform/com/registry.h"
#include "tests/support/test_home.h"

namespace {

std::string schemaTool() { return std::string("'") + SCHEMA_TOOL + "'"; }

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string shownPaths(const ruvel14::SchemaPaths& p) {
    return "invoice   " + p.invoice + "\nsignature " + p.signature + "\nxades     " + p.xades + "\n";
}

std::string installCommand(const ruvel14::SchemaPaths& p) {
    return schemaTool() + " install --invoice '" + p.invoice + "' --signature '" + p.signature + "' --xades '" +
           p.xades + "'";
}

}  // namespace

// A failed install writes no setting: the working paths stay, with their
// files, and the files it had newly made are gone again.
TEST(SchemaTool, AFailedInstallKeepsTheWorkingSettings) {
    testsupport::TempDir dir;
    const ruvel14::SchemaPaths working = {dir.file("ok/invoice.xsd"), dir.file("ok/sig.xsd"), dir.file("ok/xades.xsd")};
    std::string out;
    ASSERT_EQ(testsupport::runCommand(installCommand(working), &out), 0) << out;
    ASSERT_EQ(out, shownPaths(working));
    const std::string workingInvoice = testsupport::readFile(working.invoice);

    testsupport::writeFile(dir.file("blocker"), "a file where a folder should be\n");
    const ruvel14::SchemaPaths blocked = {dir.file("new/invoice.xsd"), dir.file("new/sig.xsd"),
                                          dir.file("blocker/xades.xsd")};
    ASSERT_EQ(mkdir(dir.file("taken").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("taken/xades.xsd").c_str(), 0700), 0);
    const ruvel14::SchemaPaths folderInTheWay = {dir.file("taken/invoice.xsd"), dir.file("taken/sig.xsd"),
                                                 dir.file("taken/xades.xsd")};
    const ruvel14::SchemaPaths longName = {dir.file("long/invoice.xsd"), dir.file("long/sig.xsd"),
                                           dir.file("long/" + std::string(300, 'x') + ".xsd")};
    // The largest of the three schemas is above this limit, the other two
    // below it.
    const ruvel14::SchemaPaths limited = {dir.file("limit/invoice.xsd"), dir.file("limit/sig.xsd"),
                                          dir.file("limit/xades.xsd")};
    struct Case {
        const char* what;
        ruvel14::SchemaPaths paths;
        unsigned long fileLimit;
        std::string reason;
    } cases[] = {
        {"the third folder cannot be made", blocked, 1ul << 30, "a file of that name is in the way"},
        {"a folder where the third file goes", folderInTheWay, 1ul << 30,
         folderInTheWay.xades + " is a directory, not a regular file"},
        {"a name too long for the file system", longName, 1ul << 30, std::strerror(ENAMETOOLONG)},
        {"the file-size limit", limited, 4000, std::strerror(EFBIG)},
    };
    // Held open here, the registry's shared-memory file stays as large as
    // it is, and the tool under the file-size limit can still read it.
    std::unique_ptr<morvik::com::Registry> held;
    ASSERT_EQ(morvik::com::Registry::open(held), morvik::com::ERROR_SUCCESS);
    ASSERT_TRUE(held->keyExists(ruvel14::kSettingsKey));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::LimitedRun run = testsupport::runCommandWithFileLimit(installCommand(c.paths), c.fileLimit);
        EXPECT_EQ(run.signal, 0) << run.output;
        EXPECT_EQ(run.exitStatus, 1) << run.output;
        EXPECT_TRUE(contains(run.output, c.reason)) << run.output;
        EXPECT_TRUE(contains(run.output, "the settings were not changed")) << run.output;
        for (const std::string* p : {&c.paths.invoice, &c.paths.signature, &c.paths.xades}) {
            if (c.paths.xades == folderInTheWay.xades && p == &c.paths.xades) continue;
            EXPECT_FALSE(exists(*p)) << *p;
            // Nor a part of one in a temporary file.
            const std::string folder = p->substr(0, p->rfind('/'));
            struct stat st;
            if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                std::string listing;
                testsupport::runCommand("ls -A '" + folder + "'", &listing);
                EXPECT_EQ(listing, folder == dir.file("taken") ? "xades.xsd\n" : "") << folder;
            }
        }
        ASSERT_EQ(testsupport::runCommand(schemaTool() + " paths", &out), 0) << out;
        EXPECT_EQ(out, shownPaths(working));
        EXPECT_EQ(testsupport::readFile(working.invoice), workingInvoice);
        ruvel14::SchemaPaths stored;
        ASSERT_TRUE(ruvel14::schemaPaths(stored, nullptr));
        EXPECT_EQ(stored.xades, working.xades);
    }
}

// Settings that cannot be read are no reason to use the defaults: both
// commands fail with a text and write nothing.
TEST(SchemaTool, UnreadableSettingsAreNotReplacedByTheDefaults) {
    const std::string db = morvik::com::Registry::databasePath();
    struct Case {
        const char* what;
        void (*damage)(const std::string& db);
    } cases[] = {
        {"not a database", [](const std::string& path) { testsupport::writeFile(path, std::string(8192, 'x')); }},
        {"a folder in its place", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
    };
    const ruvel14::SchemaPaths defaults = ruvel14::defaultSchemaPaths();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::runCommand("rm -rf '" + db + "'");
        c.damage(db);
        std::string out;
        EXPECT_EQ(testsupport::runCommand(schemaTool() + " paths", &out), 1) << out;
        EXPECT_TRUE(contains(out, "The schema settings could not be read from " + db)) << out;
        EXPECT_FALSE(contains(out, defaults.invoice)) << out;
        EXPECT_EQ(testsupport::runCommand(schemaTool() + " install", &out), 1) << out;
        EXPECT_TRUE(contains(out, "could not be read")) << out;
        for (const std::string* p : {&defaults.invoice, &defaults.signature, &defaults.xades}) EXPECT_FALSE(exists(*p));
        ruvel14::SchemaPaths stored;
        std::string why;
        EXPECT_FALSE(ruvel14::schemaPaths(stored, &why));
        EXPECT_TRUE(stored.invoice.empty()) << stored.invoice;
    }
}

// Only a regular file is replaced: a device or FIFO given as a path is
// refused by name before anything is written, and stays; a symbolic link is
// written through and stays a link.
TEST(SchemaTool, WritesOverRegularFilesOnlyAndThroughLinks) {
    testsupport::TempDir dir;
    const ruvel14::SchemaPaths working = {dir.file("ok/invoice.xsd"), dir.file("ok/sig.xsd"), dir.file("ok/xades.xsd")};
    std::string out;
    ASSERT_EQ(testsupport::runCommand(installCommand(working), &out), 0) << out;
    const std::string schema = testsupport::readFile(working.invoice);

    ASSERT_EQ(mknod(dir.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    testsupport::writeFile(dir.file("existing.xsd"), "old\n");
    struct Case {
        const char* what;
        ruvel14::SchemaPaths paths;
        std::string node, named;
    } cases[] = {
        {"a device first", {dir.file("null"), dir.file("new/sig.xsd"), dir.file("new/xades.xsd")}, dir.file("null"),
         " is a character device, not a regular file"},
        {"a FIFO third, after an existing file and a new one",
         {dir.file("existing.xsd"), dir.file("new/sig.xsd"), dir.file("pipe")}, dir.file("pipe"),
         " is a FIFO, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(testsupport::runCommand(installCommand(c.paths), &out), 1) << out;
        EXPECT_TRUE(contains(out, "cannot write " + c.node + ": " + c.node + c.named)) << out;
        EXPECT_TRUE(contains(out, "the settings were not changed")) << out;
        struct stat st;
        ASSERT_EQ(lstat(c.node.c_str(), &st), 0);
        EXPECT_TRUE(c.node == dir.file("null") ? S_ISCHR(st.st_mode) : S_ISFIFO(st.st_mode));
        EXPECT_EQ(testsupport::readFile(dir.file("existing.xsd")), "old\n");
        EXPECT_FALSE(exists(dir.file("new/sig.xsd")));
        EXPECT_FALSE(exists(dir.file("new/xades.xsd")));
        ASSERT_EQ(testsupport::runCommand(schemaTool() + " paths", &out), 0) << out;
        EXPECT_EQ(out, shownPaths(working));
    }

    // Links, one of them to a file not there yet: each stays a link, the
    // file it names gets the schema.
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
    testsupport::writeFile(dir.file("real/invoice.xsd"), "old\n");
    ASSERT_EQ(symlink(dir.file("real/invoice.xsd").c_str(), dir.file("invoice-link.xsd").c_str()), 0);
    ASSERT_EQ(symlink("real/sig.xsd", dir.file("sig-link.xsd").c_str()), 0);
    const ruvel14::SchemaPaths linked = {dir.file("invoice-link.xsd"), dir.file("sig-link.xsd"), dir.file("xades.xsd")};
    ASSERT_EQ(testsupport::runCommand(installCommand(linked), &out), 0) << out;
    EXPECT_EQ(out, shownPaths(linked));
    for (const char* link : {"invoice-link.xsd", "sig-link.xsd"}) {
        struct stat st;
        ASSERT_EQ(lstat(dir.file(link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
    }
    EXPECT_EQ(testsupport::readFile(dir.file("real/invoice.xsd")), schema);
    EXPECT_TRUE(exists(dir.file("real/sig.xsd")));
    std::string listing;
    testsupport::runCommand("ls -A '" + dir.file("real") + "'", &listing);
    EXPECT_EQ(listing, "invoice.xsd\nsig.xsd\n");
}
