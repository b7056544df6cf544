#pragma once

// A TLS echo server on 127.0.0.1 (port chosen by the system) for end-to-end tests of the built
// daemon: every connection, on its own thread, completes the handshake and sends back each
// piece it receives until the peer ends the stream. Unlike TlsServer it keeps no copy of the
// bytes, only their count and SHA-256 per connection, so it can carry many connections of
// tens of megabytes at once.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "support/LoopbackServer.h"
#include "support/TestCa.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace testsupport
{

class TlsEchoTarget : public LoopbackServer
{
public:
    // One connection whose stream has ended, after its handshake succeeded.
    struct Record
    {
        size_t bytes;
        std::string digest;  // SHA-256 (lower-case hex) of everything received
    };

    // host and wanted: the loopback address and port to listen on (see LoopbackServer).
    explicit TlsEchoTarget(const ServerCertificate& certificate, const char* host = "127.0.0.1",
                           unsigned short wanted = 0);
    ~TlsEchoTarget() override;

    // From now on a connection that sends nothing is held until its peer ends it or Stop,
    // instead of ending when the socket's timeout passes: for tests that keep clients idle.
    void HoldIdleConnections() { holdIdle = true; }

    int Handshakes() const { return handshakes; }
    int FailedHandshakes() const { return failedHandshakes; }
    std::vector<Record> Finished() const;
    // Waits until `count` connections have ended; false at the deadline.
    bool WaitForFinished(size_t count, std::chrono::milliseconds deadline) const;

private:
    void Serve(int fd) override;
    // Whether a read that gave result only met the socket's timeout on a connection to hold.
    bool HeldWhileIdle(SSL* ssl, int result) const;

    SSL_CTX* context;  // owned
    std::atomic<int> handshakes;
    std::atomic<int> failedHandshakes;
    std::atomic<bool> holdIdle{false};
    mutable std::mutex lock;  // guards finished
    std::vector<Record> finished;
};

}  // namespace testsupport
