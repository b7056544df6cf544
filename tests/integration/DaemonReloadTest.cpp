// SIGHUP reloads the configuration: new clients take the new settings while the pairs already
// open keep theirs, a broken file changes nothing, and a key that only a restart applies is named.

#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/DaemonFixture.h"
#include "support/TestCa.h"
#include "support/TestSupport.h"
#include "support/TlsEchoTarget.h"

using namespace testsupport;

namespace
{

// Each test starts one daemon that relays to the first TLS echo target. A second target waits
// unused, so a client that reaches it shows that a reload took effect.
class Reload : public ::testing::Test
{
protected:
    void SetUp() override
    {
        REQUIRE_DEMO_CA();
        first.reset(new TlsEchoTarget(TestCa::LoadDemoCa()->Issue(certificates, "first")));
        second.reset(new TlsEchoTarget(TestCa::LoadDemoCa()->Issue(certificates, "second")));
        // Only the first target's port goes into the starting configuration. The second target's
        // Accepted count stays 0 until a rewritten file names it.
        ASSERT_TRUE(daemon.Start(DaemonConfig(first->Port())));
    }

    // The configuration file rewritten with the same ports and another target or further lines.
    void Rewrite(unsigned short targetPort, const std::string& extraLines)
    {
        DaemonConfig config(targetPort, extraLines);
        // The running listen and status ports are copied in, so the reload sees no change of
        // listening address. Only the target or the extra lines differ.
        config.listenPort = daemon.ListenPort();
        config.statusPort = daemon.StatusPort();
        daemon.WriteConfig(config);
    }

    ::testing::AssertionResult SignalAndWait(const std::string& line)
    {
        // The count is taken before the signal, so a matching line from start-up or an earlier
        // reload is not mistaken for this one. The wait passes only when the count grows, for
        // example from 0 to 1.
        size_t before = CountLinesWith(daemon.Log(), line);
        // A failed signal means the process is gone. That is reported at once instead of waiting
        // out WaitFor's limit.
        if (!daemon.Process().Signal(SIGHUP))
            return ::testing::AssertionFailure() << "the daemon has ended";
        if (!WaitFor([&] { return CountLinesWith(daemon.Log(), line) > before; }))
            return ::testing::AssertionFailure() << "no \"" << line << "\" after SIGHUP:\n" << daemon.Log();
        return ::testing::AssertionSuccess();
    }

    static bool Echoes(int fd, const std::string& text)
    {
        // The buffer is sized to the text, so RecvExactly reads exactly as many bytes as were
        // sent. The result is true only if the send, the full receive and the comparison all
        // succeed.
        std::string back(text.size(), '\0');
        return SendAll(fd, text.data(), text.size()) && RecvExactly(fd, &back[0], back.size()) && back == text;
    }

