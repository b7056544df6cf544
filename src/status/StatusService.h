#pragma once

#include "common/Address.h"
#include "reactor/AcceptThrottle.h"
#include "reactor/NetworkReactor.h"

class CRelayService;

// Answers every connection on the status port with the six-line report of the relay's
// addresses and counters, then ends it in order through the relay's linger set, which reads
// and drops whatever the client sent. Nothing a client sends is looked at. Owned by the service assembly; the relay is
// borrowed and outlives the service.
class CStatusService : public CNetworkReactor::ISocketHandler
{
public:
    explicit CStatusService(CNetworkReactor* reactor);
    ~CStatusService() override;
    CStatusService(const CStatusService&) = delete;
    CStatusService& operator=(const CStatusService&) = delete;

    // Before Start: serve a listening socket made elsewhere (passed at start-up), which the
    // service then owns, instead of binding the address.
    void UseListener(int fd) { adoptedFd = fd; }
    bool Start(CAddress address, CRelayService* relay);
    // Once started: listens on address instead (a reload), the new socket open before the old
    // one closes; false, still on the old one, when it cannot.
    bool Listen(CAddress address);
    // Closes the listening socket; a report is one write, so none is under way.
    void Stop();
    int Listener() const { return listenSocket; }
    void OnEvents(uint32_t mask) override;

private:
    int listenSocket;
    int adoptedFd = -1;  // owned until Start takes it
    CRelayService* relay;
    CAcceptThrottle acceptThrottle;  // pauses accepting while descriptors run out
};
