#pragma once

// In-process relay fixtures. The relay is single-threaded, so the tests drive a private reactor
// on the test thread in bounded slices and move their own peers' bytes from the same thread:
// no locks, no races on the relay's counters, and the logger program's forks happen in a
// process with one thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Address.h"
#include "reactor/NetworkReactor.h"
#include "relay/RelayService.h"
#include "socketop/PlainSocketOp.h"
#include "support/DefaultRelayConfig.h"
#include "support/SigpipeGuard.h"
#include "support/TestSupport.h"

namespace testsupport
{

// A reactor of the test's own, run on the calling thread until a condition holds or a deadline
// passes. A 1 ms timer registered beside the relay's sockets re-checks the condition between
// events, so a condition may also move the test peers' bytes. A test that moves time by hand gives
// the reactor its clock; the tick stays on the real one.
class ReactorDriver
{
public:
    explicit ReactorDriver(CNetworkReactor::CClock clock = CNetworkReactor::MonotonicMs);
    ~ReactorDriver();
    ReactorDriver(const ReactorDriver&) = delete;
    ReactorDriver& operator=(const ReactorDriver&) = delete;

    CNetworkReactor* Reactor() { return &reactor; }
    // Runs the loop until done() holds (checked before the first wait and on every tick) or the
    // deadline passes; the result is done() once the loop has returned.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Ends the current RunUntil after the batch being dispatched (for hooks inside the relay).
    void StopAfterBatch() { reactor.Stop(); }
    // Whether the last RunUntil ended by a Stop from inside the loop (StopAfterBatch, or a handler
    // of the code under test), before its condition held and before its deadline.
    bool StoppedFromInside() const { return stoppedInside; }
    // The event mask this reactor's epoll set holds for fd (as the kernel keeps it, so EPOLLERR
    // and EPOLLHUP are always in it), or nothing when fd is not registered.
    std::optional<uint32_t> Registered(int fd) const;

private:
    class CTick : public CNetworkReactor::ISocketHandler
    {
    public:
        explicit CTick(ReactorDriver* driver) : ISocketHandler(&driver->reactor), driver(driver) {}
        void OnEvents(uint32_t mask) override;

    private:
        ReactorDriver* driver;
    };

    CNetworkReactor reactor;
    int epollFd;  // found in /proc after Init: the reactor keeps its descriptor to itself
    int timerFd;
    CTick tick;
    const std::function<bool()>* condition;  // set only while RunUntil runs
    std::chrono::steady_clock::time_point end;
    bool stoppedInside = false;
};

// What a test sees of, and can do to, one transport the relay created. Shared between the
// transport and the test, so it stays readable after the pair has deleted the transport.
struct SideProbe
{
    int fd = -1;
    // Bytes the transport may still write: -1 unlimited; 0 makes Write wait with OP_WRITE as a
    // full socket would; a budget smaller than what is offered gives a short write. The socket
    // itself stays writable, so a waiting side is woken on every wait: keep such phases short.
    long writeBudget = -1;
    int writeCalls = 0;
    int lastOffered = 0;  // length of the latest Write call: the pair's pending bytes for this side
    int lastReadLength = 0;  // length of the latest Read call: the room the pair read into
    int readSizeCalls = 0;   // how often the pair asked how many bytes are waiting
    // When positive, every Read hands over at most this many bytes and says that more may wait,
    // as a TLS transport hands over one record at a time.
    int readLimit = 0;
    long written = 0;
    // Called after every Write with the offered length and the result.
    std::function<void(int offered, int result)> afterWrite;
    // Target side: while set, the connect stays pending (OP_CONNECT) as an unfinished handshake.
    bool holdConnect = false;
    // When positive, the socket's send buffer is set to this size on attach, so that the kernel
    // is full after a few kilobytes instead of megabytes.
    int sendBuffer = 0;
    bool deleted = false;
};

// A plain transport with a probe: real reads and writes on the real socket, except that the
// probe can make writes short or wait, and can keep a connect pending.
class ProbeSocketOp : public CPlainSocketOp
{
public:
    explicit ProbeSocketOp(std::shared_ptr<SideProbe> probe) : probe(std::move(probe)) {}
    ~ProbeSocketOp() override { probe->deleted = true; }

    int AttachAccepted(int fd, const CAddress* peer, int* need) override;
    int AttachConnecting(int fd, const CAddress* target, int viaProxy, int* need) override;
    int Read(void* buffer, int length, int* need) override;
    int Write(const void* data, int length, int* need) override;
    int GetReadSize() override;
    int PendingOperation() override;
    int Resume(int* result, int* need) override;

private:
    std::shared_ptr<SideProbe> probe;
    bool holding = false;  // the held connect is this transport's own; anything else is the base's
};

// Hands out probe transports; the probes stay with the factory, in creation order.
class ProbeFactory : public ISocketOp::IFactory
{
public:
    ISocketOp* Create() override;

