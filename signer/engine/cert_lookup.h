// Turning the caller's description of a certificate (thumbprint, subject,
// issuer) into a certificate of the user's "MY" store, or asking the user
// with the chooser when there is none; and the certificate that an
// EncryptedKey's KeyInfo names.
#pragma once
#include <cstdint>

#include <xercesc/dom/DOM.hpp>

#include "Veldoran11.h"
#include "platform/crypt/certificate.h"
#include "platform/crypt/store.h"

namespace veldoran {

class CChooseCertDlg;

// The search for one description: a thumbprint (any byte not zero) alone
// decides; else subject and issuer (issuer text found in the issuer's name,
// subject equal to the whole display name, letter case ignored); else the
// subject text alone; else the issuer text alone. Texts are ANSI.
morvik::crypt::Certificate findCertByDescription(const morvik::crypt::Store& my, const CertInfoRecord& description);

// infoCount 0: runs the chooser and returns its end code (-42 recorded when
// it could not open its store). Otherwise
// certInfo[0] is looked up in "MY": 7 with the certificate in the chooser's
// first entry, 0 when none matches, 0 after recording -42 when "MY" cannot
// be opened.
int16_t findSignerCertificate(ResultRecord& result, const PropRecord& prop, CChooseCertDlg& chooser);

// infoCount 0: runs the chooser (in the mode the caller set; -42 recorded
// when it could not open its store). Otherwise one
// certificate and thumbprint per description, for the chooser's
// selectedCount (at most ten) descriptions: 7 when all are found, 0 at the
// first that is not (later ones are not searched), -42 recorded when "MY"
// cannot be opened. In the encryption mode (2) a description is looked up
// in "AddressBook" first (not with 0x100), then in "MY".
int16_t findRecipientCertificates(ResultRecord& result, const PropRecord& prop, CChooseCertDlg& chooser);

// The certificate that the EncryptedKey's KeyInfo names, from "MY" (an
// X509Certificate is taken as it is, or as "MY" holds it when it is there,
// with its private key); none when its first kind finds
// nothing. With checkRevocation an X509CRL there must go to "CA" first.
// An operation that looks up many keys passes "MY" opened once.
morvik::crypt::Certificate findDecryptionCertificate(xercesc::DOMElement* encryptedKey, bool checkRevocation,
                                                     const morvik::crypt::Store* my = nullptr);

}  // namespace veldoran
