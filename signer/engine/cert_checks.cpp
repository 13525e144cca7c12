/*
 * Runs the trust checks for one certificate and writes the outcome into a four-character status:
 * status[0] is time validity, status[1] the chain, status[2] is left 'X' for the signature and
 * status[3] is revocation, with '1' for good, '0' for failed and 'X' for undecided. The chain
 * engine's error status is mapped through kChainFaults to a result code and to whether the
 * revocation pass may follow. A chain that fails only on time is judged again through its issuer's
 * chain. The revocation pass finds or downloads a revocation list, then builds the chain again
 * with end-certificate revocation checking, and checkCertificateStatus turns the characters into
 * the status window's lines.
 */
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

// How many times the revocation chain is built while the answer stays offline-unknown; after the
// ninth such answer kStillOffline is recorded and status[3] keeps the value it had before the
// pass.
constexpr int kRevocationPasses = 9;

// One chain fault as the check reports it. `ends`: no revocation pass after it.
struct ChainFault {
    // A single trust-status bit: faultOf compares it with the whole status, endsCheck tests it as
    // a mask.
    uint32_t bits;
    ResultCode code;
    bool ends;
};

constexpr ChainFault kChainFaults[] = {
    {crypt::kTrustNotTimeValid, kNotTimeValid, false},
    {crypt::kTrustNotTimeNested, kNotTimeNested, false},
    {crypt::kTrustNotSignatureValid, kBadCertSignature, true},
    {crypt::kTrustNotValidForUsage, kNotValidForUsage, false},
    {crypt::kTrustUntrustedRoot, kUntrustedRoot, true},
    {crypt::kTrustCyclic, kCyclicChain, true},
    {crypt::kTrustPartialChain, kPartialChain, true},
    {crypt::kTrustCtlNotTimeValid, kCtlNotTimeValid, false},
    {crypt::kTrustCtlNotSignatureValid, kCtlBadSignature, false},
    {crypt::kTrustCtlNotValidForUsage, kCtlNotValidForUsage, false},
};
// Returned for any status that no table entry equals, combinations included; whether such a status
// ends the check is still decided by endsCheck from its bits.
constexpr ChainFault kUnknownFault = {0, kUnknownChainFault, false};

// Statuses are compared as whole values: several faults together are none
// of the single ones.
const ChainFault& faultOf(uint32_t errorStatus) {
    // Example: NotTimeValid together with UntrustedRoot equals no entry, so kUnknownChainFault is
    // recorded, while endsCheck still finds the UntrustedRoot bit and stops the check.
    for (const ChainFault& f : kChainFaults)
        if (f.bits == errorStatus) return f;
    return kUnknownFault;
}

// A fault that ends the check alone ends it among others too: such a chain
// does not reach a trusted root by valid signatures, so nothing is fetched
// for it.
bool endsCheck(uint32_t errorStatus) {
    // Only entries with ends set are tested, and any one of their bits being present is enough.
    for (const ChainFault& f : kChainFaults)
        if (f.ends && (errorStatus & f.bits) != 0) return true;
    return false;
}

std::string ansiCut(const std::string& utf8, size_t limit) {
    std::string text = morvik::base::utf16ToAnsi(morvik::base::utf8ToUtf16(utf8));
    // The cut counts bytes of the ANSI text, after the conversion from UTF-8 through UTF-16.
    if (text.size() > limit) text.resize(limit);
    return text;
}

// The pass with end-certificate revocation checking, after making sure a
// list of the issuer is in "CA".
void revocationPass(ResultRecord& result, const Certificate& certificate, char* status, std::string& crlHolder,
                    const FetchBudget& budget) {
    // The store is tried before any download; only when neither yields a list is kNoCrl recorded,
    // and then no chain is built.
    if (!checkRevocationInStore(result, certificate, crlHolder) &&
        !downloadCrls(result, certificate, status, crlHolder, budget)) {
        recordCode(result, kNoCrl);
        status[3] = 'X';
        return;
    }
    // Only an offline answer is asked again.
    for (int pass = 0; pass < kRevocationPasses; ++pass) {
        // Each pass builds the chain afresh, with revocation checked for the end certificate only.
        ChainStatus chain = crypt::chainEngine().getChain(certificate, crypt::kChainRevocationCheckEndCert);
        if (!chain.created) {
            recordCode(result, kChainNotCreated);
            status[3] = 'X';
            return;
        }
        switch (chain.errorStatus) {
        case 0:
            status[3] = '1';
            return;
        case crypt::kTrustRevoked:
            recordCode(result, kRevoked);
            status[3] = '0';
            return;
        case crypt::kTrustRevocationUnknown:
            recordCode(result, kRevocationUnknown);
            status[3] = 'X';
            return;
        // Only this exact pair of bits repeats the pass; revocation-unknown together with any
        // other bit falls to the default.
        case crypt::kTrustRevocationUnknown | crypt::kTrustOfflineRevocation:
            continue;
        default:
            recordCode(result, kRevocationError);
            status[3] = 'X';
            return;
        }
    }
    recordCode(result, kStillOffline);
}

