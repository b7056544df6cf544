#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/Address.h"
#include "reactor/NetworkReactor.h"

// Connects to one of a host's several addresses: tries them in order, each but the last through
// a non-blocking connect of its own, and goes on to the next when one fails. With a set-up
// deadline, each of those gets an equal share of the time left for it and the ones after it,
// so that an address that drops the connect in silence leaves time for the next. The last
// address is left to the owner, which connects to it as to a host's only address and reports
// its failure as it always does.
// Owned by its IOwner, which must not free it inside the report: the report may come from the
// trial's own handler.
class CAddressTrial : public CNetworkReactor::ISocketHandler
{
public:
    class IOwner
    {
    public:
        // The trial is over: fd is connected to address, which the owner takes; or fd is -1 and
        // address is the last one, to which the owner connects itself. Called once.
        virtual void OnTrialDone(CAddressTrial* trial, const CAddress& address, int fd) = 0;

    protected:
        ~IOwner() = default;
    };

    // addresses: at least two, as they were when the trial began (later answers change
    // nothing); dueMs: the reactor time by which the whole set-up must end, -1 for no limit.
    CAddressTrial(CNetworkReactor* reactor, IOwner* owner, std::vector<CAddress> addresses, int64_t dueMs);
    ~CAddressTrial() override;
    CAddressTrial(const CAddressTrial&) = delete;
    CAddressTrial& operator=(const CAddressTrial&) = delete;

    // Tries the first address; the report may come within the call.
    void Start();
    void OnEvents(uint32_t mask) override;
    // The address's share of the set-up time has passed: it counts as timed out.
    void OnDeadline() override;

private:
    // Connects to the addresses from index on until one is in progress, or reports the last.
    void TryFrom(size_t index);
    // The connect in progress ended: error 0 reports it, anything else tries the next address.
    void Finish(int error);

    IOwner* owner;
    std::vector<CAddress> addresses;
    int64_t dueMs;
    size_t index;  // the address being tried
    int fd;        // its socket, owned until reported; -1 when none
};
