/*
 * Runs a registry script in three passes before any write: substitute fills %NAME% placeholders,
 * tokenize splits the text into quoted and bare tokens, and Parser builds a ScriptKey tree for
 * each root. runRegistryScript then opens the registry, starts one write transaction and walks
 * each root's keys with registerKey or unregisterKey. The first failing call stops the walk and
 * rolls the transaction back; otherwise the transaction is committed.
 */
#include "platform/com/registrar.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <memory>
#include <vector>

#include "platform/base/parse_limits.h"
#include "platform/com/registry.h"

namespace morvik::com {

namespace {

struct ScriptValue {
    std::string name;  // empty: the default value
    RegValue value;
};

// A key as parsed: a flag from an optional prefix word and an optional default value, written
// under the empty name. Then come its named values and child keys in script order.
struct ScriptKey {
    enum Flag { None, ForceRemove, NoRemove, Delete } flag = None;
    std::string name;
    bool hasDefault = false;
    RegValue defaultValue;
    std::vector<ScriptValue> values;
    std::vector<ScriptKey> keys;
};

// Fails on a lone % or on a name missing from the map. Example: with MODULE = a'b, 'x%MODULE%'
// becomes 'xa''b', which tokenize reads back as the one quoted token xa'b.
bool substitute(const std::string& in, const std::map<std::string, std::string>& replacements, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        size_t end = in.find('%', i + 1);
        if (end == std::string::npos) return false;
        std::string name = in.substr(i + 1, end - i - 1);
        if (name.empty()) {
            out += '%';
        } else {
            auto it = replacements.find(name);
            if (it == replacements.end()) return false;
            for (char c : it->second) {
                out += c;
                if (c == '\'') out += '\'';  // the value stands inside single quotes
            }
        }
        // Jumps to the closing %; the loop's increment moves past it.
        i = end;
    }
    return true;
}

struct Token {
    std::string text;
    bool quoted;
};

// Bare words end at whitespace or a quote, so braces and = are separate tokens only when spaced
// apart. An unclosed quote fails the whole script. Example: d '5' gives the bare token d and the
// quoted token 5.
bool tokenize(const std::string& s, std::vector<Token>& tokens) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
        } else if (c == '\'') {
            std::string t;
            ++i;
            for (;;) {
                if (i >= s.size()) return false;
                if (s[i] == '\'') {
                    if (i + 1 < s.size() && s[i + 1] == '\'') {
                        t += '\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                t += s[i++];
            }
            tokens.push_back({t, true});
        } else {
            size_t start = i;
            while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '\'') ++i;
            tokens.push_back({s.substr(start, i - start), false});
        }
    }
    return true;
}

class Parser {
public:
    explicit Parser(std::vector<Token> t) : t_(std::move(t)), maxDepth_(base::parseLimits().maxDepth) {}

    // Each root must be one path segment that splitRegistryPath accepts as a root, stored under
    // its full name (HKCR becomes HKEY_CLASSES_ROOT), followed by a braced body.
    bool parseScript(std::vector<std::pair<std::string, ScriptKey>>& roots) {
        while (pos_ < t_.size()) {
            if (t_[pos_].quoted) return false;
            std::string root = t_[pos_++].text;
            std::vector<std::string> check;
            if (!splitRegistryPath(root, check) || check.size() != 1) return false;
            ScriptKey body;
            if (!expect("{") || !parseBody(body)) return false;
            roots.emplace_back(check[0], std::move(body));
        }
        return true;
    }

private:
    // Punctuation and keywords count only as bare tokens, so a quoted '{' or 'val' is read as a
    // name.
    bool is(const char* word) const { return pos_ < t_.size() && !t_[pos_].quoted && t_[pos_].text == word; }
    bool isWord(const char* word) const {
        return pos_ < t_.size() && !t_[pos_].quoted && strcasecmp(t_[pos_].text.c_str(), word) == 0;
    }
    bool expect(const char* word) {
        if (!is(word)) return false;
        ++pos_;
        return true;
    }
    // Keys and values up to the closing brace.
    // The nesting is bounded as in any parsed document: each level is a
    // call here, and later of the writing and removing walks.
    bool parseBody(ScriptKey& key) {
        if (++depth_ > maxDepth_) return false;
        while (!is("}")) {
            // A missing closing brace fails here when the tokens run out.
            if (pos_ >= t_.size()) return false;
            // val, in any case, starts a named value, and a value needs a non-empty name.
            if (isWord("val")) {
                ++pos_;
                ScriptValue v;
                if (!name(v.name) || v.name.empty() || !expect("=") || !value(v.value)) return false;
                key.values.push_back(std::move(v));
                continue;
            }
            ScriptKey child;
            if (!parseKey(child)) return false;
            key.keys.push_back(std::move(child));
        }
        ++pos_;
        --depth_;
        return true;
    }
    bool parseKey(ScriptKey& key) {
        // A flag word is taken only unquoted; a key really named NoRemove must be quoted.
        if (isWord("ForceRemove")) key.flag = ScriptKey::ForceRemove;
        else if (isWord("NoRemove")) key.flag = ScriptKey::NoRemove;
        else if (isWord("Delete")) key.flag = ScriptKey::Delete;
        if (key.flag != ScriptKey::None) ++pos_;
        // A backslash in the name would add path levels when registerKey joins it to its parent.
        if (!name(key.name) || key.name.empty() || key.name.find('\\') != std::string::npos) return false;
        if (is("=")) {
            ++pos_;
            if (!value(key.defaultValue)) return false;
            key.hasDefault = true;
        }
        if (is("{")) {
            ++pos_;
            return parseBody(key);
        }
        return true;
    }
    bool name(std::string& out) {
        if (pos_ >= t_.size()) return false;
        if (!t_[pos_].quoted && (t_[pos_].text == "{" || t_[pos_].text == "}" || t_[pos_].text == "=")) return false;
        out = t_[pos_++].text;
        return true;
    }
    bool value(RegValue& v) {
        if (isWord("s")) {
            ++pos_;
            if (pos_ >= t_.size() || !t_[pos_].quoted) return false;
            v = RegValue::string(t_[pos_++].text);
            return true;
        }
        if (isWord("d")) {
            ++pos_;
            if (pos_ >= t_.size()) return false;
            const std::string& digits = t_[pos_++].text;
            char* end = nullptr;
            errno = 0;
            unsigned long long n = std::strtoull(digits.c_str(), &end, 0);
            // strtoull with base 0 reads 0x10 as 16 and 010 as 8. Trailing characters, values
            // above 32 bits and a leading minus, which strtoull would wrap, are refused.
            if (digits.empty() || *end || errno || n > 0xFFFFFFFFull || digits[0] == '-') return false;
            v = RegValue::dword(static_cast<uint32_t>(n));
            return true;
        }
        return false;
    }
    std::vector<Token> t_;
    size_t pos_ = 0;
    size_t depth_ = 0;
    const size_t maxDepth_;
};

