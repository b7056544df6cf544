#include "shell/Service.h"

#include <fcntl.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <vector>

#include "common/EscapedText.h"
#include "log/Logger.h"
#include "reactor/DeadlineTimer.h"
#include "reactor/NetworkReactor.h"
#include "reactor/SocketUtils.h"
#include "relay/RelayService.h"
#include "resolve/Resolver.h"
#include "lifecycle/Drain.h"
#include "lifecycle/PassedSockets.h"
#include "lifecycle/PidFile.h"
#include "lifecycle/Privileges.h"
#include "lifecycle/Reload.h"
#include "lifecycle/SignalPipe.h"
#include "settings/RelayConfigOf.h"
#include "lifecycle/Takeover.h"
#include "lifecycle/Watchdog.h"
#include "settings/DaemonSettings.h"
#include "settings/SettingsTable.h"
#include "settings/TransportFactories.h"
#include "socketop/BuiltinCa.h"
#include "socketop/SSLSocketOp.h"
#include "status/MetricsService.h"
#include "status/StatusService.h"

namespace
{
// Said at every start, next to the start line, so that a deployed demo build cannot go unnoticed.
void WarnOfDemoCa()
{
    if (builtinCaIsDemo)
        g_Logger.Log(LOG_WARN) << "Demo build: anyone with its build tree can sign a target it trusts"
                               << " (demo CA: do not deploy)";
}

const char MANAGER_FAILED[] = "Could not initialize proxy manager";
const char RESTRICT_FAILED[] = "Failed to restrict permissions";

using CTargetFactory = std::shared_ptr<ISocketOp::IFactory>;

// Builds the two factories as start-up does and hands them to use, which runs while the client
// factory lives; 1 when either could not be built (the reason is logged).
int WithFactories(const CDaemonSettings& settings, const std::function<int(ISocketOp::IFactory*, CTargetFactory)>& use)
{
    InitSslLibrary();
    std::unique_ptr<ISocketOp::IFactory> clientFactory = MakeClientFactory(settings);
    if (!clientFactory)
        return 1;
    CTargetFactory targetFactory = MakeTargetFactory(settings);
    if (!targetFactory)
        return 1;
    return use(clientFactory.get(), std::move(targetFactory));
}

// The rights go, then the process detaches and the one that stays writes its PID.
bool Detach(const CDaemonSettings& settings, bool background, bool takingOver, CPidFile& pidFile)
{
    if (Privileged() && !RestrictPrivileges(settings.user.c_str()))
    {
        g_Logger.Log(LOG_ERROR) << RESTRICT_FAILED;
        return false;
    }
    if (background && takingOver)
        DetachInPlace();
    else if (background && daemon(0, 0) != 0)
    {
        int error = errno;
        g_Logger.Log(LOG_ERROR) << "Failed to daemonize" << ": " << strerror(error) << "\n";
    }
    g_Logger.EchoErrors(false);
    if (pidFile.IsHeld())
        pidFile.WritePid();
    return true;
}

bool StartResolver(CResolver& resolver, const std::vector<CAddress>& servers, CHostEndpoint& target,
                   CHostEndpoint& httpProxy)
{
    if (!resolver.Start(servers))
    {
        g_Logger.Log(LOG_ERROR) << "Could not initialize resolver";
        return false;
    }
    resolver.Follow(&target);
    if (httpProxy.port != 0)
        resolver.Follow(&httpProxy);
    return true;
}

// The PID file of a daemon in the background: the one a process that took over was handed, or
// its own. Without one a handed descriptor is closed.
bool HoldPidFile(const CDaemonSettings& settings, bool background, CPidFile& pidFile)
{
    int passed = TakePassedPidFile();
    if (background && !settings.pidFile.empty())
        return pidFile.Adopt(passed, settings.pidFile);
    if (passed >= 0)
        close(passed);
    return true;
}

// The listening sockets a new process takes over: the clients' first, then the status and
// metrics ports that listen; none once the clients' socket is closed.
std::vector<CHandedSocket> HandedSockets(const CRelayService& relay, const CStatusService& status,
                                         const CMetricsService& metrics)
{
    if (relay.Clients().Listener() < 0)
        return {};
    std::vector<CHandedSocket> handed{{relay.Clients().Listener(), "clients"}};
    if (status.Listener() >= 0)
        handed.push_back({status.Listener(), CPassedSockets::STATUS_NAME});
    if (metrics.Listener() >= 0)
        handed.push_back({metrics.Listener(), CPassedSockets::METRICS_NAME});
    return handed;
}

// The relay, then the status and metrics services, each on its passed socket where there is one.
bool StartListeners(const CDaemonSettings& settings, CPassedSockets passed, CRelayService& relay,
                    const CRelayConfig& config, CStatusService& status, CMetricsService& metrics)
{
    CAddress listen = passed.client >= 0 ? LocalAddress(passed.client) : settings.listenAddress;
    passed.status = KeepIfListensOn(passed.status, settings.statusAddress);
    passed.metrics = KeepIfListensOn(passed.metrics, settings.metricsAddress);
    if (passed.status >= 0)
        status.UseListener(passed.status);
    if (passed.metrics >= 0)
        metrics.UseListener(passed.metrics);
    if (!relay.Apply(config) || !relay.Start(listen, passed.client))
    {
        g_Logger.Log(LOG_ERROR) << MANAGER_FAILED;
        return false;
    }
    if (settings.statusAddress.port != 0 && !status.Start(settings.statusAddress, &relay))
    {
        g_Logger.Log(LOG_ERROR) << "Could not initialize status service";
        return false;
    }
    if (settings.metricsAddress.port != 0 &&
        !metrics.Start(settings.metricsAddress, &relay, CBuildInfo{PROXY_VERSION, SslLibraryVersion()}))
    {
        g_Logger.Log(LOG_ERROR) << "Could not initialize metrics service";
        return false;
    }
    return true;
}

// What the signals do while the service runs: SIGINT stops, SIGTERM drains, SIGHUP reloads,
// SIGUSR2 hands the service to a new process, which then drains this one. A local of Serve;
// everything it refers to is borrowed from there and outlives it.
class CSignalActions
{
public:
    CSignalActions(const CDaemonSettings& settings, const CServiceOptions& service, const CRunningService& running,
                   const CPidFile& pidFile)
        : stopRequest(&g_Reactor),
          drain(&g_Reactor, running.relay, settings.drainTimeout),
          reload(service.configPath, settings, service.debug, running),
          takeover(
              &g_Reactor, service.start,
              [running] { return HandedSockets(*running.relay, *running.status, *running.metrics); },
              [&pidFile] { return pidFile.Descriptor(); },
              [this, running](pid_t pid) { return HandOver(running, pid); })
    {
    }

