// The signing library, reached as any COM client reaches it: activated by
// its ProgID, a new object for each step that needs one.
#pragma once
#include <string>

#include "VeldoranCOM.h"
#include "platform/com/holders.h"

namespace ruvel14 {

// The activation's HRESULT on failure; on success `library` holds the object.
HRESULT activateSigningLibrary(morvik::com::Ptr<IVeldoran>& library);

// Whether `name` has one exact spelling in the file system's encoding
// (UTF-8): an unpaired surrogate has none, and any stand-in for it would
// name another file.
bool nameIsExact(const std::u16string& name);
extern const char16_t kNameNotExact[];

// `name` as the signing library reads it back as this very file: handed on
// in UTF-8 (with OT_UTF8_FILE_NAMES, whatever the code page lacks), and a
// relative name that it would read as "XML:" text or as a URL given as
// "./name".
std::u16string libraryFileName(const std::u16string& name);

}  // namespace ruvel14
