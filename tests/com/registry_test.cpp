/*
 * Tests the morvik::com Registry, a key/value store kept in the SQLite database at databasePath,
 * along with runRegistryScript, which writes or removes keys from a nested registration script.
 * openRegistry and value are helpers: one opens a connection, the other reads a value as text.
 * kScript is a sample registration used by several tests. The tests cover the file's permissions,
 * case-insensitive names, names holding SQL text, enumeration order and deletion rules. They also
 * check that a script is all-or-nothing and that its nesting is bounded, and they cover writers in
 * two processes at once and the morvik-reg tool's listing format.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "platform/com/registrar.h"
#include "platform/com/registry.h"
#include "tests/support/child_run.h"
#include "tests/support/test_home.h"

using namespace morvik::com;

namespace {

// Uses EXPECT_EQ because gtest's ASSERT macros need a function returning void; a failed open
// leaves the pointer null, which callers then check with ASSERT_TRUE.
std::unique_ptr<Registry> openRegistry() {
    std::unique_ptr<Registry> r;
    EXPECT_EQ(Registry::open(r), ERROR_SUCCESS);
    return r;
}

// Turns any failure into "<missing>" so each lookup can be checked with one EXPECT_EQ; a DWORD
// comes back as decimal text, as 7 gives "7".
std::string value(Registry& r, const std::string& key, const std::string& name = "") {
    std::string text;
    return r.getString(key, name, text) == ERROR_SUCCESS ? text : "<missing>";
}

// The script registers a ProgID key with a CLSID subkey and a class key under CLSID that carries a
// Programmable subkey and an InprocServer32 subkey with two named values. %MODULE% is filled in
// from the map passed to runRegistryScript, and d '0x10' is stored as the number 16.
const char kScript[] =
    "HKCR\n"
    "{\n"
    "    Toy.Thing.1 = s 'Toy Thing'\n"
    "    {\n"
    "        CLSID = s '{9F3E75A0-09BE-47FD-B7CA-2DBAA36BBAF5}'\n"
    "    }\n"
    "    NoRemove CLSID\n"
    "    {\n"
    "        ForceRemove {9F3E75A0-09BE-47FD-B7CA-2DBAA36BBAF5} = s 'Toy Thing'\n"
    "        {\n"
    "            ForceRemove 'Programmable'\n"
    "            InprocServer32 = s '%MODULE%'\n"
    "            {\n"
    "                val ThreadingModel = s 'Free'\n"
    "                val Weight = d '0x10'\n"
    "            }\n"
    "        }\n"
    "    }\n"
    "}\n";

}  // namespace

TEST(Registry, KeysValuesEnumerationAndDeletion) {
    auto r = openRegistry();
    ASSERT_TRUE(r);
    struct stat st;
    ASSERT_EQ(stat(Registry::databasePath().c_str(), &st), 0);
    // The database file is readable and writable by its owner only (mode 0600).
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(r->createKey("HKCR\\A\\B\\C"), ERROR_SUCCESS);
    // The -wal and -shm files appear only after a write, so they are checked after the first
    // createKey.
    for (const char* side : {"-wal", "-shm"}) {  // the write-ahead files are the user's alone too
        ASSERT_EQ(stat((Registry::databasePath() + side).c_str(), &st), 0) << side;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << side;
    }
    // HKEY_CLASSES_ROOT is accepted as the long name of HKCR.
    EXPECT_TRUE(r->keyExists("HKEY_CLASSES_ROOT\\a\\b"));  // case does not matter
    EXPECT_EQ(r->setValue("HKCR\\A", "", RegValue::string("default")), ERROR_SUCCESS);
    EXPECT_EQ(r->setValue("HKCR\\A", "Named", RegValue::string("first")), ERROR_SUCCESS);
    // Value names match without regard to case too, so this overwrites "Named" instead of adding a
    // value, and reading "NAMED" gives "second".
    EXPECT_EQ(r->setValue("HKCR\\A", "named", RegValue::string("second")), ERROR_SUCCESS);
    EXPECT_EQ(r->setValue("HKCR\\A", "Count", RegValue::dword(7)), ERROR_SUCCESS);
    // setValue does not create the key it writes to.
    EXPECT_EQ(r->setValue("HKCR\\Missing", "", RegValue::string("x")), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(value(*r, "HKCR\\A"), "default");
    EXPECT_EQ(value(*r, "HKCR\\A", "NAMED"), "second");
    EXPECT_EQ(value(*r, "HKCR\\A", "Count"), "7");
    EXPECT_EQ(value(*r, "HKCR\\A", "none"), "<missing>");

    // Names are data, never SQL.
    const std::string odd = "x'); DROP TABLE keys; --";
    // The name holds a quote and SQL text, and it must come back byte for byte as a key name, a
    // value name and a value.
    EXPECT_EQ(r->createKey("HKCR\\A\\" + odd), ERROR_SUCCESS);
    EXPECT_EQ(r->setValue("HKCR\\A\\" + odd, odd, RegValue::string(odd)), ERROR_SUCCESS);
    EXPECT_EQ(value(*r, "HKCR\\A\\" + odd, odd), odd);

    r->createKey("HKCR\\A\\a2");
    std::vector<std::string> keys;
    ASSERT_EQ(r->enumKeys("HKCR\\A", keys), ERROR_SUCCESS);
    // Subkeys come back in case-insensitive order: a2 before B, where plain byte order would put B
    // first.
    EXPECT_EQ(keys, (std::vector<std::string>{"a2", "B", odd}));
    std::vector<std::pair<std::string, RegValue>> values;
    ASSERT_EQ(r->enumValues("HKCR\\A", values), ERROR_SUCCESS);
    // Three values: the default, Count, and the single value that "Named" and "named" share; the
    // default's empty name sorts first.
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].first, "");
    EXPECT_EQ(values[1].first, "Count");
    EXPECT_EQ(values[1].second.number, 7u);

    // deleteKey refuses a key that has subkeys, while deleteTree below removes a key with its
    // whole subtree.
    EXPECT_EQ(r->deleteKey("HKCR\\A\\B"), ERROR_KEY_HAS_CHILDREN);
    EXPECT_EQ(r->deleteValue("HKCR\\A", "Named"), ERROR_SUCCESS);
    EXPECT_EQ(r->deleteValue("HKCR\\A", "Named"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(r->deleteTree("HKCR\\A"), ERROR_SUCCESS);
    EXPECT_FALSE(r->keyExists("HKCR\\A\\B\\C"));
    EXPECT_FALSE(r->keyExists("HKCR\\A"));
    EXPECT_EQ(r->enumKeys("HKCR\\A", keys), ERROR_FILE_NOT_FOUND);
    // An unknown root and an empty path segment (a doubled backslash) are both rejected.
    EXPECT_EQ(r->createKey("HKXX\\A"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(r->createKey("HKCR\\A\\\\B"), ERROR_INVALID_PARAMETER);

    // What another connection wrote is seen; a rolled back transaction is not.
    auto other = openRegistry();
    ASSERT_EQ(other->begin(), ERROR_SUCCESS);
    other->createKey("HKCR\\Undone");
    other->rollback();
    EXPECT_FALSE(r->keyExists("HKCR\\Undone"));
}

TEST(Registrar, RegistersAndUnregistersBothWays) {
    auto r = openRegistry();
    const std::string clsidKey = "HKCR\\CLSID\\{9F3E75A0-09BE-47FD-B7CA-2DBAA36BBAF5}";
    // An unrelated class key, used to show that unregistering leaves other keys alone.
    r->createKey("HKCR\\CLSID\\{OTHER}");
    // A stale key under the class is replaced whole.
    r->createKey(clsidKey + "\\Stale");
    // The path holds a space and an apostrophe, and it must be stored unchanged even though the
    // script quotes values with apostrophes.
    std::map<std::string, std::string> module{{"MODULE", "/opt/it's here/libtoy.so"}};
    // The boolean picks registering (true) or unregistering (false).
    ASSERT_EQ(runRegistryScript(kScript, true, module), S_OK);
    EXPECT_EQ(value(*r, "HKCR\\Toy.Thing.1"), "Toy Thing");
    EXPECT_EQ(value(*r, "HKCR\\Toy.Thing.1\\CLSID"), "{9F3E75A0-09BE-47FD-B7CA-2DBAA36BBAF5}");
    EXPECT_EQ(value(*r, clsidKey + "\\InprocServer32"), "/opt/it's here/libtoy.so");
    EXPECT_EQ(value(*r, clsidKey + "\\InprocServer32", "ThreadingModel"), "Free");
    RegValue weight;
    ASSERT_EQ(r->getValue(clsidKey + "\\InprocServer32", "Weight", weight), ERROR_SUCCESS);
    EXPECT_EQ(weight.type, REG_DWORD);
    EXPECT_EQ(weight.number, 16u);
    EXPECT_TRUE(r->keyExists(clsidKey + "\\Programmable"));
    // ForceRemove clears the class key's old subtree before writing, so Stale is gone.
    EXPECT_FALSE(r->keyExists(clsidKey + "\\Stale"));

    ASSERT_EQ(runRegistryScript(kScript, true, module), S_OK);  // twice: one set of keys
    std::vector<std::string> keys;
    r->enumKeys(clsidKey, keys);
    // Registering a second time leaves the same two subkeys, not duplicates.
    EXPECT_EQ(keys, (std::vector<std::string>{"InprocServer32", "Programmable"}));

    ASSERT_EQ(runRegistryScript(kScript, false, module), S_OK);
    EXPECT_FALSE(r->keyExists("HKCR\\Toy.Thing.1"));
    EXPECT_FALSE(r->keyExists(clsidKey));
    EXPECT_TRUE(r->keyExists("HKCR\\CLSID\\{OTHER}"));  // NoRemove, and others' keys stay
    // Unregistering when nothing is left still succeeds.
    EXPECT_EQ(runRegistryScript(kScript, false, module), S_OK);  // nothing left to remove
}

TEST(Registrar, BadScriptWritesNothing) {
    // In order: an unterminated string, a val with no name, an unknown type, a DWORD that is not a
    // number, an unsupported root, an unknown variable, and unbalanced braces.
    const char* bad[] = {
        "HKCR { A = s 'x' { B = s 'unterminated } }",
        "HKCR { A = s 'x' { val = s 'y' } }",
        "HKCR { A = q 'x' }",
        "HKCR { A = d 'minus' }",
        "HKLM { A = s 'x' }",
        "HKCR { A = s '%UNKNOWN%' }",
        "HKCR { A = s 'x' { B }",
    };
    for (const char* script : bad) {
        // A valid Early key comes first, so its absence afterwards shows that a failing script
        // writes nothing at all, not just nothing past the error.
        EXPECT_EQ(runRegistryScript(std::string("HKCR { Early = s 'e' }\n") + script, true, {}), E_INVALIDARG)
            << script;
    }
    auto r = openRegistry();
    EXPECT_FALSE(r->keyExists("HKCR\\Early"));
}

// A script's nesting has the bound of any parsed document's: deeper ones
// are refused before anything is written, in bounded time, no signal.
TEST(Registrar, NestingBeyondTheBoundIsRefused) {
    // Builds HKCR with the given number of k keys, each nested inside the last.
    auto nestedScript = [](size_t levels) {
        std::string s = "HKCR\n{\n";
        for (size_t i = 0; i < levels; ++i) s += "k {\n";
        for (size_t i = 0; i < levels; ++i) s += "}\n";
        return s + "}\n";
    };
    // With the bound set to 50, 49 levels of k are accepted and 50 are refused; 100000 levels must
    // also be refused.
    struct Case {
        size_t levels;
        HRESULT hr;
    } cases[] = {{49, S_OK}, {50, E_INVALIDARG}, {100000, E_INVALIDARG}};
    // The setting of the parse bounds holds here too (the default, 1000
    // levels, takes the registry long to write).
    setenv("MORVIK_MAX_XML_DEPTH", "50", 1);
    // Each script runs in a child process with a limit of 60; exited must hold, and the child
    // reports the HRESULT as text for comparison.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.levels);
        const std::string script = nestedScript(c.levels);
        testsupport::ChildOutcome o =
            testsupport::runInChild([&] { return std::to_string(runRegistryScript(script, true, {})); }, 60);
        ASSERT_TRUE(o.exited) << o.describe();
        EXPECT_EQ(o.report, std::to_string(c.hr)) << o.describe();
    }
    // Unset so that the later calls use the default bound.
    unsetenv("MORVIK_MAX_XML_DEPTH");
    auto r = openRegistry();
    // The 49-level script was written by a child process, and the parent's new connection sees the
    // result.
    EXPECT_TRUE(r->keyExists("HKCR\\k"));  // the script within the bound
    EXPECT_EQ(runRegistryScript(nestedScript(49), false, {}), S_OK);
    // 1000 levels are refused under the default bound, as the 50-level case was under a bound of
    // 50.
    EXPECT_EQ(runRegistryScript(nestedScript(1000), true, {}), E_INVALIDARG);  // the default bound
}

TEST(Registry, TwoProcessesWritingAtOnceStayConsistent) {
    auto r = openRegistry();  // created before the writers start
    // Drops the parent's registry before forking, so the children do not inherit an open
    // connection.
    r.reset();
    const int kRounds = 40;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        // Each child runs 40 rounds, each adding a uniquely named Item key under Shared and
        // re-registering kScript with its own module path; _exit skips static destructors and
        // atexit handlers in the child.
        if (children[c] == 0) {
            int failures = 0;
            for (int i = 0; i < kRounds; ++i) {
                std::string n = std::to_string(c) + "_" + std::to_string(i);
                std::string script = "HKCR { NoRemove Shared { Item" + n + " = s '" + n +
                                     "' { val Round = d '" + std::to_string(i) + "' } } }";
                if (runRegistryScript(script, true, {}) != S_OK) ++failures;
                if (runRegistryScript(kScript, true, {{"MODULE", "/lib/" + n}}) != S_OK) ++failures;
            }
            _exit(failures == 0 ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    r = openRegistry();
    std::vector<std::string> keys;
    ASSERT_EQ(r->enumKeys("HKCR\\Shared", keys), ERROR_SUCCESS);
    // 2 × 40 = 80 distinct Item keys means no write was lost.
    EXPECT_EQ(keys.size(), 2u * kRounds);
    // Item1_7 comes from child 1 in round 7, so its Round value is 7.
    EXPECT_EQ(value(*r, "HKCR\\Shared\\Item1_7", "Round"), "7");
    // The class key holds exactly one writer's complete registration.
    r->enumKeys("HKCR\\CLSID\\{9F3E75A0-09BE-47FD-B7CA-2DBAA36BBAF5}", keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"InprocServer32", "Programmable"}));
    std::string module = value(*r, "HKCR\\CLSID\\{9F3E75A0-09BE-47FD-B7CA-2DBAA36BBAF5}\\InprocServer32");
    // rfind with position 0 checks that the value starts with "/lib/", whichever child wrote last.
    EXPECT_EQ(module.rfind("/lib/", 0), 0u);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Registry::databasePath().c_str(), &db), SQLITE_OK);
    std::string check;
    // The callback appends each result row; a sound database gives the single row "ok".
    sqlite3_exec(db, "PRAGMA integrity_check", [](void* out, int, char** row, char**) {
        *static_cast<std::string*>(out) += row[0];
        return 0;
    }, &check, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(check, "ok");
}

TEST(RegistryTool, ListsAKey) {
    ASSERT_EQ(runRegistryScript(kScript, true, {{"MODULE", "/lib/libtoy.so"}}), S_OK);
    std::string out;
    std::string tool = TOOL_RUNNER " " + testsupport::binaryDir() + "/tools/morvik-reg/morvik-reg";
    ASSERT_EQ(testsupport::runCommand(tool + " list 'HKCR\\CLSID\\{9F3E75A0-09BE-47FD-B7CA-2DBAA36BBAF5}\\InprocServer32'", &out), 0);
    // The default value is shown as @, strings are quoted, and the DWORD appears as dword:16, in
    // decimal, from the script's '0x10'.
    EXPECT_EQ(out, "@ = \"/lib/libtoy.so\"\n\"ThreadingModel\" = \"Free\"\n\"Weight\" = dword:16\n");
    ASSERT_EQ(testsupport::runCommand(tool + " list 'HKCR\\CLSID\\{9F3E75A0-09BE-47FD-B7CA-2DBAA36BBAF5}'", &out), 0);
    // Subkeys follow the values, each marked with a trailing backslash.
    EXPECT_EQ(out, "@ = \"Toy Thing\"\nInprocServer32\\\nProgrammable\\\n");
    // The tool exits with 1 for a missing key and 2 for an unknown command.
    EXPECT_EQ(testsupport::runCommand(tool + " list 'HKCR\\Nothing'", &out), 1);
    EXPECT_EQ(testsupport::runCommand(tool + " frobnicate x", &out), 2);
}

// Unregistering removes what the script made and creates nothing, not even
// the root key.
TEST(Registrar, UnregisteringCreatesNoKey) {
    // Expects HKCR to be absent before this runs, and unregistering into such a registry leaves it
    // absent.
    ASSERT_EQ(runRegistryScript(kScript, false, {{"MODULE", "/lib/libtoy.so"}}), S_OK);
    auto r = openRegistry();
    std::vector<std::string> keys;
    EXPECT_EQ(r->enumKeys("HKCR", keys), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(runRegistryScript(kScript, true, {{"MODULE", "/lib/libtoy.so"}}), S_OK);
    ASSERT_EQ(runRegistryScript(kScript, false, {{"MODULE", "/lib/libtoy.so"}}), S_OK);
    ASSERT_EQ(r->enumKeys("HKCR", keys), ERROR_SUCCESS);
    // Toy.Thing.1 and the class key are gone; CLSID stays because it is marked NoRemove.
    EXPECT_EQ(keys, (std::vector<std::string>{"CLSID"}));  // kept: NoRemove
}
