// The connection pair's pump against a model of both directions. Each side of a real CRelayPair gets
// a scripted transport over a modelled kernel: small socket buffers each way, a peer behind each,
// and quirks the input chooses for the transport's next calls (short reads and writes, a read
// that asks for its output to leave first, a write that asks for input first, input read ahead
// and held inside the transport, a read stopped short as at an urgent mark, failures). The input
// also chooses the order of everything: readiness events (level-triggered, only what the pair
// registered for), deferred work, the peers' steps and the ends of their streams.
//
// The peers are naive on purpose. The client has an independent writer and reader, and its
// reader may start late. The target alternates blocking sends and receives: while a send of its
// is blocked it reads nothing, as a simple single-threaded server does.
//
// The kernel keeps the rule that makes a careless close lose data: closing a socket whose input
// has not all been read resets the connection, and what the peer had not read yet of the
// socket's output is gone. Sides that end in order go through a real linger set, as in the daemon.
//
// What must hold: every byte a peer receives is the next byte the other peer sent (nothing lost,
// repeated or reordered); no read or write reaches a transport while its connect is pending or
// after it was closed; a side is closed as ended only when its peer ended or the other side did;
// only a failure ends a connection with a reset; and once the input is used up and everything is
// left to run, every byte arrives: the pair either stops with the end passed on after the drain,
// or has relayed both streams completely.
//
// Time is a clock the harness moves by hand: forward between batches, inside one, or inside a
// deadline pass, with the idle and delivery limits the input chose. A pass fires each deadline
// at most once and only what was due at its batch's time, and leaves none of the pair's due; a
// pair ends at a limit only for its reason (no byte moved for the idle limit; after an end or a
// failure, a side took none of what it owed for the delivery limit) and, once a limit has passed,
// within that pass or the next. Where the clock never reached the shortest limit, the outcome is
// checked exactly as without time; elsewhere what arrived must still be a prefix of what was sent.
// Every input runs twice, the second time with half close: a client's end then ends only the
// way to the target, after its last byte, and the target's whole stream still reaches the client.

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzCheck.h"
#include "log/Logger.h"
#include "reactor/NetworkReactor.h"
#include "relay/RelayCounters.h"
#include "relay/RelayPair.h"
#include "socketop/LingerSet.h"
#include "socketop/SocketOp.h"

namespace
{

const int kMaxSteps = 3000;          // steps chosen by one input
const int kMaxSettleRounds = 100000;  // rounds of the settling phase, each moving bytes
const int kTlsOutputLimit = 4 * 16704;
const int64_t kStartMs = 1000000;     // the hand-moved clock at the start of each run

// The reactor's clock: it moves only when the harness moves it.
int64_t g_ClockMs = kStartMs;
int64_t HandClock()
{
    return g_ClockMs;
}

// The kernel between the relay's socket and one peer.
struct CWire
{
    size_t capacity = 4096;       // of each direction
    std::deque<uint8_t> toRelay;  // sent by the peer, not read by the relay yet
    std::deque<uint8_t> toPeer;   // written by the relay, not read by the peer yet
    bool peerEnded = false;       // the peer's stream ends after toRelay
    bool reset = false;           // the connection broke
    bool handshakeInput = false;  // a handshake message from the peer waits for a write

    bool handshakeAnswer = false; // the peer's answer to a pending connect's last flight

    bool Readable() const { return !toRelay.empty() || peerEnded || reset || handshakeInput || handshakeAnswer; }
    bool Writable() const { return toPeer.size() < capacity || reset; }
};

// What the input sets for a transport's next calls; each quirk is used up by the call it hits.
struct CQuirks
{
    int shortRead = 0;                // a read returns at most this many bytes
    int shortWrite = 0;               // a write takes at most this many bytes
    int readSizeSeen = -1;            // a plain side's readable count stops here (an urgent mark)
    bool readWaitsForOutput = false;  // a read first wants the transport's output gone
    bool writeWaitsForInput = false;  // a write first wants a handshake message from the peer
    bool readFails = false;
    bool writeFails = false;
};

// What the harness knows of one side, shared with its transport and kept after the pair has
// deleted the transport.
struct CSideModel
{
    CWire wire;
    CQuirks quirks;
    int fd = -1;
    bool tls = false;
    bool closed = false;         // the relay closed the transport
    // The relay closed it with input unread: the kernel answered with a reset, which threw
    // away what the peer had not read yet.
    bool closedUnread = false;
    bool endSeen = false;        // a read of the relay met the end of the peer's stream
    bool failed = false;         // a failure was scripted for this side
    bool failedInPair = false;   // and the pair met it
    bool released = false;       // the harness is freeing the pair, which closes what is open
    bool outputEnded = false;    // the relay ended its sending direction (EndOutput)
    bool handshakeDone = false;  // the transport's connect has finished
    bool halfClose = false;      // the client side stays open after its peer's end
    CSideModel* other = nullptr;
    // The pair's own calls on the transport, not the linger set's once the side has left it:
    // what the time limits' checks count from.
    struct CIo
    {
        uint64_t readCalls = 0;
        uint64_t reads = 0;     // reads that handed bytes over
        uint64_t bytesRead = 0;
        uint64_t writes = 0;    // writes that took bytes
        uint64_t flushes = 0;   // flushes that put bytes on the wire
        uint64_t bytesOut = 0;  // bytes put on the wire for the peer
    } io;
    int64_t lastTaken = -1;     // batch time of the last write or flush that took bytes
    int64_t lastReadCall = -1;  // batch time of the last read, which may start bytes waiting for the other side
    const CNetworkReactor* reactor = nullptr;
    const CNetworkReactor::ISocketHandler* handler = nullptr;  // the pair's handler of this side
    const CRelayPair* pair = nullptr;  // null once the harness frees it

