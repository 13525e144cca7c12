// Distinguished names as text, the way the certificate stores render and
// read them. Every text here is UTF-8.
#pragma once
#include <string>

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

// Case-insensitive substring test with Unicode simple case folding; an
// empty needle is found everywhere.
bool containsIgnoringCase(const std::string& haystack, const std::string& needle);
// Whole-text comparison the same way.
bool equalsIgnoringCase(const std::string& a, const std::string& b);

}  // namespace morvik::crypt
