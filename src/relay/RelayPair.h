#pragma once

#include <sys/epoll.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "common/Address.h"
#include "reactor/NetworkReactor.h"
#include "relay/Buffer.h"
#include "socketop/SocketOp.h"

class CLingerSet;
class CRelayPair;

// How a pair ended, as its owner counts and reports it.
struct CPairEnd
{
    bool connected;  // the target's connection stood: "disconnect"; else the set-up failed: "error"
    // Where the set-up stopped (ISocketOp::EFailureStage). A connected pair whose target refused
    // the client's certificate before sending a byte has STAGE_VERIFY; any other STAGE_OTHER.
    int stage;
    int proxyStatus;      // the HTTP proxy's status before a failure in its answer; -1: none
    const char* message;  // the "error" event's text when not the usual one; null otherwise
};

// What a pair reports to whoever owns it, as two calls; the pair knows nothing else of its
// owner, which keeps this record and outlives each of its pairs. Callables rather than an
// interface the owner derives from, so that nothing here names the owner's code.
struct CPairOwner
{
    // The target's connection stands.
    std::function<void(CRelayPair* pair)> connected;
    // Both sides are gone: the last report. The owner frees the pair after the batch, never
    // inside this call, which comes from the pair's own handler.
    std::function<void(CRelayPair* pair, const CPairEnd& end)> ended;
};

// What a side's registration depends on, and the rule that turns it into an epoll mask.
struct CSideInterest
{
    bool handshaking;       // a connect or accept is pending
    int handshakeNeed;      // its need, OP_NONE when not known yet
    uint32_t readyEvents;
    bool roomToRead;        // the partner's buffer has room, or the partner is gone
    bool hasOutput;         // bytes wait in the side's buffer or inside its transport
    bool writeWaitsForInput;
    bool readWaitsForOutput;
    bool watchPeerEnd;      // the peer's end matters before its bytes are read
};
uint32_t WantedEvents(const CSideInterest& side);

// How one pair relays, fixed when it is built: a pair keeps the options it started with.
struct CPairOptions
{
    uint32_t connectTimeout = 0;  // seconds, for the timeout's line
    int64_t setupDueMs = -1;      // reactor time by which the set-up must end; -1: no limit
    uint32_t idleTimeout = 0;     // seconds a connected pair may move no byte; 0: no limit
    // Once a peer has ended or a side has failed, seconds a side that still owes bytes to its
    // peer may take none of them before the pair ends; 0: no limit.
    uint32_t deliveryTimeout = 0;
    // A client's end of stream ends only the way to the target: the target's answer is still
    // relayed until the target ends, or stays quiet for HALF_CLOSE_QUIET_MS.
    bool halfClose = false;
    CAddress httpProxy;           // port 0: none; shown in the pair's description
    CLingerSet* linger = nullptr;  // takes the sides that end in order; borrowed, required
};

// Relays one client connection: a client side and a target side, each with its own socket
// operation, reactor handler and buffer of bytes waiting to be written to it.
// Owned by its owner (CPairOwner) from accept to disposal; the pair owns both socket operations (and
// through them both sockets) until each side ends, and deleting it aborts whatever is still
// open. A stopped pair stays valid until its owner deletes it: never inside its own handler.
//
// Bytes move in one loop per pair: each round writes what waits for a side and then reads its
// partner into the room that made, in both directions, until a round moves nothing. Nothing
// nests: whatever a step learns of a socket goes into that side's one record of readiness,
// which the next step reads, and every registration is computed from the sides' state once
// the loop is done (WantedEvents).
//
// How a pair ends. Each side is open, ending, or gone (lingering or aborted):
// - A side whose peer ends its stream ends in order: its transport says the stream ends
//   (close_notify) and goes to the linger set, which sends what is left, reads until the
//   peer's end and only then closes (at once when the peer has ended and nothing is left).
// - A side that fails is aborted: its socket is reset on purpose.
// - The partner of a side that is gone is ending: it delivers what is buffered for it (its own
//   input is read and dropped meanwhile), then goes the orderly way, without close_notify when
//   the pair failed.
// - The set-up timeout and the pair's deletion while it runs (the daemon stops) abort both
//   sides; the idle timeout ends both in order.
// - Once a peer has ended (its end read, or seen before its last bytes are: EPOLLRDHUP) or a
//   side has failed, every wait has a bound: a side that owes bytes to its peer and takes none
//   for the delivery limit aborts the pair, so a peer that stops reading cannot hold it for ever.
// The relay ends when both sides are gone: the "Stopping proxy" line, the owner's report and the
// disposal; the lingering that may follow belongs to the linger set.
class CRelayPair
{
public:
    // The buffer of bytes waiting for each side, and the most one read takes.
    static constexpr unsigned PAIR_BUFFER_SIZE = 65536;
    // How long a half-closed pair waits for the target's next byte before it ends.
    static constexpr int64_t HALF_CLOSE_QUIET_MS = 60000;

