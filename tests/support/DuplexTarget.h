#pragma once

// A naive TLS target on 127.0.0.1 (port chosen by the system) for duplex tests of the built
// daemon, written as any simple single-threaded server would be: its one connection runs a
// script of blocking receives and blocking sends of paced sizes. While it is blocked in a send
// it does not read, and while it waits for bytes it does not send, so a relay that lets one
// direction wait on the other stalls with it. It sends the pattern of one seed and checks what it
// receives against the pattern of another, summing both ways. Each blocking call ends at the
// LoopbackServer's socket timeout: that is its idle limit, after which it gives up.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "support/LoopbackServer.h"
#include "support/Pacing.h"
#include "support/TestCa.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace testsupport
{

class PatternSink;
class PatternSource;

class DuplexTarget : public LoopbackServer
{
public:
    enum Order
    {
        ORDER_ALTERNATE,  // a receive, then a send, each of a paced size, until both are done
        ORDER_SEND_FIRST  // every byte it sends before the first one it receives
    };

    struct Script
    {
        Order order;
        int tlsVersion;  // the only protocol version offered: TLS1_2_VERSION or TLS1_3_VERSION
        size_t receive;  // bytes of the client's pattern
        uint64_t receiveSeed;
        size_t send;     // bytes of its own pattern
        uint64_t sendSeed;
        PacingPlan pacing;
        uint64_t pacingSeed;
    };

    // The connection as it stands; the digests are set once it has ended.
    struct Outcome
    {
        bool ended = false;  // after its handshake failed, a fault, or the script and the stream's end
        size_t received = 0;
        size_t sent = 0;
        std::string receivedDigest;
        std::string sentDigest;
        std::string failure;                       // empty while all goes well
        std::chrono::milliseconds longestSend{0};  // the longest that one blocking send took
    };

    DuplexTarget(const ServerCertificate& certificate, const Script& script);
    ~DuplexTarget() override;

    Outcome Snapshot() const;
    // Waits until the connection has ended; false at the deadline.
    bool WaitForEnd(std::chrono::milliseconds deadline) const;

private:
    void Serve(int fd) override;
    void RunScript(SSL* ssl);
    bool ReceivePiece(SSL* ssl, PatternSink& incoming, Pacing& pacing);
    bool SendPiece(SSL* ssl, PatternSource& outgoing, Pacing& pacing);
    // After the script: the client's end of stream must come next, not more bytes.
    bool ExpectEnd(SSL* ssl);
    // Records the failure of a call on ssl with OpenSSL's reason; false for the caller to return.
    bool Fail(SSL* ssl, int result, const std::string& what);
    void Finish(const std::string& failure, const std::string& receivedDigest = "",
                const std::string& sentDigest = "");

    Script script;
    SSL_CTX* context;  // owned
    mutable std::mutex lock;  // guards outcome and connections
    mutable std::condition_variable ended;
    Outcome outcome;
    int connections = 0;
};

}  // namespace testsupport
