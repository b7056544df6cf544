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
#include "relay/RelayPair.h"
#include "socketop/LingerSet.h"
#include "socketop/SocketOp.h"

namespace
{

const int kMaxSteps = 3000;          // steps chosen by one input
const int kMaxSettleRounds = 100000;  // rounds of the settling phase, each moving bytes
const int kTlsOutputLimit = 4 * 16704;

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
    bool released = false;       // the harness is freeing the pair, which closes what is open
    bool outputEnded = false;    // the relay ended its sending direction (EndOutput)
    bool handshakeDone = false;  // the transport's connect has finished
    bool halfClose = false;      // the client side stays open after its peer's end
    CSideModel* other = nullptr;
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
        if (!output.empty())
            *need = OP_WRITE;
        return static_cast<int>(count);
    }

    bool HasPendingOutput() const override { return !output.empty(); }

    bool EndOutput() override
    {
        CheckUsable("EndOutput");
        // An orderly end: one of the streams ended and nothing failed.
        CHECK(model->endSeen || model->other->endSeen, "the sending direction ends after the end of a stream");
        // A reset the relay has not met yet does not count: the end it did meet was orderly.
        CHECK(!model->failed && !model->other->failed, "no orderly end after a failure");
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
                  other.failed || other.wire.reset || other.closed || model->released,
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

// The two peers and the bytes each has sent and received.
class CHarness
{
public:
    CHarness(FuzzedDataProvider& input, bool halfClose) : input(input), linger(&reactor)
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
        CPairOptions options;
        options.halfClose = halfClose;
        options.linger = &linger;
        pair.reset(new CRelayPair(&reactor, &owner, options, std::unique_ptr<ISocketOp>(clientOp),
                               std::unique_ptr<ISocketOp>(targetOp)));
        CHECK(pair->Start(), "start");
        if (attached >= 0)
            pair->OnConnected();
    }

    ~CHarness()
    {
        // Running or stopped, the pair is the harness's. Deleting a running pair closes its
        // transports, and the linger set closes what it still holds.
        client.released = target.released = true;
        pair.reset();
        linger.CloseAll();
    }

    void Step()
    {
        switch (input.ConsumeIntegralInRange(0, 11))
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
            active = RunDeferred() || active;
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
        uint32_t ready = (side.wire.Readable() ? EPOLLIN : 0u) | (side.wire.Writable() ? EPOLLOUT : 0u);
        uint32_t events = (registered & ready) | (side.wire.reset ? EPOLLERR | EPOLLHUP : 0u);
        if (events == 0)
            return false;
        bool stoppedBefore = Stopped();
        handler->OnEvents(events);
        AfterBatch(stoppedBefore);
        return true;
    }

    bool RunDeferred()
    {
        if (!reactor.HasDeferred())
            return false;
        bool stoppedBefore = Stopped();
        reactor.RunDeferred();
        AfterBatch(stoppedBefore);
        return true;
    }

    void AfterBatch(bool stoppedBefore)
    {
        CHECK(stoppedBefore || !Stopped() || owner.disposed, "a pair that stops asks to be disposed of");
        CHECK(Stopped() || !owner.disposed, "only a stopped pair is disposed of");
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
        // Only a failure may end a connection with a reset.
        CHECK(broken || (!client.closedUnread && !target.closedUnread), "a close met unread input and reset");
        if (!clientEnds && !targetEnds && !broken)
        {
            CHECK(!Stopped(), "a pair with both streams open keeps running");
            CHECK(toTarget == clientStream.size(), "every byte of the client arrived");
            CHECK(toClient == targetStream.size(), "every byte of the target arrived");
            return;
        }
        if (client.halfClose && client.endSeen && !target.endSeen && !broken)
        {
            CHECK(!Stopped(), "a half-closed pair runs until the target ends");
            CHECK(toTarget == clientStream.size(), "the client's bytes arrived before its end");
            CHECK(target.outputEnded, "the client's end reached the target");
            CHECK(toClient == targetStream.size(), "the target's answer arrived after the client's end");
            return;
        }
        if (client.endSeen || target.endSeen || broken)
            CHECK(Stopped(), "an end or a failure stops the pair once the drain is done");
        if (broken)
            return;
        if (client.endSeen || target.endSeen)
            CHECK(target.outputEnded || !target.handshakeDone, "an orderly end tells the target its stream ended");
        if (client.endSeen && !target.endSeen)
            CHECK(toTarget == clientStream.size(), "the client's bytes arrived before its end");
        if (target.endSeen && !client.endSeen)
            CHECK(toClient == targetStream.size(), "the target's bytes arrived before its end");
    }

    // Takes the pair's reports; the pair itself stays the harness's.
    struct COwner : IPairOwner
    {
        void OnConnect(const CRelayPair*) override {}
        void OnDisconnect(const CRelayPair*) override {}
        void OnTargetFailure(const CAddress*, uint32_t, int, int, const char*) override {}
        void Dispose(CRelayPair*) override
        {
            CHECK(!disposed, "a pair is disposed of once");
            disposed = true;
        }
        bool disposed = false;
    };

    FuzzedDataProvider& input;
    CNetworkReactor reactor;
    COwner owner;
    CLingerSet linger;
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
        FuzzedDataProvider input(data, size);
        CHarness harness(input, halfClose);
        for (int step = 0; step < kMaxSteps && input.remaining_bytes() > 0; ++step)
            harness.Step();
        harness.Settle();
    }
    return 0;
}
