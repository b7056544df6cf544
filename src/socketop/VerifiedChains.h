#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct x509_store_ctx_st X509_STORE_CTX;
struct stack_st_X509;

// The certificate chains a connecting side's context has verified lately. A target presents the
// same chain on every full handshake, and building and checking it against the store (the
// lookups, the CA's signature on each certificate, the revocation lists) gives the same verdict
// each time as long as the store, the chain's bytes and the time window it was valid in stay
// the same. So a chain presented again, byte for byte, within KEEP_MS of its verification is
// accepted with the chain OpenSSL built for it, after what can change since has been checked
// again: the current time against every validity period of that chain and of the store's
// revocation lists, the target's name, and the key pins (through the transport's own check).
// Anything else goes through OpenSSL's full verification, and only chains it accepted are kept.
//
// Owned by the factory whose context it serves; the context calls it from every handshake until
// Detach. The store is the context's own and is only added to at set-up: the factory clears the
// cache when it adds revocation lists, and a reload builds a new factory, store and cache.
class CVerifiedChains
{
public:
    using CClock = int64_t (*)();  // milliseconds on a monotonic clock
    static int64_t MonotonicMs();

    static constexpr int64_t KEEP_MS = 60 * 1000;
    // A relay has one target, reached at a few addresses that may each present their own chain.
    static constexpr size_t MAX_CHAINS = 4;

    explicit CVerifiedChains(CClock clock = MonotonicMs) : clock(clock) {}
    ~CVerifiedChains();
    CVerifiedChains(const CVerifiedChains&) = delete;
    CVerifiedChains& operator=(const CVerifiedChains&) = delete;

    // Makes context verify its peers' chains through this cache, which must stay until Detach.
    void Attach(SSL_CTX* context);
    static void Detach(SSL_CTX* context);
    void Clear();
    size_t Size() const { return chains.size(); }
    // Handshakes whose chain was accepted from the cache, and those OpenSSL verified in full.
    uint64_t Reused() const { return reused; }
    uint64_t Verified() const { return verified; }

private:
    struct CChain
    {
        stack_st_X509* presented;  // the peer's chain as sent, leaf first; owned references
        stack_st_X509* built;      // the chain OpenSSL built and verified, up to the CA; owned
        time_t validFrom;          // the window in which every period the verdict read holds
        time_t validUntil;         // exclusive; -1 before validFrom: no window
        int64_t keptAtMs;
    };

    static int Verify(X509_STORE_CTX* store, void* cache);
    // The kept chain the store's context presents, still within its keep time; null otherwise.
    CChain* Find(X509_STORE_CTX* store);
    bool Reuse(X509_STORE_CTX* store, const CChain& chain);
    void Keep(X509_STORE_CTX* store);
    static void Free(CChain& chain);

    CClock clock;
    std::vector<CChain> chains;  // oldest first
    uint64_t reused = 0;
    uint64_t verified = 0;
};
