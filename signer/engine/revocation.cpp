/*
 * Finds, fetches and stores certificate revocation lists in the user's "CA" store.
 * checkRevocationInStore looks for the certificate's issuer in "CA" and then "ROOT", and reads
 * that issuer's first list from "CA". downloadCrls reads the URLs of the distribution-points
 * extension and tries them in order through retrieveCrlByUrl, until addCrlToCaStore accepts one.
 * Every write goes through addVerifiedCrl, which needs a certificate in "CA" or "ROOT" that both
 * names itself the list's issuer and verifies its signature. Failures are recorded as codes in the
 * ResultRecord; only checkedList and retrieveCrlByUrl catch exceptions.
 */
#include "signer/engine/revocation.h"

#include <strings.h>

#include <chrono>

#include <openssl/x509v3.h>

#include "platform/crypt/store.h"
#include "platform/net/retrieve_url.h"
#include "signer/engine/downloads.h"
#include "signer/engine/entry_list.h"
#include "signer/engine/records.h"

namespace veldoran {

using morvik::crypt::AddDisposition;
using morvik::crypt::AddResult;
using morvik::crypt::Certificate;
using morvik::crypt::Crl;
using morvik::crypt::Store;

namespace {


// Both tests must hold for the same certificate: it must be named as the issuer and its key must
// verify the signature.
bool verifiedByOneOf(const Crl& crl, const Store& store) {
    for (const Certificate& c : store.certificates())
        if (crl.isFrom(c) && crl.isSignedBy(c)) return true;
    return false;
}

bool verifiedByAnIssuer(const Crl& crl, const Store& ca) {
    if (verifiedByOneOf(crl, ca)) return true;
    // "ROOT" is opened only when no "CA" certificate verifies the list; a "ROOT" that will not
    // open counts as not verified.
    Store root = Store::open("ROOT");
    return root.isOpen() && verifiedByOneOf(crl, root);
}

// Stores the list in "CA" only when an issuer in "CA" or "ROOT" verifies it.
AddResult addVerifiedCrl(Store& ca, const Crl& crl, AddDisposition disposition) {
    // An unverified list returns Failed without touching the store.
    if (!verifiedByAnIssuer(crl, ca)) return AddResult::Failed;
    return ca.addCrl(crl, disposition);
}

bool hasPrefix(const std::string& url, const char* prefix) {
    return strncasecmp(url.c_str(), prefix, std::char_traits<char>::length(prefix)) == 0;
}

}  // namespace

bool openIssuerStores(ResultRecord& result, Store& ca, Store& root) {
    // "CA" is opened first; if it fails, "ROOT" is never opened.
    ca = Store::open("CA");
    if (!ca.isOpen()) {
        recordCode(result, kCaStoreFailed);
        return false;
    }
    root = Store::open("ROOT");
    if (!root.isOpen()) {
        recordCode(result, kRootStoreFailed);
        return false;
    }
    return true;
}

bool checkRevocationInStore(ResultRecord& result, const Certificate& certificate, std::string& crlHolder) {
    if (!certificate) return false;
    Store ca, root;
    if (!openIssuerStores(result, ca, root)) return false;
    uint32_t flags = morvik::crypt::kCheckSignature | morvik::crypt::kCheckTimeValidity;
    Certificate issuer = ca.issuerOf(certificate, flags);
    // "ROOT" is searched only when "CA" holds no issuer that passes the signature and time checks.
    if (!issuer) issuer = root.issuerOf(certificate, flags);
    if (!issuer) {
        // kNoCrlIssuer has no string-table entry, hence the empty text.
        recordErrorText(result, kNoCrlIssuer, "");
        return false;
    }
    uint32_t crlFlags = morvik::crypt::kCheckSignature | morvik::crypt::kCheckTimeValidity;
    Crl crl = ca.firstCrlOf(issuer, crlFlags);
    // No list of this issuer in "CA": false, with nothing recorded.
    if (!crl) return false;
    // The DER goes to the caller before the currency test, so the list is handed back whether or
    // not it is current.
    crlHolder = crl.der();
    return crlFlags == 0;
}

std::string getCrlDistributionPoints(ResultRecord& result, const Certificate& certificate) {
    // A null certificate takes the same path as a missing extension and records -34.
    int index = certificate ? X509_get_ext_by_NID(certificate.x509(), NID_crl_distribution_points, -1) : -1;
    if (index < 0) {
        recordCode(result, kNoDistributionPoints);
        return {};
    }
    auto* points = static_cast<CRL_DIST_POINTS*>(X509V3_EXT_d2i(X509_get_ext(certificate.x509(), index)));
    if (!points) {
        recordCode(result, kBadDistributionPoints);
        return {};
    }
    std::string list;
    for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
        const DIST_POINT* dp = sk_DIST_POINT_value(points, i);
        // Skips points named by a relative name (type 1) or with an empty full name.
        if (!dp->distpoint || dp->distpoint->type != 0 || sk_GENERAL_NAME_num(dp->distpoint->name.fullname) < 1)
            continue;
        const GENERAL_NAME* first = sk_GENERAL_NAME_value(dp->distpoint->name.fullname, 0);
        // Only the first name is examined, so a point whose first name is not a URI is skipped
        // even if a later name is one.
        if (first->type != GEN_URI) continue;
        // A name is read as a C text: it ends at a zero byte.
        std::string url(reinterpret_cast<const char*>(ASN1_STRING_get0_data(first->d.uniformResourceIdentifier)));
        if (hasPrefix(url, "HTTP://") || hasPrefix(url, "LDAP://") || hasPrefix(url, "FTP://") ||
            hasPrefix(url, "FILE://"))
            list += url + ";";
    }
    CRL_DIST_POINTS_free(points);
    if (list.empty()) recordCode(result, kNoDistributionPoints);
    return list;
}

