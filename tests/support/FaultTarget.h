#pragma once

// A TLS target on 127.0.0.1 (port chosen by the system) for fault and load tests of the built
// daemon. Connections are served by a fixed set of worker threads, so tens of thousands of
// connections in a row cost no thread each. After the handshake a connection's first line,
// which the client sends through the daemon, says what it does:
//   "ECHO\n"       send back everything received until the peer ends the stream
//   "FLOOD\n"      send bytes without pause and never read, until the peer is gone or Stop
//   "RESET <n>\n"  echo until n bytes have arrived, then reset the connection (SO_LINGER 0)
//   "STALL\n"      never read again, with a small receive window, and hold the connection open
//                  until the peer is gone or Stop
// The next connections can be made to fail their handshake instead (FailHandshakes). Every
// blocking call wakes up often to notice Stop, so no thread can hang a test.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/TestCa.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace testsupport
{

class FaultTarget
{
public:
    enum Handshake
    {
        HANDSHAKE_GARBAGE,  // read the ClientHello, answer with plain text, close
        HANDSHAKE_CLOSE,    // read the ClientHello, close without answering
        HANDSHAKE_SILENT    // read the ClientHello, never answer, hold until the peer closes
    };

    explicit FaultTarget(const ServerCertificate& certificate);
    ~FaultTarget();
    FaultTarget(const FaultTarget&) = delete;
    FaultTarget& operator=(const FaultTarget&) = delete;

    unsigned short Port() const { return port; }
    // The next connections, in the order they are accepted, fail their handshake this way.
    void FailHandshakes(const std::vector<Handshake>& faults);

    int Handshakes() const { return handshakes; }
    int FailedHandshakes() const { return failedHandshakes; }
    // Connections whose handshake succeeded and that have ended since.
    int Finished() const { return finished; }
    int Resets() const { return resets; }
    // The most connections the daemon held open toward the target at once: counted at each
    // accept, of those accepted and not ended by the daemon yet (still established).
    int PeakEstablished() const { return peakEstablished; }
    // STALL connections that have seen their peer go (an end of stream or a reset).
    int StallsEnded() const { return stallsEnded; }
    // Bytes that FLOOD connections have sent so far.
    size_t Flooded() const { return flooded; }
    // Ends every connection and joins every thread; idempotent.
    void Stop();

private:
    void AcceptLoop();
    // Caller holds lock: established connections among those accepted, the new one included.
    int EstablishedNow() const;
    void WorkerLoop();
    struct Accepted
    {
        int fd;
        int fault;  // a Handshake, taken in accept order, or -1
    };

    void Serve(const Accepted& connection);
    void ServeFault(int fd, Handshake fault);
    // Reads and drops until the peer ends the stream or the target stops.
    void AwaitPeerEnd(int fd);
    void ServeTls(int fd);
    // Blocking; false when the peer is gone or the target stops.
    bool WriteAll(SSL* ssl, const char* data, size_t length);
    void Echo(SSL* ssl, int fd, std::vector<char> early, size_t resetAfter);
    void Flood(SSL* ssl);
    void Stall(int fd);

    SSL_CTX* context;  // owned
    int listenFd;
    unsigned short port;
    std::atomic<bool> stopping;
    std::atomic<int> handshakes;
    std::atomic<int> failedHandshakes;
    std::atomic<int> finished;
    std::atomic<int> resets;
    std::atomic<size_t> flooded;
    std::atomic<int> peakEstablished;
    std::atomic<int> stallsEnded;
    std::mutex lock;                 // guards waiting, faults and active
    std::condition_variable wakeup;  // a connection is waiting, or Stop
    std::deque<Accepted> waiting;    // not yet taken by a worker
    std::deque<Handshake> faults;
    std::set<int> active;            // being served; Stop shuts them down
    std::thread acceptor;
    std::vector<std::thread> workers;
};

}  // namespace testsupport
