/*
 * Stores the registry in a SQLite database under the user's root. Keys form a tree of rows linked
 * by parent id, with top-level keys under parent 0; values are rows keyed by key id and name, both
 * compared with the NOCASE collation. Paths are split at backslashes and walked one segment at a
 * time by findKey. Every write goes through startWrite and endWrite, which nest into a single
 * BEGIN IMMEDIATE transaction that commits only when the outermost level ends with no failure.
 * Reads run inside a ReadSnapshot, and open creates and checks the file and schema before handing
 * out a connection.
 */
#include "platform/com/registry.h"

#include <cerrno>
#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/base/file_status.h"
#include "platform/base/paths.h"

namespace morvik::com {

namespace {

// Short and long spellings map to the same stored root name, compared without case, so HKCR\x and
// HKEY_CLASSES_ROOT\x reach the same row; any other first segment is refused.
const struct {
    const char* alias;
    const char* name;
} kRoots[] = {
    {"HKCR", "HKEY_CLASSES_ROOT"},
    {"HKEY_CLASSES_ROOT", "HKEY_CLASSES_ROOT"},
    {"HKCU", "HKEY_CURRENT_USER"},
    {"HKEY_CURRENT_USER", "HKEY_CURRENT_USER"},
};

// UNIQUE(parent, name) under NOCASE is what lets createKey insert-or-ignore each segment. data has
// no declared type and holds text for strings and an integer for DWORDs.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL COLLATE NOCASE,"
    " UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS vals("
    " key INTEGER NOT NULL, name TEXT NOT NULL COLLATE NOCASE, type INTEGER NOT NULL, data,"
    " PRIMARY KEY(key, name));";

bool lessIgnoringCase(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; }

}  // namespace

const char* registryErrorText(LONG code) {
    switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_BADDB: return "The configuration registry database is corrupt.";
    case ERROR_CANTOPEN: return "The configuration registry key could not be opened.";
    case ERROR_CANTWRITE: return "The configuration registry key could not be written.";
    case ERROR_KEY_HAS_CHILDREN: return "The registry key has subkeys.";
    default: return "The registry call failed.";
    }
}

// One prepared statement with bound parameters, finalised when it goes.
class Registry::Statement {
public:
    Statement(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK; }
    ~Statement() { sqlite3_finalize(stmt_); }
    bool ok() const { return ok_; }
    Statement& bind(int i, int64_t v) {
        // ok_ is sticky: after a failed prepare or bind, step returns SQLITE_ERROR without
        // running.
        ok_ = ok_ && sqlite3_bind_int64(stmt_, i, v) == SQLITE_OK;
        return *this;
    }
    Statement& bind(int i, const std::string& s) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the string need not outlive the bind.
        ok_ = ok_ && sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    int64_t integer(int col) { return sqlite3_column_int64(stmt_, col); }
    std::string text(int col) {
        const unsigned char* t = sqlite3_column_text(stmt_, col);
        // A NULL column yields an empty string; the byte count keeps embedded zero bytes.
        return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }
private:
    sqlite3_stmt* stmt_ = nullptr;
    bool ok_ = false;
};

// Every segment must be non-empty, which refuses an empty path and leading, trailing or doubled
// backslashes. Example: hkcr\CLSID gives HKEY_CLASSES_ROOT and CLSID.
bool splitRegistryPath(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part.empty()) return false;
        names.push_back(part);
        start = end + 1;
    }
    if (names.empty()) return false;
    for (const auto& r : kRoots) {
        if (strcasecmp(names[0].c_str(), r.alias) == 0) {
            names[0] = r.name;
            return true;
        }
    }
    return false;
}

std::string Registry::databasePath() { return base::userRoot() + "/registry.db"; }

