#include "tests/fuzz/sign_template_input.h"

#include <cstring>

#include "Veldoran11.h"

namespace fuzzsupport {

SignOutcome signTemplate(const uint8_t* data, size_t size) {
    // The record carries C text: the input ends at its first NUL.
    std::string files = "XML:" + std::string(reinterpret_cast<const char*>(data), size);
    files.resize(std::strlen(files.c_str()));
    std::string password = "secret";
    PropRecord p;
    std::memset(&p, 0, sizeof p);
    p.cFileNames = &files[0];
    p.outputType = OT_SIGN_TEMPLATE;
    p.hmacPassword = &password[0];
    ResultRecord r = sign(p);
    SignOutcome o{r.error, r.errorMessage, r.xml != nullptr};
    FreeString(r.xml);
    return o;
}

std::string insanity(const SignOutcome& o) {
    // The lowest code of the table; no operation records one below it.
    constexpr int kLowestCode = -62;
    if (o.error > 1 || o.error < kLowestCode) return "a code outside the table: " + std::to_string(o.error);
    if (o.error == 1 && !o.hasXml) return "success without a document";
    if (o.error != 1 && o.hasXml) return "a document with code " + std::to_string(o.error);
    if (o.error != 1 && o.message.empty()) return "code " + std::to_string(o.error) + " without a text";
    return {};
}

}  // namespace fuzzsupport
