// One input of the template sign fuzzer: the bytes as "XML:" text signed in
// template mode with an HMAC key. What every input must give: a code of the
// table, a document exactly when the code is 1, and a text with any failure.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzsupport {

struct SignOutcome {
    int error;
    std::string message;
    bool hasXml;
};

SignOutcome signTemplate(const uint8_t* data, size_t size);

// Empty when the outcome is sane; else what is wrong with it.
std::string insanity(const SignOutcome& outcome);

}  // namespace fuzzsupport
