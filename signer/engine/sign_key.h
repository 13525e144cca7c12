// Where the key of a signature comes from. The sign operation calls a key
// road at three points: for the key (before anything is parsed), for KeyInfo
// (after the references are complete) and for the status window (after the
// document is written). HMAC is one road; the certificate road is the other.
#pragma once
#include <cstdint>
#include <memory>

#include <xercesc/util/XercesDefs.hpp>

#include "signer/engine/records.h"

class DSIGSignature;
class XSECCryptoKey;

namespace veldoran {

enum class SignatureMethod { hmac, rsa, dsa };

// The hash that goes with references and signature method.
enum class DigestMethod { sha1, sha256, sha384, sha512 };

// The digest and signature method identifiers as XML Signature writes them.
// Throws XSECException for a pair that XML Signature does not name (DSA
// beyond SHA-256).
const XMLCh* digestMethodUri(DigestMethod digest);
const XMLCh* signatureMethodUri(SignatureMethod method, DigestMethod digest);

class SignKeyRoad {
public:
    virtual ~SignKeyRoad() = default;

    // Key step. False: stop; the road has recorded why. True: `key` holds
    // the signing key (the caller hands it to the signature) and `method`
    // its signature method.
    virtual bool acquireKey(ResultRecord& result, const PropRecord& prop, std::unique_ptr<XSECCryptoKey>& key,
                            SignatureMethod& method) = 0;
    // KeyInfo step, before the key goes to the signature: append what the
    // option bits ask for (a key value is read from `key`).
    virtual void appendKeyInfo(DSIGSignature& signature, int32_t outputType, const XSECCryptoKey& key) = 0;
    // Releases what the key step acquired beyond the key object; called once
    // the signature is computed and again on every way out, so a second call
    // must do nothing.
    virtual void releaseKeyProvider() {}
    // Status step: runs after the signed document has been written.
    virtual void showStatus(int32_t outputType) = 0;
};

// The road for a non-empty HMAC password: the key is the password's bytes.
std::unique_ptr<SignKeyRoad> makeHmacKeyRoad();
// The road for signing with a certificate of the user's "MY" store.
std::unique_ptr<SignKeyRoad> makeCertificateKeyRoad();

}  // namespace veldoran
