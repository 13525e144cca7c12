// The registry: keys with a default and named values, kept per user in
// $MORVIK_HOME/registry.db (SQLite, mode 0600, WAL so that two processes can
// write at once and readers never wait for a writer). Paths are full: the
// root key first ("HKEY_CLASSES_ROOT" or "HKCR", "HKEY_CURRENT_USER" or
// "HKCU"), then names joined by "\".
// Names compare without regard to ASCII case, as the system's do.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace morvik::com {

// The system's codes for registry calls.
constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_BADDB = 1009;
constexpr LONG ERROR_CANTOPEN = 1011;
constexpr LONG ERROR_CANTWRITE = 1013;
constexpr LONG ERROR_KEY_HAS_CHILDREN = 1020;

constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_DWORD = 4;

struct RegValue {
    DWORD type = REG_SZ;
    std::string text;     // REG_SZ, UTF-8
    uint32_t number = 0;  // REG_DWORD
    static RegValue string(std::string s) { return {REG_SZ, std::move(s), 0}; }
    static RegValue dword(uint32_t n) { return {REG_DWORD, {}, n}; }
};

class Registry {
public:
    // Opens (creating when missing) the user's registry; ERROR_BADDB for a
    // database that fails its integrity check, which is then left untouched.
    static LONG open(std::unique_ptr<Registry>& out);
    // The database file this process uses.
    static std::string databasePath();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // A write transaction around several calls: taken at once (writers wait
    // for each other up to the busy timeout), committed or rolled back whole.
    LONG begin();
    LONG commit();
    void rollback();

    // Creates the key and its missing parents.
    LONG createKey(const std::string& path);
    bool keyExists(const std::string& path);
    // An empty name is the key's default value. The key must exist.
    LONG setValue(const std::string& path, const std::string& name, const RegValue& value);
    LONG getValue(const std::string& path, const std::string& name, RegValue& value);
    // The default or named value as text (a DWORD as its decimal digits).
    LONG getString(const std::string& path, const std::string& name, std::string& text);
    LONG deleteValue(const std::string& path, const std::string& name);
    // Deletes a key that has no subkeys, with its values.
    LONG deleteKey(const std::string& path);
    // Deletes a key with everything below it.
    LONG deleteTree(const std::string& path);
    // Names of the subkeys and of the values, sorted without regard to case.
    LONG enumKeys(const std::string& path, std::vector<std::string>& names);
    LONG enumValues(const std::string& path, std::vector<std::pair<std::string, RegValue>>& values);

private:
    Registry() = default;
    class Statement;
    class ReadSnapshot;
    LONG exec(const char* sql);
    // ERROR_BADDB when the database fails its integrity check.
    LONG checkIntegrity();
    // How many of the registry's tables exist (-1 on a database error).
    int tableCount();
    // The id of the key at path, 0 when it does not exist (-1 on a database error).
    int64_t findKey(const std::string& path);
    LONG startWrite();
    LONG endWrite(LONG result);
    sqlite3* db_ = nullptr;
    int depth_ = 0;
    bool failed_ = false;
};

// The system's text for one of the codes above.
const char* registryErrorText(LONG code);

// Splits a full path into its names; false for an empty name or an unknown root.
bool splitRegistryPath(const std::string& path, std::vector<std::string>& names);

}  // namespace morvik::com
