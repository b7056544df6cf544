#include "socketop/SessionCache.h"

#include <openssl/ssl.h>

namespace
{

// The slot of every SSL context that points at its cache; -1 when OpenSSL could not give one.
int CacheIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

CSessionCache::~CSessionCache()
{
    for (auto& entry : sessions)
        SSL_SESSION_free(entry.second);
}

bool CSessionCache::Attach(SSL_CTX* context)
{
    int index = CacheIndex();
    if (index < 0 || SSL_CTX_set_ex_data(context, index, this) != 1)
        return false;
    // OpenSSL's own store serves servers that look sessions up by ID; a client picks the session
    // to offer itself, so every new session goes to the callback and nowhere else.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, OnNewSession);
    return true;
}

void CSessionCache::Detach(SSL_CTX* context)
{
    int index = CacheIndex();
    if (index >= 0)
        SSL_CTX_set_ex_data(context, index, nullptr);
}

void CSessionCache::Offer(SSL* ssl, const CSessionTarget* target)
{
    // Only ever read back, by OnNewSession.
    SSL_set_app_data(ssl, const_cast<CSessionTarget*>(target));
    CSessionCache* cache = Of(ssl);
    SSL_SESSION* session = cache != nullptr ? cache->Find(*target) : nullptr;
    // OpenSSL marks a session it must not resume (one whose connection failed with an alert);
    // offering it would only make a new session anyway.
    if (session != nullptr && SSL_SESSION_is_resumable(session) == 1)
        SSL_set_session(ssl, session);
}

// Called by OpenSSL, inside a handshake (TLS 1.2) or a read that met a ticket (TLS 1.3), with a
// reference that becomes the cache's when 1 is returned.
int CSessionCache::OnNewSession(SSL* ssl, SSL_SESSION* session)
{
    CSessionCache* cache = Of(ssl);
    const CSessionTarget* target = static_cast<const CSessionTarget*>(SSL_get_app_data(ssl));
    if (cache == nullptr || target == nullptr)
        return 0;
    cache->Keep(*target, session);
    return 1;
}

CSessionCache* CSessionCache::Of(SSL* ssl)
{
    int index = CacheIndex();
    return index < 0 ? nullptr : static_cast<CSessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), index));
}

void CSessionCache::Keep(const CSessionTarget& target, SSL_SESSION* session)
{
    SSL_SESSION*& slot = sessions[Key(target)];
    if (slot != nullptr)
        SSL_SESSION_free(slot);
    slot = session;
}

SSL_SESSION* CSessionCache::Find(const CSessionTarget& target) const
{
    auto found = sessions.find(Key(target));
    return found != sessions.end() ? found->second : nullptr;
}

CSessionCache::CKey CSessionCache::Key(const CSessionTarget& target)
{
    return CKey(AddressToString(target.address), target.name);
}