HRESULT fromRegistry(LONG rc) { return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc); }

// Builds the full path by joining with a backslash. Each write call nests inside the caller's
// transaction, and the first failure skips the remaining values and children.
LONG registerKey(Registry& r, const std::string& parent, const ScriptKey& k) {
    std::string path = parent + "\\" + k.name;
    // Delete removes the tree, counts a missing tree as success and ignores the key's body.
    if (k.flag == ScriptKey::Delete) {
        LONG rc = r.deleteTree(path);
        return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
    }
    if (k.flag == ScriptKey::ForceRemove) {
        LONG rc = r.deleteTree(path);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return rc;
    }
    // createKey also makes any missing ancestors and keeps an existing key with its values.
    LONG rc = r.createKey(path);
    if (rc == ERROR_SUCCESS && k.hasDefault) rc = r.setValue(path, "", k.defaultValue);
    for (const ScriptValue& v : k.values)
        if (rc == ERROR_SUCCESS) rc = r.setValue(path, v.name, v.value);
    for (const ScriptKey& child : k.keys)
        if (rc == ERROR_SUCCESS) rc = registerKey(r, path, child);
    return rc;
}

// Walks children first, so a key is emptied before it is deleted. A key that does not exist, or is
// marked Delete, is left alone.
LONG unregisterKey(Registry& r, const std::string& parent, const ScriptKey& k) {
    std::string path = parent + "\\" + k.name;
    if (k.flag == ScriptKey::Delete || !r.keyExists(path)) return ERROR_SUCCESS;
    if (k.flag == ScriptKey::ForceRemove) return r.deleteTree(path);
    for (const ScriptKey& child : k.keys) {
        LONG rc = unregisterKey(r, path, child);
        if (rc != ERROR_SUCCESS) return rc;
    }
    for (const ScriptValue& v : k.values) {
        LONG rc = r.deleteValue(path, v.name);
        // A value that is already gone is not a failure.
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return rc;
    }
    if (k.flag == ScriptKey::NoRemove) return ERROR_SUCCESS;
    // A key that still holds keys of others stays.
    LONG rc = r.deleteKey(path);
    return rc == ERROR_KEY_HAS_CHILDREN ? ERROR_SUCCESS : rc;
}

}  // namespace

HRESULT runRegistryScript(const std::string& script, bool doRegister,
                          const std::map<std::string, std::string>& replacements) {
    std::string text;
    std::vector<Token> tokens;
    if (!substitute(script, replacements, text) || !tokenize(text, tokens)) return E_INVALIDARG;
    std::vector<std::pair<std::string, ScriptKey>> roots;
    if (!Parser(std::move(tokens)).parseScript(roots)) return E_INVALIDARG;

    std::unique_ptr<Registry> r;
    LONG rc = Registry::open(r);
    if (rc != ERROR_SUCCESS) return fromRegistry(rc);
    if ((rc = r->begin()) != ERROR_SUCCESS) return fromRegistry(rc);
    for (const auto& [root, body] : roots) {
        // Unregistering removes keys and never creates one.
        if (doRegister && (rc = r->createKey(root)) != ERROR_SUCCESS) break;
        for (const ScriptKey& k : body.keys) {
            rc = doRegister ? registerKey(*r, root, k) : unregisterKey(*r, root, k);
            if (rc != ERROR_SUCCESS) break;
        }
        if (rc != ERROR_SUCCESS) break;
    }
    // The rollback discards every write since begin, including those for keys that succeeded.
    if (rc != ERROR_SUCCESS) {
        r->rollback();
        return fromRegistry(rc);
    }
    // A failing commit is reported too, so success means the writes are stored.
    return fromRegistry(r->commit());
}

}  // namespace morvik::com
