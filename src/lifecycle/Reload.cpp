/*
 * Carries out a reload. The file is loaded and checked together with the target factory and the
 * logger program, and any failure keeps the running settings. Otherwise KeepRestartKeys puts back
 * the running values of keys only a restart applies, and MoveListeners moves the sockets whose
 * addresses changed. The changed hosts and a new relay configuration are then handed over. The
 * settings table's field pointers and reload column decide which keys are compared and how.
 */
#include "lifecycle/Reload.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <type_traits>
#include <utility>
#include <variant>

#include "log/Logger.h"
#include "relay/ExternalLogger.h"
#include "relay/RelayService.h"
#include "settings/RelayConfigOf.h"
#include "settings/SettingsLoad.h"
#include "settings/SettingsTable.h"
#include "settings/TransportFactories.h"
#include "status/MetricsService.h"
#include "status/StatusService.h"

namespace
{
// systemd wants the reload's start stamped on the monotonic clock.
void NotifyReloading()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Microseconds from seconds and nanoseconds: 5 s and 250000000 ns give 5250000.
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

// "Key/Port" for a row that the row of its port follows.
std::string ReloadName(const CSettingRow& row)
{
    const std::vector<CSettingRow>& table = SettingsTable();
    const CSettingRow* port = &row + 1;
    // A row followed by a row marked PORT is named with it, so "A" and its port row "B" give
    // "A/B". The end check keeps the last row from reading past the table.
    bool paired = port != table.data() + table.size() && port->reload == ESettingReload::PORT;
    return paired ? std::string(row.key) + "/" + port->key : row.key;
}

template <typename T>
T& FieldOf(const CSettingRow& row, CDaemonSettings& settings)
{
    // The row's field variant must hold a T*; callers take T from the other record's variant or
    // from the row's reload kind.
    return *std::get<T*>(row.field(settings));
}

bool Differs(const CSettingRow& row, CDaemonSettings& next, CDaemonSettings& running)
{
    // The type comes from next's variant. The running record is read through the same row, so its
    // field has the same type.
    return std::visit(
        [&](auto* value) { return *value != FieldOf<std::remove_pointer_t<decltype(value)>>(row, running); },
        row.field(next));
}

// Whether the row's change is one only a restart applies, as its reload column says.
bool NeedsRestart(const CSettingRow& row, CDaemonSettings& next, CDaemonSettings& running, bool listenerFixed)
{
    switch (row.reload)
    {
    case ESettingReload::LISTEN_CLIENTS:
        // The clients' address needs a restart only when the service manager holds the socket;
        // otherwise MoveListeners moves it.
        return listenerFixed && Differs(row, next, running);
    case ESettingReload::LISTEN_OPTIONAL:
        // Only turning an optional port on or off needs a restart. Going from 0 to 9100 does;
        // going from 9100 to 9101 is left to MoveListeners.
        return (FieldOf<CAddress>(row, next).port == 0) != (FieldOf<CAddress>(row, running).port == 0);
    case ESettingReload::RESTART:
        return Differs(row, next, running);
    case ESettingReload::HOST:
    {
        // Names that the resolver follows are looked up again only after a restart.
        const CHostEndpoint& now = FieldOf<CHostEndpoint>(row, next);
        const CHostEndpoint& before = FieldOf<CHostEndpoint>(row, running);
        // A changed name or port waits for a restart only while names are followed by the
        // resolver; otherwise Run hands the new host over.
        return running.resolveDynamic && (now.name != before.name || now.port != before.port);
    }
    default:
        return false;
    }
}
}  // namespace

std::vector<std::string> KeepRestartKeys(CDaemonSettings& next, const CDaemonSettings& running, bool listenerFixed)
{
    // The table reaches a field through a record it could write: the running values are read
    // from a copy.
    CDaemonSettings kept = running;
    std::vector<std::string> notApplied;
    // The kinds run in this fixed order, so the warnings and the returned names are grouped by
    // kind, then by table order.
    for (ESettingReload kind : {ESettingReload::LISTEN_CLIENTS, ESettingReload::LISTEN_OPTIONAL,
                                ESettingReload::RESTART, ESettingReload::HOST})
        for (const CSettingRow& row : SettingsTable())
        {
            if (row.reload != kind || !NeedsRestart(row, next, kept, listenerFixed))
                continue;
            std::string name = ReloadName(row);
            g_Logger.Log(LOG_WARN) << "Setting " << name << " changed: it takes effect at the next restart";
            // next gets the running value back. Later steps of Run then see the key unchanged, for
            // example MoveListeners finds no clients' address to move.
            std::visit([&](auto* value) { *value = FieldOf<std::remove_pointer_t<decltype(value)>>(row, kept); },
                       row.field(next));
            notApplied.push_back(name);
        }
    return notApplied;
}

CReload::CReload(std::string configPath, const CDaemonSettings& running, bool debugOption,
                 const CRunningService& service)
    : configPath(std::move(configPath)), running(running), debugOption(debugOption), service(service)
{
}

void CReload::Run()
{
    NotifyReloading();
    g_Logger.Reopen();
    std::optional<CDaemonSettings> next = Load();
    // A null factory covers both a failed load and a factory that could not be made. next is
    // dereferenced below only when factory is set, and so when next holds settings.
    std::shared_ptr<ISocketOp::IFactory> factory = next ? MakeTargetFactory(*next) : nullptr;
    // Only checks that the logger program can be set; the relay gets the program through the new
    // configuration.
    CExternalLogger probe;
    if (!factory || (!next->loggerProgram.empty() && !probe.SetProgram(next->loggerProgram)))
    {
        g_Logger.Log(LOG_ERROR) << "Configuration not reloaded, keeping the running one";
        sd_notify(0, "READY=1");
        return;
    }
    // The keys that keep their running values, for the reload's last line.
    std::vector<std::string> notApplied = KeepRestartKeys(*next, running, service.listenerFixed);
    // Runs after KeepRestartKeys, so a fixed clients' address it restored equals the running one
    // and is not moved.
    MoveListeners(*next, notApplied);
    // A host the resolver keeps current is left alone while its name stays the same.
    if (next->targetHost != running.targetHost)
        *service.target = next->targetHost;
    if (next->httpProxyHost != running.httpProxyHost)
        *service.httpProxy = next->httpProxyHost;
    service.relay->Apply(RelayConfigOf(*next, std::move(factory)));
    g_Logger.SetDebug(debugOption || next->debugLog);
    // Includes the values put back, so the next reload compares against what actually runs.
    running = *next;
    if (notApplied.empty())
        g_Logger.Log(LOG_INFO) << "Configuration reloaded";
    else
        g_Logger.Log(LOG_WARN) << "Configuration reloaded in part: not applied " << JoinKeys(notApplied)
                               << ", which keep their running values";
    sd_notify(0, "READY=1");
}

std::optional<CDaemonSettings> CReload::Load() const
{
    // In the foreground the log is standard output whatever the file says, as at start-up.
    return LoadSettings(configPath, [this](CDaemonSettings& mainSettings) {
        if (running.logFile.empty())
            mainSettings.logFile.clear();
    });
}

void CReload::MoveListeners(CDaemonSettings& next, std::vector<std::string>& notApplied) const
{
    // moveTo opens the new socket. On failure, value is set back in next so that running keeps the
    // old address, and the keys are listed as not applied.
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