bool downloadCrls(ResultRecord& result, const Certificate& certificate, char* status, std::string& crlHolder,
                  FetchBudget budget) {
    // An empty list yields no URLs, so the loop does nothing and -36 is recorded after the -34
    // already there.
    std::string list = getCrlDistributionPoints(result, certificate);
    bool stored = false;
    try {
        // Every URL of the list ends with ";"; the retrieval covers all four
        // schemes, so there is no older HTTP-only path here.
        EntryList urls(list);
        for (std::string url; urls.next(url);) {
            std::string fetched;
            // A fetch that fails just moves on to the next URL.
            if (!retrieveCrlByUrl(result, url, fetched, budget)) continue;
            // crlHolder keeps the last list fetched, even when no store accepts any of them.
            crlHolder = fetched;
            if (addCrlToCaStore(result, fetched)) {
                stored = true;
                break;
            }
        }
    } catch (...) {
        // Ends the loop as if the list had run out.
    }
    if (!stored) {
        recordCode(result, kCrlDownloadFailed);
        // The caller's status buffer must hold at least four characters.
        status[3] = 'X';
    }
    return stored;
}

bool retrieveCrlByUrl(ResultRecord& result, const std::string& url, std::string& crlHolder, FetchBudget budget) {
    try {
        morvik::net::RetrieveOptions options;
        // The download is capped at kDownloadLimit bytes, carries string 100 as its user agent,
        // and must finish before the budget's deadline.
        options.maxBytes = kDownloadLimit;
        options.userAgent = loadString(100);
        options.deadline = budget.deadline();
        const auto start = std::chrono::steady_clock::now();
        morvik::net::RetrieveResult fetched = morvik::net::retrieveUrl(url, options);
        budget.charge(start);
        if (!fetched.ok) return false;
        Crl crl = Crl::fromBytes(fetched.body);
        if (!crl) return false;
        crlHolder = crl.der();
        Store ca = Store::open("CA");
        if (!ca.isOpen()) {
            recordCode(result, kCaStoreFailed);
            return false;
        }
        // Always replaces any list already stored. A failed add records -33 but still returns
        // true, so downloadCrls goes on to try addCrlToCaStore with this list.
        if (addVerifiedCrl(ca, crl, AddDisposition::Always) == AddResult::Failed)
            recordCode(result, kCrlAddFailed);
        return true;
    } catch (...) {
        return false;
    }
}

namespace {

// The DER list checked as it is before it is stored, with "CA" opened for
// it: -27 when "CA" cannot be opened, -33 when the list does not decode or
// no issuer verifies it. `store` adds it (Newer) as well.
bool checkedList(ResultRecord& result, const std::string& der, bool store) {
    // Any exception yields false, with nothing recorded.
    try {
        Store ca = Store::open("CA");
        if (!ca.isOpen()) {
            recordCode(result, kCaStoreFailed);
            return false;
        }
        Crl crl = Crl::fromBytes(der);
        // With store, the list is added as Newer; without it, the list is only verified and
        // nothing is written.
        const bool ok = crl && (store ? addVerifiedCrl(ca, crl, AddDisposition::Newer) != AddResult::Failed
                                      : verifiedByAnIssuer(crl, ca));
        if (!ok) recordCode(result, kCrlAddFailed);
        return ok;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool crlVerifiesByItsIssuer(ResultRecord& result, const std::string& der) { return checkedList(result, der, false); }

bool addCrlToCaStore(ResultRecord& result, const std::string& der) { return checkedList(result, der, true); }

}  // namespace veldoran
