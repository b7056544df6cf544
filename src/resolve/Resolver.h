#pragma once

#include <ares.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/Address.h"
#include "reactor/DeadlineTimer.h"
#include "reactor/NetworkReactor.h"

// Keeps host names up to date while the daemon runs, without ever blocking the loop: c-ares
// queries over sockets the reactor watches, and its retransmissions and the hosts' expiry are
// served by one reactor deadline, set to whichever of them comes first. A host followed here holds the addresses of its latest answer, in
// the order they are tried; it is looked up again when the answer's TTL runs out (held between
// MIN_TTL_SECONDS and MAX_TTL_SECONDS), and RETRY_SECONDS after a look-up that failed.
// Owned by the service assembly; the hosts it follows are borrowed and must outlive Stop.
class CResolver
{
public:
    static constexpr int MIN_TTL_SECONDS = 5;
    static constexpr int MAX_TTL_SECONDS = 3600;
    static constexpr int RETRY_SECONDS = 5;

    explicit CResolver(CNetworkReactor* reactor);
    ~CResolver();
    CResolver(const CResolver&) = delete;
    CResolver& operator=(const CResolver&) = delete;

    // servers: the DNS servers to ask; empty for the system's /etc/resolv.conf.
    bool Start(const std::vector<CAddress>& servers);
    // Looks host->name up now and whenever its answer expires. A host whose name is an address
    // needs no look-up and is left as it is.
    void Follow(CHostEndpoint* host);
    // Cancels every look-up (their hosts keep what they hold) and closes the resolver's sockets.
    void Stop();
    // Whether every followed host has had the answer to its first look-up, or its failure.
    bool Settled() const;
    // Before Follow: a failed look-up is warned about without the promise of another, for a
    // check that looks each name up once and does not stay to try again.
    void WarnOnce() { retrying = false; }

private:
    // One per descriptor number c-ares has used, kept for the resolver's life: c-ares closes a
    // socket from inside its own processing, which may run inside this very handler.
    class CSocketWatch : public CNetworkReactor::ISocketHandler
    {
    public:
        CSocketWatch(CNetworkReactor* reactor, CResolver* resolver, int fd)
            : ISocketHandler(reactor), resolver(resolver), fd(fd) {}
        void OnEvents(uint32_t mask) override;

    private:
        CResolver* resolver;
        int fd;
    };

    // A followed host and when it is due again; pending while a look-up runs.
    struct CFollowed
    {
        CResolver* resolver;
        CHostEndpoint* host;
        int64_t dueAtMs;  // reactor time
        bool pending;
        bool announced;  // the first failure has been warned about
        bool answered;   // the first look-up has ended
    };

    static void OnSocketState(void* data, ares_socket_t fd, int readable, int writable);
    // The socket calls c-ares makes, the same as its own, except that the answer code of each
    // datagram is noted: c-ares reports a server that answered REFUSED or SERVFAIL only as one
    // it could not contact.
    static const ares_socket_functions socketFunctions;
    static ares_socket_t OpenSocket(int family, int type, int protocol, void* data);
    static int CloseSocket(ares_socket_t fd, void* data);
    static ares_ssize_t ReceiveFrom(ares_socket_t fd, void* buffer, size_t length, int flags, sockaddr* from,
                                    ares_socklen_t* fromLength, void* data);
    // The text of a failed look-up: c-ares's, with what the server answered when it did.
    std::string FailureText(int status) const;
    static void OnAnswer(void* data, int status, int timeouts, ares_addrinfo* result);
    void LookUp(CFollowed& followed);
    void Apply(CFollowed& followed, int status, const ares_addrinfo* result);
    void OnTimer();
    // Sets the deadline to the next retransmission, time-out or expiry, or clears it.
    void Rearm();

    CNetworkReactor* reactor;
    ares_channel channel;
    bool started;
    bool retrying;  // failed look-ups are tried again, and their warning says so
    std::map<int, std::unique_ptr<CSocketWatch>> watches;
    std::set<int> datagramSockets;
    int lastAnswerCode;  // of the last datagram answer: 0 (NOERROR), 2 (SERVFAIL), 5 (REFUSED)...
    std::vector<std::unique_ptr<CFollowed>> followed;
    CDeadlineTimer timer;  // the resolver's one deadline
};