StatusLine statusLine(char state, int firstStringId) {
    // Offset 0 for '1', 1 for '0', 2 for anything else; for example status[1] == '0' with first id
    // 131 loads string 132 and carries offset 1.
    int offset = state == '1' ? 0 : state == '0' ? 1 : 2;
    return {loadString(firstStringId + offset), offset};
}

}  // namespace

CertInfoRecord buildCertRecord(const Certificate& certificate) {
    CertInfoRecord record;
    std::memset(&record, 0, sizeof record);
    // A null certificate returns the record all zeros, as memset left it.
    if (!certificate) return record;
    std::string hash = certificate.sha1();
    // The thumbprint is copied only when its length equals the field; otherwise the field stays
    // zero, which findCertByDescription treats as no thumbprint.
    if (hash.size() == sizeof record.certHash) std::memcpy(record.certHash, hash.data(), hash.size());
    std::string serial = hexByteText(certificate.serialBytes());
    // The serial text must be strictly shorter than the field, which leaves room for the
    // terminator; a longer serial leaves the field empty.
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
    // Null for a null certificate, for a certificate without a key, and for a key of any other
    // type.
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return nullptr;
    return std::make_unique<OpenSSLCryptoKeyRSA>(key);
}

std::string nameStringToBlob(const std::string& text, bool reverse) {
    std::string der;
    // Clearing makes every failure the empty string, whatever encodeNameString left in der.
    if (!crypt::encodeNameString(text, reverse, der)) der.clear();
    return der;
}

// A null certificate counts as not valid, and timeValidity must be exactly 0.
bool checkTimeValidity(const Certificate& certificate) { return certificate && certificate.timeValidity() == 0; }

bool checkIssuerChain(ResultRecord& result, const Certificate& certificate, char* status) {
    Store ca, root;
    // When the stores cannot be opened, status[1] keeps what the caller wrote and no revocation
    // pass follows.
    if (!openIssuerStores(result, ca, root)) return false;
    // The flags go on from the first search to the second, as they came back.
    uint32_t flags = crypt::kCheckSignature;
    Certificate issuer = ca.issuerOf(certificate, flags);
    if (!issuer) issuer = root.issuerOf(certificate, flags);
    if (!issuer) {
        recordCode(result, kNoIssuerCertificate);
        return false;
    }
    // Flags 0: the issuer's chain is built without any revocation checking.
    ChainStatus chain = crypt::chainEngine().getChain(issuer, 0);
    if (!chain.created) {
        recordCode(result, kChainNotCreated);
        status[1] = '0';
        return false;
    }
    if (chain.errorStatus == 0) {
        status[1] = '1';
        return true;
    }
    // Here a revoked issuer chain is an unknown fault.
    const ChainFault& fault = chain.errorStatus == crypt::kTrustRevoked ? kUnknownFault : faultOf(chain.errorStatus);
    recordCode(result, fault.code);
    status[1] = '0';
    // A fault that does not end the check still lets the revocation pass run, even with status[1]
    // at '0'.
    return !endsCheck(chain.errorStatus);
}

void checkCertificateChain(ResultRecord& result, const Certificate& certificate, char* status, bool checkRevocation,
                           std::string& crlHolder, const FetchBudget& budget) {
    ChainStatus chain = crypt::chainEngine().getChain(certificate, 0);
    if (!chain.created) {
        recordCode(result, kChainNotCreated);
        status[1] = '0';
        return;
    }
    bool goOn = true;
    // Revocation is the revocation pass's to judge.
    if (chain.errorStatus == 0 || chain.errorStatus == crypt::kTrustRevoked) {
        status[1] = '1';
    } else {
        const ChainFault& fault = faultOf(chain.errorStatus);
        recordCode(result, fault.code);
        status[1] = '0';
        // Only a pure time fault consults the issuer: status[1] is already '0' and the time code
        // recorded, but a clean issuer chain sets status[1] back to '1' and lets the pass run.
        if (chain.errorStatus == crypt::kTrustNotTimeValid || chain.errorStatus == crypt::kTrustNotTimeNested)
            goOn = checkIssuerChain(result, certificate, status);
        else
            goOn = !endsCheck(chain.errorStatus);
    }
    if (goOn && checkRevocation) revocationPass(result, certificate, status, crlHolder, budget);
}

void checkCertificateStatus(ResultRecord& result, char* status, CStatusSigDlg& window, const Certificate& certificate,
                            bool checkRevocation, int32_t outputType, std::string& crlHolder,
                            const FetchBudget& budget) {
    // The signature position is reset to 'X' here whichever checks are skipped.
    status[2] = 'X';
    // With OT_SKIP_TIME_CHECK, status[0] keeps the caller's character, and the window shows it as
    // undecided unless it is '1' or '0'.
    if (!hasOption(outputType, OT_SKIP_TIME_CHECK)) status[0] = checkTimeValidity(certificate) ? '1' : '0';
    if (!hasOption(outputType, OT_SKIP_CHAIN_CHECK))
        checkCertificateChain(result, certificate, status, checkRevocation, crlHolder, budget);
    // The window shows status[0], status[1] and status[3]; status[2] gets no line.
    window.lines[0] = statusLine(status[0], 128);
    window.lines[1] = statusLine(status[1], 131);
    window.lines[2] = statusLine(status[3], 134);
}

}  // namespace veldoran
