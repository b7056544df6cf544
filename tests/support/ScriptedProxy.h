#pragma once

// An HTTP CONNECT proxy that follows a script, for the failure cases a real proxy will not
// produce on demand: it reads each request header, answers with fixed bytes, and then closes,
// keeps the connection open, resets it, or relays to a loopback port as a real tunnel would. A
// relay keeps the first reads it takes from its client, one by one, to show how the client's
// bytes were cut into segments.

#include <mutex>
#include <string>
#include <vector>

#include "support/LoopbackServer.h"

namespace testsupport
{

class ScriptedProxy : public LoopbackServer
{
public:
    enum After
    {
        CLOSE,  // close right after the reply (an empty reply: close without answering)
        HOLD,   // keep the connection open until the client closes it or Stop
        RELAY,  // relay both ways to 127.0.0.1:relayPort until either end closes
        RESET   // reset the connection (RST) right after the reply
    };

    explicit ScriptedProxy(const std::string& reply, After after = CLOSE, unsigned short relayPort = 0);
    ~ScriptedProxy() override;

    // The request headers received so far, one entry per connection, each up to and including
    // its CR LF CR LF.
    std::vector<std::string> Requests() const;
    // Waits until `count` requests have arrived; false at the deadline.
    bool WaitForRequests(size_t count, int timeoutMs = 10000) const;
    // For each relayed connection, in the order their requests arrived: the bytes of each of
    // the first RECORDED_READS reads from the client after the request header.
    std::vector<std::vector<std::string>> TunnelReads() const;

    enum
    {
        RECORDED_READS = 16
    };

private:
    void Serve(int fd) override;
    void RecordRead(size_t connection, const char* bytes, size_t length);

    std::string reply;
    After after;
    unsigned short relayPort;
    mutable std::mutex lock;  // guards requests and tunnelReads
    std::vector<std::string> requests;
    std::vector<std::vector<std::string>> tunnelReads;  // one entry per request
};

}  // namespace testsupport
