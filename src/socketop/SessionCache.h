#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "common/Address.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;

// Whom a connection speaks to, as far as a session may be offered again: the address and port,
// and the name the connection sent and verified (empty for none). A session verified for one
// name is never offered under another, since resuming it skips the check of the certificate.
struct CSessionTarget
{
    CSessionTarget(const CAddress& address = CAddress(), std::string name = std::string())
        : address(address), name(std::move(name)) {}
    CAddress address;
    std::string name;
};

// The TLS sessions that the servers of one client-side SSL context have given, in memory only:
// for each target (address, port and name) the last session it gave, offered on the next
// connection to that same target and to no other. Owned by the factory that owns the context. The cache
// holds one reference to each session it keeps, releases it when the target gives a newer one,
// and releases all of them when it is destroyed: one session per target, never more.
//
// A resumed session carries the verdict of the full handshake that made it, so only sessions of
// handshakes whose certificate verified ever reach the cache; a target that refuses the offer
// gets a full handshake and is verified again.
class CSessionCache
{
public:
    CSessionCache() = default;
    ~CSessionCache();
    CSessionCache(const CSessionCache&) = delete;
    CSessionCache& operator=(const CSessionCache&) = delete;

    // Makes context hand the sessions of its connections to this cache, which must stay until
    // Detach. False when OpenSSL cannot attach it (context unchanged).
    bool Attach(SSL_CTX* context);
    // From now on the context's connections keep nothing here: SSL objects still alive after
    // the cache has gone drop their sessions instead.
    static void Detach(SSL_CTX* context);
    // Names target as the server of ssl (target must live as long as ssl) and, when ssl's
    // context has a cache, offers the last session of that target that can still be resumed.
    static void Offer(SSL* ssl, const CSessionTarget* target);

    // Takes over one reference to session, releasing the target's earlier one.
    void Keep(const CSessionTarget& target, SSL_SESSION* session);
    // The target's session, still owned by the cache; null when it has none.
    SSL_SESSION* Find(const CSessionTarget& target) const;
    size_t Size() const { return sessions.size(); }

private:
    static int OnNewSession(SSL* ssl, SSL_SESSION* session);
    static CSessionCache* Of(SSL* ssl);
    // Address (network order) and port in one number, and the name: equal exactly when all are.
    using CKey = std::pair<std::string, std::string>;  // the endpoint's text, the name
    static CKey Key(const CSessionTarget& target);

    std::map<CKey, SSL_SESSION*> sessions;  // each value is one reference owned by the cache
};
