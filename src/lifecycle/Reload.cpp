#include "lifecycle/Reload.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "config/ConfigFile.h"
#include "log/Logger.h"
#include "relay/ExternalLogger.h"
#include "relay/RelayService.h"
#include "shell/Service.h"
#include "settings/RelayConfigOf.h"
#include "settings/SettingsTable.h"
#include "status/MetricsService.h"
#include "status/StatusService.h"

namespace
{
// systemd wants the reload's start stamped on the monotonic clock.
void NotifyReloading()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu",
               static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + static_cast<unsigned long long>(now.tv_nsec / 1000));
}
std::string JoinKeys(const std::vector<std::string>& keys)
{
    std::string joined;
    for (const std::string& key : keys)
        joined += (joined.empty() ? "" : ", ") + key;
    return joined;
}
}  // namespace

CReload::CReload(std::string configPath, const CDaemonSettings& running, bool debugOption,
                 const CRunningService& service)
    : configPath(std::move(configPath)), running(running), debugOption(debugOption), service(service)
{
}

void CReload::Run()
{
    NotifyReloading();
    g_Logger.Reopen();
    std::unique_ptr<CDaemonSettings> next = Load();
    std::shared_ptr<ISocketOp::IFactory> factory = next ? MakeTargetFactory(*next) : nullptr;
    CExternalLogger probe;
    if (!factory || (!next->loggerProgram.empty() && !probe.SetProgram(next->loggerProgram)))
    {
        g_Logger.Log(LOG_ERROR) << "Configuration not reloaded, keeping the running one";
        sd_notify(0, "READY=1");
        return;
    }
    // The keys that keep their running values, for the reload's last line.
    std::vector<std::string> notApplied;
    KeepRestartKeys(*next, notApplied);
    MoveListeners(*next, notApplied);
    // A host the resolver keeps current is left alone while its name stays the same.
    if (next->targetHost != running.targetHost)
        *service.target = next->targetHost;
    if (next->httpProxyHost != running.httpProxyHost)
        *service.httpProxy = next->httpProxyHost;
    service.relay->Apply(RelayConfigOf(*next, std::move(factory)));
    g_Logger.SetDebug(debugOption || next->debugLog);
    running = *next;
    if (notApplied.empty())
        g_Logger.Log(LOG_INFO) << "Configuration reloaded";
    else
        g_Logger.Log(LOG_WARN) << "Configuration reloaded in part: not applied " << JoinKeys(notApplied)
                               << ", which keep their running values";
    sd_notify(0, "READY=1");
}

std::unique_ptr<CDaemonSettings> CReload::Load() const
{
    CConfigFile config;
    int error = 0;
    if (!config.Load(configPath.c_str(), &error))
    {
        g_Logger.Log(LOG_ERROR) << "Could not read configuration file " << configPath << ": " << strerror(error)
                                << "\n";
        return nullptr;
    }
    CDaemonSettings mainSettings;
    ReadMainSettings(config, mainSettings);
    // In the foreground the log is standard output whatever the file says, as at start-up.
    if (running.logFile.empty())
        mainSettings.logFile.clear();
    std::optional<CDaemonSettings> next = BuildDaemonSettings(config, mainSettings);
    if (!next)
    {
        g_Logger.Log(LOG_ERROR) << "Invalid configuration file " << configPath;
        return nullptr;
    }
    return std::unique_ptr<CDaemonSettings>(new CDaemonSettings(*next));
}

void CReload::MoveListeners(CDaemonSettings& next, std::vector<std::string>& notApplied) const
{
    auto move = [&notApplied](const char* keys, CAddress& value, const CAddress& runningValue, auto moveTo) {
        if (value == runningValue)
            return;
        if (moveTo(value))
        {
            g_Logger.Log(LOG_INFO) << "Setting " << keys << " changed: now listening on " << AddressToString(value);
            return;
        }
        g_Logger.Log(LOG_WARN) << "Setting " << keys << " changed: cannot listen on " << AddressToString(value)
                               << ", still on " << AddressToString(runningValue) << " until the next restart";
        value = runningValue;
        notApplied.push_back(keys);
    };
    move("ListenInterface/ListenPort", next.listenAddress, running.listenAddress,
         [this](const CAddress& address) { return service.relay->MoveListener(address); });
    move("StatusInterface/StatusPort", next.statusAddress, running.statusAddress,
         [this](const CAddress& address) { return service.status->Listen(address); });
    move("MetricsInterface/MetricsPort", next.metricsAddress, running.metricsAddress,
         [this](const CAddress& address) { return service.metrics->Listen(address); });
}

void CReload::KeepRestartKeys(CDaemonSettings& next, std::vector<std::string>& notApplied) const
{
    auto keep = [&notApplied](const char* keys, auto& value, const auto& runningValue, bool changed) {
        if (!changed)
            return;
        g_Logger.Log(LOG_WARN) << "Setting " << keys << " changed: it takes effect at the next restart";
        value = runningValue;
        notApplied.push_back(keys);
    };
    keep("ListenInterface/ListenPort", next.listenAddress, running.listenAddress,
         service.listenerFixed && next.listenAddress != running.listenAddress);
    auto turned = [](const CAddress& a, const CAddress& b) { return (a.port == 0) != (b.port == 0); };
    keep("StatusInterface/StatusPort", next.statusAddress, running.statusAddress,
         turned(next.statusAddress, running.statusAddress));
    keep("MetricsInterface/MetricsPort", next.metricsAddress, running.metricsAddress,
         turned(next.metricsAddress, running.metricsAddress));
    keep("User", next.user, running.user, next.user != running.user);
    keep("PidFile", next.pidFile, running.pidFile, next.pidFile != running.pidFile);
    keep("ReusePort", next.reusePort, running.reusePort, next.reusePort != running.reusePort);
    keep("LogFile", next.logFile, running.logFile, next.logFile != running.logFile);
    keep("ListenBacklog", next.limits.listenBacklog, running.limits.listenBacklog,
         next.limits.listenBacklog != running.limits.listenBacklog);
    keep("Resolve", next.resolveDynamic, running.resolveDynamic, next.resolveDynamic != running.resolveDynamic);
    keep("DNSServers", next.dnsServers, running.dnsServers, next.dnsServers != running.dnsServers);
    keep("DrainTimeout", next.drainTimeout, running.drainTimeout, next.drainTimeout != running.drainTimeout);
    // Names that the resolver follows are looked up again only after a restart.
    bool followed = running.resolveDynamic;
    keep("TargetAddress/TargetPort", next.targetHost, running.targetHost,
         followed && (next.targetHost.name != running.targetHost.name || next.targetHost.port != running.targetHost.port));
    keep("HTTPProxyHost/HTTPProxyPort", next.httpProxyHost, running.httpProxyHost,
         followed && (next.httpProxyHost.name != running.httpProxyHost.name ||
                      next.httpProxyHost.port != running.httpProxyHost.port));
}
