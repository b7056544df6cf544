// What a reload applies and what only a restart does, as the settings table's reload column
// decides; the daemon-level reload is tested in tests/integration/DaemonReloadTest.cpp.

#include "lifecycle/Reload.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "relay/RelayService.h"
#include "settings/SettingsLoad.h"
#include "settings/SettingsTable.h"
#include "socketop/PlainSocketOp.h"
#include "socketop/SSLSocketOp.h"
#include "status/MetricsService.h"
#include "status/StatusService.h"
#include "support/TestSupport.h"

using testsupport::LogCapture;
using testsupport::TempDir;

namespace
{

CAddress Loopback(uint16_t port)
{
    CAddress address;
    address.address.s_addr = htonl(INADDR_LOOPBACK);
    address.port = port;
    return address;
}

// A running record as a start-up in the background would leave it.
CDaemonSettings Running()
{
    CDaemonSettings running;
    running.listenAddress = Loopback(8080);
    running.statusAddress = Loopback(8081);
    running.targetHost = {"target.example", 443, {Loopback(443)}};
    running.httpProxyHost = {"proxy.example", 3128, {Loopback(3128)}};
    running.user = "nobody";
    running.logFile = "/var/log/zelvanproxy.log";
    running.drainTimeout = 60;
    running.limits.idleTimeout = 0;
    return running;
}

struct ChangeRow
{
    const char* name;
    std::function<void(CDaemonSettings&)> change;
    std::vector<std::string> kept;  // the keys named; empty: the change is applied
    bool listenerFixed = false;
    bool followed = false;  // the running daemon resolves its names while it runs
};

void PrintTo(const ChangeRow& row, std::ostream* out)
{
    *out << row.name;
}

class ReloadChange : public ::testing::TestWithParam<ChangeRow>
{
};

TEST_P(ReloadChange, OnlyWhatARestartAppliesIsNamedAndKept)
{
    const ChangeRow& row = GetParam();
    CDaemonSettings running = Running();
    running.resolveDynamic = row.followed;
    CDaemonSettings next = running;
    row.change(next);
    CDaemonSettings changed = next;

    LogCapture log;
    std::vector<std::string> kept = KeepRestartKeys(next, running, row.listenerFixed);

    EXPECT_EQ(kept, row.kept);
    std::vector<std::string> warnings;
    for (const std::string& key : row.kept)
        warnings.push_back("Warn Setting " + key + " changed: it takes effect at the next restart");
    EXPECT_EQ(log.Tagged(), warnings);
    // A kept key is back at its running value, everything else as the file has it.
    CDaemonSettings expected = row.kept.empty() ? changed : running;
    EXPECT_EQ(next.listenAddress, expected.listenAddress);
    EXPECT_EQ(next.statusAddress, expected.statusAddress);
    EXPECT_EQ(next.targetHost, expected.targetHost);
    EXPECT_EQ(next.user, expected.user);
    EXPECT_EQ(next.logFile, expected.logFile);
    EXPECT_EQ(next.drainTimeout, expected.drainTimeout);
    EXPECT_EQ(next.dnsServers, expected.dnsServers);
    EXPECT_EQ(next.limits.idleTimeout, expected.limits.idleTimeout);
    EXPECT_EQ(next.limits.listenBacklog, expected.limits.listenBacklog);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ReloadChange,
    ::testing::Values(
        ChangeRow{"Nothing", [](CDaemonSettings&) {}, {}},
        ChangeRow{"IdleTimeout", [](CDaemonSettings& s) { s.limits.idleTimeout = 5; }, {}},
        ChangeRow{"User", [](CDaemonSettings& s) { s.user = "daemon"; }, {"User"}},
        ChangeRow{"LogFile", [](CDaemonSettings& s) { s.logFile = "/tmp/other.log"; }, {"LogFile"}},
        ChangeRow{"DrainTimeout", [](CDaemonSettings& s) { s.drainTimeout = 5; }, {"DrainTimeout"}},
        ChangeRow{"ListenBacklog", [](CDaemonSettings& s) { s.limits.listenBacklog = 16; }, {"ListenBacklog"}},
        ChangeRow{"DNSServers", [](CDaemonSettings& s) { s.dnsServers = {Loopback(53)}; }, {"DNSServers"}},
        // The listening sockets move, unless the service manager holds the clients' one.
        ChangeRow{"ListenPortMoves", [](CDaemonSettings& s) { s.listenAddress.port = 9090; }, {}},
        ChangeRow{"ListenPortHeld", [](CDaemonSettings& s) { s.listenAddress.port = 9090; },
                  {"ListenInterface/ListenPort"}, true},
        ChangeRow{"StatusPortMoves", [](CDaemonSettings& s) { s.statusAddress.port = 9091; }, {}},
        ChangeRow{"StatusTurnedOff", [](CDaemonSettings& s) { s.statusAddress = CAddress(); },
                  {"StatusInterface/StatusPort"}},
        ChangeRow{"MetricsTurnedOn", [](CDaemonSettings& s) { s.metricsAddress = Loopback(9100); },
                  {"MetricsInterface/MetricsPort"}},
        // A host is taken, unless the resolver follows its name; new addresses alone are its own.
        ChangeRow{"TargetName", [](CDaemonSettings& s) { s.targetHost.name = "other.example"; }, {}},
        ChangeRow{"TargetNameFollowed", [](CDaemonSettings& s) { s.targetHost.name = "other.example"; },
                  {"TargetAddress/TargetPort"}, false, true},
        ChangeRow{"TargetAddressesFollowed", [](CDaemonSettings& s) { s.targetHost.addresses = {Loopback(8443)}; },
                  {}, false, true},
        ChangeRow{"SeveralInTheirOrder",
                  [](CDaemonSettings& s) {
                      s.targetHost.port = 8443;
                      s.drainTimeout = 1;
                      s.user = "daemon";
                      s.statusAddress = CAddress();
                  },
                  {"StatusInterface/StatusPort", "User", "DrainTimeout", "TargetAddress/TargetPort"}, false, true}),
    [](const ::testing::TestParamInfo<ChangeRow>& info) { return std::string(info.param.name); });

// A warning names a host or a listening address with its port ("TargetAddress/TargetPort"):
// every port row must follow the row it belongs to, and only those rows may have one.
TEST(ReloadTable, EveryPortRowFollowsTheAddressItIsNamedWith)
{
    const std::vector<CSettingRow>& table = SettingsTable();
    for (size_t index = 0; index < table.size(); ++index)
    {
        bool named = table[index].reload == ESettingReload::LISTEN_CLIENTS ||
                     table[index].reload == ESettingReload::LISTEN_OPTIONAL ||
                     table[index].reload == ESettingReload::HOST;
        bool portNext = index + 1 < table.size() && table[index + 1].reload == ESettingReload::PORT;
        EXPECT_EQ(named, portNext) << table[index].key;
        if (table[index].reload == ESettingReload::PORT)
        {
            EXPECT_EQ(table[index].kind, ESettingKind::PORT) << table[index].key;
        }
    }
}

// A file the load refuses changes nothing: not the hosts the relay connects to, and not the
// record the next reload is held against, which still warns of a key the refused file changed.
TEST(ReloadRun, RefusedFileChangesNothing)
{
    InitSslLibrary();
    const std::string good = "ListenInterface 127.0.0.1\nListenPort 0\nTargetAddress 127.0.0.1\nTargetPort 443\n";
    TempDir dir;
    std::string path = dir.Write("proxy.conf", good);
    std::optional<CDaemonSettings> running = LoadSettings(path, [](CDaemonSettings& main) { main.logFile.clear(); });
    ASSERT_TRUE(running);
    CNetworkReactor reactor;
    ASSERT_TRUE(reactor.Init());
    CPlainSocketOp::CFactory clients;
    CStatusService status(&reactor);
    CMetricsService metrics(&reactor);
    CHostEndpoint target = running->targetHost;
    CHostEndpoint httpProxy = running->httpProxyHost;
    CRelayService relay(&reactor, &clients, &target, &httpProxy);
    CReload reload(path, *running, false, {&relay, &target, &httpProxy, &status, &metrics, false});

    LogCapture log;
    dir.Write("proxy.conf", "DrainTimeout 5\nListenInterface 127.0.0.1\nListenPort 0\n"
                            "TargetAddress 127.0.0.2\nTargetPort 444\nIdleTimeout soon\n");
    reload.Run();
    EXPECT_TRUE(log.Contains("Invalid configuration file " + path)) << log.Raw();
    EXPECT_TRUE(log.Contains("Configuration not reloaded, keeping the running one")) << log.Raw();
    EXPECT_FALSE(log.Contains("Setting ")) << log.Raw();
    EXPECT_EQ(target, running->targetHost);

    log.Clear();
    dir.Write("proxy.conf", "DrainTimeout 5\n" + good);
    reload.Run();
    EXPECT_EQ(log.Tagged(), (std::vector<std::string>{
                                "Info Log file reopened", "Warn Setting DrainTimeout changed: it takes effect at the next restart",
                                "Warn Configuration reloaded in part: not applied DrainTimeout, which keep their "
                                "running values"}));
}

}  // namespace
