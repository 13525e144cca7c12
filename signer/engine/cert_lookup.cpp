#include "signer/engine/cert_lookup.h"

#include <optional>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/base/codepage.h"
#include "platform/crypt/names.h"
#include "signer/dialogs/choose_cert_dialog.h"
#include "signer/engine/keyinfo.h"
#include "signer/engine/records.h"

using morvik::crypt::Certificate;
using morvik::crypt::Store;

namespace veldoran {
namespace {

constexpr int16_t kFound = CChooseCertDlg::kChosen;
constexpr int32_t kEncryptionMode = 2;
constexpr int32_t kRecipientsFromMy = 0x100;

// A record text (ANSI, NUL-terminated within its field) as the stores' UTF-8.
template <size_t N>
std::string fieldText(const char (&field)[N]) {
    return morvik::base::utf16ToUtf8(morvik::base::ansiToUtf16(std::string(field, strnlen(field, N))));
}

int descriptionCount(const PropRecord& prop) {
    return std::clamp<int>(prop.infoCount, 0, CChooseCertDlg::kMaxSelected);
}

// The chooser's end code. A store it could not open is the operation's
// failure, before the "not chosen" that its caller records.
int16_t runChooser(ResultRecord& result, CChooseCertDlg& chooser) {
    const int16_t end = static_cast<int16_t>(chooser.DoModal());
    if (chooser.chooserResult == kMyStoreFailed) recordCode(result, kMyStoreFailed);
    return end;
}

}  // namespace

Certificate findCertByDescription(const Store& my, const CertInfoRecord& description) {
    const unsigned char* hash = description.certHash;
    if (std::any_of(hash, hash + sizeof description.certHash, [](unsigned char b) { return b != 0; }))
        return my.findBySha1(std::string(reinterpret_cast<const char*>(hash), sizeof description.certHash));
    std::string subject = fieldText(description.subject);
    std::string issuer = fieldText(description.issuer);
    if (!subject.empty() && !issuer.empty()) {
        for (Certificate c = my.findByIssuerText(issuer); c; c = my.findByIssuerText(issuer, c))
            if (morvik::crypt::equalsIgnoringCase(c.simpleDisplayName(false), subject)) return c;
        return {};
    }
    if (!subject.empty()) return my.findBySubjectText(subject);
    if (!issuer.empty()) return my.findByIssuerText(issuer);
    return {};
}

int16_t findSignerCertificate(ResultRecord& result, const PropRecord& prop, CChooseCertDlg& chooser) {
    chooser.selectedCertificates[0] = {};
    if (descriptionCount(prop) == 0) return runChooser(result, chooser);
    Store my = Store::open("MY");
    if (!my.isOpen()) {
        recordCode(result, kMyStoreFailed);
        return 0;
    }
    Certificate found = findCertByDescription(my, prop.certInfo[0]);
    if (!found) return 0;
    chooser.selectedCertificates[0] = found;
    return kFound;
}

int16_t findRecipientCertificates(ResultRecord& result, const PropRecord& prop, CChooseCertDlg& chooser) {
    if (descriptionCount(prop) == 0) return runChooser(result, chooser);
    // The record holds ten descriptions and the chooser ten certificates.
    chooser.selectedCount = std::min<int16_t>(chooser.selectedCount, CChooseCertDlg::kMaxSelected);
    // Recipients of an encryption are looked up where the chooser would list
    // them first, so that a partner's certificate serves without the chooser.
    const bool encryption = (chooser.selectionMode & ~(kRecipientsFromMy | OT_CAPTION_SUFFIX)) == kEncryptionMode;
    const bool fromMy = (chooser.selectionMode & kRecipientsFromMy) != 0;
    for (int i = 0; i < chooser.selectedCount; ++i) {
        Store my = Store::open("MY");
        if (!my.isOpen()) {
            recordCode(result, kMyStoreFailed);
            return 0;
        }
        Certificate found;
        if (encryption && !fromMy) {
            Store addressBook = Store::open("AddressBook");
            if (addressBook.isOpen()) found = findCertByDescription(addressBook, prop.certInfo[i]);
        }
        if (!found) found = findCertByDescription(my, prop.certInfo[i]);
        chooser.selectedCertificates[i] = found;
        if (!found) return 0;
        std::string thumbprint = found.sha1();
        if (thumbprint.size() != sizeof chooser.selectedThumbprints[i]) return 0;
        std::memcpy(chooser.selectedThumbprints[i], thumbprint.data(), thumbprint.size());
    }
    return kFound;
}

Certificate findDecryptionCertificate(xercesc::DOMElement* encryptedKey, bool checkRevocation, const Store* myStore) {
    std::optional<Store> opened;
    if (!myStore) myStore = &opened.emplace(Store::open("MY"));
    const Store& my = *myStore;
    if (!my.isOpen() || !encryptedKey) return {};
    Certificate found = findCertFromKeyInfo(encryptedKey, {&my}, KeyInfoUse::decryption);
    if (checkRevocation && !storeKeyInfoCrl(encryptedKey)) return {};
    // A certificate carried in the key has no private key of its own: the
    // same certificate in "MY" may have one.
    if (found && found.storeDirectory().empty()) {
        if (Certificate mine = my.findBySha1(found.sha1())) return mine;
    }
    return found;
}

}  // namespace veldoran
