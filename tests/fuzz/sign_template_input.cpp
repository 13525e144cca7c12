#include "tests/fuzz/sign_template_input.h"

#include "tests/fuzz/input_record.h"

namespace fuzzsupport {

SignOutcome signTemplate(const uint8_t* data, size_t size) {
    InputRecord input(data, size);
    input.record.outputType = OT_SIGN_TEMPLATE;
    input.useHmacPassword();
    ResultRecord r = sign(input.record);
    SignOutcome o{r.error, r.errorMessage, r.xml != nullptr};
    FreeString(r.xml);
    return o;
}

std::string insanity(const SignOutcome& o) {
    if (o.error > 1 || o.error < kLowestCode) return "a code outside the table: " + std::to_string(o.error);
    if (o.error == 1 && !o.hasXml) return "success without a document";
    if (o.error != 1 && o.hasXml) return "a document with code " + std::to_string(o.error);
    if (o.error != 1 && o.message.empty()) return "code " + std::to_string(o.error) + " without a text";
    return {};
}

}  // namespace fuzzsupport