    bool Install()
    {
        if (!stopRequest.Install())
            return false;
        stopRequest.OnDrain([this] { drain.Begin(); });
        stopRequest.OnReload([this] { reload.Run(); });
        stopRequest.OnTakeover([this] { takeover.Begin(); });
        return true;
    }
    bool HandedOver() const { return handedOver; }

private:
    // The new process has the listening sockets; this one finishes its pairs. The last
    // connection number, once no client is taken any more, is the new process's to go on from.
    uint32_t HandOver(const CRunningService& running, pid_t pid)
    {
        handedOver = true;
        sd_notifyf(0, "MAINPID=%d", static_cast<int>(pid));
        running.status->Stop();
        running.metrics->StopListening();
        drain.Begin(false);
        return running.relay->Events().LastConnection();
    }

    CSignalPipe stopRequest;
    CDrain drain;
    CReload reload;
    CTakeover takeover;
    bool handedOver = false;
};

// From the signals to the end of the loop, on the listeners Serve opened; false when the
// service could not start. previous: the process this one takes over from, or nullptr.
bool RunUntilStopped(const CDaemonSettings& settings, const CServiceOptions& service, const CRunningService& running,
                     CSignalActions& signals, CPidFile& pidFile, CPreviousProcess* previous)
{
    if (!signals.Install())
        return false;

    if (!Detach(settings, service.background, previous != nullptr, pidFile))
        return false;

    WarnOfDemoCa();
    g_Logger.Log(LOG_INFO) << "Remote Support Proxy started";
    // Without NOTIFY_SOCKET in the environment (not started by systemd) both are no-ops.
    sd_notify(0, "READY=1");
    if (previous != nullptr)
        running.relay->Events().ContinueNumbering(previous->ReportReady());
    CWatchdog watchdog(&g_Reactor);
    watchdog.Start();
    g_Reactor.Run();
    watchdog.Stop();
    // After a takeover the service goes on in the new main process.
    if (!signals.HandedOver())
        sd_notify(0, "STOPPING=1");
    g_Logger.Log(LOG_INFO) << "Remote Support Proxy shutting down";
    return true;
}

// Everything that can fail before the loop, with the client factory owned by the caller.
int Serve(const CDaemonSettings& settings, const CServiceOptions& service, ISocketOp::IFactory* clientFactory,
          CTargetFactory targetFactory)
{
    // Held until the service runs; a start that fails closes it, which the old process sees.
    CPreviousProcess previous(&g_Reactor);
    bool takingOver = previous.Take();
    if (!g_Reactor.Init())
    {
        g_Logger.Log(LOG_ERROR) << "Could not initialize network reactor";
        return 1;
    }
    // Before the ports: a second daemon with the same file is told so, not that a port is taken.
    CPidFile pidFile;
    if (!HoldPidFile(settings, service.background, pidFile))
        return 1;
    // The hosts the relay connects to; with dynamic resolution the resolver keeps them current.
    CHostEndpoint target = settings.targetHost;
    CHostEndpoint httpProxy = settings.httpProxyHost;
    CResolver resolver(&g_Reactor);
    if (settings.resolveDynamic && !StartResolver(resolver, settings.dnsServers, target, httpProxy))
        return 1;
    CRelayService relay(&g_Reactor, clientFactory, &target, &httpProxy);
    CStatusService status(&g_Reactor);
    CMetricsService metrics(&g_Reactor);
    CPassedSockets passed = CPassedSockets::Take(settings.listenAddress, takingOver ? previous.Pid() : 0);
    if (!StartListeners(settings, passed, relay, RelayConfigOf(settings, std::move(targetFactory)), status, metrics))
        return 1;
    CRunningService running{&relay, &target, &httpProxy, &status, &metrics, passed.clientFromServiceManager};
    CSignalActions signals(settings, service, running, pidFile);
    if (!RunUntilStopped(settings, service, running, signals, pidFile, takingOver ? &previous : nullptr))
        return 1;
    relay.Stop();
    status.Stop();
    metrics.Stop();
    resolver.Stop();
    return 0;
}
}  // namespace

