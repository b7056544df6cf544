#pragma once

// A real TLS server on 127.0.0.1 (port chosen by the system) for tests of the TLS transport and
// of the relay. Each connection is served on its own thread with blocking OpenSSL calls; every
// wait is bounded and Stop (or destruction) ends all connections.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "support/LoopbackServer.h"
#include "support/TestCa.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace testsupport
{

class TlsServer : public LoopbackServer
{
public:
    enum Mode
    {
        ECHO,                    // handshake, then send back everything received until the peer closes;
                                 // close_notify answers close_notify
        SEND_THEN_CLOSE,         // handshake, send the payload, close_notify, close
        SEND_THEN_DROP,          // handshake, send the payload, close without close_notify
        GREET_THEN_ECHO,         // TLS 1.2 at most; the end of the handshake and the payload leave in
                                 // one segment; then as ECHO
        GARBAGE,                 // read the ClientHello, answer with the payload as plain bytes, close
        CLOSE_DURING_HANDSHAKE   // read the ClientHello, close without answering
    };

    TlsServer(const ServerCertificate& certificate, Mode mode, const std::string& payload = "");
    ~TlsServer() override;

    // While held, connections are accepted but their handshake waits (bounded by the socket
    // timeout), so a client can be shown to wait for the server's answer.
    void HoldHandshakes();
    void ReleaseHandshakes();

    // Settings for the handshakes to come; call before the first client connects.
    // TLS 1.2 at most.
    void UseTls12();
    // Sessions are entries of the server's own cache, named by their ID (TLS 1.2) or by a
    // ticket that names such an entry (TLS 1.3), instead of self-contained tickets.
    void IssueSessionIds();
    // Takes the other server's ticket keys, so that each resumes the other's tickets: a session
    // offered to the wrong one of the two is resumed, not refused.
    void ShareTicketKeys(const TlsServer& other);

    int Handshakes() const { return handshakes; }
    // Handshakes that resumed an earlier session instead of making a new one.
    int Resumptions() const { return resumptions; }
    // Everything the connections received after their handshakes, in arrival order.
    std::string Received() const;

private:
    void Serve(int fd) override;
    void ServeTls(int fd);
    void ServeRaw(int fd);
    static void HalfCloseAndDrain(int fd);

    Mode mode;
    std::string payload;
    SSL_CTX* context;  // owned
    std::atomic<int> handshakes;
    std::atomic<int> resumptions;
    mutable std::mutex lock;  // guards received and held
    std::condition_variable released;
    bool held;
    std::string received;
};

}  // namespace testsupport
