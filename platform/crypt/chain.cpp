/*
 * Builds and verifies certificate chains with OpenSSL's verifier and turns each verification error
 * into trust-status bits. chainCandidates gathers anchors and intermediates from stores by
 * following issuer names from the certificate upward. buildChain loads them into a temporary
 * X509_STORE and installs collectFault, so verification goes on past each fault while the bits
 * accumulate. It returns the chain OpenSSL built and the status. StoreChainEngine joins these to
 * the ROOT, CA and MY stores, and a process-wide engine pointer, which starts at that engine, can
 * be swapped through setChainEngine.
 */
#include "platform/crypt/chain.h"

#include <memory>
#include <new>
#include <unordered_map>

#include <openssl/x509_vfy.h>

#include "platform/crypt/openssl_memory.h"
#include "platform/crypt/store.h"

namespace morvik::crypt {
namespace {

// Each OpenSSL error maps to one status bit, or two for an offline revocation answer. Any error
// not listed, including future ones, becomes kTrustInvalidExtension.
uint32_t trustBitsOf(int error) {
    switch (error) {
    case X509_V_OK:
        return 0;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return kTrustNotTimeValid;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_CA_MD_TOO_WEAK:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_EE_KEY_TOO_SMALL:
        return kTrustNotSignatureValid;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
        return kTrustUntrustedRoot;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return kTrustPartialChain;
    case X509_V_ERR_CERT_REVOKED:
        return kTrustRevoked;
    // No list, or only one past its next update: the answer is an offline one.
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
        return kTrustRevocationUnknown | kTrustOfflineRevocation;
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
        return kTrustRevocationUnknown;
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
        return kTrustNotValidForUsage;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
        return kTrustInvalidBasicConstraints;
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
        return kTrustInvalidNameConstraints;
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
    case X509_V_ERR_NO_EXPLICIT_POLICY:
        return kTrustInvalidPolicy;
    default:
        return kTrustInvalidExtension;
    }
}

// Records every fault and lets the verification go on, so the status holds
// all of them, as the certificate engine's does.
// A verification that ran out of memory is no fault of the chain: it is
// stopped, and buildChain throws once OpenSSL has returned.
struct Faults {
    uint32_t bits = 0;
    bool outOfMemory = false;
};

// Returning 1 makes OpenSSL continue after the fault. Returning 0 stops verification, which is
// done only for memory. The app data is the Faults that buildChain sets before X509_verify_cert,
// and it is read only during that call.
int collectFault(int ok, X509_STORE_CTX* ctx) {
    if (!ok) {
        auto* faults = static_cast<Faults*>(X509_STORE_CTX_get_app_data(ctx));
        if (X509_STORE_CTX_get_error(ctx) == X509_V_ERR_OUT_OF_MEM) {
            faults->outOfMemory = true;
            return 0;
        }
        faults->bits |= trustBitsOf(X509_STORE_CTX_get_error(ctx));
    }
    return 1;
}

struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct CtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
    void operator()(STACK_OF(X509)* s) const { sk_X509_free(s); }
};

StoreChainEngine storeEngine;
ChainEngine* current = &storeEngine;

}  // namespace

