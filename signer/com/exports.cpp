// The plain C exports of the library.
#include <cstring>

#include "Veldoran11.h"
#include "signer/dialogs/choose_cert_dialog.h"
#include "signer/engine/decrypt.h"
#include "signer/engine/encrypt.h"
#include "signer/engine/records.h"
#include "signer/engine/sign.h"
#include "signer/engine/verify.h"

extern "C" {

VELDORAN_API ResultRecord sign(PropRecord prop) { return veldoran::sign(prop); }

VELDORAN_API ResultRecord verify(PropRecord prop) { return veldoran::verify(prop); }

VELDORAN_API ResultRecord encrypt(PropRecord prop) { return veldoran::encrypt(prop); }

VELDORAN_API ResultRecord decrypt(PropRecord prop) { return veldoran::decrypt(prop); }

VELDORAN_API void FreeString(char* text) { delete[] text; }

VELDORAN_API void getVersion(char* buffer) {
    if (!buffer) return;
    std::string version = veldoran::loadString(100);
    std::memcpy(buffer, version.c_str(), version.size() + 1);
}

VELDORAN_API CertSelectionRecord selectDefaultCert(int mode) { return veldoran::selectDefaultCert(mode); }

}  // extern "C"
