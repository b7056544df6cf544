#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/Address.h"
#include "shell/ProxySettings.h"
#include "socketop/SocketOp.h"

class CProxyManager;

// SIGHUP: the configuration file is read and checked again as -t checks it (the settings, the
// target's TLS context with its client certificate, the logger program). A valid file is taken
// by the pairs made from then on: the target and the HTTP proxy, the TLS settings (key pins and
// the CRL file, read again, included), timeouts and limits, the allowed networks, half close
// and the PROXY protocol, event details, the logger program and the debug lines; the pairs
// already open keep what they started with. Keys that only a restart applies
// are named in a warning each and keep their running value. An invalid file changes nothing.
// Either way the log file is reopened and systemd hears RELOADING=1, then READY=1.
// A local of the service assembly; the manager and the two hosts are borrowed, the target
// factories made by reloads are owned here, since open pairs' transports may still use them.
class CReload
{
public:
    CReload(std::string configPath, const CProxySettings& running, bool debugOption, CProxyManager* manager,
            CHostEndpoint* target, CHostEndpoint* httpProxy);
    ~CReload();
    CReload(const CReload&) = delete;
    CReload& operator=(const CReload&) = delete;

    void Run();

private:
    // The file's settings, or nothing after the messages of what is wrong.
    std::unique_ptr<CProxySettings> Load() const;
    // Warns of each key that changed and that only a restart applies, and keeps its running value.
    void KeepRestartKeys(CProxySettings& next) const;

    std::string configPath;
    CProxySettings running;
    bool debugOption;
    CProxyManager* manager;
    CHostEndpoint* target;
    CHostEndpoint* httpProxy;
    std::vector<std::unique_ptr<ISocketOp::IFactory>> factories;
};