    bool InPair() const
    {
        uint32_t mask = 0;
        return handler != nullptr && reactor->RegisteredHandler(fd, &mask) == handler;
    }
    // The pair ended at a time limit: an idle pair ends both sides in order, and a side that
    // took nothing of what it owed is cut; neither needs a peer's end.
    bool EndedByTime() const
    {
        return pair != nullptr && (pair->EndCause() == CRelayCounters::END_IDLE_TIMEOUT ||
                                   pair->EndCause() == CRelayCounters::END_DELIVERY_TIMEOUT);
    }
    // The client's end has come, in half close, and the clock has passed the quiet limit since:
    // the target side may have ended in order without its peer's end.
    bool QuietMayHavePassed() const
    {
        const CSideModel& clientSide = halfClose ? *this : *other;
        return clientSide.halfClose && clientSide.endSeen && g_ClockMs - kStartMs >= CRelayPair::HALF_CLOSE_QUIET_MS;
    }
};

class CScriptedOp : public ISocketOp
{
public:
    CScriptedOp(CSideModel* model, int handshakeSteps) : model(model), handshakeSteps(handshakeSteps)
    {
        fd = model->fd;
    }
    ~CScriptedOp() override
    {
        if (!model->closed)
            close(fd);
    }

    int AttachAccepted(int, const CAddress*, int* need) override
    {
        *need = OP_NONE;
        return 0;
    }

    int AttachConnecting(int, const CAddress*, int, int* need) override
    {
        if (handshakeSteps == 0)
        {
            model->handshakeDone = true;
            *need = OP_NONE;
            return 0;
        }
        return Handshake(need);
    }

    int Read(void* buffer, int length, int* need) override
    {
        CheckUsable("Read");
        bool mine = model->InPair();
        model->io.readCalls += mine ? 1 : 0;
        int result = ReadScripted(buffer, length, need);
        if (mine && result > 0)
        {
            ++model->io.reads;
            model->io.bytesRead += static_cast<uint64_t>(result);
        }
        return result;
    }

    int ReadScripted(void* buffer, int length, int* need)
    {
        *need = OP_NONE;
        CWire& wire = model->wire;
        if (model->quirks.readFails || wire.reset)
            return Fail("read");
        if (model->quirks.readWaitsForOutput || (waitingForOutput && !output.empty()))
        {
            model->quirks.readWaitsForOutput = false;
            waitingForOutput = true;
            *need = OP_WRITE;
            return -1;
        }
        waitingForOutput = false;
        return model->tls ? ReadTls(static_cast<uint8_t*>(buffer), length, need)
                          : ReadPlain(static_cast<uint8_t*>(buffer), length, need);
    }

    int Write(const void* data, int length, int* need) override
    {
        CheckUsable("Write");
        CHECK(length > 0, "a write offers bytes");
        CHECK(!model->outputEnded, "no write after the sending direction ended");
        *need = OP_NONE;
        CWire& wire = model->wire;
        if (model->quirks.writeFails || wire.reset)
            return Fail("write");
        if (model->quirks.writeWaitsForInput)
        {
            // A handshake inside the write: the peer's answer arrives, and the write goes on
            // once it has been taken.
            model->quirks.writeWaitsForInput = false;
            wire.handshakeInput = true;
            *need = OP_READ;
            return -1;
        }
        wire.handshakeInput = false;
        size_t room = model->tls ? kTlsOutputLimit - std::min<size_t>(output.size(), kTlsOutputLimit)
                                 : wire.capacity - std::min(wire.toPeer.size(), wire.capacity);
        size_t count = std::min<size_t>(room, static_cast<size_t>(length));
        if (model->quirks.shortWrite > 0)
            count = std::min<size_t>(count, static_cast<size_t>(model->quirks.shortWrite));
        model->quirks.shortWrite = 0;
        if (count == 0)
        {
            *need = OP_WRITE;
            return -1;
        }
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        (model->tls ? output : wire.toPeer).insert((model->tls ? output : wire.toPeer).end(), bytes, bytes + count);
        if (model->InPair())
        {
            ++model->io.writes;
            model->io.bytesOut += model->tls ? 0 : count;
        }
        return static_cast<int>(count);
    }

    int Flush(int* need) override
    {
        CheckUsable("Flush");
        *need = OP_NONE;
        if (model->wire.reset)
            return Fail("flush");
        CWire& wire = model->wire;
        size_t count = std::min(output.size(), wire.capacity - std::min(wire.toPeer.size(), wire.capacity));
        wire.toPeer.insert(wire.toPeer.end(), output.begin(), output.begin() + static_cast<long>(count));
        output.erase(output.begin(), output.begin() + static_cast<long>(count));
        if (count > 0 && model->InPair())
        {
            ++model->io.flushes;
            model->io.bytesOut += count;
        }
        if (!output.empty())
            *need = OP_WRITE;
        return static_cast<int>(count);
    }

    bool HasPendingOutput() const override { return !output.empty(); }

