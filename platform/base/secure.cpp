/*
 * Wipes buffers with OPENSSL_cleanse, skipping null pointers and zero sizes.
 */
#include "platform/base/secure.h"

#include <openssl/crypto.h>

namespace morvik::base {

void secureZero(void* data, size_t size) {
    if (data && size) OPENSSL_cleanse(data, size);
}

}  // namespace morvik::base
