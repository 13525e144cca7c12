// The plain C exports of the library.
#include <cstring>

#include "Veldoran11.h"
#include "platform/com/types.h"
#include "signer/com/application.h"
#include "signer/dialogs/choose_cert_dialog.h"
#include "signer/engine/decrypt.h"
#include "signer/engine/encrypt.h"
#include "signer/engine/records.h"
#include "signer/engine/sign.h"
#include "signer/engine/verify.h"
#include "signer/timestamp/timestamp.h"

extern "C" {

// The start-up entry that activation calls before DllGetClassObject:
// S_OK when the library is ready, E_FAIL when its start-up failed.
VELDORAN_API HRESULT DllStartup() { return veldoran::startUp() ? S_OK : E_FAIL; }

// Each operation export goes through runStarted, so a library that is not up, or an exception,
// comes back as an error record and never crosses the C boundary.
VELDORAN_API ResultRecord sign(PropRecord prop) { return veldoran::runStarted(veldoran::sign, prop); }

VELDORAN_API ResultRecord verify(PropRecord prop) { return veldoran::runStarted(veldoran::verify, prop); }

VELDORAN_API ResultRecord timestamp(PropRecord prop) { return veldoran::runStarted(veldoran::timestamp, prop); }

VELDORAN_API ResultRecord verifyTimestamp(PropRecord prop) { return veldoran::runStarted(veldoran::verifyTimestamp, prop); }

VELDORAN_API ResultRecord encrypt(PropRecord prop) { return veldoran::runStarted(veldoran::encrypt, prop); }

VELDORAN_API ResultRecord decrypt(PropRecord prop) { return veldoran::runStarted(veldoran::decrypt, prop); }

// Frees text the library allocated with new[]; it must be given only such pointers.
VELDORAN_API void FreeString(char* text) { delete[] text; }

VELDORAN_API void getVersion(char* buffer) {
    if (!buffer) return;
    // Resource string 100 is copied with its terminator, and no buffer size is passed in, so the
    // caller's buffer must have room for the whole string plus one byte.
    std::string version = veldoran::loadString(100);
    std::memcpy(buffer, version.c_str(), version.size() + 1);
}

VELDORAN_API CertSelectionRecord selectDefaultCert(int mode) {
    veldoran::LibraryCall call;
    // When the libraries are not up, the caller gets an all-zero record whose only set field is
    // the security-library error code.
    if (!call) {
        CertSelectionRecord none;
        std::memset(&none, 0, sizeof none);
        none.error = veldoran::kSecurityLibraryError;
        return none;
    }
    // The LibraryCall stays alive until the selection returns, so a shut-down waits for it.
    return veldoran::selectDefaultCert(mode);
}

}  // extern "C"
