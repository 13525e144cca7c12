#include "signer/engine/keyinfo.h"

#include <algorithm>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <xercesc/util/XMLString.hpp>
#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/dsig/DSIGKeyInfoList.hpp>
#include <xsec/dsig/DSIGKeyInfoX509.hpp>
#include <xsec/dsig/DSIGSignature.hpp>
#include <xsec/enc/OpenSSL/OpenSSLCryptoKeyDSA.hpp>
#include <xsec/enc/OpenSSL/OpenSSLCryptoKeyEC.hpp>
#include <xsec/enc/OpenSSL/OpenSSLCryptoKeyRSA.hpp>
#include <xsec/enc/XSECCryptoException.hpp>
#include <xsec/enc/XSECCryptoKey.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/xenc/XENCEncryptedKey.hpp>

#include "platform/base/codepage.h"
#include "platform/crypt/names.h"
#include "signer/engine/cert_checks.h"
#include "signer/engine/dname.h"
#include "signer/engine/dsig_support.h"
#include "signer/engine/records.h"
#include "signer/engine/revocation.h"
#include "signer/engine/utilities.h"

using namespace xercesc;
using morvik::crypt::Certificate;
using morvik::crypt::Store;

namespace veldoran {
namespace {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

std::u16string utf16(const std::string& utf8) { return morvik::base::utf8ToUtf16(utf8); }

std::string ascii(const XMLCh* text) { return text ? morvik::base::utf16ToUtf8(text) : std::string(); }

// One big-integer value of a key, base64 of its unsigned bytes.
std::u16string keyParameterBase64(EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &value)) return {};
    BnPtr owned(value);
    std::string bytes(static_cast<size_t>(BN_num_bytes(value)), '\0');
    BN_bn2bin(value, reinterpret_cast<unsigned char*>(&bytes[0]));
    return utf16(base64FromBytes(bytes));
}

// The certificate's DER in the form the library's certificate object
// writes, made without the copy of the certificate that object decodes.
std::string certificateText(const Certificate& certificate) {
    const std::string der = certificate.der();
    return base64InLinesOf64(reinterpret_cast<const unsigned char*>(der.data()), der.size());
}

bool isKeyOfType(EVP_PKEY* key, int type) { return key && EVP_PKEY_get_base_id(key) == type; }

template <typename Target>
void appendRsaKeyValue(Target& target, EVP_PKEY* key) {
    target.appendRSAKeyValue(keyParameterBase64(key, OSSL_PKEY_PARAM_RSA_N).c_str(),
                             keyParameterBase64(key, OSSL_PKEY_PARAM_RSA_E).c_str());
}

template <typename Target>
void appendDsaKeyValue(Target& target, EVP_PKEY* key) {
    target.appendDSAKeyValue(keyParameterBase64(key, OSSL_PKEY_PARAM_FFC_P).c_str(),
                             keyParameterBase64(key, OSSL_PKEY_PARAM_FFC_Q).c_str(),
                             keyParameterBase64(key, OSSL_PKEY_PARAM_FFC_G).c_str(),
                             keyParameterBase64(key, OSSL_PKEY_PARAM_PUB_KEY).c_str());
}

// The children the bits ask for, in their order; `appendKeyValue` writes
// the KeyValue and says whether the writing goes on.
template <typename Target, typename KeyValue>
bool appendKeyInfoChildren(Target& target, const Certificate& certificate, int32_t outputType,
                           const std::string& crl, KeyValue appendKeyValue) {
    DSIGKeyInfoX509* x509Data = nullptr;
    auto data = [&] {
        if (!x509Data) x509Data = target.appendX509Data();
        return x509Data;
    };
    if (hasOption(outputType, OT_KEYINFO_SUBJECT_NAME)) data()->setX509SubjectName(utf16(certificate.x500Name(false)).c_str());
    if (hasOption(outputType, OT_KEYINFO_ISSUER_SERIAL))
        data()->setX509IssuerSerial(utf16(certificate.x500Name(true)).c_str(), utf16(decimalSerial(certificate)).c_str());
    if (hasOption(outputType, OT_KEYINFO_KEY_VALUE) && !appendKeyValue()) return false;
    if (hasOption(outputType, OT_KEYINFO_SKI)) {
        DSIGKeyInfoX509* x = data();
        std::string keyId = certificate.keyIdentifier();
        if (keyId.empty()) return false;
        x->setX509SKI(utf16(base64FromBytes(keyId)).c_str());
    }
    if (hasOption(outputType, OT_KEYINFO_CERTIFICATE))
        data()->appendX509Certificate(utf16(certificateText(certificate)).c_str());
    if (hasOption(outputType, OT_KEYINFO_CRL) && x509Data) x509Data->setX509CRL(utf16(base64FromBytes(crl)).c_str());
    return true;
}

