// veldoran-bench-invoice: the invoice component as bench/run.sh times it,
// reached by ProgID as any client reaches it (both components registered in
// $MORVIK_HOME beforehand).
//   veldoran-bench-invoice podpisi IN OUT THUMBPRINT_HEX
//   veldoran-bench-invoice preveri IN [--no-schema]
#include <cstdio>
#include <cstring>
#include <string>

#include "Ruvel14COM.h"
#include "Veldoran11.h"
#include "platform/base/codepage.h"
#include "platform/com/activation.h"
#include "platform/com/holders.h"

using morvik::com::Bstr;
using morvik::com::Ptr;

namespace {

int usage() {
    std::fputs("usage: veldoran-bench-invoice podpisi IN OUT THUMBPRINT_HEX\n"
               "       veldoran-bench-invoice preveri IN [--no-schema]\n",
               stderr);
    return 2;
}

// Accepts exactly 40 hex digits in either case, turns each pair into one byte and widens the 20
// bytes to UTF-16, one character per byte, for put_cert_Hash.
bool thumbprintText(const std::string& hex, std::u16string& out) {
    if (hex.size() != 40 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    out = morvik::base::ansiToUtf16(bytes);  // one character per byte
    return true;
}

// Calls a BSTR getter through a member pointer, converts the string to UTF-8 and frees it; a
// failed call or a null string gives "".
std::string text(IRuvel14Result* r, HRESULT (STDMETHODCALLTYPE IRuvel14Result::*get)(BSTR*)) {
    BSTR b = nullptr;
    if (FAILED((r->*get)(&b)) || !b) return {};
    std::string s = morvik::base::utf16ToUtf8(std::u16string(b, SysStringLen(b)));
    SysFreeString(b);
    return s;
}

// Success needs both a succeeded HRESULT and napaka 1; with no result object the code stays 0 and
// the message is empty.
int outcome(const char* what, HRESULT hr, IRuvel14Result* r) {
    SHORT code = 0;
    if (r) r->get_napaka(&code);
    if (SUCCEEDED(hr) && code == 1) return 0;
    std::fprintf(stderr, "%s failed: HRESULT 0x%08X, napaka %d %s\n", what, static_cast<unsigned>(hr), code,
                 r ? text(r, &IRuvel14Result::get_tekstNapake).c_str() : "");
    return 1;
}

int run(int argc, char** argv, IRuvel14* ruvel) {
    const std::string cmd = argv[1];
    Ptr<IRuvel14Prop> prop;
    if (FAILED(ruvel->KreirajLastnostiObjekt(prop.out()))) return 1;
    // The Bstr temporary lives to the end of the statement, which covers the put_datoteka call.
    prop->put_datoteka(Bstr(morvik::base::utf8ToUtf16(argv[2])).b);
    Ptr<IRuvel14Result> result;
    if (cmd == "podpisi" && argc == 5) {
        std::u16string thumbprint;
        if (!thumbprintText(argv[4], thumbprint)) return usage();
        prop->put_nastavitve(OT_KEYINFO_CERTIFICATE);
        prop->put_cert_Hash(Bstr(thumbprint).b);
        HRESULT hr = ruvel->Podpisi(prop.p, result.out());
        if (int failed = outcome("Podpisi", hr, result.p)) return failed;
        BSTR xml = nullptr;
        result->get_xml(&xml);
        // The result object is released once its xml is taken, before the file is written.
        result.reset();
        // One byte per character of the code page, written out in pieces.
        std::FILE* f = std::fopen(argv[3], "wb");
        bool ok = f != nullptr;
        const uint32_t length = SysStringLen(xml);
        std::string piece;
        // Pieces of 1 << 20 characters: 2,500,000 characters are written as 1,048,576, 1,048,576
        // and 402,848. The loop stops at the first short write.
        for (uint32_t at = 0; ok && at < length; at += 1 << 20) {
            piece = morvik::base::utf16ToAnsi(std::u16string_view(xml + at, std::min<uint32_t>(1 << 20, length - at)));
            ok = std::fwrite(piece.data(), 1, piece.size(), f) == piece.size();
        }
        SysFreeString(xml);
        if (f && std::fclose(f) != 0) ok = false;
        if (!ok) std::fprintf(stderr, "cannot write %s\n", argv[3]);
        return ok ? 0 : 1;
    }
    if (cmd == "preveri" && (argc == 3 || (argc == 4 && std::strcmp(argv[3], "--no-schema") == 0))) {
        // --no-schema sets bit 0x1 of nastavitve; without it the value is 0.
        prop->put_nastavitve(argc == 4 ? 0x1 : 0);
        HRESULT hr = ruvel->Preveri(prop.p, result.out());
        return outcome("Preveri", hr, result.p);
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    // Both commands need argv[1] and argv[2], which run reads before it checks the command.
    if (argc < 3) return usage();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int code = 1;
    {
        CLSID clsid;
        Ptr<IRuvel14> ruvel;
        HRESULT hr = CLSIDFromProgID(RUVEL14_PROGID, &clsid);
        if (SUCCEEDED(hr))
            hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IRuvel14,
                                  reinterpret_cast<void**>(ruvel.out()));
        // code stays 1 when the ProgID does not resolve or creating the instance fails.
        if (FAILED(hr)) std::fprintf(stderr, "the invoice component is not registered: 0x%08X\n", static_cast<unsigned>(hr));
        else code = run(argc, argv, ruvel.p);
    }
    CoFreeUnusedLibraries();
    CoUninitialize();
    return code;
}
