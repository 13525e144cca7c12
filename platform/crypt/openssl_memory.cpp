/*
 * Clears and drains this thread's OpenSSL error queue, counting a system ENOMEM or a library
 * malloc-failure reason as running out of memory.
 */
#include "platform/crypt/openssl_memory.h"

#include <cerrno>

#include <openssl/err.h>

namespace morvik::crypt {

void forgetOpenSslErrors() { ERR_clear_error(); }

bool openSslRanOutOfMemory() {
    bool outOfMemory = false;
    // Drains the whole queue rather than stopping at the first match.
    while (unsigned long e = ERR_get_error())
        if (ERR_SYSTEM_ERROR(e) ? ERR_GET_REASON(e) == ENOMEM : ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE)
            outOfMemory = true;
    return outOfMemory;
}

void throwIfOpenSslOutOfMemory() {
    if (openSslRanOutOfMemory()) throw std::bad_alloc();
}

}  // namespace morvik::crypt
