#include "signer/engine/cert_checks.h"

#include <cstring>

#include <xsec/enc/OpenSSL/OpenSSLCryptoKeyRSA.hpp>

#include "platform/base/codepage.h"
#include "platform/crypt/chain.h"
#include "platform/crypt/names.h"
#include "platform/crypt/store.h"
#include "signer/dialogs/status_dialogs.h"
#include "signer/engine/records.h"
#include "signer/engine/revocation.h"
#include "signer/engine/utilities.h"

namespace veldoran {

using morvik::crypt::Certificate;
using morvik::crypt::ChainStatus;
using morvik::crypt::Store;
namespace crypt = morvik::crypt;

namespace {

constexpr int16_t kChainNotCreated = -15;
constexpr int16_t kNoIssuer = -29;
constexpr int16_t kRevoked = -30;
constexpr int16_t kRevocationUnknown = -31;
constexpr int16_t kRevocationError = -32;
constexpr int16_t kNoCrl = -38;
constexpr int16_t kStillOffline = -48;
constexpr int kRevocationPasses = 9;

// One chain fault as the check reports it. `ends`: no revocation pass after it.
struct ChainFault {
    uint32_t bits;
    int16_t code;
    int stringId;
    bool ends;
};

constexpr ChainFault kChainFaults[] = {
    {crypt::kTrustNotTimeValid, -16, 140, false},
    {crypt::kTrustNotTimeNested, -17, 141, false},
    {crypt::kTrustNotSignatureValid, -18, 142, true},
    {crypt::kTrustNotValidForUsage, -19, 143, false},
    {crypt::kTrustUntrustedRoot, -20, 104, true},
    {crypt::kTrustCyclic, -21, 144, true},
    {crypt::kTrustPartialChain, -22, 104, true},
    {crypt::kTrustCtlNotTimeValid, -23, 145, false},
    {crypt::kTrustCtlNotSignatureValid, -24, 146, false},
    {crypt::kTrustCtlNotValidForUsage, -25, 147, false},
};
constexpr ChainFault kUnknownChainFault = {0, -26, 148, false};

// Statuses are compared as whole values: several faults together are none
// of the single ones.
const ChainFault& faultOf(uint32_t errorStatus) {
    for (const ChainFault& f : kChainFaults)
        if (f.bits == errorStatus) return f;
    return kUnknownChainFault;
}

std::string ansiCut(const std::string& utf8, size_t limit) {
    std::string text = morvik::base::utf16ToAnsi(morvik::base::utf8ToUtf16(utf8));
    if (text.size() > limit) text.resize(limit);
    return text;
}

// The pass with end-certificate revocation checking, after making sure a
// list of the issuer is in "CA".
void revocationPass(ResultRecord& result, const Certificate& certificate, char* status, std::string& crlHolder) {
    if (!checkRevocationInStore(result, certificate, crlHolder) &&
        !downloadCrls(result, certificate, status, crlHolder)) {
        recordError(result, kNoCrl, 102);
        status[3] = 'X';
        return;
    }
    // Only an offline answer is asked again.
    for (int pass = 0; pass < kRevocationPasses; ++pass) {
        ChainStatus chain = crypt::chainEngine().getChain(certificate, crypt::kChainRevocationCheckEndCert);
        if (!chain.created) {
            recordError(result, kChainNotCreated, 139);
            status[3] = 'X';
            return;
        }
        switch (chain.errorStatus) {
        case 0:
            status[3] = '1';
            return;
        case crypt::kTrustRevoked:
            recordError(result, kRevoked, 105);
            status[3] = '0';
            return;
        case crypt::kTrustRevocationUnknown:
            recordError(result, kRevocationUnknown, 103);
            status[3] = 'X';
            return;
        case crypt::kTrustRevocationUnknown | crypt::kTrustOfflineRevocation:
            continue;
        default:
            recordError(result, kRevocationError, 152);
            status[3] = 'X';
            return;
        }
    }
    recordError(result, kStillOffline, 103);
}

StatusLine statusLine(char state, int firstStringId) {
    int offset = state == '1' ? 0 : state == '0' ? 1 : 2;
    return {loadString(firstStringId + offset), offset};
}

}  // namespace

CertInfoRecord buildCertRecord(const Certificate& certificate) {
    CertInfoRecord record;
    std::memset(&record, 0, sizeof record);
    if (!certificate) return record;
    std::string hash = certificate.sha1();
    if (hash.size() == sizeof record.certHash) std::memcpy(record.certHash, hash.data(), hash.size());
    std::string serial = hexByteText(certificate.serialBytes());
    if (serial.size() < sizeof record.serialNumber) copyToField(record.serialNumber, serial);
    copyToField(record.subject, certSimpleName(certificate, false));
    copyToField(record.issuer, certSimpleName(certificate, true));
    return record;
}

std::string certSimpleName(const Certificate& certificate, bool issuer) {
    return certificate ? ansiCut(certificate.simpleDisplayName(issuer), 127) : std::string();
}

std::string certX500Name(const Certificate& certificate, bool issuer) {
    return certificate ? ansiCut(certificate.x500Name(issuer), 254) : std::string();
}

std::unique_ptr<OpenSSLCryptoKeyRSA> importRsaPublicKey(const Certificate& certificate) {
    EVP_PKEY* key = certificate ? certificate.publicKey() : nullptr;
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return nullptr;
    return std::make_unique<OpenSSLCryptoKeyRSA>(key);
}

std::string nameStringToBlob(const std::string& text, bool reverse) {
    std::string der;
    if (!crypt::encodeNameString(text, reverse, der)) der.clear();
    return der;
}

bool checkTimeValidity(const Certificate& certificate) { return certificate && certificate.timeValidity() == 0; }

bool checkIssuerChain(ResultRecord& result, const Certificate& certificate, char* status) {
    Store ca, root;
    if (!openIssuerStores(result, ca, root)) return false;
    // The flags go on from the first search to the second, as they came back.
    uint32_t flags = crypt::kCheckSignature;
    Certificate issuer = ca.issuerOf(certificate, flags);
    if (!issuer) issuer = root.issuerOf(certificate, flags);
    if (!issuer) {
        recordError(result, kNoIssuer, 151);
        return false;
    }
    ChainStatus chain = crypt::chainEngine().getChain(issuer, 0);
    if (!chain.created) {
        recordError(result, kChainNotCreated, 139);
        status[1] = '0';
        return false;
    }
    if (chain.errorStatus == 0) {
        status[1] = '1';
        return true;
    }
    // Here a revoked issuer chain is an unknown fault.
    const ChainFault& fault = chain.errorStatus == crypt::kTrustRevoked ? kUnknownChainFault : faultOf(chain.errorStatus);
    recordError(result, fault.code, fault.stringId);
    status[1] = '0';
    return !fault.ends;
}

void checkCertificateChain(ResultRecord& result, const Certificate& certificate, char* status, bool checkRevocation,
                           std::string& crlHolder) {
    ChainStatus chain = crypt::chainEngine().getChain(certificate, 0);
    if (!chain.created) {
        recordError(result, kChainNotCreated, 139);
        status[1] = '0';
        return;
    }
    bool goOn = true;
    // Revocation is the revocation pass's to judge.
    if (chain.errorStatus == 0 || chain.errorStatus == crypt::kTrustRevoked) {
        status[1] = '1';
    } else {
        const ChainFault& fault = faultOf(chain.errorStatus);
        recordError(result, fault.code, fault.stringId);
        status[1] = '0';
        if (chain.errorStatus == crypt::kTrustNotTimeValid || chain.errorStatus == crypt::kTrustNotTimeNested)
            goOn = checkIssuerChain(result, certificate, status);
        else
            goOn = !fault.ends;
    }
    if (goOn && checkRevocation) revocationPass(result, certificate, status, crlHolder);
}

void checkCertificateStatus(ResultRecord& result, char* status, CStatusSigDlg& window, const Certificate& certificate,
                            bool checkRevocation, int32_t outputType, std::string& crlHolder) {
    status[2] = 'X';
    if (!hasOption(outputType, OT_SKIP_TIME_CHECK)) status[0] = checkTimeValidity(certificate) ? '1' : '0';
    if (!hasOption(outputType, OT_SKIP_CHAIN_CHECK))
        checkCertificateChain(result, certificate, status, checkRevocation, crlHolder);
    window.lines[0] = statusLine(status[0], 128);
    window.lines[1] = statusLine(status[1], 131);
    window.lines[2] = statusLine(status[3], 134);
}

}  // namespace veldoran