    TempDir certificates;
    std::unique_ptr<TlsEchoTarget> first;
    std::unique_ptr<TlsEchoTarget> second;
    DaemonFixture daemon;
};

TEST_F(Reload, NewClientsTakeTheNewTargetWhileOpenPairsKeepTheirs)
{
    // Fifty clients relaying across the reload: not one is lost.
    std::vector<int> open;
    for (int i = 0; i < 50; ++i)
    {
        open.push_back(ConnectLoopback(daemon.ListenPort()));
        ASSERT_GE(open.back(), 0);
        ASSERT_TRUE(Echoes(open.back(), "before " + std::to_string(i)));
    }
    // The test waits until the first target has counted all fifty, so the reload cannot race a
    // connection still on its way there.
    ASSERT_TRUE(WaitFor([&] { return first->Accepted() == 50; }));

    Rewrite(second->Port(), "");
    ASSERT_TRUE(SignalAndWait("Info Configuration reloaded"));
    // This client connects only after the reload line, so it must be routed by the new
    // configuration.
    int fresh = ConnectLoopback(daemon.ListenPort());
    ASSERT_GE(fresh, 0);
    EXPECT_TRUE(Echoes(fresh, "after"));
    EXPECT_TRUE(WaitFor([&] { return second->Accepted() == 1; })) << "the new client did not reach the new target";
    // Each of the fifty earlier pairs must still echo, and the first target's count must stay 50.
    // So none was re-routed or reconnected by the reload.
    for (size_t i = 0; i < open.size(); ++i)
        EXPECT_TRUE(Echoes(open[i], "still " + std::to_string(i))) << "open pair " << i;
    EXPECT_EQ(first->Accepted(), 50);
    close(fresh);
    for (int fd : open)
        close(fd);
    // Once every client has closed, the total must be 51 (the 50 earlier clients plus the fresh
    // one). None may have failed, and the reported target must be the second one.
    StatusReport report = daemon.WaitForStatus([](const StatusReport& r) { return r.open == 0; });
    EXPECT_EQ(report.total, 51u) << report.raw;
    EXPECT_EQ(report.failed, 0u) << report.raw;
    EXPECT_EQ(report.targetAddress, "127.0.0.1:" + std::to_string(second->Port())) << report.raw;
    ASSERT_TRUE(daemon.Stop());
}

TEST_F(Reload, BrokenFileChangesNothing)
{
    // The three error lines the broken file makes the daemon log are declared as expected in
    // advance.
    daemon.ExpectError("Invalid value for ConnectTimeout");
    daemon.ExpectError("Invalid configuration file");
    daemon.ExpectError("Configuration not reloaded, keeping the running one");
    // "soon" is not a valid ConnectTimeout, and the file also names the second target. If the file
    // were partly applied, a client would reach the second target.
    Rewrite(second->Port(), "ConnectTimeout soon\n");
    ASSERT_TRUE(SignalAndWait("ERR  Configuration not reloaded, keeping the running one"));
    EXPECT_EQ(CountLinesWith(daemon.Log(), "Invalid value for ConnectTimeout: \"soon\""), 1u) << daemon.Log();
    int client = ConnectLoopback(daemon.ListenPort());
    ASSERT_GE(client, 0);
    EXPECT_TRUE(Echoes(client, "unchanged"));
    // The client reaching the first target while the second takes none shows the running
    // configuration was kept whole.
    EXPECT_TRUE(WaitFor([&] { return first->Accepted() == 1; }));
    EXPECT_EQ(second->Accepted(), 0);
    close(client);
    ASSERT_TRUE(daemon.Stop());
}

// A key that only a restart applies, and a listening address that cannot be taken (here one
// in use), are each named in a warning; the daemon goes on where it was.
TEST_F(Reload, KeyThatOnlyARestartAppliesIsNamedAndKept)
{
    daemon.ExpectError("Failed binding to port");
    daemon.ExpectError("Error listening at");
    unsigned short takenPort = 0;
    // The test holds this port listening itself, so the daemon's bind to it must fail.
    int taken = ListenLoopback(&takenPort);
    ASSERT_GE(taken, 0);
    // DrainTimeout applies only at a restart, and the listen port is the taken one. The target and
    // status port stay as they run.
    DaemonConfig moved(first->Port(), "DrainTimeout 5\n");
    moved.statusPort = daemon.StatusPort();
    moved.listenPort = takenPort;
    // The running port is saved before the reload, to check later that the daemon still listens
    // there.
    const unsigned short running = daemon.ListenPort();
    daemon.WriteConfig(moved);
    // The reload's last line says what it did not apply.
    ASSERT_TRUE(SignalAndWait("Warn Configuration reloaded in part: not applied DrainTimeout, "
                              "ListenInterface/ListenPort, which keep their running values"));
    std::string log = daemon.Log();
    // A partial reload ends with the Warn line only, never with the Info line of a full reload.
    EXPECT_EQ(CountLinesWith(log, "Info Configuration reloaded"), 0u) << log;
    EXPECT_EQ(CountLinesWith(log, "Warn Setting ListenInterface/ListenPort changed: cannot listen on 127.0.0.1:" +
                                      std::to_string(takenPort) + ", still on 127.0.0.1:" +
                                      std::to_string(running) + " until the next restart"),
              1u)
        << log;
    EXPECT_EQ(CountLinesWith(log, "Warn Setting DrainTimeout changed: it takes effect at the next restart"), 1u) << log;
    // Nothing else changed: in the foreground LogFile is not used, by a reload either.
    EXPECT_EQ(CountLinesWith(log, "changed: it takes effect at the next restart"), 1u) << log;
    // The old listener must still accept clients, or the failed move would have left the daemon
    // deaf.
    int client = ConnectLoopback(running);
    ASSERT_GE(client, 0) << "the running listener was given up";
    EXPECT_TRUE(Echoes(client, "same port"));
    close(client);
    // The status report must still give the old address, not the one named in the file.
    EXPECT_EQ(ReadStatusReport(moved.statusPort).listenAddress, "127.0.0.1:" + std::to_string(running));
    close(taken);
    ASSERT_TRUE(daemon.Stop());
}

// New listening and status addresses are taken at once: the new sockets serve, the old ones
// are closed, and a pair opened before goes on.
TEST_F(Reload, ListeningAndStatusSocketsMoveToTheirNewAddresses)
{
    const unsigned short oldListen = daemon.ListenPort();
    const unsigned short oldStatus = daemon.StatusPort();
    int open = ConnectLoopback(oldListen);
    ASSERT_GE(open, 0);
    ASSERT_TRUE(Echoes(open, "before"));
    DaemonConfig moved(first->Port());
    // Both ports are fresh, so each must be newly bound by the reload.
    moved.listenPort = UnusedPort();
    moved.statusPort = UnusedPort();
    daemon.WriteConfig(moved);
    ASSERT_TRUE(SignalAndWait("Info Configuration reloaded"));
    std::string log = daemon.Log();
    EXPECT_EQ(CountLinesWith(log, "Info Setting ListenInterface/ListenPort changed: now listening on 127.0.0.1:" +
                                      std::to_string(moved.listenPort)),
              1u)
        << log;
    EXPECT_EQ(CountLinesWith(log, "Info Setting StatusInterface/StatusPort changed: now listening on 127.0.0.1:" +
                                      std::to_string(moved.statusPort)),
              1u)
        << log;

    int client = ConnectLoopback(moved.listenPort);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(Echoes(client, "new port"));
    close(client);
    // A 1000 ms limit keeps a refused connect quick. Failing on both old ports shows the old
    // sockets were closed, not kept alongside the new ones.
    EXPECT_LT(ConnectLoopback(oldListen, 1000), 0) << "the old listening socket still takes clients";
    EXPECT_LT(ConnectLoopback(oldStatus, 1000), 0) << "the old status socket still answers";
    StatusReport report = ReadStatusReport(moved.statusPort);
    EXPECT_EQ(report.listenAddress, "127.0.0.1:" + std::to_string(moved.listenPort)) << report.raw;
    // The pair opened before the move still counts as open on the new status socket.
    EXPECT_EQ(report.open, 1u) << report.raw;
    EXPECT_TRUE(Echoes(open, "after"));
    close(open);
    ASSERT_TRUE(daemon.Stop());
}

}  // namespace