    bool EndOutput() override
    {
        CheckUsable("EndOutput");
        // An orderly end: one of the streams ended and nothing failed.
        CHECK(model->endSeen || model->other->endSeen || model->EndedByTime(),
              "the sending direction ends after the end of a stream or at the idle limit");
        // A reset the relay has not met yet does not count: the end it did meet was orderly. Nor
        // does one that the linger set met after the other side left the pair.
        CHECK(!model->failedInPair && !model->other->failedInPair, "no orderly end after a failure");
        model->outputEnded = true;
        return true;
    }
    int Drain(int* need) override
    {
        CheckUsable("Drain");
        *need = OP_NONE;
        CWire& wire = model->wire;
        if (wire.reset)
            return Fail("drain");
        size_t count = wire.toRelay.size() + held.size();
        wire.toRelay.clear();
        held.clear();
        // A handshake message a write waited for is taken in too (an idle pair may leave such a
        // write behind when it ends).
        wire.handshakeInput = false;
        if (count > 0)
            return static_cast<int>(count);
        if (wire.peerEnded)
        {
            model->endSeen = true;
            return 0;
        }
        *need = OP_READ;
        return -1;
    }
    int PendingOperation() override { return handshakeSteps > 0 ? OP_CONNECT : OP_NONE; }

    int Resume(int* result, int* need) override
    {
        CHECK(!model->closed, "no resume after close");
        if (handshakeSteps == 0)
        {
            *need = OP_NONE;
            return OP_NONE;
        }
        *result = Handshake(need);
        return OP_CONNECT;
    }

    int GetReadSize() override
    {
        if (model->tls)
            return 16384;
        int waiting = static_cast<int>(model->wire.toRelay.size());
        return model->quirks.readSizeSeen >= 0 ? std::min(waiting, model->quirks.readSizeSeen) : waiting;
    }

    bool HasBufferedData() override { return !held.empty(); }
    std::string GetErrorText() override { return "scripted failure"; }

    void Close() override
    {
        CHECK(!model->closed, "a transport is closed once");
        // A side ends as closed only for a reason: its peer's stream ended, a failure, or the
        // other side's end reached it after the drain.
        const CSideModel& other = *model->other;
        CHECK((model->endSeen && !model->halfClose) || model->failed || model->wire.reset || other.endSeen ||
                  other.failed || other.wire.reset || other.closed || model->released || model->EndedByTime() ||
                  model->QuietMayHavePassed(),
              "a side was closed though neither its peer nor the other side ended");
        model->closed = true;
        // The kernel's rule: a close with input unread is a reset, and what the peer had not
        // read of the output is lost with it. Input read ahead into the transport is not unread.
        // A set-up cut short (its connect still pending) had relayed nothing that could be lost.
        if (!model->wire.toRelay.empty() && !model->wire.reset && handshakeSteps == 0)
        {
            model->closedUnread = true;
            model->wire.toPeer.clear();
        }
        close(fd);
    }

    // What the transport still keeps of the relayed bytes, in order: counted as on their way.
    const std::deque<uint8_t>& Output() const { return output; }

private:
    void CheckUsable(const char* call)
    {
        CHECK(!model->closed, call);
        CHECK(handshakeSteps == 0, "no read or write while the connect is pending");
    }

    int Fail(const char* what)
    {
        (void)what;
        model->failed = true;
        model->failedInPair = model->failedInPair || model->InPair();
        return -1;
    }

    int ReadPlain(uint8_t* into, int length, int* need)
    {
        CWire& wire = model->wire;
        size_t count = std::min<size_t>(static_cast<size_t>(length), wire.toRelay.size());
        if (model->quirks.shortRead > 0)
            count = std::min<size_t>(count, static_cast<size_t>(model->quirks.shortRead));
        if (model->quirks.readSizeSeen > 0)
            count = std::min<size_t>(count, static_cast<size_t>(model->quirks.readSizeSeen));
        model->quirks.shortRead = 0;
        model->quirks.readSizeSeen = -1;
        if (count == 0)
            return EndOrWait(length, need);
        std::copy(wire.toRelay.begin(), wire.toRelay.begin() + static_cast<long>(count), into);
        wire.toRelay.erase(wire.toRelay.begin(), wire.toRelay.begin() + static_cast<long>(count));
        if (count < static_cast<size_t>(length))
            *need = OP_READ;  // as read(2): fewer bytes than asked for, the socket is drained
        return static_cast<int>(count);
    }

    int ReadTls(uint8_t* into, int length, int* need)
    {
        CWire& wire = model->wire;
        // One socket read takes whatever has arrived; records wait decrypted inside.
        held.insert(held.end(), wire.toRelay.begin(), wire.toRelay.end());
        wire.toRelay.clear();
        size_t count = std::min<size_t>(static_cast<size_t>(length), held.size());
        if (model->quirks.shortRead > 0)
            count = std::min<size_t>(count, static_cast<size_t>(model->quirks.shortRead));
        model->quirks.shortRead = 0;
        if (count == 0)
            return EndOrWait(length, need);
        std::copy(held.begin(), held.begin() + static_cast<long>(count), into);
        held.erase(held.begin(), held.begin() + static_cast<long>(count));
        if (held.empty())
            *need = OP_READ;
        return static_cast<int>(count);
    }

    // Nothing to hand over: the end of the peer's stream, or a wait for more.
    int EndOrWait(int length, int* need)
    {
        if (length == 0)
            return 0;  // as read(2) asked for nothing
        if (model->wire.peerEnded && model->wire.toRelay.empty() && held.empty())
        {
            model->endSeen = true;
            return 0;
        }
        *need = OP_READ;
        return -1;
    }

