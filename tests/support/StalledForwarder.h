#pragma once

// A TCP forwarder on 127.0.0.1 toward upstreamPort whose listen queue is full and which accepts
// nothing until Open: a connect to it stays unanswered, its SYNs dropped, as toward a host that
// drops them. After Open it relays every connection to the upstream port, the waiting ones
// first, so the same address then leads to a working target.

#include <vector>

#include "support/LoopbackServer.h"

namespace testsupport
{

class StalledForwarder : public LoopbackServer
{
public:
    explicit StalledForwarder(unsigned short upstreamPort);
    ~StalledForwarder() override;

    // Whether a connect no longer completes: the queue is full.
    bool Stalled() const { return stalled; }
    // Lets go of the connections that fill the queue, starts accepting, and returns once those
    // have left the queue.
    void Open();

private:
    void Serve(int fd) override;
    void CloseFillers();

    unsigned short upstreamPort;
    std::vector<int> fillers;  // owned until Open
    int queued = 0;  // fillers whose connect completed: they sit in the queue
    bool stalled = false;
};

}  // namespace testsupport