    // id: the connection's number, shared by all its events; acceptedAtMs: the reactor time at
    // which its client was accepted, before any address of the target was tried (-1: now).
    CRelayPair(CNetworkReactor* reactor, const CPairOwner* owner, const CPairOptions& options,
               std::unique_ptr<ISocketOp> clientOp, std::unique_ptr<ISocketOp> targetOp, uint32_t id = 0,
               int64_t acceptedAtMs = -1);
    ~CRelayPair();
    CRelayPair(const CRelayPair&) = delete;
    CRelayPair& operator=(const CRelayPair&) = delete;

    bool Start();
    // The target's transport is ready: at once for a plain one, after the connect's steps else.
    void OnConnected();
    std::ostream& Describe(std::ostream& out) const;
    const CAddress* GetClientAddress() const;
    // Ends a running pair in order from outside its handlers (the daemon drains and its limit
    // has passed): both sides end as after an idle pair's end, with the usual report.
    void EndInOrder();
    // Once per sweep period: buffers that stayed empty since the last one give their pages back.
    void SweepIdlePages();
    bool Stopped() const { return Gone(client) && Gone(target); }

    // What the owner counts and reports of the pair.
    uint32_t Id() const { return id; }
    uint64_t BytesToTarget() const { return target.written; }
    uint64_t BytesToClient() const { return client.written; }
    double SecondsSinceAccept() const;
    int TargetHandshakeKind() const
    {
        return target.op ? target.op->GetHandshakeKind() : static_cast<int>(ISocketOp::HANDSHAKE_NONE);
    }
    // Why the pair ends (CRelayCounters::EEndCause), once a side has gone or a limit passed; -1 before.
    int EndCause() const { return endCause; }

private:
    static constexpr int MIN_PARTIAL_READ = 512;
    // Level-triggered and not one-shot, as every registration of the pair.
    static constexpr uint32_t FIRST_REGISTRATION_MASK = EPOLLIN | EPOLLOUT;
    // Rounds of one loop before the pair lets other connections go first; it then goes on
    // from the reactor's deferred list, before the next wait.
    static constexpr int MAX_ROUNDS = 16;

    enum ESideState
    {
        SIDE_OPEN,
        SIDE_ENDING,     // the partner is gone: delivers what is buffered, then ends in order
        SIDE_LINGERING,  // ended in order: handed to the linger set, which closes it
        SIDE_ABORTED     // reset on purpose
    };

    class CSocketHandler;

    struct CSide
    {
        std::unique_ptr<ISocketOp> op;  // null once the side is gone
        CAddress peer;                  // kept for the pair's lines after the side is gone
        CBuffer outBuffer;       // bytes read from the other side, not yet written to this one
        // EPOLLIN: input may be waiting; EPOLLOUT: the socket may take bytes. Set by the
        // socket's events, cleared by the read or write that finds otherwise.
        uint32_t readyEvents;
        // What a pending connect or accept waits for; OP_NONE before its first wait.
        int handshakeNeed;
        bool writeWaitsForInput;  // a write asked for input first (a handshake inside it)
        bool readWaitsForOutput;  // a read asked for the transport's output to leave first
        bool inputEnded;   // the peer ended its stream: the side is read no more
        bool peerShut;     // the peer's end is known, though bytes before it may wait unread
        bool outputEnded;  // the side's sending direction was ended in order (half close)
        ESideState state;
        CSocketHandler* handler;
        uint64_t written;         // bytes this side's transport has taken from its buffer
        // Batch time since which the side has taken none of the bytes it owes: of its last
        // byte taken, or of when its bytes began to wait, or of when a peer's end made it count.
        int64_t takenAt;
    };

    class CSocketHandler : public CNetworkReactor::ISocketHandler
    {
    public:
        CSocketHandler(CNetworkReactor* reactor, CRelayPair* pair, CSide* side, CSide* otherSide)
            : ISocketHandler(reactor), pair(pair), side(side), otherSide(otherSide) {}
        void OnEvents(uint32_t mask) override;
        void OnDeadline() override { pair->OnDeadline(*side); }

    private:
        CRelayPair* pair;
        CSide* side;
        CSide* otherSide;
    };

    // How a side that goes leaves.
    enum EEnd
    {
        END_ORDERLY,  // close_notify, then the lingering close
        END_QUIET,    // the lingering close without close_notify: the pair failed
        END_ABORT     // a reset
    };

