// The certificate record every operation reports, and the trust checks
// whose outcome goes into its status characters: time validity, the chain
// to a trusted root and revocation. A failed check records its code (the
// first failure of an operation wins) and never stops the operation.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include <xsec/enc/OpenSSL/OpenSSLCryptoKeyRSA.hpp>

#include "Veldoran11.h"
#include "platform/crypt/certificate.h"
#include "signer/engine/url_input.h"

namespace veldoran {

class CStatusSigDlg;

// Thumbprint, serial as hex text ("0a 1f 03 ", empty beyond 66 bytes),
// subject and issuer display names (ANSI, at most 127 characters); error 0,
// status left zero for the caller.
CertInfoRecord buildCertRecord(const morvik::crypt::Certificate& certificate);

// The simple display name of the subject (issuer), ANSI, at most 127 characters.
std::string certSimpleName(const morvik::crypt::Certificate& certificate, bool issuer);
// The X.500 name string of the subject (issuer), ANSI, at most 254 characters.
std::string certX500Name(const morvik::crypt::Certificate& certificate, bool issuer);

// The certificate's public key as the security library's RSA key; null when
// it is not an RSA key.
std::unique_ptr<OpenSSLCryptoKeyRSA> importRsaPublicKey(const morvik::crypt::Certificate& certificate);

// The DER of a name written as an X.500 name string (RDNs reversed when
// `reverse`); empty when the text is not such a name.
std::string nameStringToBlob(const std::string& text, bool reverse);

// True when the certificate is valid at the current time. Records nothing.
bool checkTimeValidity(const morvik::crypt::Certificate& certificate);

// The chain check, and with `checkRevocation` the revocation pass after it:
// writes status[1] and status[3]; the list the pass found or fetched goes
// to crlHolder (DER), fetched within `budget`. A chain that does not reach
// a trusted root (any fault among others that ends the check alone) gets
// no revocation pass.
void checkCertificateChain(ResultRecord& result, const morvik::crypt::Certificate& certificate, char* status,
                           bool checkRevocation, std::string& crlHolder, const FetchBudget& budget = {});

// The checks `outputType` asks for (time unless OT_SKIP_TIME_CHECK, chain and
// revocation unless OT_SKIP_CHAIN_CHECK), 'X' for the signature, and the
// three lines of the status window from the outcome.
void checkCertificateStatus(ResultRecord& result, char* status, CStatusSigDlg& window,
                            const morvik::crypt::Certificate& certificate, bool checkRevocation, int32_t outputType,
                            std::string& crlHolder, const FetchBudget& budget = {});

// The chain of the issuer of a certificate that is not time-valid (or not
// time-nested): writes status[1]; true when the revocation pass is to run.
// Part of checkCertificateChain.
bool checkIssuerChain(ResultRecord& result, const morvik::crypt::Certificate& certificate, char* status);

}  // namespace veldoran
