// Certificate serial numbers as the big integers XML carries.
#pragma once
#include <cstddef>
#include <string>

namespace morvik::crypt {

// Decimal text of a serial given least significant byte first, each byte
// unsigned: 0x80 0x01 gives "384".
std::string serialBytesToBigInteger(const unsigned char* bytes, size_t count, bool positive = true);

}  // namespace morvik::crypt
