#pragma once

#include <functional>
#include <utility>

#include "reactor/NetworkReactor.h"

// Turns the daemon's signals into work on the loop's thread, never inside a handler. Each
// signal's handler writes one byte naming its request to a pipe whose read end is registered
// here, and OnEvents acts on what the pipe holds:
//   SIGINT   stop: the handler also clears the loop's run flag, which stops a running loop; a
//            loop that starts after the signal (and so sets the flag again) finds the byte at its
//            first wait and is stopped from OnEvents, so no moment after Install loses a stop.
//   SIGTERM  the drain given with OnDrain, once per signal (a stop where there is none).
//   SIGHUP   the reload given with OnReload (a reopening of the log file where there is none).
//   SIGUSR1  the log file is reopened.
//   SIGUSR2  the takeover given with OnTakeover, unless a stop or a drain came with it.
// SIGPIPE is caught and does nothing, so that a write to a gone peer fails with EPIPE.
// One per process, a local of the service assembly; it removes its pipe from the reactor before
// it goes.
class CSignalPipe : public CNetworkReactor::ISocketHandler
{
public:
    // What a signal asks of the loop; the byte its handler writes.
    enum ERequest : char
    {
        REQUEST_STOP = 's',
        REQUEST_DRAIN = 'd',
        REQUEST_RELOAD = 'r',
        REQUEST_REOPEN = 'h',
        REQUEST_TAKEOVER = 'u',
    };
    // The one place a signal is given its request.
    struct CSignalRow
    {
        int number;
        ERequest request;
    };
    static const CSignalRow SIGNALS[5];

    explicit CSignalPipe(CNetworkReactor* reactor);
    ~CSignalPipe() override;
    CSignalPipe(const CSignalPipe&) = delete;
    CSignalPipe& operator=(const CSignalPipe&) = delete;

    // The pipe, its registration and the handlers, SIGPIPE's last. Logs its own failure.
    bool Install();
    // What SIGTERM does; called on the loop's thread, once per signal.
    void OnDrain(std::function<void()> drain) { onDrain = std::move(drain); }
    // What SIGHUP does instead of reopening the log file.
    void OnReload(std::function<void()> reload) { onReload = std::move(reload); }
    // What SIGUSR2 does; without it the signal is ignored.
    void OnTakeover(std::function<void()> takeover) { onTakeover = std::move(takeover); }
    void OnEvents(uint32_t mask) override;

private:
    // What the pipe held since the last time, as counts of each request.
    struct CPending
    {
        bool stop = false;
        bool reopen = false;
        bool reload = false;
        bool takeover = false;
        int drains = 0;
    };
    CPending ReadPending();
    void Act(CPending pending);

    int readFd;   // owned; registered while installed
    int writeFd;  // owned; the handler writes to it
    bool registered;
    std::function<void()> onDrain;
    std::function<void()> onReload;
    std::function<void()> onTakeover;
};