BnPtr bignumFromBase64(const XMLCh* text) {
    std::string bytes = bytesFromBase64(ascii(text));
    return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// A public key made of named big-integer values; null when they do not make one.
morvik::crypt::PkeyPtr publicKeyFrom(const char* type, const std::vector<std::pair<const char*, const XMLCh*>>& values) {
    std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!build) return nullptr;
    std::vector<BnPtr> numbers;
    for (const auto& [name, text] : values) {
        numbers.push_back(bignumFromBase64(text));
        if (!numbers.back() || !OSSL_PARAM_BLD_push_BN(build.get(), name, numbers.back().get())) return nullptr;
    }
    std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM*)> params(OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr),
                                                               EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    return morvik::crypt::PkeyPtr(key);
}

template <typename Find>
Certificate firstIn(const StoreList& stores, Find find) {
    for (const Store* store : stores) {
        Certificate c = find(*store);
        if (c) return c;
    }
    return {};
}

// A decimal integer's canonical digits; false for text that is not one.
bool canonicalDecimal(std::string text, std::string& digits) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    size_t start = 0;
    while (start < text.size() && blank(text[start])) ++start;
    text.erase(0, start);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    BIGNUM* value = nullptr;
    if (!BN_dec2bn(&value, text.c_str())) return false;
    BnPtr owned(value);
    char* dec = BN_bn2dec(value);
    if (!dec) return false;
    digits = dec;
    OPENSSL_free(dec);
    return true;
}

// A name text with the library's escapes resolved, as UTF-8; the text as
// it is when the library cannot read its escapes (RFC 2253 hex pairs).
std::string decodedName(const XMLCh* text) {
    if (!text) return {};
    XMLCh* decoded = nullptr;
    try {
        decoded = decodeDName(text);
    } catch (const XSECException&) {
        return morvik::base::utf16ToUtf8(text);
    }
    std::string utf8 = decoded ? morvik::base::utf16ToUtf8(decoded) : std::string();
    XMLString::release(&decoded);
    return utf8;
}

const XMLCh* textOf(DOMElement* element) { return element ? element->getTextContent() : nullptr; }

// True when the signature value verifies with `key`, which the signature
// keeps; a key of another kind than the signature method's does not.
bool valueVerifiesWith(DSIGSignature& signature, XSECCryptoKey* key) {
    signature.setSigningKey(key);
    try {
        return signature.verifySignatureOnly();
    } catch (const XSECException&) {
        return false;
    } catch (const XSECCryptoException&) {
        return false;
    }
}

// Of the certificates the places carry, in their order, the first whose
// key verifies the signature value: a chain may come in any order there,
// the signer last as well as first. `first` (the first of them) when none
// does, or when the signature is not loaded yet.
Certificate carriedSigner(const std::vector<DOMElement*>& places, DSIGSignature& signature, const Certificate& first) {
    std::vector<DOMElement*> carried;
    for (DOMElement* place : places) {
        DOMNodeList* found = place->getElementsByTagNameNS(DSIGConstants::s_unicodeStrURIDSIG, u"X509Certificate");
        for (XMLSize_t i = 0; i < found->getLength(); ++i) carried.push_back(static_cast<DOMElement*>(found->item(i)));
    }
    if (carried.size() < 2 || !signature.getAlgorithmURI()) return first;
    for (DOMElement* c : carried) {
        Certificate candidate = Certificate::fromBytes(bytesFromBase64(ascii(textOf(c))));
        XSECCryptoKey* key = publicKeyObject(candidate);
        if (key && valueVerifiesWith(signature, key)) return candidate;
    }
    return first;
}

