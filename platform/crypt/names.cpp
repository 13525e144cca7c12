/*
 * Turns X.509 names into text and reads text back into names. Rendering goes through joinName,
 * with keyFor giving the keys, valueText the values and quoted the quoting. encodeNameString reads
 * a strict grammar with parseName and oidForKey, then builds an X509_NAME and its DER. NamePattern
 * reads a looser grammar through readValue, berValue and oidForAnyKey, normalises the values and
 * compares sorted RDNs with those of an encoded name in either order. Case folding uses a UTF-8 C
 * library locale that is opened once, and falls back to ASCII lowering when none exists.
 */
#include "platform/crypt/names.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstring>
#include <locale.h>
#include <memory>
#include <strings.h>
#include <utility>
#include <vector>
#include <wctype.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include "platform/base/codepage.h"

namespace morvik::crypt {
namespace {

// keyFor returns the first row whose OID matches, while oidForKey matches the key in any letter
// case, so the order of the rows decides which key gets written.
struct KeyName {
    const char* key;
    const char* oid;
};
// The first key of an OID is the one written; the others are only read.
const KeyName kKeys[] = {
    {"CN", "2.5.4.3"},
    {"L", "2.5.4.7"},
    {"O", "2.5.4.10"},
    {"OU", "2.5.4.11"},
    {"E", "1.2.840.113549.1.9.1"},
    {"Email", "1.2.840.113549.1.9.1"},
    {"C", "2.5.4.6"},
    {"S", "2.5.4.8"},
    {"ST", "2.5.4.8"},
    {"STREET", "2.5.4.9"},
    {"T", "2.5.4.12"},
    {"Title", "2.5.4.12"},
    {"G", "2.5.4.42"},
    {"GivenName", "2.5.4.42"},
    {"I", "2.5.4.43"},
    {"Initials", "2.5.4.43"},
    {"SN", "2.5.4.4"},
    {"DC", "0.9.2342.19200300.100.1.25"},
    {"SERIALNUMBER", "2.5.4.5"},
    {"Description", "2.5.4.13"},
    {"PostalCode", "2.5.4.17"},
    {"POBox", "2.5.4.18"},
    {"Phone", "2.5.4.20"},
    {"X21Address", "2.5.4.24"},
    {"dnQualifier", "2.5.4.46"},
    {"UnstructuredName", "1.2.840.113549.1.9.2"},
    {"UnstructuredAddress", "1.2.840.113549.1.9.8"},
};

std::string oidText(const ASN1_OBJECT* obj) {
    char buf[128];
    // The last argument, 1, asks for the dotted number rather than a name. The return value is the
    // full length even when the text was cut off, so it is clamped: 130 becomes 127 characters.
    int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1) : std::string();
}

std::string keyFor(const ASN1_OBJECT* obj) {
    std::string oid = oidText(obj);
    for (const KeyName& k : kKeys)
        if (oid == k.oid) return k.key;
    // An OID missing from the table is written as "OID.2.5.4.99", and oidForKey strips that prefix
    // again when reading.
    return "OID." + oid;
}

std::string valueText(const ASN1_STRING* value) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, value);
    // A negative result means the value has no string form. The hex fallback writes two uppercase
    // digits per byte after "#", with no length or tag.
    if (n >= 0) {
        std::string s(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
        OPENSSL_free(utf8);
        return s;
    }
    // Not a string type: its bytes in hex.
    static const char digits[] = "0123456789ABCDEF";
    std::string s = "#";
    const unsigned char* p = ASN1_STRING_get0_data(value);
    for (int i = 0; i < ASN1_STRING_length(value); ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

bool needsQuotes(const std::string& v) {
    if (v.empty()) return false;
    // An empty value is never quoted. A "#" anywhere in the value, not only at its start, forces
    // quotes.
    if (v.front() == ' ' || v.back() == ' ' || v.front() == '\t' || v.back() == '\t') return true;
    return v.find_first_of(",+=\"<>#;\n") != std::string::npos;
}

std::string quoted(const std::string& v) {
    if (!needsQuotes(v)) return v;
    std::string s = "\"";
    for (char c : v) {
        // Only quotes are escaped, by doubling them: a value of a"b becomes "a""b".
        if (c == '"') s += '"';
        s += c;
    }
    return s + "\"";
}

template <typename Render>
std::string joinName(X509_NAME* name, Render render) {
    std::string out;
    int lastSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        // The set index tells the RDN an entry belongs to, so an entry whose index matches the one
        // before it is joined with " + "; the first entry has no separator.
        int set = X509_NAME_ENTRY_set(e);
        if (i > 0) out += set == lastSet ? " + " : ", ";
        lastSet = set;
        out += render(e);
    }
    return out;
}

std::string firstValueOf(X509_NAME* name, int nid) {
    int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i < 0) return {};
    return valueText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
}

