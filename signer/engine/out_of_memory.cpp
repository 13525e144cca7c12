/*
 * Decides whether the exception being handled means that memory ran out, by rethrowing it and
 * matching its type, and records either the out-of-memory result or a generic caught-exception
 * result.
 */
#include "signer/engine/out_of_memory.h"

#include <new>

#include <xercesc/util/OutOfMemoryException.hpp>
#include <xsec/enc/XSECCryptoException.hpp>
#include <xsec/framework/XSECException.hpp>

#include "platform/crypt/openssl_memory.h"
#include "signer/engine/records.h"

namespace veldoran {
namespace {

// Must run inside a catch handler: the bare throw rethrows the exception being handled, and with
// none active it calls std::terminate.
bool handlingOutOfMemory() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return true;
    } catch (const xercesc::OutOfMemoryException&) {
        return true;
    } catch (const XSECException& e) {
        // Its other failures over an OpenSSL call: the call's error queue tells memory apart.
        return e.getType() == XSECException::MemoryAllocationFail || morvik::crypt::openSslRanOutOfMemory();
    } catch (const XSECCryptoException& e) {
        return e.getType() == XSECCryptoException::MemoryError || morvik::crypt::openSslRanOutOfMemory();
    } catch (...) {
        // Any other exception, including those that carry a message, is not a lack of memory.
        return false;
    }
}

}  // namespace

bool recordIfOutOfMemory(ResultRecord& result) {
    if (!handlingOutOfMemory()) return false;
    recordOutOfMemory(result);
    return true;
}

void recordUnknownException(ResultRecord& result) {
    // Otherwise kCaughtException with an empty text; either way nothing changes when a failure was
    // already recorded.
    if (!recordIfOutOfMemory(result)) recordErrorText(result, kCaughtException, "");
}

}  // namespace veldoran
