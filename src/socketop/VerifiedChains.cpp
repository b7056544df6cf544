#include "socketop/VerifiedChains.h"

#include <time.h>

#include <algorithm>
#include <limits>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace
{

bool SameCertificates(STACK_OF(X509) * kept, STACK_OF(X509) * presented)
{
    int count = sk_X509_num(kept);
    if (presented == nullptr || sk_X509_num(presented) != count)
        return false;
    // X509_cmp compares the digests of the whole encodings and then the signed parts' bytes.
    for (int i = 0; i < count; ++i)
        if (X509_cmp(sk_X509_value(kept, i), sk_X509_value(presented, i)) != 0)
            return false;
    return true;
}

// The time OpenSSL checks validity against: the one the parameters fix, or the clock's.
time_t CheckTime(const X509_VERIFY_PARAM* param)
{
    return (X509_VERIFY_PARAM_get_flags(param) & X509_V_FLAG_USE_CHECK_TIME) != 0 ? X509_VERIFY_PARAM_get_time(param)
                                                                                 : time(nullptr);
}

// Narrows [from, until) to the period [begins, ends); an absent end leaves until as it is.
// False when a time cannot be read.
bool Narrow(const ASN1_TIME* begins, const ASN1_TIME* ends, time_t& from, time_t& until)
{
    struct tm parts;
    if (begins == nullptr || ASN1_TIME_to_tm(begins, &parts) != 1)
        return false;
    from = std::max(from, timegm(&parts));
    if (ends == nullptr)
        return true;
    if (ASN1_TIME_to_tm(ends, &parts) != 1)
        return false;
    until = std::min(until, timegm(&parts));
    return true;
}

// Where every certificate of chain is valid, and, when the store checks revocation, every
// revocation list it holds is current (OpenSSL picks among them; all of them is the safe side).
bool ValidityWindow(X509_STORE_CTX* store, STACK_OF(X509) * chain, time_t& from, time_t& until)
{
    from = std::numeric_limits<time_t>::min();
    until = std::numeric_limits<time_t>::max();
    for (int i = 0; i < sk_X509_num(chain); ++i)
    {
        X509* certificate = sk_X509_value(chain, i);
        if (!Narrow(X509_get0_notBefore(certificate), X509_get0_notAfter(certificate), from, until))
            return false;
    }
    if ((X509_VERIFY_PARAM_get_flags(X509_STORE_CTX_get0_param(store)) & X509_V_FLAG_CRL_CHECK) == 0)
        return from < until;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(X509_STORE_CTX_get0_store(store));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    {
        X509_CRL* crl = X509_OBJECT_get0_X509_CRL(sk_X509_OBJECT_value(objects, i));
        if (crl != nullptr && !Narrow(X509_CRL_get0_lastUpdate(crl), X509_CRL_get0_nextUpdate(crl), from, until))
            return false;
    }
    return from < until;
}

// The names the parameters ask the target's certificate to carry, checked as OpenSSL does.
bool NameMatches(X509_VERIFY_PARAM* param, X509* leaf)
{
    unsigned int flags = X509_VERIFY_PARAM_get_hostflags(param);
    const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
    bool matched = host == nullptr;
    for (int i = 0; host != nullptr && !matched; host = X509_VERIFY_PARAM_get0_host(param, ++i))
        matched = X509_check_host(leaf, host, 0, flags, nullptr) == 1;
    char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
    matched = matched && (ip == nullptr || X509_check_ip_asc(leaf, ip, flags) == 1);
    OPENSSL_free(ip);
    return matched;
}

}  // namespace

int64_t CVerifiedChains::MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

CVerifiedChains::~CVerifiedChains()
{
    Clear();
}

void CVerifiedChains::Attach(SSL_CTX* context)
{
    SSL_CTX_set_cert_verify_callback(context, Verify, this);
}

void CVerifiedChains::Detach(SSL_CTX* context)
{
    // Handshakes still running on the context's SSL objects verify in full.
    SSL_CTX_set_cert_verify_callback(context, Verify, nullptr);
}

void CVerifiedChains::Clear()
{
    for (CChain& chain : chains)
        Free(chain);
    chains.clear();
}

void CVerifiedChains::Free(CChain& chain)
{
    sk_X509_pop_free(chain.presented, X509_free);
    sk_X509_pop_free(chain.built, X509_free);
    chain.presented = chain.built = nullptr;
}

int CVerifiedChains::Verify(X509_STORE_CTX* store, void* cache)
{
    auto* self = static_cast<CVerifiedChains*>(cache);
    if (self == nullptr)
        return X509_verify_cert(store);
    CChain* kept = self->Find(store);
    if (kept != nullptr && self->Reuse(store, *kept))
    {
        ++self->reused;
        return 1;
    }
    // A refusal of the kept chain's leaf by the pins stands: OpenSSL's verification would come
    // to the same verdict, which the callback has already noted.
    if (kept != nullptr && X509_STORE_CTX_get_error(store) != X509_V_OK)
        return 0;
    ++self->verified;
    int result = X509_verify_cert(store);
    if (result == 1)
        self->Keep(store);
    return result;
}

CVerifiedChains::CChain* CVerifiedChains::Find(X509_STORE_CTX* store)
{
    STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    int64_t now = clock();
    for (CChain& chain : chains)
        if (now - chain.keptAtMs < KEEP_MS && leaf == sk_X509_value(presented, 0) &&
            SameCertificates(chain.presented, presented))
            return &chain;
    return nullptr;
}

bool CVerifiedChains::Reuse(X509_STORE_CTX* store, const CChain& chain)
{
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
    time_t now = CheckTime(param);
    X509* leaf = sk_X509_value(chain.built, 0);
    if (now < chain.validFrom || now >= chain.validUntil || !NameMatches(param, leaf))
        return false;
    // The verify callback sees the target's certificate last, as after OpenSSL's own checks: the
    // transport's pin check runs there.
    X509_STORE_CTX_verify_cb callback = X509_STORE_CTX_get_verify_cb(store);
    X509_STORE_CTX_set_current_cert(store, leaf);
    X509_STORE_CTX_set_error_depth(store, 0);
    if (callback != nullptr && callback(1, store) != 1)
        return false;
    STACK_OF(X509)* built = X509_chain_up_ref(chain.built);
    if (built == nullptr)
        return false;
    X509_STORE_CTX_set0_verified_chain(store, built);
    return true;
}

void CVerifiedChains::Keep(X509_STORE_CTX* store)
{
    int64_t now = clock();
    auto stale = std::remove_if(chains.begin(), chains.end(), [now](CChain& chain) {
        if (now - chain.keptAtMs < KEEP_MS)
            return false;
        Free(chain);
        return true;
    });
    chains.erase(stale, chains.end());
    CChain chain{X509_chain_up_ref(X509_STORE_CTX_get0_untrusted(store)), X509_STORE_CTX_get1_chain(store), 0, 0, now};
    if (chain.presented == nullptr || chain.built == nullptr ||
        !ValidityWindow(store, chain.built, chain.validFrom, chain.validUntil))
    {
        Free(chain);
        return;
    }
    if (chains.size() == MAX_CHAINS)
    {
        Free(chains.front());
        chains.erase(chains.begin());
    }
    chains.push_back(chain);
}