// Unicode simple case folding through the C library's UTF-8 tables.
locale_t foldingLocale() {
    // The static is set up once, on the first call. The locale names are tried in order, and if
    // none opens, the result is null and folded lowers ASCII letters only.
    static locale_t loc = [] {
        for (const char* n : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
            if (locale_t l = newlocale(LC_CTYPE_MASK, n, static_cast<locale_t>(0))) return l;
        return static_cast<locale_t>(0);
    }();
    return loc;
}

std::u32string folded(const std::string& utf8) {
    // The text goes through UTF-16, and a valid surrogate pair is joined back into one code point:
    // D83D followed by DE00 gives 0x1F600. A lone surrogate passes through as it is.
    std::u16string w = base::utf8ToUtf16(utf8);
    std::u32string out;
    out.reserve(w.size());
    locale_t loc = foldingLocale();
    for (size_t i = 0; i < w.size(); ++i) {
        char32_t c = w[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00);
            ++i;
        }
        if (loc) {
            // Going upper then lower brings letters that have more than one lowercase form to a
            // single one.
            c = static_cast<char32_t>(towlower_l(towupper_l(static_cast<wint_t>(c), loc), loc));
        } else if (c >= 'A' && c <= 'Z') {
            c = c - 'A' + 'a';
        }
        out += c;
    }
    return out;
}

// Encoding one attribute value as the certificate engines expect it.
int stringTypeFor(const std::string& oid, const std::string& value) {
    bool ascii = true, printable = true;
    for (unsigned char c : value) {
        if (c >= 0x80) ascii = printable = false;
        // A value is printable only if each byte is a letter, a digit, or one of the listed
        // punctuation marks. So "Ana" becomes a PrintableString, while "a@b" becomes UTF8String
        // under any OID other than the e-mail and DC ones, which take IA5String for ASCII.
        if (!(std::isalnum(c) || std::strchr(" '()+,-./:=?", c))) printable = false;
    }
    if (oid == "1.2.840.113549.1.9.1" || oid == "0.9.2342.19200300.100.1.25")
        return ascii ? V_ASN1_IA5STRING : V_ASN1_UTF8STRING;
    return printable ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
}

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    // A text made only of blanks trims to empty.
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool oidForKey(const std::string& rawKey, std::string& oid) {
    std::string key = trimmed(rawKey);
    if (key.empty()) return false;
    for (const KeyName& k : kKeys)
        if (strcasecmp(key.c_str(), k.key) == 0) {
            oid = k.oid;
            return true;
        }
    if (key.size() > 4 && strncasecmp(key.c_str(), "OID.", 4) == 0) key = key.substr(4);
    if (key.find_first_not_of("0123456789.") != std::string::npos) return false;
    ASN1_OBJECT* obj = OBJ_txt2obj(key.c_str(), 1);
    if (!obj) return false;
    ASN1_OBJECT_free(obj);
    oid = key;
    return true;
}