int RunService(const CDaemonSettings& settings, const CServiceOptions& service)
{
    return WithFactories(settings, [&](ISocketOp::IFactory* clientFactory, CTargetFactory targetFactory) {
        return Serve(settings, service, clientFactory, std::move(targetFactory));
    });
}

namespace
{
// The log file as start-up would open it for appending, without creating or changing it:
// start-up falls back to standard output, which a detached daemon has sent to /dev/null.
void WarnOfUnwritableLog(const std::string& logFile)
{
    if (logFile.empty())
        return;
    int fd = open(logFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0)
    {
        close(fd);
        return;
    }
    int error = errno;
    if (error == ENOENT)
    {
        // Not there yet: start-up creates it in its folder.
        std::string folder = logFile.substr(0, logFile.rfind('/') + 1);
        error = access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
    }
    if (error != 0)
        g_Logger.Log(LOG_WARN) << "Can't write log to " << EscapeControlBytes(logFile)
                               << ", start-up would use standard output instead: " << strerror(error) << "\n";
}

constexpr int64_t SETTLED_CHECK_MS = 100;

// With Resolve dynamic the names are looked up once, through the configured servers, as the
// daemon would at start-up: a name that does not resolve is a warning, a resolver that cannot
// start a failure. The wait is bounded by the resolver's own time-outs.
bool CheckDynamicNames(const CDaemonSettings& settings)
{
    if (!settings.resolveDynamic)
        return true;
    if (!g_Reactor.Init())
    {
        g_Logger.Log(LOG_ERROR) << "Could not initialize network reactor";
        return false;
    }
    CHostEndpoint target = settings.targetHost;
    CHostEndpoint httpProxy = settings.httpProxyHost;
    CResolver resolver(&g_Reactor);
    resolver.WarnOnce();
    if (!StartResolver(resolver, settings.dnsServers, target, httpProxy))
        return false;
    // The loop ends once every name has had its answer, looked at every SETTLED_CHECK_MS.
    CDeadlineTimer settled(&g_Reactor, [&] {
        if (resolver.Settled())
            g_Reactor.Stop();
        else
            settled.ArmIn(SETTLED_CHECK_MS);
    });
    settled.ArmIn(SETTLED_CHECK_MS);
    if (!resolver.Settled())
        g_Reactor.Run();
    resolver.Stop();
    return true;
}
}  // namespace

int CheckService(const CDaemonSettings& settings, const CConfigFile& config, const char* configPath)
{
    if (!CheckPidFileFolder(config, settings.pidFile))
    {
        g_Logger.Log(LOG_ERROR) << "Invalid configuration file " << configPath;
        return 1;
    }
    return WithFactories(settings, [&](ISocketOp::IFactory* clientFactory, CTargetFactory targetFactory) {
        if (!CheckDynamicNames(settings))
            return 1;
        CRelayService relay(&g_Reactor, clientFactory, &settings.targetHost, &settings.httpProxyHost);
        if (!relay.Apply(RelayConfigOf(settings, std::move(targetFactory))))
        {
            g_Logger.Log(LOG_ERROR) << MANAGER_FAILED;
            return 1;
        }
        // A check changes no rights: the user's absence is the whole message.
        uid_t uid = 0;
        gid_t gid = 0;
        if (Privileged() && !FindUser(settings.user.c_str(), uid, gid))
            return 1;
        WarnOfUnwritableLog(settings.logFile);
        // Start-up says it next, right before its start line.
        WarnOfDemoCa();
        std::cout << "Configuration file " << configPath << " is valid" << std::endl;
        return 0;
    });
}
