// IVeldoran saveToFile: lets the user save a text, typically a result's
// xml, through the save-file dialog.
#include <string>

#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/ui/file_dialog.h"
#include "signer/com/xcrypto_sign.h"

namespace veldoran {

std::string bytesToSave(BSTR text) {
    if (!text) return {};
    std::u16string_view wide(text, SysStringLen(text));
    // A text that crossed COM one byte per character (every result of this
    // library) goes back to exactly those bytes, whatever encoding the
    // document declares; only a text that cannot have come that way (a
    // character outside the ANSI code page) is written as UTF-8.
    std::string narrow = morvik::base::utf16ToAnsi(wide);
    if (morvik::base::ansiToUtf16(narrow) == wide) return narrow;
    return morvik::base::utf16ToUtf8(wide);
}

HRESULT CXCryptoSign::saveToFile(BSTR filename, BSTR newVal) {
    std::u16string name = filename ? std::u16string(filename, SysStringLen(filename)) : std::u16string();
    name = name.substr(0, name.find(u'\0'));
    // File names on this system are UTF-8.
    morvik::ui::FileSaveDialog dialog("xml", morvik::base::utf16ToUtf8(name),
                                      "XML files (*.xml)|*.xml|All Files (*.*)|*.*||", true);
    try {
        if (dialog.show() != morvik::ui::kIdOk || dialog.path().empty()) return S_OK;
        if (!morvik::base::writeFileAtomically(dialog.path(), bytesToSave(newVal))) return E_ACCESSDENIED;
    } catch (...) {
        return E_FAIL;
    }
    return S_OK;
}

}  // namespace veldoran
