#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/Address.h"
#include "settings/DaemonSettings.h"

class CMetricsService;
class CRelayService;
class CStatusService;

// What a reload changes in the running service; all borrowed from the service assembly.
struct CRunningService
{
    CRelayService* relay;
    CHostEndpoint* target;
    CHostEndpoint* httpProxy;
    CStatusService* status;
    CMetricsService* metrics;
    // The clients' socket is the service manager's: it serves whatever the file says.
    bool listenerFixed;
};

// The keys whose change a reload cannot apply, as the settings table's reload column marks them:
// each one that changed is named in a warning and gets its running value back in next. Returns
// the names in the order warned of. listenerFixed: the service manager holds the clients' socket.
std::vector<std::string> KeepRestartKeys(CDaemonSettings& next, const CDaemonSettings& running, bool listenerFixed);

// SIGHUP: the configuration file is read and checked again as -t checks it (the settings, the
// target's TLS context with its client certificate, the logger program). A valid file is taken
// by the pairs made from then on: the target and the HTTP proxy, the TLS settings (key pins and
// the CRL file, read again, included), timeouts and limits, the allowed networks, half close
// and the PROXY protocol, event details, the logger program and the debug lines; the pairs
// already open keep what they started with. Keys that only a restart applies are named in a
// warning each and keep their running value; changed listening, status and metrics addresses
// are moved to. An invalid file changes nothing.
// Either way the log file is reopened and systemd hears RELOADING=1, then READY=1.
// A local of the service assembly; the relay and the two hosts are borrowed. The target
// factory a reload makes goes to the relay, which shares it with the transports made from it:
// the one it replaces goes once the last of its connections has closed.
class CReload
{
public:
    CReload(std::string configPath, const CDaemonSettings& running, bool debugOption, const CRunningService& service);
    CReload(const CReload&) = delete;
    CReload& operator=(const CReload&) = delete;

    void Run();

private:
    // The file's settings, or nothing after the messages of what is wrong.
    std::optional<CDaemonSettings> Load() const;
    // Moves the listening, status and metrics sockets to their new addresses, each new socket
    // open before the old one closes; one that cannot move (a port below 1024 after the rights
    // went, an address in use) is named in a warning and keeps its running value. Turning the
    // status or metrics port on or off takes a restart.
    void MoveListeners(CDaemonSettings& next, std::vector<std::string>& notApplied) const;

    std::string configPath;
    CDaemonSettings running;
    bool debugOption;
    CRunningService service;
};
