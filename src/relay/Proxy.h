#pragma once

#include <sys/epoll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "common/Address.h"
#include "reactor/NetworkReactor.h"
#include "relay/Buffer.h"
#include "socketop/SocketOp.h"

class CProxyManager;

// Relays one client connection: a client side and a target side, each with its own socket
// operation, reactor handler and buffer of bytes waiting to be written to it.
// Owned by its CProxyManager from accept to disposal; the pair owns both socket operations (and
// through them both sockets), and deleting it closes whatever is still open. A stopped pair
// stays valid until the manager's idle action deletes it: it is never deleted inside its own
// handler.
//
// Bytes move in one loop per pair: each round writes what waits for a side and then reads its
// partner into the room that made, in both directions, until a round moves nothing. Nothing
// nests: whatever a step learns of a socket goes into that side's one record of readiness,
// which the next step reads, and every registration is computed from the sides' state once
// the loop is done (WantedEvents).
class CProxy
{
public:
    static constexpr unsigned PROXY_BUFFER_SIZE = 65536;
    static constexpr int MIN_PARTIAL_READ = 512;
    // Level-triggered and not one-shot: a first event that falls into the undispatched rest of a
    // batch cut short by endBatch is reported again on the next wait instead of being lost.
    static constexpr uint32_t FIRST_REGISTRATION_MASK = EPOLLIN | EPOLLOUT;
    // Rounds of one loop before the pair lets other connections go first; it then goes on
    // from the reactor's deferred list, before the next wait.
    static constexpr int MAX_ROUNDS = 16;
    // Ticks (seconds) a half-closed pair waits for the target's next byte before it ends.
    static constexpr int HALF_CLOSE_QUIET_TICKS = 60;

    class CSocketHandler;

    struct CSide
    {
        std::unique_ptr<ISocketOp> op;
        CBuffer outBuffer;       // bytes read from the other side, not yet written to this one
        // EPOLLIN: input may be waiting; EPOLLOUT: the socket may take bytes. Set by the
        // socket's events, cleared by the read or write that finds otherwise.
        uint32_t readyEvents;
        // What a pending connect or accept waits for; OP_NONE before its first wait.
        int handshakeNeed;
        bool writeWaitsForInput;  // a write asked for input first (a handshake inside it)
        bool readWaitsForOutput;  // a read asked for the transport's output to leave first
        // The peer ended its stream and the side stays open for what the other side sends
        // (half close): it is read no more.
        bool inputEnded;
        bool outputEnded;  // the side's sending direction was ended in order (EndOutput)
        bool closed;
        CSocketHandler* handler;
        uint64_t written;         // bytes this side's transport has taken from its buffer
    };

    // What a side's registration depends on, and the rule that turns it into an epoll mask.
    struct CInterest
    {
        bool handshaking;       // a connect or accept is pending
        int handshakeNeed;      // its need, OP_NONE when not known yet
        uint32_t readyEvents;
        bool roomToRead;        // the partner's buffer has room, or the partner is gone
        bool hasOutput;         // bytes wait in the side's buffer or inside its transport
        bool writeWaitsForInput;
        bool readWaitsForOutput;
    };
    static uint32_t WantedEvents(const CInterest& side);

    class CSocketHandler : public CNetworkReactor::ISocketHandler
    {
    public:
        CSocketHandler(CNetworkReactor* reactor, CProxy* proxy, CSide* side, CSide* otherSide)
            : ISocketHandler(reactor), proxy(proxy), side(side), otherSide(otherSide) {}
        void OnEvents(uint32_t mask, bool* endBatch) override;
        void OnDeadline(bool* endBatch) override { proxy->OnDeadline(endBatch); }

    private:
        CProxy* proxy;
        CSide* side;
        CSide* otherSide;
    };

    // id: the connection's number, shared by all its events; acceptedAt: when its client was
    // accepted, before any address of the target was tried.
    CProxy(CNetworkReactor* reactor, CProxyManager* manager, std::unique_ptr<ISocketOp> clientOp,
           std::unique_ptr<ISocketOp> targetOp, uint32_t id = 0,
           std::chrono::steady_clock::time_point acceptedAt = std::chrono::steady_clock::now());
    ~CProxy();
    CProxy(const CProxy&) = delete;
    CProxy& operator=(const CProxy&) = delete;

