// A listening socket passed by the service manager: the daemon serves it instead of binding its
// own, and a client that came before the daemon started waits in its queue and is served.

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/TestCa.h"
#include "support/TestSupport.h"
#include "support/TlsEchoTarget.h"

using namespace testsupport;

namespace
{

const char kActivator[] = "/usr/bin/systemd-socket-activate";

TEST(DaemonSocketActivation, ServesThePassedSocketInsteadOfBindingItsOwn)
{
    REQUIRE_DEMO_CA();
    // The test is skipped rather than failed where systemd's activation helper is not installed.
    if (access(kActivator, X_OK) != 0)
        GTEST_SKIP() << kActivator << " is missing (package systemd)";
    TempDir certificates;
    TlsEchoTarget target(TestCa::LoadDemoCa()->Issue(certificates, "target"));
    // This fixture never starts a daemon. It only writes the configuration and supplies its ports
    // and report folder, while the activator runs the daemon.
    DaemonFixture configuration;
    std::string config = configuration.WriteConfig(DaemonConfig(target.Port()));
    // The passed port differs from the configured ListenPort, so the checks can tell which socket
    // the daemon serves.
    const unsigned short passedPort = UnusedPort();
    const std::string passed = "127.0.0.1:" + std::to_string(passedPort);

    DaemonProcess activator;
    ProcessOptions options;
    options.environment = SanitizerEnvironment(configuration.ReportFolder());
    // The activator binds the passed address and launches the daemon command that follows, with
    // the configuration path.
    ASSERT_TRUE(activator.Start({kActivator, "-l", passed, DaemonPath(), "-d", config}, options));
    // The test waits for the activator's own listening line, so the client below finds a bound
    // socket.
    ASSERT_TRUE(WaitFor([&] { return activator.Stderr().find("Listening on " + passed) != std::string::npos; }))
        << activator.Stderr();

    // The daemon starts with the first client, which waits in the passed socket's queue meanwhile.
    int client = ConnectLoopback(passedPort);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(SendAll(client, "early", 5));
    char echoed[5] = {};
    // The 20 s limit allows for the daemon starting while this client waits in the queue. The
    // activator's stdout is printed because it carries the daemon's log.
    EXPECT_TRUE(RecvExactly(client, echoed, sizeof(echoed), 20000)) << activator.Stdout();
    EXPECT_EQ(std::string(echoed, sizeof(echoed)), "early");
    close(client);

    StatusReport report = ReadStatusReport(configuration.StatusPort());
    EXPECT_EQ(report.listenAddress, passed) << report.raw;
    // A refused connect on the configured port shows the daemon did not bind its own listener.
    EXPECT_LT(ConnectLoopback(configuration.ListenPort(), 1000), 0) << "the configured port was bound too";
    // The activator must exit with 0 within 10 s. The shutdown line checked below comes from the
    // daemon's output in its stdout.
    ASSERT_TRUE(activator.Stop(SIGINT, std::chrono::seconds(10)));
    EXPECT_EQ(activator.ExitStatus(), 0);
    std::string log = activator.Stdout();
    EXPECT_EQ(CountLinesWith(log, "Info Listening on " + passed + " passed by the service manager"), 1u) << log;
    EXPECT_EQ(CountLinesWith(log, "Warn The passed socket listens on " + passed +
                                      ", not on ListenInterface and ListenPort 127.0.0.1:" +
                                      std::to_string(configuration.ListenPort()) + ": the passed socket serves"),
              1u)
        << log;
    EXPECT_EQ(CountLinesWith(log, "Info Remote Support Proxy shutting down"), 1u) << log;
    EXPECT_TRUE(configuration.LogIsClean(log));
    // An empty string means no sanitizer wrote a report into the folder.
    EXPECT_EQ(SanitizerReports(configuration.ReportFolder()), "");
}

}  // namespace