    int Handshake(int* need)
    {
        // Each step waits for the peer, alternately for its answer (which is there at once) and
        // for room for a flight.
        --handshakeSteps;
        model->wire.handshakeAnswer = handshakeSteps % 2 == 1;
        if (handshakeSteps == 0)
        {
            model->handshakeDone = true;
            *need = OP_NONE;
            return 1;
        }
        *need = handshakeSteps % 2 == 1 ? OP_READ : OP_WRITE;
        return -1;
    }

    CSideModel* model;
    int handshakeSteps;
    bool waitingForOutput = false;
    std::deque<uint8_t> held;    // read ahead, not handed over yet
    std::deque<uint8_t> output;  // written, not flushed yet
};

// A handler of the harness's own whose deadline moves the clock while a pass runs, as a slow
// host or a paused process does, and then sets itself again for a time between the batch's and
// the clock's present. The pair's handlers later in the same pass must still see the batch's
// time; the pass must fire a deadline at most once, only when it was due at the batch's time,
// and leave one set during it for the next pass.
class CClockHand : public CNetworkReactor::ISocketHandler
{
public:
    CClockHand(CNetworkReactor* reactor, const int* passes, const bool* inPass)
        : ISocketHandler(reactor), passes(passes), inPass(inPass) {}

    void OnEvents(uint32_t) override {}

    void OnDeadline() override
    {
        CHECK(*inPass, "deadlines fire only in a deadline pass");
        CHECK(!armedInPass || armedPass != *passes, "a deadline set during a pass waits for the next pass");
        CHECK(firedPass != *passes, "a pass fires a deadline once");
        CHECK(dueMs <= reactor->Now(), "a pass fires only what was due at the batch's time");
        firedPass = *passes;
        g_ClockMs += moveMs;
        if (rearm)
        {
            rearm = false;
            Set(reactor->Now() + rearmOffsetMs);
        }
    }

    // rearmOffsetMs: from the batch's time, at most moveMs; negative for a time already past.
    void Arm(int64_t due, int64_t move, int64_t rearmOffset)
    {
        moveMs = move;
        rearmOffsetMs = rearmOffset;
        rearm = true;
        Set(due);
    }

    void Disarm() { reactor->ClearDeadline(this); }

    // After the pass of a batch at batchMs: what was due then and set before the pass has fired.
    void CheckPassed(int64_t batchMs) const
    {
        int64_t due = reactor->DueOf(this);
        CHECK(due < 0 || due > batchMs || (armedInPass && armedPass == *passes),
              "a pass fires every deadline due at its time that was set before it");
    }

private:
    void Set(int64_t due)
    {
        dueMs = due;
        armedPass = *passes;
        armedInPass = *inPass;
        reactor->SetDeadline(this, due);
    }

    const int* passes;
    const bool* inPass;
    int64_t dueMs = 0;
    int64_t moveMs = 0;
    int64_t rearmOffsetMs = 0;
    bool rearm = false;
    int armedPass = -1;
    bool armedInPass = false;
    int firedPass = -1;
};

// The two peers and the bytes each has sent and received.
class CHarness
{
public:
    CHarness(FuzzedDataProvider& input, bool halfClose)
        : input(input), reactor(HandClock), linger(&reactor), hand(&reactor, &passes, &inPass)
    {
        client.halfClose = halfClose;
        CHECK(reactor.Init(), "reactor");
        client.other = &target;
        target.other = &client;
        client.wire.capacity = input.ConsumeIntegralInRange<size_t>(1, 8192);
        target.wire.capacity = input.ConsumeIntegralInRange<size_t>(1, 8192);
        target.tls = input.ConsumeBool();
        // Long enough to fill every buffer on the way, short enough that small socket buffers
        // still move it in a few thousand rounds.
        size_t longest = std::min<size_t>(300000, 80 * std::min(client.wire.capacity, target.wire.capacity));
        clientStream = Pattern(input.ConsumeIntegralInRange<size_t>(0, longest), 1);
        targetStream = Pattern(input.ConsumeIntegralInRange<size_t>(0, longest), 2);
        client.fd = eventfd(0, EFD_CLOEXEC);
        target.fd = eventfd(0, EFD_CLOEXEC);
        CHECK(client.fd >= 0 && target.fd >= 0, "eventfd");
        int handshakeSteps = target.tls ? input.ConsumeIntegralInRange<int>(0, 5) : 0;
        clientOp = new CScriptedOp(&client, 0);
        targetOp = new CScriptedOp(&target, handshakeSteps);
        int need = ISocketOp::OP_NONE;
        clientOp->AttachAccepted(client.fd, &address, &need);
        int attached = targetOp->AttachConnecting(target.fd, &address, 0, &need);
        options.halfClose = halfClose;
        options.linger = &linger;
        // Each limit off, or a few seconds: jumps of the clock reach them or stay short of them.
        options.idleTimeout = input.ConsumeBool() ? input.ConsumeIntegralInRange<uint32_t>(1, 10) : 0;
        options.deliveryTimeout = input.ConsumeBool() ? input.ConsumeIntegralInRange<uint32_t>(1, 10) : 0;
        owner.reactor = &reactor;
        pair.reset(new CRelayPair(&reactor, &owner, options, std::unique_ptr<ISocketOp>(clientOp),
                               std::unique_ptr<ISocketOp>(targetOp)));
        CHECK(pair->Start(), "start");
        for (CSideModel* side : {&client, &target})
        {
            uint32_t mask = 0;
            side->reactor = &reactor;
            side->handler = reactor.RegisteredHandler(side->fd, &mask);
            side->pair = pair.get();
        }
        if (attached >= 0)
            pair->OnConnected();
    }