    static bool Gone(const CSide& s) { return s.state >= SIDE_LINGERING; }
    // For the debug lines: -1 once the side is gone.
    static int Fd(const CSide& s) { return s.op ? s.op->fd : -1; }
    // Handles what the socket of side s reported (mask 0: deferred work), then moves bytes.
    void OnSideEvents(uint32_t mask, CSide& s, CSide& o);
    // An error or a hang-up with nothing left to read: s fails.
    void OnSocketFailed(uint32_t mask, CSide& s, CSide& o);
    // Readiness and the peer's end as the socket reported them; a pending handshake goes on.
    void NoteReadiness(uint32_t mask, CSide& s, CSide& o);
    // The deadline of side s has passed: the set-up (the client side's), the delivery of what s
    // owes, the idle limit (the client side's) or, in half close, the target's quiet (the target
    // side's) may have passed.
    void OnDeadline(CSide& s);
    // Moves bytes both ways until nothing moves, flushes what the transports keep, registers.
    void Pump();
    // One round of one direction: write what waits for to, then read from into to's buffer.
    bool Transfer(CSide& from, CSide& to);
    bool WriteOut(CSide& s, CSide& o);
    bool ReadIn(CSide& s, CSide& o);
    bool ReadOnce(CSide& s, CSide& o);
    // A read of s that moved no byte: s failed, its peer ended, or it waits.
    void OnReadStopped(CSide& s, CSide& o, int result, int need);
    bool FlushSide(CSide& s, CSide& o);
    // Resumes a pending connect or accept; a failure aborts the side.
    void ResumeHandshake(CSide& s, CSide& o);
    bool HasOutput(const CSide& s) const;
    void Register(CSide& s, const CSide& o);
    // Ends the target's sending direction once everything for it has left, in half close.
    void EndTargetOutput();
    // The peer of s ended its stream.
    void OnPeerEnded(CSide& s, CSide& o);
    // s failed: it is aborted, and the pair ends without close_notify.
    void FailSide(CSide& s, CSide& o);
    // A byte came from the target: every byte read from it is in the client's buffer until the
    // client's transport takes it.
    bool TargetSpoke() const { return client.written > 0 || client.outBuffer.PendingBytes() > 0; }
    // When the delivery limit of s and the idle limit pass, counted from their last progress.
    int64_t DeliveryDue(const CSide& s) const;
    int64_t IdleDue() const;
    // Whether s is the target side waiting for its answer after the client's end.
    bool WaitsInHalfClose(const CSide& s) const;
    // Whether s owes bytes under the delivery limit: a peer has ended, a side has failed, or
    // s holds the partner back (its buffer has no room while the partner's input waits).
    bool OwesDelivery(const CSide& s, const CSide& o) const;
    static bool HeldBack(const CSide& o, const CSide& s);
    // Whether input waits unread on s, in its socket or its transport.
    bool InputWaits(CSide& s) const;
    // The earliest time a limit of side s may pass, -1 for none; the side's deadline is never
    // later than that.
    int64_t DueFor(const CSide& s) const;
    void ArmDelivery(CSide& s, const CSide& o);
    // s took no byte of what it owes within the delivery limit: the pair is aborted.
    void EndUndelivered(CSide& s, CSide& o);
    // Before the first peer's end or failure: the sides' waits count from now.
    void StartDeliveryWatch();
    const char* SideName(const CSide& s) const;
    // s goes the way how says; an open partner starts ending. The last side to go ends the relay.
    void EndSide(CSide& s, CSide& o, EEnd how);
    // An ending side whose buffer has been delivered goes.
    void Settle(CSide& s);
    // Takes the side's transport out of the pair, the way how says.
    void Release(CSide& s, EEnd how);
    // The first side to go decides why the pair ends, or where its set-up stopped.
    void NoteEnd(const CSide& side);
    // Ends both sides at once; failure: the "error" event's text when the pair had not connected.
    void EndBoth(EEnd how, const std::string& failure);
    // Both sides are gone: the last report to the owner.
    void Finish();

    CSide client;
    CSide target;
    CSocketHandler clientHandler;
    CSocketHandler targetHandler;
    CPairOptions options;
    bool connected;
    bool failed;        // a side failed: no orderly end
    // Batch times of the last byte moved either way while connected, and of the last byte from
    // the target: what the idle and the half close limits count from. A deadline moves only
    // when it comes due, never per byte.
    int64_t activeAt;
    int64_t targetInputAt;
    CNetworkReactor* reactor;
    const CPairOwner* owner;
    uint32_t id;
    int64_t acceptedAtMs;
    std::string failureText;  // the "error" event's text of a set-up that timed out
    int endCause;      // -1 until a side goes or the pair ends idle
    int failureStage;  // ISocketOp::STAGE_OTHER unless the target's set-up failed or refused us
    int proxyStatus;
};
