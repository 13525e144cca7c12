/*
 * Runs verify on the fuzz bytes as an InputRecord with an HMAC password, keeps only the code and
 * message, frees the returned XML, and reports codes above 1 or below kLowestCode, or a code other
 * than 1 that has no text.
 */
#include "tests/fuzz/verify_input.h"

#include "tests/fuzz/input_record.h"

namespace fuzzsupport {

VerifyOutcome verifyDocument(const uint8_t* data, size_t size) {
    InputRecord input(data, size);
    input.useHmacPassword();
    ResultRecord r = verify(input.record);
    VerifyOutcome o{r.error, r.errorMessage};
    FreeString(r.xml);
    return o;
}

std::string insanity(const VerifyOutcome& o) {
    if (o.error > 1 || o.error < kLowestCode) return "a code outside the table: " + std::to_string(o.error);
    if (o.error != 1 && o.message.empty()) return "code " + std::to_string(o.error) + " without a text";
    return {};
}

}  // namespace fuzzsupport