    ~CHarness()
    {
        // Running or stopped, the pair is the harness's. Deleting a running pair closes its
        // transports, and the linger set closes what it still holds.
        client.released = target.released = true;
        client.pair = target.pair = nullptr;
        hand.Disarm();
        pair.reset();
        linger.CloseAll();
    }

    void Step()
    {
        switch (input.ConsumeIntegralInRange(0, 12))
        {
        case 0: ClientWrites(input.ConsumeIntegralInRange<size_t>(1, 20000)); break;
        case 1: ClientReads(input.ConsumeIntegralInRange<size_t>(1, 20000)); break;
        case 2: TargetStep(input.ConsumeIntegralInRange<size_t>(1, 20000)); break;
        case 3: Deliver(client); break;
        case 4: Deliver(target); break;
        case 5: RunDeferred(); break;
        case 6: Quirk(client); break;
        case 7: Quirk(target); break;
        case 8: readerStarted = true; break;
        case 9: EndClientStream(); break;
        case 10: EndTargetStream(); break;
        case 11: Break(input.ConsumeBool() ? client : target); break;
        case 12: MoveClock(); break;
        }
        CheckOrder();
    }

    // Everything left to run, fairly, with no more quirks: the peers move all they can and every
    // readiness that was asked for is reported, until nothing changes any more.
    void Settle()
    {
        client.quirks = CQuirks();
        target.quirks = CQuirks();
        readerStarted = true;
        // The clock stands still from here: what it passed already still fires.
        hand.Disarm();
        int quiet = 0;
        int fruitless = 0;
        for (int round = 0; round < kMaxSettleRounds && quiet < 3; ++round)
        {
            size_t before = Moved();
            // Every step runs each round; a round is active when any of them did something.
            bool active = ClientWrites(SIZE_MAX);
            active = ClientReads(SIZE_MAX) || active;
            for (int i = 0; i < 4; ++i)
                active = TargetStep(SIZE_MAX) || active;
            active = Deliver(client) || active;
            active = Deliver(target) || active;
            active = Pass() || active;
            CheckOrder();
            bool moved = Moved() != before;
            quiet = active || moved ? 0 : quiet + 1;
            fruitless = moved ? 0 : fruitless + 1;
            CHECK(fruitless < 1000, "the pair kept reporting events without moving a byte");
        }
        CHECK(quiet >= 3, "the streams did not settle within the rounds allowed");
        CheckOutcome();
    }

private:
    static std::string Pattern(size_t length, uint32_t seed)
    {
        std::string bytes(length, '\0');
        uint32_t state = seed * 2654435761u + 1;
        for (char& byte : bytes)
        {
            state = state * 1103515245u + 12345u;
            byte = static_cast<char>(state >> 16);
        }
        return bytes;
    }

    // The relay has ended: both sides have left the pair, though they may still linger.
    bool Stopped() const { return pair->Stopped(); }

    // Bytes each peer has sent or received so far: a settling round that changes none is quiet.
    size_t Moved() const { return clientSent + clientReceived.size() + targetSent + targetReceived.size(); }

    // The client's writer pushes what the kernel takes.
    bool ClientWrites(size_t most)
    {
        return Push(client, clientStream, clientSent, clientEnds, most);
    }

    bool ClientReads(size_t most)
    {
        return readerStarted && Pull(client, clientReceived, most);
    }

    // The target: a blocking send of its next chunk, then a blocking receive, and again. While
    // a send of its is blocked it reads nothing. It waits to receive only while the client has
    // bytes it has not received yet, so a relay that does its part never leaves it waiting.
    bool TargetStep(size_t most)
    {
        if (!targetReceiving && targetChunkLeft == 0)
        {
            targetChunkLeft = std::min<size_t>(targetStream.size() - targetSent, 1 + targetSent * 7919 % 24000);
            targetReceiving = targetChunkLeft == 0;
        }
        if (!targetReceiving)
        {
            size_t sentBefore = targetSent;
            bool moved = Push(target, targetStream, targetSent, targetEnds, std::min(most, targetChunkLeft));
            targetChunkLeft -= targetSent - sentBefore;
            targetReceiving = targetChunkLeft == 0;
            return moved;
        }
        if (targetReceived.size() >= clientStream.size())
        {
            targetReceiving = false;
            return false;
        }
        bool moved = Pull(target, targetReceived, std::min<size_t>(most, 1 + targetReceived.size() % 30000));
        targetReceiving = !moved;
        return moved;
    }

    bool Push(CSideModel& side, const std::string& stream, size_t& sent, bool ends, size_t most)
    {
        CWire& wire = side.wire;
        if (wire.reset || wire.peerEnded)
            return false;
        size_t count = std::min({most, stream.size() - sent, wire.capacity - std::min(wire.toRelay.size(), wire.capacity)});
        wire.toRelay.insert(wire.toRelay.end(), stream.begin() + static_cast<long>(sent),
                            stream.begin() + static_cast<long>(sent + count));
        sent += count;
        if (ends && sent == stream.size())
            wire.peerEnded = true;
        return count > 0;
    }