// The KeyInfo, then the elements its same-document RetrievalMethods name
// (an X509Data elsewhere in the document), in their order. Those the
// library follows without transforms; a raw certificate one names bytes.
// Cycles and chains too long were refused before the document was loaded.
std::vector<DOMElement*> keyInfoPlaces(DOMElement* keyInfo) {
    std::vector<DOMElement*> places{keyInfo};
    for (DOMElement* e = keyInfo->getFirstElementChild(); e; e = e->getNextElementSibling()) {
        if (!XMLString::equals(e->getNamespaceURI(), DSIGConstants::s_unicodeStrURIDSIG) ||
            !XMLString::equals(e->getLocalName(), u"RetrievalMethod") || e->getFirstElementChild() ||
            XMLString::equals(e->getAttributeNS(nullptr, u"Type"), DSIGConstants::s_unicodeStrURIRawX509))
            continue;
        DOMElement* target = sameDocumentElement(e->getOwnerDocument(), e->getAttributeNS(nullptr, u"URI"));
        if (target && std::find(places.begin(), places.end(), target) == places.end()) places.push_back(target);
    }
    return places;
}

// The first element with this local name in the places, in their order.
DOMElement* firstNamed(const std::vector<DOMElement*>& places, const char16_t* localName) {
    for (DOMElement* place : places)
        if (DOMElement* e = findDSIGNode(place, localName)) return e;
    return nullptr;
}

}  // namespace

XSECCryptoKey* publicKeyObject(const Certificate& certificate) {
    EVP_PKEY* key = certificate ? certificate.publicKey() : nullptr;
    if (isKeyOfType(key, EVP_PKEY_RSA)) return new OpenSSLCryptoKeyRSA(key);
    if (isKeyOfType(key, EVP_PKEY_DSA)) return new OpenSSLCryptoKeyDSA(key);
    if (isKeyOfType(key, EVP_PKEY_EC)) return new OpenSSLCryptoKeyEC(key);
    return nullptr;
}

namespace {

bool isBlank(const XMLCh* text) {
    for (; text && *text; ++text)
        if (*text != u' ' && *text != u'\t' && *text != u'\r' && *text != u'\n') return false;
    return true;
}

// Templates of other tools carry an empty X509Certificate in their KeyInfo
// for the signer's certificate: the first one gets it. False when there is none.
bool fillEmptyCertificate(DSIGSignature& signature, const Certificate& certificate) {
    DSIGKeyInfoList* list = signature.getKeyInfoList();
    for (DSIGKeyInfoList::size_type i = 0; list && i < list->getSize(); ++i) {
        const DSIGKeyInfo* item = list->item(i);
        if (item->getKeyInfoType() != DSIGKeyInfo::KEYINFO_X509) continue;
        for (DOMNode* child = item->getKeyInfoDOMNode()->getFirstChild(); child; child = child->getNextSibling()) {
            if (child->getNodeType() != DOMNode::ELEMENT_NODE ||
                !XMLString::equals(child->getNamespaceURI(), DSIGConstants::s_unicodeStrURIDSIG) ||
                !XMLString::equals(child->getLocalName(), u"X509Certificate") || !isBlank(child->getTextContent()))
                continue;
            child->setTextContent(utf16(certificateText(certificate)).c_str());
            return true;
        }
    }
    return false;
}

}  // namespace

bool appendSignatureKeyInfo(const Certificate& certificate, DSIGSignature& signature, int32_t outputType,
                            const XSECCryptoKey& signingKey, const std::string& crl) {
    // A filled template element is the certificate the bit asks for.
    if (fillEmptyCertificate(signature, certificate)) outputType &= ~OT_KEYINFO_CERTIFICATE;
    return appendKeyInfoChildren(signature, certificate, outputType, crl, [&] {
        // The values come from the certificate, whose key the signing key is.
        XSECCryptoKey::KeyType type = signingKey.getKeyType();
        EVP_PKEY* key = certificate.publicKey();
        if (type == XSECCryptoKey::KEY_RSA_PUBLIC || type == XSECCryptoKey::KEY_RSA_PAIR) {
            if (isKeyOfType(key, EVP_PKEY_RSA)) appendRsaKeyValue(signature, key);
        } else if (isKeyOfType(key, EVP_PKEY_DSA)) {
            appendDsaKeyValue(signature, key);
        }
        return true;
    });
}

