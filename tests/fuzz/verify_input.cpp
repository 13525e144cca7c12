#include "tests/fuzz/verify_input.h"

#include <cstring>

#include "Veldoran11.h"

namespace fuzzsupport {

VerifyOutcome verifyDocument(const uint8_t* data, size_t size) {
    // The record carries C text: the input ends at its first NUL.
    std::string files = "XML:" + std::string(reinterpret_cast<const char*>(data), size);
    files.resize(std::strlen(files.c_str()));
    std::string password = "secret";
    PropRecord p;
    std::memset(&p, 0, sizeof p);
    p.cFileNames = &files[0];
    p.hmacPassword = &password[0];
    ResultRecord r = verify(p);
    VerifyOutcome o{r.error, r.errorMessage};
    FreeString(r.xml);
    return o;
}

std::string insanity(const VerifyOutcome& o) {
    // The lowest code of the table; no operation records one below it.
    constexpr int kLowestCode = -62;
    if (o.error > 1 || o.error < kLowestCode) return "a code outside the table: " + std::to_string(o.error);
    if (o.error != 1 && o.message.empty()) return "code " + std::to_string(o.error) + " without a text";
    return {};
}

}  // namespace fuzzsupport