BuiltChain buildChain(const Certificate& certificate, const std::vector<Certificate>& anchors,
                      const std::vector<Certificate>& intermediates, const std::vector<Crl>* crls) {
    BuiltChain built;
    if (!certificate) return built;
    // Short of memory any step here throws std::bad_alloc: no chain is not
    // an untrusted one.
    forgetOpenSslErrors();
    std::unique_ptr<X509_STORE, StoreFree> store(madeOrOutOfMemory(X509_STORE_new()));
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(madeOrOutOfMemory(sk_X509_new_null()));
    std::unique_ptr<X509_STORE_CTX, CtxFree> ctx(madeOrOutOfMemory(X509_STORE_CTX_new()));
    // Throws when OpenSSL left an out-of-memory error; otherwise returns the chain with created
    // still false.
    auto stopped = [&built] {
        throwIfOpenSslOutOfMemory();
        return built;
    };
    for (const Certificate& c : anchors)
        if (!X509_STORE_add_cert(store.get(), c.x509())) return stopped();
    // The certificates are referenced, not copied: the callers' vectors
    // outlive the verification.
    for (const Certificate& c : intermediates)
        if (!sk_X509_push(untrusted.get(), c.x509())) throw std::bad_alloc();  // a push fails only for memory
    if (crls) {
        for (const Crl& crl : *crls)
            if (!X509_STORE_add_crl(store.get(), crl.x509Crl())) return stopped();
        // Without the check-all flag only the end certificate's revocation is checked. An empty
        // vector still sets the flag, so the result is UNABLE_TO_GET_CRL: revocation unknown and
        // offline.
        X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK);
    }
    X509_STORE_set_verify_cb(store.get(), collectFault);

    if (!X509_STORE_CTX_init(ctx.get(), store.get(), certificate.x509(), untrusted.get())) return stopped();
    Faults faults;
    X509_STORE_CTX_set_app_data(ctx.get(), &faults);
    int verified = X509_verify_cert(ctx.get());
    // Memory can also fail outside the callback, so the context's final error is checked as well.
    if (faults.outOfMemory || X509_STORE_CTX_get_error(ctx.get()) == X509_V_ERR_OUT_OF_MEM) throw std::bad_alloc();
    if (verified < 0) return stopped();  // no verification took place
    // created is true even when faults were found; callers read the bits for trust.
    built.status.created = true;
    built.status.errorStatus = faults.bits;
    if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get()))
        for (int i = 0; i < sk_X509_num(chain); ++i) built.chain.emplace_back(sk_X509_value(chain, i));
    return built;
}

ChainCandidates chainCandidates(const Certificate& certificate, const Store& anchors,
                                const std::vector<const Store*>& intermediates, const std::vector<Certificate>& carried) {
    ChainCandidates out;
    out.intermediates = carried;
    // Issuer names met so far, each looked up once, by the hash of the name.
    std::vector<X509_NAME*> names;
    // Hash buckets narrow the search and sameName decides, so names whose hashes collide stay
    // apart.
    std::unordered_multimap<unsigned long, X509_NAME*> seen;
    auto reach = [&](X509_NAME* name) {
        const unsigned long h = nameHash(name);
        for (auto [it, end] = seen.equal_range(h); it != end; ++it)
            if (sameName(it->second, name)) return;
        seen.emplace(h, name);
        names.push_back(name);
    };
    reach(certificate.issuerName());
    for (const Certificate& c : carried) reach(c.issuerName());
    // The names point into certificates the stores and the caller hold.
    for (size_t i = 0; i < names.size(); ++i) {
        for (Certificate& c : anchors.certificatesNamed(names[i])) {
            reach(c.issuerName());
            out.anchors.push_back(std::move(c));
        }
        for (const Store* store : intermediates)
            for (Certificate& c : store->certificatesNamed(names[i])) {
                reach(c.issuerName());
                out.intermediates.push_back(std::move(c));
            }
    }
    return out;
}

ChainStatus StoreChainEngine::getChain(const Certificate& certificate, uint32_t flags) {
    if (!certificate) return {};
    Store root = Store::open("ROOT");
    Store ca = Store::open("CA");
    Store my = Store::open("MY");
    const ChainCandidates candidates = chainCandidates(certificate, root, {&ca, &my});
    // Without the flag no lists are passed, so revocation is not checked at all.
    if (!(flags & kChainRevocationCheckEndCert))
        return buildChain(certificate, candidates.anchors, candidates.intermediates).status;
    // Only the end certificate is checked: only its issuer's lists count.
    const std::vector<Crl> crls = ca.crlsIssuedBy(certificate.issuerName());
    return buildChain(certificate, candidates.anchors, candidates.intermediates, &crls).status;
}

ChainEngine& chainEngine() { return *current; }

// The previous engine is returned so a caller can restore it; null restores the store engine, so
// current is never null.
ChainEngine* setChainEngine(ChainEngine* engine) {
    ChainEngine* before = current;
    current = engine ? engine : &storeEngine;
    return before;
}

}  // namespace morvik::crypt