LONG Registry::open(std::unique_ptr<Registry>& out) {
    out.reset();
    std::string path = databasePath();
    // Made here with the user's mode only; SQLite gives its WAL files the
    // same. An existing file is not opened here: closing a descriptor of it
    // would drop the locks that this process's other connections hold.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    else if (errno != EEXIST) return ERROR_CANTOPEN;
    base::FileStatus st;
    // Group and other permission bits are cleared on an existing file. A file whose mode cannot be
    // fixed, or that is not a regular file, is refused.
    if (!base::fileStatus(path, st) || !S_ISREG(st.mode) || ((st.mode & 077) && chmod(path.c_str(), 0600) != 0))
        return ERROR_ACCESS_DENIED;
    // Each early return below destroys r, whose destructor closes the connection, and leaves out
    // empty.
    std::unique_ptr<Registry> r(new Registry);
    // NOMUTEX leaves the connection without SQLite's own locking, so one Registry must not be used
    // by two threads at once.
    if (sqlite3_open_v2(path.c_str(), &r->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        return ERROR_CANTOPEN;
    // Waits up to 15 seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(r->db_, 15000);
    // A damaged database is neither read nor written: what it answers cannot
    // be trusted, and writing makes it worse.
    if (LONG rc = r->checkIntegrity(); rc != ERROR_SUCCESS) return rc;
    if (r->exec("PRAGMA journal_mode=WAL") != ERROR_SUCCESS) return ERROR_BADDB;
    r->exec("PRAGMA synchronous=NORMAL");
    // Only a new database takes the write lock here: an open for reading
    // never waits behind a writer.
    const int tables = r->tableCount();
    if (tables < 0) return ERROR_BADDB;
    // CREATE TABLE IF NOT EXISTS lets two processes that both see a new file run this. The second
    // waits on BEGIN IMMEDIATE and then creates nothing.
    if (tables < 2) {
        if (r->begin() != ERROR_SUCCESS) return ERROR_BADDB;
        if (r->exec(kSchema) != ERROR_SUCCESS) {
            r->rollback();
            return ERROR_BADDB;
        }
        if (r->commit() != ERROR_SUCCESS) return ERROR_BADDB;
    }
    out = std::move(r);
    return ERROR_SUCCESS;
}

LONG Registry::checkIntegrity() {
    Statement check(db_, "PRAGMA integrity_check");
    int rc = check.step();
    // Passes only on exactly one row reading ok.
    if (rc == SQLITE_ROW && check.text(0) == "ok" && (rc = check.step()) == SQLITE_DONE) return ERROR_SUCCESS;
    // Findings, or a file that is no database: damaged. Anything else (no
    // memory, a failing disk, a file-size limit) says nothing about it.
    const int code = sqlite3_errcode(db_) & 0xFF;
    // The mask turns an extended result code into its primary code before comparing.
    return rc == SQLITE_ROW || code == SQLITE_CORRUPT || code == SQLITE_NOTADB ? ERROR_BADDB : ERROR_CANTOPEN;
}

int Registry::tableCount() {
    Statement s(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('keys', 'vals')");
    // -1 when the query fails, which open reports as a damaged database.
    return s.step() == SQLITE_ROW ? static_cast<int>(s.integer(0)) : -1;
}

// Several statements of one read see one state of the database (a
// registration commits whole), and a read transaction never waits for a
// writer in WAL mode.
class Registry::ReadSnapshot {
public:
    // Inside an open write transaction the snapshot adds nothing. If BEGIN fails, each statement
    // runs in its own autocommit transaction.
    explicit ReadSnapshot(Registry& r) : r_(r), own_(r.depth_ == 0 && r.exec("BEGIN") == ERROR_SUCCESS) {}
    ~ReadSnapshot() {
        if (own_) r_.exec("COMMIT");
    }
private:
    Registry& r_;
    bool own_;
};

Registry::~Registry() {
    // An unfinished write is rolled back, not committed.
    if (depth_ > 0) exec("ROLLBACK");
    sqlite3_close(db_);
}

LONG Registry::exec(const char* sql) {
    // Fixed statements only: every outside text goes through Statement's bindings.
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? ERROR_SUCCESS : ERROR_BADDB;
}

LONG Registry::begin() { return startWrite(); }

LONG Registry::commit() { return endWrite(ERROR_SUCCESS); }

// Passing a failure marks the transaction, so the outermost end rolls it back even when inner
// levels succeeded.
void Registry::rollback() { endWrite(ERROR_CANTWRITE); }

LONG Registry::startWrite() {
    // Only the outermost level begins a transaction and clears failed_; nested calls just count
    // depth.
    if (depth_++ > 0) return ERROR_SUCCESS;
    failed_ = false;
    // IMMEDIATE takes the write lock at the start, so later writes in the transaction do not meet
    // a busy lock midway.
    if (exec("BEGIN IMMEDIATE") != ERROR_SUCCESS) {
        depth_ = 0;
        return ERROR_CANTWRITE;
    }
    return ERROR_SUCCESS;
}

// Ends one level of writing; a failure anywhere inside undoes the whole transaction.
LONG Registry::endWrite(LONG result) {
    // Not-found and has-children results are answers a caller may accept (unregisterKey does), so
    // they do not doom the transaction. Example: after begin (depth 1), a setValue failing with
    // ERROR_CANTWRITE sets failed_; commit then brings depth to 0, rolls back and returns
    // ERROR_CANTWRITE.
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND && result != ERROR_KEY_HAS_CHILDREN) failed_ = true;
    // With no open level the result is passed through unchanged.
    if (depth_ == 0) return result;
    if (--depth_ > 0) return result;
    if (failed_) {
        exec("ROLLBACK");
        return result == ERROR_SUCCESS ? ERROR_CANTWRITE : result;
    }
    if (exec("COMMIT") != ERROR_SUCCESS) {
        exec("ROLLBACK");
        return ERROR_CANTWRITE;
    }
    return result;
}

// Returns the key's id; 0 when the path is invalid or a segment is missing; -1 on a database
// error. Each segment is looked up under the previous id, starting from 0.
int64_t Registry::findKey(const std::string& path) {
    std::vector<std::string> names;
    if (!splitRegistryPath(path, names)) return 0;
    int64_t id = 0;
    for (const std::string& n : names) {
        Statement s(db_, "SELECT id FROM keys WHERE parent = ?1 AND name = ?2");
        s.bind(1, id).bind(2, n);
        int rc = s.step();
        if (rc == SQLITE_DONE) return 0;
        if (rc != SQLITE_ROW) return -1;
        id = s.integer(0);
    }
    return id;
}

LONG Registry::createKey(const std::string& path) {
    std::vector<std::string> names;
    if (!splitRegistryPath(path, names)) return ERROR_INVALID_PARAMETER;
    if (startWrite() != ERROR_SUCCESS) return ERROR_CANTWRITE;
    int64_t id = 0;
    for (const std::string& n : names) {
        // INSERT OR IGNORE keeps an existing key, and the SELECT then fetches its id either way.
        // Missing ancestors are therefore created and existing ones reused.
        Statement ins(db_, "INSERT OR IGNORE INTO keys(parent, name) VALUES(?1, ?2)");
        if (ins.bind(1, id).bind(2, n).step() != SQLITE_DONE) return endWrite(ERROR_CANTWRITE);
        Statement sel(db_, "SELECT id FROM keys WHERE parent = ?1 AND name = ?2");
        if (sel.bind(1, id).bind(2, n).step() != SQLITE_ROW) return endWrite(ERROR_CANTWRITE);
        id = sel.integer(0);
    }
    return endWrite(ERROR_SUCCESS);
}

bool Registry::keyExists(const std::string& path) {
    ReadSnapshot snapshot(*this);
    return findKey(path) > 0;
}

LONG Registry::setValue(const std::string& path, const std::string& name, const RegValue& value) {
    if (value.type != REG_SZ && value.type != REG_DWORD) return ERROR_INVALID_PARAMETER;
    if (startWrite() != ERROR_SUCCESS) return ERROR_CANTWRITE;
    // The key must already exist; setValue never creates one.
    int64_t key = findKey(path);
    if (key <= 0) return endWrite(key == 0 ? ERROR_FILE_NOT_FOUND : ERROR_BADDB);
    // OR REPLACE overwrites a value whose name matches without case, changing its type too.
    Statement s(db_, "INSERT OR REPLACE INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4)");
    s.bind(1, key).bind(2, name).bind(3, static_cast<int64_t>(value.type));
    if (value.type == REG_SZ) s.bind(4, value.text);
    else s.bind(4, static_cast<int64_t>(value.number));
    return endWrite(s.step() == SQLITE_DONE ? ERROR_SUCCESS : ERROR_CANTWRITE);
}

LONG Registry::getValue(const std::string& path, const std::string& name, RegValue& value) {
    ReadSnapshot snapshot(*this);
    int64_t key = findKey(path);
    if (key <= 0) return key == 0 ? ERROR_FILE_NOT_FOUND : ERROR_BADDB;
    Statement s(db_, "SELECT type, data FROM vals WHERE key = ?1 AND name = ?2");
    int rc = s.bind(1, key).bind(2, name).step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return ERROR_BADDB;
    value.type = static_cast<DWORD>(s.integer(0));
    // Any type other than DWORD is read as text; the other field of value is left as it was.
    if (value.type == REG_DWORD) value.number = static_cast<uint32_t>(s.integer(1));
    else value.text = s.text(1);
    return ERROR_SUCCESS;
}

LONG Registry::getString(const std::string& path, const std::string& name, std::string& text) {
    RegValue v;
    LONG rc = getValue(path, name, v);
    if (rc != ERROR_SUCCESS) return rc;
    // A DWORD is formatted in decimal, so 5 becomes "5".
    text = v.type == REG_DWORD ? std::to_string(v.number) : v.text;
    return ERROR_SUCCESS;
}

LONG Registry::deleteValue(const std::string& path, const std::string& name) {
    if (startWrite() != ERROR_SUCCESS) return ERROR_CANTWRITE;
    int64_t key = findKey(path);
    if (key <= 0) return endWrite(key == 0 ? ERROR_FILE_NOT_FOUND : ERROR_BADDB);
    Statement s(db_, "DELETE FROM vals WHERE key = ?1 AND name = ?2");
    if (s.bind(1, key).bind(2, name).step() != SQLITE_DONE) return endWrite(ERROR_CANTWRITE);
    // sqlite3_changes counts the rows this DELETE removed. None means the value was absent, which
    // endWrite does not treat as a failure.
    return endWrite(sqlite3_changes(db_) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
}

LONG Registry::deleteKey(const std::string& path) {
    if (startWrite() != ERROR_SUCCESS) return ERROR_CANTWRITE;
    int64_t key = findKey(path);
    if (key <= 0) return endWrite(key == 0 ? ERROR_FILE_NOT_FOUND : ERROR_BADDB);
    Statement children(db_, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
    int rc = children.bind(1, key).step();
    // A key with subkeys is kept, and the transaction is not marked failed.
    if (rc == SQLITE_ROW) return endWrite(ERROR_KEY_HAS_CHILDREN);
    if (rc != SQLITE_DONE) return endWrite(ERROR_BADDB);
    Statement v(db_, "DELETE FROM vals WHERE key = ?1");
    Statement k(db_, "DELETE FROM keys WHERE id = ?1");
    bool ok = v.bind(1, key).step() == SQLITE_DONE && k.bind(1, key).step() == SQLITE_DONE;
    return endWrite(ok ? ERROR_SUCCESS : ERROR_CANTWRITE);
}

LONG Registry::deleteTree(const std::string& path) {
    if (startWrite() != ERROR_SUCCESS) return ERROR_CANTWRITE;
    int64_t key = findKey(path);
    if (key <= 0) return endWrite(key == 0 ? ERROR_FILE_NOT_FOUND : ERROR_BADDB);
    // The recursive query collects the key and all its descendants. Values are deleted before the
    // keys that own them, in one transaction.
    const char* below =
        "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) ";
    // The SQL is built from fixed text only; the key id is bound.
    Statement v(db_, (std::string(below) + "DELETE FROM vals WHERE key IN (SELECT id FROM sub)").c_str());
    Statement k(db_, (std::string(below) + "DELETE FROM keys WHERE id IN (SELECT id FROM sub)").c_str());
    bool ok = v.bind(1, key).step() == SQLITE_DONE && k.bind(1, key).step() == SQLITE_DONE;
    return endWrite(ok ? ERROR_SUCCESS : ERROR_CANTWRITE);
}

LONG Registry::enumKeys(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    ReadSnapshot snapshot(*this);
    int64_t key = findKey(path);
    if (key <= 0) return key == 0 ? ERROR_FILE_NOT_FOUND : ERROR_BADDB;
    Statement s(db_, "SELECT name FROM keys WHERE parent = ?1 ORDER BY name COLLATE NOCASE");
    s.bind(1, key);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) names.push_back(s.text(0));
    // Sorted again with strcasecmp, so the returned order follows lessIgnoringCase.
    std::sort(names.begin(), names.end(), lessIgnoringCase);
    return rc == SQLITE_DONE ? ERROR_SUCCESS : ERROR_BADDB;
}

LONG Registry::enumValues(const std::string& path, std::vector<std::pair<std::string, RegValue>>& values) {
    values.clear();
    ReadSnapshot snapshot(*this);
    int64_t key = findKey(path);
    if (key <= 0) return key == 0 ? ERROR_FILE_NOT_FOUND : ERROR_BADDB;
    Statement s(db_, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY name COLLATE NOCASE");
    s.bind(1, key);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        RegValue v;
        v.type = static_cast<DWORD>(s.integer(1));
        if (v.type == REG_DWORD) v.number = static_cast<uint32_t>(s.integer(2));
        else v.text = s.text(2);
        values.emplace_back(s.text(0), v);
    }
    return rc == SQLITE_DONE ? ERROR_SUCCESS : ERROR_BADDB;
}

}  // namespace morvik::com
