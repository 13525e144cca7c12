// verifyTimestamp: the token's signature first (the verify operation), then
// its signer's fitness, the signed information, its digest method and the
// digest of the data.
#include <cstring>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xsec/dsig/DSIGSignature.hpp>
#include <xsec/enc/XSECCryptoException.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/framework/XSECProvider.hpp>

#include "signer/engine/datetime.h"
#include "signer/engine/keyinfo.h"
#include "signer/engine/retrieval_cycles.h"
#include "signer/engine/verify.h"
#include "signer/engine/xml_io.h"
#include "signer/timestamp/timestamp.h"
#include "signer/timestamp/token.h"
#include "signer/timestamp/ts_messages.h"

using namespace xercesc;

namespace veldoran {
namespace {

// The library's signature object, released on every way out.
struct TokenSignature {
    explicit TokenSignature(DOMElement* element)
        : signature(provider.newSignatureFromDOM(element->getOwnerDocument(), element)) {}
    ~TokenSignature() { provider.releaseSignature(signature); }
    // A copy would release the same signature twice.
    TokenSignature(const TokenSignature&) = delete;
    TokenSignature& operator=(const TokenSignature&) = delete;

    // Declared before `signature`: members are built in declaration order, so the provider exists
    // when the initializer calls it. It is also destroyed after the destructor has released the
    // signature.
    XSECProvider provider;
    DSIGSignature* signature;
};

DOMElement* keyInfoOf(DOMElement* signature) {
    // Only direct children are searched, unlike findChild. The result is null when there is no
    // ds:KeyInfo.
    for (DOMElement* e = signature->getFirstElementChild(); e; e = e->getNextElementSibling())
        if (XMLString::equals(e->getNamespaceURI(), kDsigNamespace) && XMLString::equals(e->getLocalName(), u"KeyInfo"))
            return e;
    return nullptr;
}

// The signer that verify reported for the token's signature, and only if it
// may sign time-stamps.
bool signerMaySignTimeStamps(DOMElement* element, DSIGSignature& signature, const CertInfoRecord& reported) {
    morvik::crypt::Certificate signer = resolveVerificationKey(keyInfoOf(element), signature, false);
    if (!signer) return false;
    // The thumbprint is compared with the certificate hash that verify recorded, so only the same
    // certificate passes. A thumbprint of another size fails without a comparison.
    std::string thumbprint = signer.sha1();
    if (thumbprint.size() != sizeof reported.certHash ||
        std::memcmp(thumbprint.data(), reported.certHash, sizeof reported.certHash) != 0)
        return false;
    return hasTimeStampingUsage(signer);
}

void fillEntry(TSInfoRecord& entry, const TimeStampInfo& info) {
    // The policy keeps 49 characters, although its field holds 98.
    copyToField(entry.policy, 50, info.getPolicy());
    std::memcpy(entry.digest, info.getDigest()->getDigestBytes(), sizeof entry.digest);
    copyToField(entry.digestAlg, info.getDigest()->getAlgorithm());
    copyToField(entry.creationTime, formatDisplayTime(info.getCreationTime()));
    copyToField(entry.serialNumber, info.getSerialNumber());
    copyToField(entry.nonce, info.getNonce());
}

void steps(const PropRecord& prop, ResultRecord& result) {
    PropRecord tokenProp;
    // Zeroed so that only the token's path and output type are set for verify; the token itself is
    // verified as an ordinary signature.
    std::memset(&tokenProp, 0, sizeof tokenProp);
    tokenProp.cFileNames = prop.xmlNodePaths;
    tokenProp.outputType = prop.outputType;
    result = veldoran::verify(tokenProp);
    // Any result code other than 1 from verify is returned unchanged, and no time-stamp checks
    // run.
    if (result.error != 1) return;

    XmlInputParser parser;
    // The token is parsed again from the same path. refuseRetrievalCycles runs before anything in
    // it is used, and the first ds:Signature in document order is taken.
    if (!parseXmlInput(parser, prop.xmlNodePaths, result)) return;
    refuseRetrievalCycles(parser.getDocument());
    DOMNodeList* found = parser.getDocument()->getElementsByTagNameNS(kDsigNamespace, u"Signature");
    if (found->getLength() == 0) {
        recordCode(result, kNoSignatureNode);
        return;
    }
    auto* element = static_cast<DOMElement*>(found->item(0));
    TokenSignature token(element);
    // The signature is loaded before its key is resolved, since resolveVerificationKey receives
    // it.
    token.signature->load();
    if (!signerMaySignTimeStamps(element, *token.signature, result.certInfo[0])) {
        recordCode(result, kNotValidForUsage);
        return;
    }
    DOMElement* signedInfo = signedTimeStampInfo(element);
    if (!signedInfo) {
        // As a token without information: nothing unsigned counts.
        recordErrorText(result, kCaughtException, "");
        return;
    }
    TimeStampInfo info;
    info.load(signedInfo);
    // Only SHA-1 is accepted; on refusal, tsInfo[0] is left as verify wrote it.
    if (info.getDigest()->getAlgorithm() != kSha1DigestMethod) {
        recordCode(result, kDigestMethodUnsupported);
        return;
    }
    TSInfoRecord& entry = result.tsInfo[0];
    // Filled before the comparison, so a mismatch still reports the token's policy, time, serial
    // number and nonce.
    fillEntry(entry, info);
    // The digest of the data files (cFileNames), not of the token, compared byte for byte with the
    // token's 20 bytes.
    std::string digest = sha1OfData(prop.cFileNames, prop.outputType);
    if (digest.size() != sizeof entry.digest || std::memcmp(digest.data(), entry.digest, sizeof entry.digest) != 0)
        recordCode(result, kDigestMismatch);
}

}  // namespace

ResultRecord verifyTimestamp(const PropRecord& prop) {
    return runTimestampSteps(steps, prop);
}

}  // namespace veldoran
