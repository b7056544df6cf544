#pragma once

#include <cstdint>
#include <ostream>

#include "common/Address.h"
#include "reactor/NetworkReactor.h"
#include "relay/Buffer.h"

class ISocketOp;
class CProxyManager;

// Relays one client connection: a client side and a target side, each with its own socket
// operation, reactor handler and buffer of bytes waiting to be written to it.
// Owned by its CProxyManager, which creates it and deletes it from its dispose action; the pair
// owns both socket operations (and through them both sockets). A stopped pair stays valid
// until the manager's idle action deletes it: it is never deleted inside its own handler.
class CProxy
{
public:
    static constexpr unsigned PROXY_BUFFER_SIZE = 65536;
    static constexpr int MIN_PARTIAL_READ = 512;
    // Level-triggered and not one-shot: a first event that falls into the undispatched rest of a
    // batch cut short by endBatch is reported again on the next wait instead of being lost.
    static constexpr uint32_t FIRST_REGISTRATION_MASK = 0x001 | 0x004;  // EPOLLIN | EPOLLOUT

    class CSocketHandler;

    struct CSide
    {
        ISocketOp* op;           // owned by the pair
        CBuffer outBuffer;       // bytes read from the other side, not yet written to this one
        uint32_t readyEvents;    // readiness seen earlier and not used then
        bool closed;
        CSocketHandler* handler;
        // Reads issued on this side so far: tells a pump whether the pumps it nested read this
        // side behind its back.
        unsigned reads;
    };

    class CSocketHandler : public CNetworkReactor::ISocketHandler
    {
    public:
        CSocketHandler(CNetworkReactor* reactor, CProxy* proxy, CSide* side, CSide* otherSide)
            : ISocketHandler(reactor), proxy(proxy), side(side), otherSide(otherSide) {}
        void OnEvents(uint32_t mask, bool* endBatch) override;

    private:
        CProxy* proxy;
        CSide* side;
        CSide* otherSide;
    };

    CProxy(CNetworkReactor* reactor, CProxyManager* manager, ISocketOp* clientOp, ISocketOp* targetOp);
    ~CProxy();
    CProxy(const CProxy&) = delete;
    CProxy& operator=(const CProxy&) = delete;

    bool Start();
    void OnConnected();
    void Pump(uint32_t mask, CSide& side, CSide& other, bool* endBatch);
    std::ostream& Describe(std::ostream& out) const;
    const CAddress* GetClientAddress() const;

private:
    void CloseSide(CSide& side, CSide& other, bool* endBatch);
    static void ConsumeReadiness(CSide& side, uint32_t events);
    void CloseSocket(CSide& side);
    void Stop();

    CSide client;
    CSide target;
    CSocketHandler clientHandler;
    CSocketHandler targetHandler;
    bool connected;
    CNetworkReactor* reactor;
    CProxyManager* manager;
};