    bool Start();
    // A client's end of stream ends only the way to the target: the target's answer is still
    // relayed until the target ends, or stays quiet for HALF_CLOSE_QUIET_TICKS.
    void EnableHalfClose() { halfClose = true; }
    // After Start, before any byte of the client: bytes that reach the target first.
    bool SendFirst(const std::string& bytes);
    void OnConnected();
    // Handles what the socket of side s reported (mask 0: deferred work), then moves bytes.
    void OnSideEvents(uint32_t mask, CSide& s, CSide& o, bool* endBatch);
    std::ostream& Describe(std::ostream& out) const;
    const CAddress* GetClientAddress() const;
    // The pair's one deadline (on the client handler) has passed: the set-up took too long, or
    // a connected pair may have stayed silent too long.
    void OnDeadline(bool* endBatch);
    // Once per sweep period: buffers that stayed empty since the last one give their pages back.
    void SweepIdlePages();
    // Once per tick: a half-closed pair whose target stayed quiet too long ends.
    void OnTick();
    bool Stopped() const { return client.closed && target.closed; }

    // What the manager counts and reports of the pair.
    uint32_t Id() const { return id; }
    // The bytes of SendFirst are the daemon's own, not relayed.
    uint64_t BytesToTarget() const { return target.written - std::min<uint64_t>(target.written, prefaceBytes); }
    uint64_t BytesToClient() const { return client.written; }
    double SecondsSinceAccept() const;
    int TargetHandshakeKind() const { return target.op->GetHandshakeKind(); }
    // Of a stopped pair: why it ended (CRelayCounters::EEndCause) once connected, where its
    // set-up stopped (ISocketOp::EFailureStage) and the proxy's status before.
    int EndCause() const { return endCause; }
    int FailureStage(int* status) const
    {
        *status = proxyStatus;
        return failureStage;
    }

private:
    // Moves bytes both ways until nothing moves, flushes what the transports keep, registers.
    void Pump(bool* endBatch);
    // One round of one direction: write what waits for to, then read from into to's buffer.
    bool Transfer(CSide& from, CSide& to, bool* endBatch);
    bool WriteOut(CSide& s, CSide& o, bool* endBatch);
    bool ReadIn(CSide& s, CSide& o, bool* endBatch);
    bool ReadOnce(CSide& s, CSide& o, bool* endBatch);
    bool FlushSide(CSide& s, CSide& o, bool* endBatch);
    // Resumes a pending connect or accept; a failure closes the side.
    void ResumeHandshake(CSide& s, CSide& o, bool* endBatch);
    // A side whose partner is gone closes once everything for it has left.
    void FinishDrain(CSide& s, CSide& o, bool* endBatch);
    bool HasOutput(const CSide& s) const;
    void Register(CSide& s, const CSide& o);
    // Ends the target's sending direction once everything for it has left, in half close.
    void EndTargetOutput(bool* endBatch);
    void CloseSide(CSide& side, CSide& other, bool* endBatch);
    // A side that failed: the pair then ends without an orderly end toward the target.
    void FailSide(CSide& side, CSide& other, bool* endBatch);
    // The first side to close decides why the pair ends, or where its set-up stopped.
    void NoteEnd(const CSide& side);
    // orderly: the target is told the stream ends (close_notify) before its socket closes.
    void CloseSocket(CSide& side, bool orderly);
    // Closes both sides at once, whatever is still buffered, and stops; failure: the "error"
    // event's text when the pair had not connected.
    void Abort(const std::string& failure, bool* endBatch);
    // After both sides closed: reports to the manager and queues the pair.
    void Finish(const std::string& failure, bool* endBatch);
    void Stop(const std::string& failure);

    CSide client;
    CSide target;
    CSocketHandler clientHandler;
    CSocketHandler targetHandler;
    bool connected;
    bool halfClose;
    bool failed;        // a side failed: no orderly end
    bool sendsPreface;  // bytes of SendFirst wait for the target's handshake
    int quietTicks;     // ticks since the last byte read from the target
    size_t prefaceBytes;  // bytes of SendFirst, counted in target.written once written
    // The batch time of the last byte moved either way while connected; what the idle limit
    // counts from. Written once per pump, never per byte.
    int64_t activeAt;
    CNetworkReactor* reactor;
    CProxyManager* manager;
    uint32_t id;
    std::chrono::steady_clock::time_point acceptedAt;
    int endCause;      // -1 until a side closes or the pair ends idle
    int failureStage;  // ISocketOp::STAGE_OTHER unless the target's set-up failed
    int proxyStatus;
};