struct Attribute {
    std::string oid, value;
};
using Rdn = std::vector<Attribute>;

// An attribute is key=value. A quoted value doubles its inner quotes and may be followed only by
// blanks before a separator. A plain value runs to the next , ; or +, is trimmed, and takes no
// escapes. "+" keeps the RDN open, and "," or ";" closes it: "CN=Ana + O=X, C=SI" gives [CN, O]
// and [C].
bool parseName(const std::string& text, std::vector<Rdn>& rdns) {
    size_t i = 0, n = text.size();
    Rdn current;
    while (true) {
        size_t eq = text.find('=', i);
        // This also rejects a trailing separator. In "CN=A," the loop comes back at the end of the
        // text and finds no "=".
        if (eq == std::string::npos) return false;
        Attribute a;
        if (!oidForKey(text.substr(i, eq - i), a.oid)) return false;
        i = eq + 1;
        while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i < n && text[i] == '"') {
            ++i;
            while (true) {
                if (i >= n) return false;  // unterminated quote
                if (text[i] == '"') {
                    if (i + 1 < n && text[i + 1] == '"') {
                        a.value += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                a.value += text[i++];
            }
            while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
            if (i < n && !std::strchr(",;+", text[i])) return false;
        } else {
            size_t end = text.find_first_of(",;+", i);
            if (end == std::string::npos) end = n;
            a.value = trimmed(text.substr(i, end - i));
            i = end;
        }
        current.push_back(std::move(a));
        // When the text ends right after a value, that value's RDN is closed after the loop.
        if (i >= n) break;
        char sep = text[i++];
        if (sep != '+') {
            rdns.push_back(std::move(current));
            current.clear();
        }
    }
    rdns.push_back(std::move(current));
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A key as we write it, an OpenSSL short or long name, or an OID.
bool oidForAnyKey(const std::string& rawKey, std::string& oid) {
    if (oidForKey(rawKey, oid)) return true;
    std::string key = trimmed(rawKey);
    if (key.empty()) return false;
    // A zero second argument also lets OpenSSL short and long names through, such as "commonName".
    // oidText then turns the result into dotted form, so every spelling compares as the same OID.
    std::unique_ptr<ASN1_OBJECT, void (*)(ASN1_OBJECT*)> obj(OBJ_txt2obj(key.c_str(), 0), ASN1_OBJECT_free);
    if (!obj) return false;
    oid = oidText(obj.get());
    return !oid.empty();
}

// "#" and the hex of a value's BER encoding (RFC 4514): its text when it is
// a string, else "#" and the hex of its content, as valueText writes it.
bool berValue(const std::string& hex, std::string& value) {
    // Empty or odd-length hex is rejected.
    if (hex.empty() || hex.size() % 2) return false;
    std::string bytes;
    for (size_t k = 0; k < hex.size(); k += 2) {
        int hi = hexValue(hex[k]), lo = hexValue(hex[k + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes += static_cast<char>(hi * 16 + lo);
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::unique_ptr<ASN1_TYPE, void (*)(ASN1_TYPE*)> type(d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(bytes.size())),
                                                          ASN1_TYPE_free);
    // Boolean, null and object types are rejected because their value is not held as an
    // ASN1_STRING, which valueText needs.
    if (!type || type->type == V_ASN1_BOOLEAN || type->type == V_ASN1_NULL || type->type == V_ASN1_OBJECT)
        return false;
    value = valueText(type->value.asn1_string);
    return true;
}

// One value of RFC 4514 or x500NameString text from `i`: quoted, "#hex",
// or plain with backslash escapes; `i` ends on the separator or the end.
bool readValue(const std::string& text, size_t& i, std::string& value) {
    const size_t n = text.size();
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    auto escaped = [&](std::string& out) {
        // At a backslash: two hex digits are one byte, else the next character.
        if (i + 1 >= n) return false;
        // A backslash as the last character fails. "\," gives a comma. In "\4g" only one hex digit
        // follows, so "4" is taken as written and "g" is read next as an ordinary character.
        int hi = hexValue(text[i + 1]), lo = i + 2 < n ? hexValue(text[i + 2]) : -1;
        if (hi >= 0 && lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 3;
        } else {
            out += text[i + 1];
            i += 2;
        }
        return true;
    };
    // A quoted value accepts both backslash escapes and doubled quotes, and after the closing
    // quote only blanks may come before a separator or the end.
    if (i < n && text[i] == '"') {
        ++i;
        for (;;) {
            if (i >= n) return false;
            if (text[i] == '\\') {
                if (!escaped(value)) return false;
            } else if (text[i] == '"' && i + 1 < n && text[i + 1] == '"') {
                value += '"';
                i += 2;
            } else if (text[i] == '"') {
                ++i;
                break;
            } else {
                value += text[i++];
            }
        }
        while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
        return i >= n || std::strchr(",;+", text[i]);
    }
    if (i < n && text[i] == '#') {
        // The hex runs to the next separator and is trimmed, so `i` ends on that separator or at
        // the end, as a plain value's does.
        size_t end = text.find_first_of(",;+", i);
        if (end == std::string::npos) end = n;
        std::string hex = trimmed(text.substr(i + 1, end - i - 1));
        i = end;
        return berValue(hex, value);
    }
    // Trailing blanks of a plain value are kept here; normalisedValue drops them later, as it
    // drops the leading ones that were skipped above.
    while (i < n && !std::strchr(",;+", text[i])) {
        if (text[i] == '\\') {
            if (!escaped(value)) return false;
        } else {
            value += text[i++];
        }
    }
    return true;
}

bool blank(char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Letter case folded, blanks at the ends dropped and runs of them made one.
std::u32string normalisedValue(const std::string& utf8) {
    std::u32string out;
    // A blank is kept only after a non-blank, so leading blanks vanish and runs shrink to one
    // space, and a final space is removed below: "  Ana \t Novak " becomes "ana novak".
    for (char32_t c : folded(utf8)) {
        if (blank(c)) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace

NamePattern::NamePattern(const std::string& text) {
    const size_t n = text.size();
    // Any early return leaves valid_ false, even when rdns_ is already partly filled; matches
    // checks valid_ before anything else.
    if (trimmed(text).empty()) return;
    size_t i = 0;
    Rdn current;
    for (;;) {
        size_t eq = text.find('=', i);
        if (eq == std::string::npos) return;
        Attribute a;
        // Unlike encodeNameString, this also takes OpenSSL names and dotted OIDs given without the
        // "OID." prefix.
        if (!oidForAnyKey(text.substr(i, eq - i), a.oid)) return;
        i = eq + 1;
        std::string value;
        if (!readValue(text, i, value)) return;
        a.value = normalisedValue(value);
        current.push_back(std::move(a));
        if (i >= n) break;
        if (text[i++] != '+') {
            // Each closed RDN is sorted, so "O=X + CN=Ana" and "CN=Ana + O=X" compare equal.
            std::sort(current.begin(), current.end());
            rdns_.push_back(std::move(current));
            current.clear();
        }
    }
    std::sort(current.begin(), current.end());
    rdns_.push_back(std::move(current));
    // valid_ is set only once the whole text has been read. A trailing separator returns early
    // above, because no "=" follows it.
    valid_ = true;
}

bool NamePattern::matches(X509_NAME* name) const {
    if (!valid_ || !name) return false;
    std::vector<Rdn> encoded;
    int lastSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        // Entries are grouped into RDNs by their set index, and each entry's OID and normalised
        // value are kept for the comparison.
        if (encoded.empty() || X509_NAME_ENTRY_set(e) != lastSet) encoded.emplace_back();
        lastSet = X509_NAME_ENTRY_set(e);
        encoded.back().push_back(
            {oidText(X509_NAME_ENTRY_get_object(e)), normalisedValue(valueText(X509_NAME_ENTRY_get_data(e)))});
    }
    // A different number of RDNs never matches, which also keeps std::equal from reading past the
    // end of `encoded`.
    if (encoded.size() != rdns_.size()) return false;
    for (Rdn& rdn : encoded) std::sort(rdn.begin(), rdn.end());
    // The reversed comparison lets the pattern "C=SI, CN=Ana" match a name encoded as CN first and
    // then C.
    return std::equal(rdns_.begin(), rdns_.end(), encoded.begin()) ||
           std::equal(rdns_.rbegin(), rdns_.rend(), encoded.begin());
}

std::string simpleDisplayName(X509_NAME* name, const GENERAL_NAMES* altNames) {
    if (!name) return {};
    // The attributes are tried in the order of this list, and an empty value counts as absent.
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        std::string v = firstValueOf(name, nid);
        if (!v.empty()) return v;
    }
    for (int i = 0; altNames && i < sk_GENERAL_NAME_num(altNames); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(altNames, i);
        if (g->type == GEN_EMAIL) return valueText(g->d.rfc822Name);
    }
    // With none of those attributes and no e-mail alternative name, the raw first value is used,
    // whatever its attribute.
    if (X509_NAME_entry_count(name) > 0) return valueText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0)));
    return {};
}

std::string x500NameString(X509_NAME* name) {
    if (!name) return {};
    return joinName(name, [](const X509_NAME_ENTRY* e) {
        return keyFor(X509_NAME_ENTRY_get_object(e)) + "=" + quoted(valueText(X509_NAME_ENTRY_get_data(e)));
    });
}

std::string simpleNameString(X509_NAME* name) {
    if (!name) return {};
    return joinName(name, [](const X509_NAME_ENTRY* e) { return quoted(valueText(X509_NAME_ENTRY_get_data(e))); });
}

bool encodeNameString(const std::string& text, bool reverse, std::string& der) {
    if (trimmed(text).empty()) return false;
    std::vector<Rdn> rdns;
    if (!parseName(text, rdns)) return false;
    // With `reverse`, "CN=Ana, C=SI" is encoded with C as the first RDN.
    if (reverse) std::reverse(rdns.begin(), rdns.end());
    std::unique_ptr<X509_NAME, void (*)(X509_NAME*)> name(X509_NAME_new(), X509_NAME_free);
    if (!name) return false;
    for (const Rdn& rdn : rdns) {
        for (size_t k = 0; k < rdn.size(); ++k) {
            const Attribute& a = rdn[k];
            std::unique_ptr<ASN1_OBJECT, void (*)(ASN1_OBJECT*)> obj(OBJ_txt2obj(a.oid.c_str(), 1), ASN1_OBJECT_free);
            if (!obj) return false;
            const auto* bytes = reinterpret_cast<const unsigned char*>(a.value.data());
            // An index of -1 appends the entry. Set 0 opens a new RDN for the first attribute, and
            // set -1 adds each later one to that same RDN.
            if (!X509_NAME_add_entry_by_OBJ(name.get(), obj.get(), stringTypeFor(a.oid, a.value), bytes,
                                            static_cast<int>(a.value.size()), -1, k == 0 ? 0 : -1))
                return false;
        }
    }
    unsigned char* out = nullptr;
    // i2d allocates `out` itself, which is why it is freed once its bytes have been copied.
    int len = i2d_X509_NAME(name.get(), &out);
    if (len <= 0) return false;
    der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
    return true;
}

bool containsIgnoringCase(const std::string& haystack, const std::string& needle) {
    // Both texts are folded the same way, so "ANA" is found in "Dr. ana"; an empty needle is found
    // at position 0.
    return folded(haystack).find(folded(needle)) != std::u32string::npos;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) { return folded(a) == folded(b); }

}  // namespace morvik::crypt
