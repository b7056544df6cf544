#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "reactor/NetworkReactor.h"

// Turns SIGINT into a stop of the reactor loop that no moment after Install can lose. The
// handler clears the loop's run flag, which stops a running loop, and also writes a byte to a
// pipe whose read end is registered here: a loop that starts after the signal (and so sets the
// flag again) finds the byte at its first wait and is stopped from OnEvents. SIGUSR1 and SIGHUP
// write a byte of their own to the same pipe, and OnEvents reopens the log file for it, on the
// loop's thread and never inside the handler; SIGHUP runs the reload given with OnReload instead
// where there is one. SIGTERM writes a third kind of byte, for which OnEvents calls the drain
// given with OnDrain (or stops the loop when there is none), and SIGUSR2 a fourth, which starts
// the takeover given with OnTakeover unless a stop or a drain came with it. One per process, a
// local of the service assembly; it removes its pipe from the reactor before it goes.
class CStopRequest : public CNetworkReactor::ISocketHandler
{
public:
    explicit CStopRequest(CNetworkReactor* reactor);
    ~CStopRequest() override;
    CStopRequest(const CStopRequest&) = delete;
    CStopRequest& operator=(const CStopRequest&) = delete;

    // The pipe, its registration and the handlers. Logs its own failure.
    bool Install();
    // What SIGTERM does; called on the loop's thread, once per signal.
    void OnDrain(std::function<void()> drain) { onDrain = std::move(drain); }
    // What SIGHUP does instead of reopening the log file.
    void OnReload(std::function<void()> reload) { onReload = std::move(reload); }
    // What SIGUSR2 does; without it the signal is ignored.
    void OnTakeover(std::function<void()> takeover) { onTakeover = std::move(takeover); }
    void OnEvents(uint32_t mask) override;

private:
    int readFd;   // owned; registered while installed
    int writeFd;  // owned; the handler writes to it
    bool registered;
    std::function<void()> onDrain;
    std::function<void()> onReload;
    std::function<void()> onTakeover;
};
