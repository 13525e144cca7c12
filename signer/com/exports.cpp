// The plain C exports of the library.
#include <cstring>

#include "Veldoran11.h"
#include "signer/dialogs/choose_cert_dialog.h"
#include "signer/engine/records.h"
#include "signer/engine/sign.h"
#include "signer/engine/verify.h"
#include "signer/timestamp/timestamp.h"

extern "C" {

VELDORAN_API ResultRecord sign(PropRecord prop) { return veldoran::sign(prop); }

VELDORAN_API ResultRecord verify(PropRecord prop) { return veldoran::verify(prop); }

VELDORAN_API ResultRecord timestamp(PropRecord prop) { return veldoran::timestamp(prop); }

VELDORAN_API ResultRecord verifyTimestamp(PropRecord prop) { return veldoran::verifyTimestamp(prop); }

VELDORAN_API void FreeString(char* text) { delete[] text; }

VELDORAN_API void getVersion(char* buffer) {
    if (!buffer) return;
    std::string version = veldoran::loadString(100);
    std::memcpy(buffer, version.c_str(), version.size() + 1);
}

VELDORAN_API CertSelectionRecord selectDefaultCert(int mode) { return veldoran::selectDefaultCert(mode); }

}  // extern "C"
