#pragma once

// An HTTP CONNECT proxy that follows a script, for the failure cases a real proxy will not
// produce on demand: it reads each request header, answers with fixed bytes, and then closes,
// keeps the connection open, resets it, or relays to a loopback port as a real tunnel would.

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

private:
    void Serve(int fd) override;
    void Relay(int fd, const std::string& early);

    std::string reply;
    After after;
    unsigned short relayPort;
    mutable std::mutex lock;  // guards requests
    std::vector<std::string> requests;
};

}  // namespace testsupport
