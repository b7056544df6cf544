#pragma once

// An HTTP CONNECT proxy on 127.0.0.1 whose next connections misbehave in a chosen way and whose
// later ones tunnel properly to 127.0.0.1:targetPort, so a test can show that a client after a
// broken proxy answer is served again. Faults are taken in the order the requests arrive.

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "support/LoopbackServer.h"

namespace testsupport
{

class FaultProxy : public LoopbackServer
{
public:
    enum Answer
    {
        ANSWER_GARBAGE,  // a complete header of no HTTP at all, then close
        ANSWER_CUT,      // the first bytes of a 200 status line, then close
        ANSWER_NOTHING,  // close without a byte
        ANSWER_SILENCE   // never answer; hold the connection until the daemon closes it
    };

    explicit FaultProxy(unsigned short targetPort);
    ~FaultProxy() override;

    void FailNext(const std::vector<Answer>& answers);
    int Tunnels() const { return tunnels; }

private:
    void Serve(int fd) override;

    unsigned short targetPort;
    std::atomic<int> tunnels;
    std::mutex lock;  // guards faults
    std::deque<Answer> faults;
};

}  // namespace testsupport