    bool Pull(CSideModel& side, std::string& received, size_t most)
    {
        CWire& wire = side.wire;
        size_t count = std::min(most, wire.toPeer.size());
        received.append(wire.toPeer.begin(), wire.toPeer.begin() + static_cast<long>(count));
        wire.toPeer.erase(wire.toPeer.begin(), wire.toPeer.begin() + static_cast<long>(count));
        return count > 0;
    }

    // Reports the readiness the side registered for and the modelled kernel has, as a
    // level-triggered epoll would; a broken connection reports itself whatever was asked.
    bool Deliver(CSideModel& side)
    {
        if (side.closed)
            return false;
        uint32_t registered = 0;
        CNetworkReactor::ISocketHandler* handler = reactor.RegisteredHandler(side.fd, &registered);
        CHECK(handler != nullptr, "an open side stays registered");
        // The peer's end shows as EPOLLRDHUP, even before the bytes ahead of it are read.
        uint32_t ready = (side.wire.Readable() ? EPOLLIN : 0u) | (side.wire.Writable() ? EPOLLOUT : 0u) |
                         (side.wire.peerEnded ? EPOLLRDHUP : 0u);
        uint32_t events = (registered & ready) | (side.wire.reset ? EPOLLERR | EPOLLHUP : 0u);
        if (events == 0)
            return false;
        // Told to the pair, an end or a failure starts its delivery limit.
        bool tellsEnd = handler == side.handler && (events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0;
        // The event belongs to the batch whose time the reactor read last: a clock moved since
        // then is seen by the next batch.
        Batch([&] {
            endTold = endTold || tellsEnd;
            handler->OnEvents(events);
        });
        return true;
    }

    bool RunDeferred()
    {
        if (!reactor.HasDeferred())
            return false;
        Batch([&] { reactor.RunDeferred(); });
        return true;
    }

    // A batch without events: its clock reading, the deferred work, the deadline pass and the
    // posted work. True when there was deferred work.
    bool Pass()
    {
        bool deferred = reactor.HasDeferred();
        RunPass();
        // A limit that a pass has found passed ends the pair in that pass, or in the next one when
        // a handler of the same pass moved it: never later.
        for (int extra = 0; extra < 2 && Overdue(); ++extra)
            RunPass();
        CHECK(!Overdue(), "a time limit passed and the pair went on");
        return deferred;
    }

    void RunPass()
    {
        ++passes;
        Batch([&] {
            inPass = true;
            reactor.Dispatch(nullptr, 0);
            inPass = false;
        });
        int64_t now = reactor.Now();
        hand.CheckPassed(now);
        if (Stopped())
            return;
        // The pair sets its deadlines from its own times, never for one already past: a pass
        // leaves none of them due, or a handler would fire again and again without ending.
        for (const CSideModel* side : {&client, &target})
        {
            int64_t due = reactor.DueOf(side->handler);
            CHECK(due < 0 || due > now, "a pass leaves no deadline of the pair that was due");
        }
    }

    // Time jumps forward: between batches, inside one (its events still carry the time read
    // before the jump), or inside a pass, where the hand moves the clock from its deadline.
    void MoveClock()
    {
        int64_t amount = input.ConsumeIntegralInRange<int64_t>(0, input.ConsumeBool() ? 12000 : 120000);
        switch (input.ConsumeIntegralInRange(0, 2))
        {
        case 0:
            g_ClockMs += amount;
            Pass();
            break;
        case 1:
            g_ClockMs += amount;
            Deliver(input.ConsumeBool() ? client : target);
            break;
        case 2:
            hand.Arm(g_ClockMs + input.ConsumeIntegralInRange<int64_t>(0, 12000), amount,
                     input.ConsumeIntegralInRange<int64_t>(-1000, amount));
            break;
        }
    }

    // Runs one batch of the reactor's and notes, at the batch's time, what moved and whether the
    // pair learnt of an end or a failure.
    template <typename FBatch>
    void Batch(FBatch run)
    {
        CSideModel::CIo clientBefore = client.io;
        CSideModel::CIo targetBefore = target.io;
        bool owedBefore[2] = {Owes(client), Owes(target)};
        bool stoppedBefore = Stopped();
        run();
        int64_t now = reactor.Now();
        NoteIo(client, clientBefore, now);
        NoteIo(target, targetBefore, now);
        if (endKnownAt < 0 && (endTold || client.endSeen || target.endSeen || client.failed || target.failed))
            endKnownAt = now;
        AfterBatch(stoppedBefore, owedBefore);
    }

    void NoteIo(CSideModel& side, const CSideModel::CIo& before, int64_t now)
    {
        if (side.io.reads != before.reads || side.io.writes != before.writes)
            lastIoAt = now;
        if (side.io.reads != before.reads || side.io.writes != before.writes || side.io.flushes != before.flushes)
            lastMoveAt = now;
        if (side.io.writes != before.writes || side.io.flushes != before.flushes)
            side.lastTaken = now;
        if (side.io.readCalls != before.readCalls)
            side.other->lastReadCall = now;
    }

    void AfterBatch(bool stoppedBefore, const bool owedBefore[2])
    {
        CHECK(stoppedBefore || !Stopped() || owner.disposed, "a pair that stops reports its end");
        CHECK(Stopped() || !owner.disposed, "only a stopped pair reports its end");
        if (stoppedBefore || !Stopped())
            return;
        int64_t now = reactor.Now();
        if (pair->EndCause() == CRelayCounters::END_IDLE_TIMEOUT)
            CHECK(options.idleTimeout > 0 && owner.connectedAt >= 0 &&
                      now >= std::max(lastIoAt, owner.connectedAt) + Ms(options.idleTimeout),
                  "the idle limit ends only a connected pair that moved no byte for that long");
        if (pair->EndCause() == CRelayCounters::END_DELIVERY_TIMEOUT)
            CHECK(options.deliveryTimeout > 0 &&
                      ((owedBefore[0] && now >= EarliestDeliveryEnd(client)) ||
                       (owedBefore[1] && now >= EarliestDeliveryEnd(target))),
                  "the delivery limit ends a pair only when a side took nothing it owed for that long, since an "
                  "end or a failure if there was one");
    }

    static int64_t Ms(uint32_t seconds) { return int64_t{seconds} * 1000; }

    static bool HoldsInput(const CSideModel& side, CScriptedOp* op) { return side.InPair() && op->HasBufferedData(); }

    // The side still belongs to the pair and the pair holds bytes for it.
    bool Owes(const CSideModel& side) const
    {
        return side.InPair() && side.other->io.bytesRead > side.io.bytesOut;
    }

    // When the side's delivery limit passes. It counts from the pair's first news of an end or
    // a failure, the side's last take and the moment bytes began to wait for it, which is one of
    // the other side's reads: the earliest time leaves those reads out, the latest counts them.
    int64_t EarliestDeliveryEnd(const CSideModel& side) const
    {
        return std::max(endKnownAt, side.lastTaken) + Ms(options.deliveryTimeout);
    }
    int64_t LatestDeliveryEnd(const CSideModel& side) const
    {
        return std::max(EarliestDeliveryEnd(side), side.lastReadCall + Ms(options.deliveryTimeout));
    }

    // A limit has passed at the batch's time, and the pair still runs: no byte moved for the
    // idle limit, or a side owed bytes after an end and took none for the delivery limit.
    bool Overdue() const
    {
        if (Stopped())
            return false;
        int64_t now = reactor.Now();
        // Input held inside a transport is the relay's silence, not its peers': no idle end then.
        if (options.idleTimeout > 0 && owner.connectedAt >= 0 && !HoldsInput(client, clientOp) &&
            !HoldsInput(target, targetOp) && now >= std::max(lastMoveAt, owner.connectedAt) + Ms(options.idleTimeout))
            return true;
        if (options.deliveryTimeout == 0 || endKnownAt < 0)
            return false;
        return (Owes(client) && now >= LatestDeliveryEnd(client)) || (Owes(target) && now >= LatestDeliveryEnd(target));
    }

    // The clock has moved far enough for the shortest limit that could apply: the idle and
    // delivery limits, the linger set's, the quiet of a half-closed pair.
    bool TimeMayHaveMattered() const
    {
        int64_t shortest = CLingerSet::LINGER_MS;
        if (options.idleTimeout > 0)
            shortest = std::min(shortest, Ms(options.idleTimeout));
        if (options.deliveryTimeout > 0)
            shortest = std::min(shortest, Ms(options.deliveryTimeout));
        return g_ClockMs - kStartMs >= shortest;
    }

    void Quirk(CSideModel& side)
    {
        CQuirks& quirks = side.quirks;
        switch (input.ConsumeIntegralInRange(0, 6))
        {
        case 0: quirks.shortRead = input.ConsumeIntegralInRange(1, 600); break;
        case 1: quirks.shortWrite = input.ConsumeIntegralInRange(1, 600); break;
        case 2: quirks.readSizeSeen = input.ConsumeIntegralInRange(0, 600); break;
        // A read that waits for output is met only where that output can always leave: the
        // client's reader never stops for good. Toward a naive target no relay could keep
        // such a read alive; the TLS transport never asks for it.
        case 3: quirks.readWaitsForOutput = &side == &client; break;
        case 4: quirks.writeWaitsForInput = side.tls; break;
        case 5: quirks.readFails = input.ConsumeIntegralInRange(0, 15) == 0; break;
        case 6: quirks.writeFails = input.ConsumeIntegralInRange(0, 15) == 0; break;
        }
    }

    void EndClientStream()
    {
        clientEnds = true;
        clientStream.resize(std::max(clientSent, std::min(clientStream.size(), clientSent + 5000)));
        Push(client, clientStream, clientSent, clientEnds, 0);
    }

    void EndTargetStream()
    {
        targetEnds = true;
        targetStream.resize(std::max(targetSent, std::min(targetStream.size(), targetSent + 5000)));
        Push(target, targetStream, targetSent, targetEnds, 0);
    }

    void Break(CSideModel& side)
    {
        if (input.ConsumeIntegralInRange(0, 7) == 0)
            side.wire.reset = true;
    }

    // What each peer has received, followed by what waits for it in the kernel, is the start of
    // what the other peer sent: nothing lost, repeated or reordered.
    void CheckOrder() const
    {
        CheckPrefix(targetReceived, target.wire.toPeer, clientStream, "client to target");
        CheckPrefix(clientReceived, client.wire.toPeer, targetStream, "target to client");
    }

    static void CheckPrefix(const std::string& received, const std::deque<uint8_t>& waiting, const std::string& sent,
                            const char* direction)
    {
        CHECK(received.size() + waiting.size() <= sent.size(), direction);
        CHECK(sent.compare(0, received.size(), received) == 0, direction);
        CHECK(std::equal(waiting.begin(), waiting.end(), sent.begin() + static_cast<long>(received.size()),
                         [](uint8_t byte, char expected) { return byte == static_cast<uint8_t>(expected); }),
              direction);
    }

    // After settling: a pair whose peers both keep their streams open has relayed both streams
    // completely and still runs; an end or a failure has stopped it. The end of a stream that the
    // relay met first reached the other peer only after every byte sent before it. A byte the
    // relay has handed to the kernel has arrived: a naive peer may be blocked in a send, but it
    // reads it once that send fails.
    void CheckOutcome() const
    {
        size_t toTarget = targetReceived.size() + target.wire.toPeer.size();
        size_t toClient = clientReceived.size() + client.wire.toPeer.size();
        bool broken = client.failed || target.failed || client.wire.reset || target.wire.reset;
        // Where the clock may have passed a limit, the pair may have ended at it (the checks of
        // the moment hold the reason to account), and a linger cut short at its limit resets.
        bool timed = TimeMayHaveMattered();
        bool endedByTime = Stopped() && client.EndedByTime();
        CHECK(timed || !endedByTime, "a time limit ended the pair before the clock could reach one");
        // Only a failure, or a limit, may end a connection with a reset.
        CHECK(broken || timed || (!client.closedUnread && !target.closedUnread), "a close met unread input and reset");
        if (!clientEnds && !targetEnds && !broken && !endedByTime)
        {
            CHECK(!Stopped(), "a pair with both streams open keeps running");
            CHECK(toTarget == clientStream.size(), "every byte of the client arrived");
            CHECK(toClient == targetStream.size(), "every byte of the target arrived");
            return;
        }
        // The quiet limit of a half-closed pair ends its target side in order.
        bool quietPassed = g_ClockMs - kStartMs >= CRelayPair::HALF_CLOSE_QUIET_MS;
        if (client.halfClose && client.endSeen && !target.endSeen && !broken && !endedByTime &&
            !(quietPassed && Stopped()))
        {
            CHECK(!Stopped(), "a half-closed pair runs until the target ends");
            CHECK(toTarget == clientStream.size(), "the client's bytes arrived before its end");
            CHECK(target.outputEnded, "the client's end reached the target");
            CHECK(toClient == targetStream.size(), "the target's answer arrived after the client's end");
            return;
        }
        if (client.endSeen || target.endSeen || broken)
            CHECK(Stopped(), "an end or a failure stops the pair once the drain is done");
        // What arrived is a prefix of what was sent (CheckOrder); a limit may have cut the rest.
        if (broken || timed)
            return;
        if (client.endSeen || target.endSeen)
            CHECK(target.outputEnded || !target.handshakeDone, "an orderly end tells the target its stream ended");
        if (client.endSeen && !target.endSeen)
            CHECK(toTarget == clientStream.size(), "the client's bytes arrived before its end");
        if (target.endSeen && !client.endSeen)
            CHECK(toClient == targetStream.size(), "the target's bytes arrived before its end");
    }

    // Takes the pair's reports; the pair itself stays the harness's.
    struct COwner : CPairOwner
    {
        COwner()
            : CPairOwner{[this](CRelayPair*) { connectedAt = reactor->Now(); },
                         [this](CRelayPair*, const CPairEnd& end) {
                             CHECK(!disposed, "a pair reports its end once");
                             CHECK(end.connected == (connectedAt >= 0),
                                   "an ended pair reports whether it had connected");
                             disposed = true;
                         }}
        {
        }
        COwner(const COwner&) = delete;
        COwner& operator=(const COwner&) = delete;
        bool disposed = false;  // the pair has reported its end, which frees it
        const CNetworkReactor* reactor = nullptr;
        int64_t connectedAt = -1;  // batch time of the connect, which the idle limit counts from
    };

    FuzzedDataProvider& input;
    CNetworkReactor reactor;
    COwner owner;
    CLingerSet linger;
    CPairOptions options;
    int passes = 0;
    bool inPass = false;
    CClockHand hand;
    bool endTold = false;     // an event told the pair of a peer's end or a failure
    int64_t endKnownAt = -1;  // batch time at which the pair first learnt of an end or a failure
    int64_t lastIoAt = -1;    // batch time of the pair's last read or write that moved bytes
    int64_t lastMoveAt = -1;  // the same, flushes of its transports counted
    CAddress address;
    CSideModel client;
    CSideModel target;
    CScriptedOp* clientOp = nullptr;  // owned by the pair
    CScriptedOp* targetOp = nullptr;
    std::unique_ptr<CRelayPair> pair;
    std::string clientStream;
    std::string targetStream;
    size_t clientSent = 0;
    size_t targetSent = 0;
    std::string clientReceived;
    std::string targetReceived;
    bool clientEnds = false;
    bool targetEnds = false;
    bool readerStarted = false;
    size_t targetChunkLeft = 0;
    bool targetReceiving = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The pair logs every connection event; a fuzzing run has no use for the lines, but
    // PUMP_FUZZ_DEBUG=1 shows them with the pair's debug lines when an input is replayed.
    if (getenv("PUMP_FUZZ_DEBUG") != nullptr)
        g_Logger.SetDebug(true);
    else
        g_Logger.Open("/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (bool halfClose : {false, true})
    {
        g_ClockMs = kStartMs;
        FuzzedDataProvider input(data, size);
        CHarness harness(input, halfClose);
        for (int step = 0; step < kMaxSteps && input.remaining_bytes() > 0; ++step)
            harness.Step();
        harness.Settle();
    }
    return 0;
}
