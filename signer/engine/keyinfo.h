// The KeyInfo written for signers and recipients, and the reverse: the
// signer's certificate found from a signature's KeyInfo, together with the
// key that verifies it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <xercesc/dom/DOM.hpp>

#include "Veldoran11.h"
#include "platform/crypt/certificate.h"
#include "platform/crypt/serial.h"
#include "platform/crypt/store.h"

class DSIGSignature;
class XENCEncryptedKey;
class XSECCryptoKey;

namespace veldoran {

// Stores searched in order; a later one only when the earlier have no match.
using StoreList = std::vector<const morvik::crypt::Store*>;

// The KeyInfo children the OT_KEYINFO_ bits ask for, in this order:
// X509SubjectName, X509IssuerSerial, KeyValue (RSA for an RSA signing key,
// else DSA), X509SKI, X509Certificate, X509CRL (the CRL bytes, empty text
// when there are none; only when X509Data exists by then). All X509 items
// share one X509Data. False when X509SKI is asked for and the certificate
// has no key identifier: nothing after it is written.
bool appendSignatureKeyInfo(const morvik::crypt::Certificate& certificate, DSIGSignature& signature,
                            int32_t outputType, const XSECCryptoKey& signingKey, const std::string& crl);
// The same for an EncryptedKey; its KeyValue is always RSA, from the
// recipient's public key. False when that is not an RSA key or there is no
// key identifier.
bool appendEncryptedKeyKeyInfo(const morvik::crypt::Certificate& certificate, XENCEncryptedKey& encryptedKey,
                               int32_t outputType, const std::string& crl);

// The signer's certificate from the first kind present in the KeyInfo or
// in what its same-document RetrievalMethods name (X509Certificate,
// RSAKeyValue, DSAKeyValue, X509IssuerSerial, X509SKI, X509SubjectName),
// looked up in "MY" then "AddressBook". Of several
// X509Certificate elements, the one whose key verifies the loaded
// signature's value (the first when none does). The certificate's own
// public key is installed as the signature's key, so a KeyInfo that names
// one certificate and carries another key never verifies as that
// certificate; none when that key cannot be installed. With
// checkRevocation, none when the KeyInfo carries an X509CRL that its issuer
// in "CA" or "ROOT" did not sign; nothing is stored here. Empty: none, after
// recording -42 in `storeFailures` (when given) if "MY" cannot be opened.
morvik::crypt::Certificate resolveVerificationKey(xercesc::DOMElement* keyInfo, DSIGSignature& signature,
                                                  bool checkRevocation, ResultRecord* storeFailures = nullptr);

// The certificate's public key as the library's key object (RSA, DSA or
// EC), owned by the caller; null for any other key.
XSECCryptoKey* publicKeyObject(const morvik::crypt::Certificate& certificate);

// Shared with the invoice component.
using morvik::crypt::serialBytesToBigInteger;
// The certificate's serial as X509SerialNumber carries it.
std::string decimalSerial(const morvik::crypt::Certificate& certificate);

// The KeyInfo lookups: the first matching certificate of the stores, or none.
// Texts as the document holds them.
morvik::crypt::Certificate findCertByRsaKeyValue(const XMLCh* modulus, const XMLCh* exponent, const StoreList& stores);
morvik::crypt::Certificate findCertByDsaKeyValue(const XMLCh* p, const XMLCh* q, const XMLCh* g, const XMLCh* y,
                                                 const StoreList& stores);
// The issuer name matches the certificate's issuer as its X.500 name
// string (after the name's escapes are decoded), or as the same RDNs in
// either order (RFC 2253 text included); the serial as a decimal integer.
morvik::crypt::Certificate findCertByIssuerSerial(const XMLCh* issuerName, const XMLCh* serialNumber,
                                                  const StoreList& stores);
morvik::crypt::Certificate findCertByKeyIdentifier(const XMLCh* ski, const StoreList& stores);
// The name in its written order, then reversed.
morvik::crypt::Certificate findCertBySubjectName(const XMLCh* subjectName, const StoreList& stores);

enum class KeyInfoUse { verification, decryption };
// The certificate that the first kind present in `element`'s subtree
// names: X509Certificate (made from the text, not looked up), RSAKeyValue,
// DSAKeyValue (verification only), X509IssuerSerial, X509SKI,
// X509SubjectName, KeyName as a base64 thumbprint (decryption only). When
// the kind's lookup finds nothing, later kinds are not tried.
morvik::crypt::Certificate findCertFromKeyInfo(xercesc::DOMElement* element, const StoreList& stores, KeyInfoUse use);
// The same over several places, the first of each kind in their order.
morvik::crypt::Certificate findCertFromKeyInfo(const std::vector<xercesc::DOMElement*>& places,
                                               const StoreList& stores, KeyInfoUse use);
// Adds the subtree's first X509CRL, if any, to "CA" after its signature
// checks; false when it is there and cannot be stored.
bool storeKeyInfoCrl(xercesc::DOMElement* element);

// The DER of the first X509CRL in a KeyInfo's subtree; empty when none.
std::string carriedCrl(xercesc::DOMElement* keyInfo);
// Adds a list a verified signature carried to "CA" when it is a list of the
// signer's issuer that the issuer signed and is newer than that issuer's
// lists there. Called only for a signer whose revocation check found it not
// revoked: a current list of that issuer is then in "CA" already, so a
// carried list can only replace it with a newer one, never stand in for a
// fetch that is due.
bool storeCarriedCrl(const std::string& der, const morvik::crypt::Certificate& signer);

}  // namespace veldoran