bool appendEncryptedKeyKeyInfo(const Certificate& certificate, XENCEncryptedKey& encryptedKey, int32_t outputType,
                               const std::string& crl) {
    return appendKeyInfoChildren(encryptedKey, certificate, outputType, crl, [&] {
        if (!importRsaPublicKey(certificate)) return false;
        appendRsaKeyValue(encryptedKey, certificate.publicKey());
        return true;
    });
}

std::string decimalSerial(const Certificate& certificate) {
    std::string serial = certificate.serialBytes();
    std::reverse(serial.begin(), serial.end());
    return serialBytesToBigInteger(reinterpret_cast<const unsigned char*>(serial.data()), serial.size());
}

Certificate findCertByRsaKeyValue(const XMLCh* modulus, const XMLCh* exponent, const StoreList& stores) {
    morvik::crypt::PkeyPtr key =
        publicKeyFrom("RSA", {{OSSL_PKEY_PARAM_RSA_N, modulus}, {OSSL_PKEY_PARAM_RSA_E, exponent}});
    if (!key) return {};
    return firstIn(stores, [&](const Store& s) { return s.findByPublicKey(key.get()); });
}

Certificate findCertByDsaKeyValue(const XMLCh* p, const XMLCh* q, const XMLCh* g, const XMLCh* y,
                                  const StoreList& stores) {
    morvik::crypt::PkeyPtr key = publicKeyFrom("DSA", {{OSSL_PKEY_PARAM_FFC_P, p},
                                                       {OSSL_PKEY_PARAM_FFC_Q, q},
                                                       {OSSL_PKEY_PARAM_FFC_G, g},
                                                       {OSSL_PKEY_PARAM_PUB_KEY, y}});
    if (!key) return {};
    return firstIn(stores, [&](const Store& s) { return s.findByPublicKey(key.get()); });
}

Certificate findCertByIssuerSerial(const XMLCh* issuerName, const XMLCh* serialNumber, const StoreList& stores) {
    std::string serial;
    if (!canonicalDecimal(ascii(serialNumber), serial)) return {};
    // Our own writer escapes the name; read it back as it was meant.
    std::string issuer = decodedName(issuerName);
    // Other signers write RFC 2253 text (last RDN first, backslash escapes):
    // the same name, read either way.
    const morvik::crypt::NamePattern written(ascii(issuerName));
    const morvik::crypt::NamePattern decoded(issuer);
    return firstIn(stores, [&](const Store& s) -> Certificate {
        for (const Certificate& c : s.certificates()) {
            if (decimalSerial(c) != serial) continue;
            X509_NAME* name = c.issuerName();
            if (c.x500Name(true) == issuer || written.matches(name) || decoded.matches(name)) return c;
        }
        return {};
    });
}

Certificate findCertByKeyIdentifier(const XMLCh* ski, const StoreList& stores) {
    std::string keyId = bytesFromBase64(ascii(ski));
    if (keyId.empty()) return {};
    return firstIn(stores, [&](const Store& s) { return s.findByKeyIdentifier(keyId); });
}

Certificate findCertBySubjectName(const XMLCh* subjectName, const StoreList& stores) {
    std::string name = decodedName(subjectName);
    for (bool reverse : {false, true}) {
        std::string der = nameStringToBlob(name, reverse);
        if (der.empty()) break;
        Certificate c = firstIn(stores, [&](const Store& s) { return s.findBySubjectName(der); });
        if (c) return c;
    }
    // RFC 2253 text as other signers write it ("\C4\8C" for one letter):
    // the same name, read as the issuer's is.
    const morvik::crypt::NamePattern written(ascii(subjectName));
    const morvik::crypt::NamePattern decoded(name);
    if (!written.valid() && !decoded.valid()) return {};
    return firstIn(stores, [&](const Store& s) -> Certificate {
        for (const Certificate& c : s.certificates())
            if (written.matches(c.subjectName()) || decoded.matches(c.subjectName())) return c;
        return {};
    });
}

Certificate findCertFromKeyInfo(DOMElement* element, const StoreList& stores, KeyInfoUse use) {
    if (!element) return {};
    return findCertFromKeyInfo(std::vector<DOMElement*>{element}, stores, use);
}

