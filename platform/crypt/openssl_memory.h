// A lack of memory inside OpenSSL travels up as std::bad_alloc. OpenSSL
// answers a failed allocation as any other failure (a null object, 0) and
// says which it was only on its thread's error queue; read as "not found"
// or "untrusted", it would become a verdict on the input.
#pragma once
#include <new>

namespace morvik::crypt {

// Drops what earlier calls left on this thread's error queue, so that a
// later check reads only what the calls after it recorded.
void forgetOpenSslErrors();

// Whether this thread's error queue holds an allocation failure; the queue
// is emptied either way. For use after a call failed.
bool openSslRanOutOfMemory();
// The same as std::bad_alloc.
void throwIfOpenSslOutOfMemory();

// An object an OpenSSL constructor (a *_new) made: null only for memory.
template <typename T>
T* madeOrOutOfMemory(T* object) {
    if (!object) throw std::bad_alloc();
    return object;
}

}  // namespace morvik::crypt
