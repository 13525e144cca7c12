// invoice-demo: signs an invoice with Podpisi and verifies the result with
// Preveri, both components reached by ProgID as any client would.
//   invoice-demo (--subject TEXT [--issuer TEXT] | --hash HEX) --out FILE [INVOICE]
// Without INVOICE an embedded sample invoice is written beside FILE first.
// The certificate is named so that no chooser is ever needed.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "Ruvel14COM.h"
#include "Veldoran11.h"
#include "platform/base/codepage.h"
#include "platform/com/activation.h"
#include "platform/com/holders.h"

using morvik::com::Bstr;
using morvik::com::Ptr;

namespace {

// Written unchanged, in binary mode, to invoice.xml when no INVOICE argument is given.
const char kSampleInvoice[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<IzdaniRacunEnostavni>"
    "<Racun Id=\"data\"><GlavaRacuna><VrstaRacuna>380</VrstaRacuna>"
    "<StevilkaRacuna>2026-0001</StevilkaRacuna><DatumRacuna>2026-12-16</DatumRacuna></GlavaRacuna>"
    "<Izdajatelj>Firma d.o.o.</Izdajatelj><Prejemnik>Kupec d.d.</Prejemnik>"
    "<Postavka><Opis>Svetovanje</Opis><Znesek valuta=\"EUR\">100.00</Znesek></Postavka>"
    "<ZnesekSkupaj valuta=\"EUR\">122.00</ZnesekSkupaj></Racun>"
    "</IzdaniRacunEnostavni>\n";

// Exit code 2 marks a bad command line. main returns it directly, as does the malformed --hash
// case.
int usage() {
    std::fprintf(stderr,
                 "usage: invoice-demo (--subject TEXT [--issuer TEXT] | --hash HEX) --out FILE [INVOICE]\n"
                 "  --subject  the signing certificate's name in MY (with --issuer: its exact display name)\n"
                 "  --hash     its SHA-1 thumbprint, 40 hexadecimal digits\n"
                 "  --out      where the signed invoice is written\n");
    return 2;
}



std::u16string wide(const std::string& utf8) { return morvik::base::utf8ToUtf16(utf8); }

// Calls any BSTR getter through a member pointer, converts the result to UTF-8 and frees the BSTR.
// A failed call or a null BSTR both give an empty string, so callers cannot tell a missing value
// from an empty one.
std::string read(IRuvel14Result* r, HRESULT (STDMETHODCALLTYPE IRuvel14Result::*get)(BSTR*)) {
    BSTR b = nullptr;
    if (FAILED((r->*get)(&b)) || !b) return {};
    std::string s = morvik::base::utf16ToUtf8(std::u16string(b, SysStringLen(b)));
    SysFreeString(b);
    return s;
}

// If get_napaka fails, c stays 0. Callers treat only 1 as success, so 0 counts as failure.
SHORT code(IRuvel14Result* r) {
    SHORT c = 0;
    r->get_napaka(&c);
    return c;
}

// Accepts exactly 40 characters. Each pair is parsed with %2x, but sscanf alone would accept "ag"
// as 0x0a, so the find_first_not_of test rejects any non-hex character anywhere in the string.
// "0A1B…" becomes the bytes 0x0A, 0x1B, …, twenty in all, and ansiToUtf16 turns each byte into one
// UTF-16 unit.
bool hexThumbprint(const std::string& hex, std::u16string& out) {
    if (hex.size() != 40) return false;
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(hex.substr(i, 2).c_str(), "%2x", &value) != 1 ||
            hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        bytes += static_cast<char>(value);
    }
    out = morvik::base::ansiToUtf16(bytes);  // one character per byte
    return true;
}

const char* statusWord(char c) {
    switch (c) {
    case '1': return "good";
    case '0': return "bad";
    default: return "not determined";
    }
}

// Positions are read in a fixed order. A shorter string prints "not reported" for the rest: "10"
// gives good, bad, not reported, not reported.
void printStatus(const std::string& status) {
    static const char* const kChecks[] = {"time validity", "chain", "signature", "revocation"};
    for (size_t i = 0; i < 4; ++i)
        std::printf("  %-14s %s\n", kChecks[i], i < status.size() ? statusWord(status[i]) : "not reported");
}

// The ": " separator appears only when the result carries error text.
void printOutcome(const char* step, IRuvel14Result* r) {
    std::string text = read(r, &IRuvel14Result::get_tekstNapake);
    std::printf("%s: napaka %d%s%s\n", step, code(r), text.empty() ? "" : ": ", text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string subject, issuer, hash, out, input;
    bool haveSubject = false, haveIssuer = false;
    // The value lambda consumes the next argument by advancing i, and fails when a flag is last. A
    // repeated flag overwrites the earlier value. Any other argument starting with '-' is refused,
    // and so is a second positional argument.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& target) {
            if (i + 1 >= argc) return false;
            target = argv[++i];
            return true;
        };
        if (a == "--subject") {
            if (!value(subject)) return usage();
            haveSubject = true;
        } else if (a == "--issuer") {
            if (!value(issuer)) return usage();
            haveIssuer = true;
        } else if (a == "--hash") {
            if (!value(hash)) return usage();
        } else if (a == "--out") {
            if (!value(out)) return usage();
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else if (input.empty()) {
            input = a;
        } else {
            return usage();
        }
    }
    std::u16string thumbprint;
    // --out is required, plus either --hash or --subject. When both are given, both are set on the
    // property object below.
    if (out.empty() || (hash.empty() && !haveSubject)) return usage();
    if (!hash.empty() && !hexThumbprint(hash, thumbprint)) {
        std::fprintf(stderr, "invoice-demo: --hash takes 40 hexadecimal digits\n");
        return 2;
    }
    // Only '/' splits the path. "signed/x.xml" gives "signed/invoice.xml", and "x.xml" gives
    // "./invoice.xml". An existing invoice.xml is truncated. The stream is checked after writing,
    // so a failed open or write is reported.
    if (input.empty()) {
        size_t slash = out.find_last_of('/');
        input = (slash == std::string::npos ? std::string(".") : out.substr(0, slash)) + "/invoice.xml";
        std::ofstream sample(input, std::ios::binary | std::ios::trunc);
        sample << kSampleInvoice;
        if (!sample) {
            std::fprintf(stderr, "invoice-demo: cannot write %s\n", input.c_str());
            return 1;
        }
        std::printf("invoice: %s (the embedded sample)\n", input.c_str());
    } else {
        std::printf("invoice: %s\n", input.c_str());
    }

    // From here on, every exit passes through CoUninitialize, including the early return for an
    // unregistered component. The inner block makes the Ptr holders go out of scope before the
    // libraries are freed.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int exitCode = 1;
    {
        CLSID clsid;
        Ptr<IRuvel14> ruvel;
        // The ProgID is resolved to a CLSID, then an in-process instance is created. Failure at
        // either step gives the same "not registered" message with the HRESULT.
        HRESULT hr = CLSIDFromProgID(RUVEL14_PROGID, &clsid);
        if (SUCCEEDED(hr))
            hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IRuvel14, reinterpret_cast<void**>(ruvel.out()));
        if (FAILED(hr)) {
            std::printf("the invoice component is not registered (HRESULT 0x%08X): run morvik-reg register "
                        "libRuvel14.so\n", static_cast<unsigned>(hr));
            CoUninitialize();
            return 1;
        }
        Ptr<IRuvel14Prop> prop;
        ruvel->KreirajLastnostiObjekt(prop.out());
        // The certificate itself in KeyInfo: what the invoice schema allows
        // and what a verifier needs.
        prop->put_nastavitve(OT_KEYINFO_CERTIFICATE);
        prop->put_datoteka(Bstr(wide(input)).b);
        if (!thumbprint.empty()) prop->put_cert_Hash(Bstr(thumbprint).b);
        if (haveSubject) prop->put_cert_Subject(Bstr(wide(subject)).b);
        if (haveIssuer) prop->put_cert_Issuer(Bstr(wide(issuer)).b);

        Ptr<IRuvel14Result> signedResult;
        // A failed HRESULT may leave signedResult null, hence the check before reading its code.
        // The temporary std::string lives until the end of the printf statement, so its c_str
        // stays valid there.
        hr = ruvel->Podpisi(prop.p, signedResult.out());
        if (FAILED(hr)) {
            std::printf("signing failed: HRESULT 0x%08X%s\n", static_cast<unsigned>(hr),
                        signedResult.p ? (", napaka " + std::to_string(code(signedResult.p))).c_str() : "");
        } else if (code(signedResult.p) != 1) {
            printOutcome("signing failed", signedResult.p);
        } else {
            BSTR xml = nullptr;
            signedResult->get_xml(&xml);
            // The signed XML is converted from UTF-16 with utf16ToAnsi, and those bytes are
            // written to the output file unchanged.
            std::string bytes = xml ? morvik::base::utf16ToAnsi(std::u16string(xml, SysStringLen(xml))) : "";
            SysFreeString(xml);
            std::ofstream file(out, std::ios::binary | std::ios::trunc);
            file << bytes;
            // Closing before testing the stream catches flush errors too. Any failure leaves
            // exitCode at 1, which skips verification.
            file.close();
            if (!file) {
                std::printf("signed, but %s cannot be written\n", out.c_str());
            } else {
                std::printf("signed invoice: %s\n", out.c_str());
                std::printf("  signer      %s\n  issuer      %s\n  serial      %s\n  signing time %s\n",
                            read(signedResult.p, &IRuvel14Result::get_cert_Subject).c_str(),
                            read(signedResult.p, &IRuvel14Result::get_x509IssuerName).c_str(),
                            read(signedResult.p, &IRuvel14Result::get_x509SerialNumber).c_str(),
                            read(signedResult.p, &IRuvel14Result::get_signingTime).c_str());
                exitCode = 0;
            }
        }

        // Verification reads the file just written at out, not the in-memory result. It therefore
        // checks exactly what is on disk.
        if (exitCode == 0) {
            Ptr<IRuvel14Prop> check;
            ruvel->KreirajLastnostiObjekt(check.out());
            check->put_nastavitve(OT_KEYINFO_CERTIFICATE);
            check->put_datoteka(Bstr(wide(out)).b);
            Ptr<IRuvel14Result> verified;
            hr = ruvel->Preveri(check.p, verified.out());
            if (FAILED(hr)) {
                std::printf("verification failed: HRESULT 0x%08X\n", static_cast<unsigned>(hr));
                exitCode = 1;
            } else {
                if (code(verified.p) == 1) {
                    std::printf("verified: valid\n");
                } else {
                    printOutcome("verification failed", verified.p);
                    exitCode = 1;
                }
                // Error text and status are printed whether or not the signature is valid.
                std::string text = read(verified.p, &IRuvel14Result::get_tekstNapake);
                std::printf("  napaka      %d\n  text        %s\n  signing time %s\n  cert_Status %s\n", code(verified.p),
                            text.empty() ? "(none)" : text.c_str(),
                            read(verified.p, &IRuvel14Result::get_signingTime).c_str(),
                            read(verified.p, &IRuvel14Result::get_cert_Status).c_str());
                // The same status string is shown raw above and here decoded position by position.
                printStatus(read(verified.p, &IRuvel14Result::get_cert_Status));
                if (code(verified.p) != 1) exitCode = 1;
            }
        }
    }
    // Runs after the block has closed and released every component pointer.
    CoFreeUnusedLibraries();
    CoUninitialize();
    return exitCode;
}