    long nextWriteBudget = -1;
    bool nextHoldsConnect = false;
    int nextSendBuffer = 0;
    std::vector<std::shared_ptr<SideProbe>> probes;
};

// One end of a test connection, moved without blocking from inside RunUntil conditions.
class Peer
{
public:
    explicit Peer(int fd = -1) : fd(fd) {}
    ~Peer() { Close(); }
    Peer(Peer&& other) noexcept;
    Peer& operator=(Peer&& other) noexcept;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void Queue(const std::string& bytes) { outgoing += bytes; }
    // Sends what the socket takes of the queued bytes and keeps what has arrived; never blocks.
    // Returns *this so a condition can pump several peers in one expression.
    Peer& Pump();
    bool AllSent() const { return sent == outgoing.size(); }
    void ShutdownWrite();
    void Close();
    // Closes with a zero linger time: the other end sees a reset instead of an end of stream.
    void Reset();
    unsigned short LocalPort() const;

    int fd = -1;
    std::string outgoing;
    size_t sent = 0;
    std::string received;
    bool ended = false;  // end of stream or a failed receive
    int error = 0;       // errno of the failed receive or send, 0 after a normal end
};

// A relay service with probe transports on both sides, listening on 127.0.0.1 port 0, in front
// of a plain loopback target listener; it owns the hosts the relay connects to, and applies its
// configuration (the settings table's defaults unless a test changes them) at Start. Every pair a test creates must end before the harness
// goes: the destructor lifts all write limits and held connects and waits for every pair to be
// deleted, and fails the test if one is left.
class RelayHarness
{
public:
    struct Pair
    {
        Peer client;
        Peer target;
        std::shared_ptr<SideProbe> clientSide;  // the relay's transports of this pair
        std::shared_ptr<SideProbe> targetSide;
    };

    explicit RelayHarness(bool debug = false, CNetworkReactor::CClock clock = CNetworkReactor::MonotonicMs);
    ~RelayHarness();
    RelayHarness(const RelayHarness&) = delete;
    RelayHarness& operator=(const RelayHarness&) = delete;

    // Applies config and starts the relay on 127.0.0.1 port 0; the target defaults to the
    // harness's listener, httpProxy's port 0 means none.
    bool Start(const std::string& loggerProgram = "", CAddress httpProxy = CAddress(),
               std::optional<CAddress> target = std::nullopt);
    // Connects a client, runs the relay until it has accepted it and, when acceptTarget is set,
    // accepts the relay's connection at the target listener. Check the descriptors. A positive
    // receiveBuffer is set on the client's socket before it connects (it then offers a small window).
    Pair Connect(bool acceptTarget = true, int receiveBuffer = 0);
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(10))
    {
        return driver.RunUntil(done, deadline);
    }
    // Whether this reactor holds these bits for fd (other bits ignored).
    bool RegisteredFor(int fd, uint32_t bits) const;
    CAddress TargetAddress() const { return Loopback(targetListener.port); }
    CConnectionEvents& Events() { return service.Events(); }

    static CAddress Loopback(unsigned short port);

    SigpipeGuard sigpipe;
    LogCapture log;
    ReactorDriver driver;
    LoopbackListener targetListener;
    ProbeFactory clientFactory;
    // Shared with the relay, as the daemon's target factory is.
    std::shared_ptr<ProbeFactory> targetFactory = std::make_shared<ProbeFactory>();
    CHostEndpoint targetHost;
    CHostEndpoint httpProxyHost;
    CRelayConfig config;
    CRelayService service;
    unsigned short relayPort = 0;
};

// Moves both peers' bytes (both, every time) and tells whether each has what it expects.
bool Exchanged(Peer& client, const std::string& forClient, Peer& target, const std::string& forTarget);

// "127.0.0.1:port", as the relay's lines show a loopback endpoint.
std::string LoopbackEndpoint(unsigned short port);

// Lines in this order, each with its level tag, others allowed in between.
::testing::AssertionResult InOrder(const std::vector<std::string>& tagged, const std::vector<std::string>& expected);

// Bytes that sender has written and the relay's socket receiverFd (a descriptor of this very
// process) has not read yet: unsent or unacknowledged at the sender plus unread at the receiver.
int BytesInFlight(const Peer& sender, int receiverFd);

// Index of the first line at or after from that starts with prefix, or -1.
int FindLine(const std::vector<std::string>& lines, const std::string& prefix, size_t from = 0);

// Deterministic bytes that differ per seed, so a mix-up between streams shows.
std::string PatternBytes(size_t length, uint32_t seed);

}  // namespace testsupport
