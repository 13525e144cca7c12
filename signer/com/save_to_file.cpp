// IVeldoran saveToFile: lets the user save a text, typically a result's
// xml, through the save-file dialog.
#include <string>
#include <string_view>

#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/ui/file_dialog.h"
#include "signer/com/xcrypto_sign.h"

namespace veldoran {

namespace {

// The encoding that an XML declaration at the start of `bytes` names, or ""
// where there is none.
std::string declaredEncoding(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    if (bytes.substr(0, 5) != "<?xml") return {};
    bytes = bytes.substr(0, bytes.find("?>"));
    size_t at = bytes.find("encoding");
    if (at == std::string_view::npos) return {};
    at += 8;
    while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\r' || bytes[at] == '\n'))
        ++at;
    if (at >= bytes.size() || bytes[at] != '=') return {};
    ++at;
    while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\r' || bytes[at] == '\n'))
        ++at;
    if (at >= bytes.size() || (bytes[at] != '"' && bytes[at] != '\'')) return {};
    size_t end = bytes.find(bytes[at], at + 1);
    if (end == std::string_view::npos) return {};
    std::string name(bytes.substr(at + 1, end - at - 1));
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
}

bool validUtf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        size_t follow;
        if (c < 0x80) follow = 0;
        else if (c >= 0xC2 && c <= 0xDF) follow = 1;
        else if (c >= 0xE0 && c <= 0xEF) follow = 2;
        else if (c >= 0xF0 && c <= 0xF4) follow = 3;
        else return false;
        if (bytes.size() - i <= follow) return false;
        for (size_t k = 1; k <= follow; ++k)
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
        i += follow + 1;
    }
    return true;
}

}  // namespace

std::string bytesToSave(BSTR text) {
    if (!text) return {};
    std::u16string_view wide(text, SysStringLen(text));
    // A text that crossed COM one byte per character (every result of this
    // library) goes back to exactly those bytes: they hold a wide encoding
    // (zero bytes, a byte-order mark), declare an 8-bit one, or are UTF-8.
    // Any other text is the client's own characters, written as UTF-8, the
    // encoding of an undeclared document.
    std::string narrow = morvik::base::utf16ToAnsi(wide);
    if (morvik::base::ansiToUtf16(narrow) != wide) return morvik::base::utf16ToUtf8(wide);
    if (narrow.find('\0') != std::string::npos || narrow.substr(0, 2) == "\xFF\xFE" || narrow.substr(0, 2) == "\xFE\xFF")
        return narrow;
    std::string declared = declaredEncoding(narrow);
    bool utf8 = declared.empty() || declared == "UTF-8" || declared == "UTF8";
    if (!utf8 || validUtf8(narrow)) return narrow;
    return morvik::base::utf16ToUtf8(wide);
}

HRESULT CXCryptoSign::saveToFile(BSTR filename, BSTR newVal) {
    std::u16string name = filename ? std::u16string(filename, SysStringLen(filename)) : std::u16string();
    name = name.substr(0, name.find(u'\0'));
    // File names on this system are UTF-8.
    morvik::ui::FileSaveDialog dialog("xml", morvik::base::utf16ToUtf8(name),
                                      "XML files (*.xml)|*.xml|All Files (*.*)|*.*||", true);
    try {
        // Nothing written is never told as a file written.
        if (dialog.show() != morvik::ui::kIdOk || dialog.path().empty()) return S_FALSE;
        if (!morvik::base::writeFileAtomically(dialog.path(), bytesToSave(newVal))) return E_ACCESSDENIED;
    } catch (...) {
        return E_FAIL;
    }
    return S_OK;
}

}  // namespace veldoran
