#pragma once

#include <functional>
#include <utility>

#include "reactor/NetworkReactor.h"

// A handler with deadlines and no socket, for an owner that waits on time alone: the owner sets
// and clears its deadline on the reactor, and action runs when one comes due. A member of its
// owner, which clears a pending deadline before it goes.
class CDeadlineTimer : public CNetworkReactor::ISocketHandler
{
public:
    CDeadlineTimer(CNetworkReactor* reactor, std::function<void()> action)
        : ISocketHandler(reactor), action(std::move(action))
    {
    }
    void OnEvents(uint32_t, bool*) override {}
    void OnDeadline(bool*) override { action(); }

private:
    std::function<void()> action;
};
