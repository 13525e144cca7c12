// Making sure a current revocation list of a certificate's issuer is in the
// user's "CA" store: looking there first, else fetching the lists that the
// certificate's distribution points name. A list is stored only once its
// signature verifies with its issuer's key.
#pragma once
#include <string>

#include "Veldoran11.h"
#include "platform/crypt/certificate.h"
#include "platform/crypt/store.h"
#include "signer/engine/url_input.h"

namespace veldoran {

// Opens "CA" and then "ROOT", where issuers are looked for: false after
// recording -27 or -28 when one cannot be opened.
bool openIssuerStores(ResultRecord& result, morvik::crypt::Store& ca, morvik::crypt::Store& root);

// True when "CA" holds a list of the certificate's issuer (found in "CA",
// else "ROOT") that verifies and is current. A list found, current or not,
// goes to crlHolder (DER). -27/-28 when a store cannot be opened, -37 (no
// text) when there is no issuer.
bool checkRevocationInStore(ResultRecord& result, const morvik::crypt::Certificate& certificate,
                            std::string& crlHolder);

// The http, ldap, ftp and file URLs of the distribution points, each
// followed by ";", in the certificate's order and letter case; only the
// first name of each point is looked at. Empty after recording -34 (no
// extension, or no usable URL) or -35 (the extension does not decode).
std::string getCrlDistributionPoints(ResultRecord& result, const morvik::crypt::Certificate& certificate);

// Fetches the listed URLs in order until one list is fetched and stored,
// all within the operation's `budget`. Failing that, records -36 and
// writes 'X' to status[3].
bool downloadCrls(ResultRecord& result, const morvik::crypt::Certificate& certificate, char* status,
                  std::string& crlHolder, FetchBudget budget = {});

// Fetches one list, puts its DER in crlHolder and adds it to "CA" as it is
// (a failed add records -33 and still returns true). False, with nothing
// recorded, when nothing that decodes as a list was fetched, the budget's
// time included.
bool retrieveCrlByUrl(ResultRecord& result, const std::string& url, std::string& crlHolder,
                      FetchBudget budget = {});

// What addCrlToCaStore checks before it writes, without writing: true when
// the DER list decodes and an issuer in "CA" or "ROOT" verifies it; else
// -27 or -33 as there.
bool crlVerifiesByItsIssuer(ResultRecord& result, const std::string& der);

// Adds a DER list to "CA" unless one as new of its issuer is there ("already
// there" counts as success). -27 when "CA" cannot be opened, -33 when the
// list does not decode, does not verify or cannot be written.
bool addCrlToCaStore(ResultRecord& result, const std::string& der);

}  // namespace veldoran
