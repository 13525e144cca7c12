// One input of the verify fuzzer: the bytes as "XML:" text verified with an
// HMAC password. What every input must give: a code of the table, and a
// text with any failure.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzsupport {

struct VerifyOutcome {
    int error;
    std::string message;
};

VerifyOutcome verifyDocument(const uint8_t* data, size_t size);

// Empty when the outcome is sane; else what is wrong with it.
std::string insanity(const VerifyOutcome& outcome);

}  // namespace fuzzsupport
