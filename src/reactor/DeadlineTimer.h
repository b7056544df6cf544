#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "reactor/NetworkReactor.h"

// A handler with a deadline and no socket, for an owner that waits on time alone: action runs
// when the deadline comes due. Periodic work re-arms it from its action, counting from the
// batch's time, so a late pass (a paused process) never makes it run twice in a row. A member
// of its owner; going, it clears what is pending.
class CDeadlineTimer : public CNetworkReactor::ISocketHandler
{
public:
    CDeadlineTimer(CNetworkReactor* reactor, std::function<void()> action)
        : ISocketHandler(reactor), action(std::move(action))
    {
    }
    ~CDeadlineTimer() override { reactor->ClearDeadline(this); }
    CDeadlineTimer(const CDeadlineTimer&) = delete;
    CDeadlineTimer& operator=(const CDeadlineTimer&) = delete;

    void ArmAt(int64_t dueMs) { reactor->SetDeadline(this, dueMs); }
    void ArmIn(int64_t delayMs) { reactor->SetDeadline(this, reactor->Now() + delayMs); }
    void Clear() { reactor->ClearDeadline(this); }
    bool Armed() const { return reactor->HasDeadline(this); }
    void OnEvents(uint32_t) override {}
    void OnDeadline() override { action(); }

private:
    std::function<void()> action;
};
