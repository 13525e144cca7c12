// Distinguished names as text, the way the certificate stores render and
// read them. Every text here is UTF-8.
#pragma once
#include <string>
#include <vector>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace morvik::crypt {

// The first of CN, OU, O, E in the name; else the first e-mail address of
// the alternative names (may be null); else the name's first value; else "".
std::string simpleDisplayName(X509_NAME* name, const GENERAL_NAMES* altNames);

// "CN=Ana, O=Firma, C=SI": RDNs in encoded order joined by ", ", the
// attributes of one RDN by " + ", keys CN L O OU E C S STREET T G I SN DC
// SERIALNUMBER ... and "OID.<dotted>" for others; a value with a blank at
// either end or one of , + = " < > # ; or a line feed is quoted, with
// quotes inside doubled.
std::string x500NameString(X509_NAME* name);

// The values only, joined the same way: the text that subject and issuer
// text searches look in.
std::string simpleNameString(X509_NAME* name);

// Reads a name written as x500NameString writes it (keys in any letter
// case, "OID." keys or bare dotted numbers, "," or ";" between RDNs, "+"
// inside one, quoted values) and gives its DER encoding, the RDNs reversed
// when `reverse`. False for text that is not such a name.
bool encodeNameString(const std::string& text, bool reverse, std::string& der);

// A distinguished name read from text, to find the encoded names it
// means. Reads what x500NameString writes and RFC 2253 / 4514 text as
// other signers write it: "," or ";" between RDNs, "+" inside one, keys by
// name (ours or OpenSSL's) or OID, values quoted or with backslash escapes
// ("\," "\C4\8D"). Matches a name with the RDNs in written or in reversed
// order (RFC 2253 writes the last RDN first), the attributes of one RDN in
// any order, values compared ignoring letter case and runs of blanks.
class NamePattern {
public:
    explicit NamePattern(const std::string& text);
    // False for text that is not such a name; it then matches nothing.
    bool valid() const { return valid_; }
    bool matches(X509_NAME* name) const;

    struct Attribute {
        std::string oid;
        std::u32string value;  // normalised
        bool operator<(const Attribute& o) const { return oid != o.oid ? oid < o.oid : value < o.value; }
        bool operator==(const Attribute& o) const { return oid == o.oid && value == o.value; }
    };
    using Rdn = std::vector<Attribute>;  // sorted

private:
    bool valid_ = false;
    std::vector<Rdn> rdns_;
};

// Case-insensitive substring test with Unicode simple case folding; an
// empty needle is found everywhere.
bool containsIgnoringCase(const std::string& haystack, const std::string& needle);
// Whole-text comparison the same way.
bool equalsIgnoringCase(const std::string& a, const std::string& b);

}  // namespace morvik::crypt
