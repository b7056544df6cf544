#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/Address.h"
#include "reactor/AcceptThrottle.h"
#include "reactor/NetworkReactor.h"
#include "status/MetricsReport.h"

class CRelayService;

// Answers GET /metrics on the metrics port with the relay's counters in the Prometheus text
// format, and any other request with a short HTTP error. Runs on the reactor like everything
// else, so nothing a client does may wait: a client has one of MAX_CLIENTS slots, MAX_REQUEST
// bytes for its request and CLIENT_SECONDS for its whole visit, and is cut off when it outruns
// either. While every slot is taken the listening socket is not watched, so further clients
// wait in its backlog and cost no descriptor. Owned by the service assembly; the relay is
// borrowed and outlives the service.
class CMetricsService : public CNetworkReactor::ISocketHandler
{
public:
    static constexpr int MAX_CLIENTS = 16;
    static constexpr size_t MAX_REQUEST = 4096;
    static constexpr int CLIENT_SECONDS = 3;

    explicit CMetricsService(CNetworkReactor* reactor);
    ~CMetricsService() override;
    CMetricsService(const CMetricsService&) = delete;
    CMetricsService& operator=(const CMetricsService&) = delete;

    // Before Start: serve a listening socket made elsewhere (passed at start-up), which the
    // service then owns, instead of binding the address.
    void UseListener(int fd) { adoptedFd = fd; }
    bool Start(CAddress address, CRelayService* relay, const CBuildInfo& build);
    // Once started: listens on address instead (a reload), the new socket open before the old
    // one closes; false, still on the old one, when it cannot.
    bool Listen(CAddress address);
    void Stop();
    // Takes no more clients; the visits under way go on. The listening socket, -1 once it is closed.
    void StopListening();
    int Listener() const { return listenSocket; }
    void OnEvents(uint32_t mask) override;

private:
    // One client's visit: its request, then the answer until it has left. A slot is reused,
    // never freed, so an event of this batch for a client closed earlier in it finds a valid
    // handler (with fd -1, or a new client that then reads nothing).
    class CClient : public CNetworkReactor::ISocketHandler
    {
    public:
        CClient(CNetworkReactor* reactor, CMetricsService* service) : ISocketHandler(reactor), service(service) {}
        void OnEvents(uint32_t mask) override { service->OnClientEvents(*this, mask); }
        // Its visit has lasted CLIENT_SECONDS.
        void OnDeadline() override { service->CloseClient(*this, false); }

        int fd = -1;
        std::string request;
        std::string answer;
        size_t sent = 0;

    private:
        CMetricsService* service;
    };

    void OnClientEvents(CClient& client, uint32_t mask);
    void ReadRequest(CClient& client);
    // The answer to a complete request, or to one that outgrew MAX_REQUEST.
    std::string Answer(const std::string& request, bool complete) const;
    void SendAnswer(CClient& client);
    // answered: the whole answer has left, and the connection ends in order.
    void CloseClient(CClient& client, bool answered);
    CClient* FreeSlot();

    int listenSocket;
    int adoptedFd = -1;  // owned until Start takes it
    CRelayService* relay;
    CBuildInfo build;
    std::vector<CClient> clients;
    bool slotsFull;  // the listening socket is paused until a slot is given back
    CAcceptThrottle acceptThrottle;  // pauses accepting while descriptors run out
};
