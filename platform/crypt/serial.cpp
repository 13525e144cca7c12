/*
 * Reverses the least-significant-first bytes into the big-endian order BN_bin2bn reads, applies
 * the sign and renders decimal text with BN_bn2dec.
 */
#include "platform/crypt/serial.h"

#include <algorithm>
#include <memory>

#include <openssl/bn.h>
#include <openssl/crypto.h>

namespace morvik::crypt {

std::string serialBytesToBigInteger(const unsigned char* bytes, size_t count, bool positive) {
    std::string bigEndian(reinterpret_cast<const char*>(bytes), count);
    std::reverse(bigEndian.begin(), bigEndian.end());
    std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> value(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(bigEndian.data()), static_cast<int>(count), nullptr), BN_free);
    // Empty text when the bignum cannot be made; the same when BN_bn2dec fails.
    if (!value) return {};
    BN_set_negative(value.get(), positive ? 0 : 1);
    char* dec = BN_bn2dec(value.get());
    std::string text = dec ? dec : "";
    OPENSSL_free(dec);
    return text;
}

}  // namespace morvik::crypt