Certificate findCertFromKeyInfo(const std::vector<DOMElement*>& places, const StoreList& stores, KeyInfoUse use) {
    if (DOMElement* e = firstNamed(places, u"X509Certificate"))
        return Certificate::fromBytes(bytesFromBase64(ascii(textOf(e))));
    if (DOMElement* rsa = firstNamed(places, u"RSAKeyValue"))
        return findCertByRsaKeyValue(textOf(findDSIGNode(rsa, u"Modulus")), textOf(findDSIGNode(rsa, u"Exponent")),
                                     stores);
    if (use == KeyInfoUse::verification) {
        if (DOMElement* dsa = firstNamed(places, u"DSAKeyValue"))
            return findCertByDsaKeyValue(textOf(findDSIGNode(dsa, u"P")), textOf(findDSIGNode(dsa, u"Q")),
                                         textOf(findDSIGNode(dsa, u"G")), textOf(findDSIGNode(dsa, u"Y")), stores);
    }
    if (DOMElement* is = firstNamed(places, u"X509IssuerSerial"))
        return findCertByIssuerSerial(textOf(findDSIGNode(is, u"X509IssuerName")),
                                      textOf(findDSIGNode(is, u"X509SerialNumber")), stores);
    if (DOMElement* ski = firstNamed(places, u"X509SKI")) return findCertByKeyIdentifier(textOf(ski), stores);
    if (DOMElement* subject = firstNamed(places, u"X509SubjectName"))
        return findCertBySubjectName(textOf(subject), stores);
    if (use == KeyInfoUse::decryption) {
        if (DOMElement* name = firstNamed(places, u"KeyName")) {
            std::string thumbprint = bytesFromBase64(ascii(textOf(name)));
            if (thumbprint.size() != 20) return {};
            return firstIn(stores, [&](const Store& s) { return s.findBySha1(thumbprint); });
        }
    }
    return {};
}

bool storeKeyInfoCrl(DOMElement* element) {
    DOMElement* crl = element ? findDSIGNode(element, u"X509CRL") : nullptr;
    if (!crl) return true;
    // Its own record: a failure here does not reach the operation's.
    ResultRecord scratch = newResultRecord();
    addCrlToCaStore(scratch, bytesFromBase64(ascii(textOf(crl))));
    return scratch.error == 1;
}

std::string carriedCrl(DOMElement* keyInfo) {
    DOMElement* crl = keyInfo ? findDSIGNode(keyInfo, u"X509CRL") : nullptr;
    return crl ? bytesFromBase64(ascii(textOf(crl))) : std::string();
}

bool storeCarriedCrl(const std::string& der, const Certificate& signer) {
    if (der.empty() || !signer) return false;
    morvik::crypt::Crl crl = morvik::crypt::Crl::fromBytes(der);
    // Only a list of the issuer whose list just answered for the signer.
    if (!crl || !morvik::crypt::sameName(crl.issuerName(), signer.issuerName())) return false;
    ResultRecord scratch = newResultRecord();
    return addCrlToCaStore(scratch, der);
}

Certificate resolveVerificationKey(DOMElement* keyInfo, DSIGSignature& signature, bool checkRevocation,
                                   ResultRecord* storeFailures) {
    Store my = Store::open("MY");
    if (!my.isOpen()) {
        if (storeFailures) recordCode(*storeFailures, kMyStoreFailed);
        return {};
    }
    Store addressBook = Store::open("AddressBook");
    if (!addressBook.isOpen()) return {};
    const std::vector<DOMElement*> places = keyInfo ? keyInfoPlaces(keyInfo) : std::vector<DOMElement*>();
    Certificate found = findCertFromKeyInfo(places, {&my, &addressBook}, KeyInfoUse::verification);
    if (found && firstNamed(places, u"X509Certificate")) found = carriedSigner(places, signature, found);
    // A carried list that its issuer did not sign refuses the signer; one
    // that it did is stored only once the whole call has verified.
    if (checkRevocation && findDSIGNode(keyInfo, u"X509CRL")) {
        ResultRecord scratch = newResultRecord();
        if (!crlVerifiesByItsIssuer(scratch, carriedCrl(keyInfo))) return {};
    }
    if (!found) return {};
    // Whatever key the KeyInfo carries, the reported certificate's key is
    // the one that verifies.
    XSECCryptoKey* key = publicKeyObject(found);
    if (!key) return {};
    signature.setSigningKey(key);
    return found;
}

}  // namespace veldoran
