// Certificate chains: the trust status of a certificate's chain to an anchor
// of the user's "ROOT" store, told with the certificate engine's trust bits.
// The real engine builds the chain with OpenSSL and collects every fault of
// it rather than stopping at the first; tests put in an engine of their own
// for the statuses no real chain produces.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypt/certificate.h"

namespace morvik::crypt {

// Trust error bits, as the engine's callers compare them.
constexpr uint32_t kTrustNotTimeValid = 0x1;
constexpr uint32_t kTrustNotTimeNested = 0x2;
constexpr uint32_t kTrustRevoked = 0x4;
constexpr uint32_t kTrustNotSignatureValid = 0x8;
constexpr uint32_t kTrustNotValidForUsage = 0x10;
constexpr uint32_t kTrustUntrustedRoot = 0x20;
constexpr uint32_t kTrustRevocationUnknown = 0x40;
constexpr uint32_t kTrustCyclic = 0x80;
constexpr uint32_t kTrustInvalidExtension = 0x100;
constexpr uint32_t kTrustInvalidPolicy = 0x200;
constexpr uint32_t kTrustInvalidBasicConstraints = 0x400;
constexpr uint32_t kTrustInvalidNameConstraints = 0x800;
constexpr uint32_t kTrustPartialChain = 0x10000;
constexpr uint32_t kTrustCtlNotTimeValid = 0x20000;
constexpr uint32_t kTrustCtlNotSignatureValid = 0x40000;
constexpr uint32_t kTrustCtlNotValidForUsage = 0x80000;
constexpr uint32_t kTrustOfflineRevocation = 0x1000000;

// Request flag: check the end certificate against the revocation lists of "CA".
constexpr uint32_t kChainRevocationCheckEndCert = 0x10000000;

struct ChainStatus {
    bool created = false;      // false: no chain could be made at all
    uint32_t errorStatus = 0;  // the trust bits of the whole chain
};

class ChainEngine {
public:
    virtual ~ChainEngine() = default;
    // The chain of `certificate` at the current time; `flags` 0 or
    // kChainRevocationCheckEndCert.
    virtual ChainStatus getChain(const Certificate& certificate, uint32_t flags) = 0;
};

struct BuiltChain {
    ChainStatus status;
    std::vector<Certificate> chain;  // as built: the certificate first, its anchor (if reached) last
};

// The chain of `certificate` to one of `anchors` through `intermediates`,
// at the current time; with `crls` the end certificate is checked against
// them. Every fault is collected in the status.
BuiltChain buildChain(const Certificate& certificate, const std::vector<Certificate>& anchors,
                      const std::vector<Certificate>& intermediates, const std::vector<Crl>* crls = nullptr);

class Store;

// The certificates of the stores that could stand in a chain of
// `certificate`: those whose subject is the issuer of it, of `carried`
// (intermediates the caller has, kept whole) or of another candidate. A chain
// is built among these few instead of every certificate of the stores.
struct ChainCandidates {
    std::vector<Certificate> anchors, intermediates;
};
ChainCandidates chainCandidates(const Certificate& certificate, const Store& anchors,
                                const std::vector<const Store*>& intermediates,
                                const std::vector<Certificate>& carried = {});

// The engine over the user's stores: anchors from "ROOT", intermediates
// from "CA" and "MY", revocation lists from "CA". A store that cannot be
// opened adds nothing.
class StoreChainEngine : public ChainEngine {
public:
    ChainStatus getChain(const Certificate& certificate, uint32_t flags) override;
};

// The engine in use (the store engine unless a test put in another).
ChainEngine& chainEngine();
// Puts in `engine` (null: the store engine again); returns the one before.
ChainEngine* setChainEngine(ChainEngine* engine);

}  // namespace morvik::crypt
