// What an operator's configuration file and start-up look like from outside the built daemon:
// a key that needs a value refuses to stand alone (and such a daemon never gets as far as a
// client), a flag alone still means yes, the last line counts without a line feed, an unknown
// key is named and start-up goes on, values are shown with their control bytes escaped, and
// every failure carries its reason. Also the PID file and the mode of the log file.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/HostNames.h"
#include "support/TestCa.h"
#include "support/TestSupport.h"
#include "support/TlsEchoTarget.h"

using namespace testsupport;

namespace
{

const std::chrono::seconds kDeadline(30);

// A complete configuration whose values are all acceptable but never used by these tests for
// traffic: the lines of the keys that need a value.
std::vector<std::pair<std::string, std::string>> ValidLines(const TempDir& folder)
{
    return {{"ListenInterface", "127.0.0.1"},
            {"ListenPort", std::to_string(UnusedPort())},
            {"TargetAddress", "127.0.0.1"},
            {"TargetPort", std::to_string(UnusedPort())},
            {"StatusInterface", "127.0.0.1"},
            {"StatusPort", std::to_string(UnusedPort())},
            {"HTTPProxyHost", "127.0.0.1"},
            {"HTTPProxyPort", std::to_string(UnusedPort())},
            {"Logger", "/bin/true"},
            {"User", "nobody"},
            {"LogFile", folder.File("proxy.log")},
            {"PidFile", folder.File("proxy.pid")}};
}

// The arguments that run the daemon as nobody, or empty when this process cannot (not root, or
// no such user).
std::vector<std::string> AsNobody()
{
    passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr)
        return {};
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
            "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
}

// Runs the daemon with these arguments, as nobody when asNobody is set; its output.
ProcessResult RunAs(const std::vector<std::string>& arguments, bool asNobody = false)
{
    std::vector<std::string> argv = asNobody ? AsNobody() : std::vector<std::string>{};
    argv.push_back(DaemonPath());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    DaemonProcess process;
    ProcessResult result;
    if (!process.Start(argv))
        return result;
    result.finished = process.Wait(kDeadline);
    if (!result.finished)
        process.Stop(SIGKILL);
    result.exitStatus = process.ExitStatus();
    result.out = process.Stdout();
    result.err = process.Stderr();
    return result;
}

// ---------------------------------------------------------------------------------------------
// A key alone on its line.

struct LoneKeyRow
{
    const char* key;
    bool lastLine;  // the key alone as the last line, without a line feed; else as the first line
};

void PrintTo(const LoneKeyRow& row, std::ostream* out)
{
    *out << row.key << (row.lastLine ? "AsLastLine" : "AsFirstLine");
}

class DaemonLoneKeys : public ::testing::TestWithParam<LoneKeyRow>
{
};

// A daemon that took such a line as "1" would relay to 0.0.0.1 (off the machine) or listen on
// port 1: these rows only check that start-up fails, and never connect a client.
TEST_P(DaemonLoneKeys, RefuseToStartNamingTheKey)
{
    TempDir folder;
    std::string others;
    for (const auto& line : ValidLines(folder))
        if (line.first != GetParam().key)
            others += line.first + " " + line.second + "\n";
    std::string key = GetParam().key;
    std::string path = folder.Write("proxy.conf", GetParam().lastLine ? others + key : key + "\n" + others);

    ProcessResult run = RunAs({"-d", path});
    ASSERT_TRUE(run.finished) << "the daemon started after all:\n" << run.out;
    EXPECT_EQ(run.exitStatus, 1);
    const std::string line = GetParam().lastLine ? std::to_string(ValidLines(folder).size()) : "1";
    EXPECT_EQ(LogLines(run.out), (std::vector<std::string>{"ERR  Invalid value for " + key + ": \"\" on line " + line +
                                                               ": no value",
                                                           "ERR  Invalid configuration file " + path}))
        << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, DaemonLoneKeys,
    ::testing::Values(LoneKeyRow{"ListenInterface", false}, LoneKeyRow{"ListenPort", false},
                      LoneKeyRow{"TargetAddress", false}, LoneKeyRow{"TargetAddress", true},
                      LoneKeyRow{"TargetPort", false}, LoneKeyRow{"TargetPort", true},
                      LoneKeyRow{"StatusInterface", false}, LoneKeyRow{"StatusPort", true},
                      LoneKeyRow{"HTTPProxyHost", false}, LoneKeyRow{"HTTPProxyPort", true},
                      LoneKeyRow{"Logger", false}, LoneKeyRow{"User", true}, LoneKeyRow{"LogFile", false},
                      LoneKeyRow{"PidFile", true}),
    [](const ::testing::TestParamInfo<LoneKeyRow>& info) {
        return std::string(info.param.key) + (info.param.lastLine ? "AsLastLine" : "AsFirstLine");
    });

// ---------------------------------------------------------------------------------------------
// Files that start.

// DebugLog alone still means yes; the status pair on a last line without a line feed is taken;
// a misspelt key is named with its line, and start-up goes on.
TEST(DaemonConfigFile, FlagAloneUnterminatedLastLineAndUnknownKey)
{
    DaemonFixture daemon;
    unsigned short statusPort = UnusedPort();
    DaemonConfig config(UnusedPort(), "DebugLog\nDebugLg yes\nStatusInterface 127.0.0.1\nStatusPort " +
                                          std::to_string(statusPort));
    config.statusService = false;
    daemon.WriteConfig(config);
    ASSERT_EQ(ReadFile(daemon.ConfigPath()).back(), statusPort % 10 + '0') << "the file must end without a line feed";

    ProcessOptions options;
    options.environment = SanitizerEnvironment(daemon.ReportFolder());
    DaemonProcess process;
    ASSERT_TRUE(process.StartDaemon({"-d", daemon.ConfigPath()}, options));
    StatusReport report;
    bool answered = WaitFor(
        [&] {
            report = ReadStatusReport(statusPort);
            return report.complete || !process.IsRunning();
        },
        kDeadline);
    EXPECT_TRUE(answered && report.complete) << "no status report on the last line's port:\n" << process.Stdout();

    // A client whose target does not listen: its connect is a debug line.
    int client = ConnectLoopback(daemon.ListenPort());
    ASSERT_GE(client, 0);
    EXPECT_TRUE(process.WaitForStdout(".... Connecting to 127.0.0.1:", kDeadline)) << process.Stdout();
    close(client);
    ASSERT_TRUE(process.Stop(SIGINT, kDeadline));
    EXPECT_EQ(process.ExitStatus(), 0);
    std::vector<std::string> lines = LogLines(process.Stdout());
    EXPECT_EQ(CountLinesWith(process.Stdout(), "Unknown setting"), 1u) << process.Stdout();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Warn Unknown setting DebugLg on line 6 ignored") << process.Stdout();
    EXPECT_EQ(SanitizerReports(daemon.ReportFolder()), "");
}

// A file an editor saved with a byte-order mark and a ListenPort given again at its end: the mark
// is no part of the first key, the repeat is named once with its line, and the first port serves.
TEST(DaemonConfigFile, ByteOrderMarkAndARepeatedKey)
{
    DaemonFixture daemon;
    unsigned short second = UnusedPort();
    DaemonConfig config(UnusedPort(), "ListenPort " + std::to_string(second) + "\n");
    std::string path = daemon.WriteConfig(config);
    std::string text = ReadFile(path);
    int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    daemon.Folder().Write("proxy.conf", "\xEF\xBB\xBF" + text);

    ProcessOptions options;
    options.environment = SanitizerEnvironment(daemon.ReportFolder());
    DaemonProcess process;
    ASSERT_TRUE(process.StartDaemon({"-d", path}, options));
    ASSERT_TRUE(process.WaitForStdout("Remote Support Proxy started", kDeadline)) << process.Stdout();
    int client = ConnectLoopback(daemon.ListenPort());
    EXPECT_GE(client, 0) << "the first ListenPort does not serve";
    if (client >= 0)
        close(client);
    EXPECT_LT(ConnectLoopback(second), 0) << "the repeated ListenPort serves";
    ASSERT_TRUE(process.Stop(SIGINT, kDeadline));
    EXPECT_EQ(process.ExitStatus(), 0);
    std::string log = process.Stdout();
    EXPECT_EQ(CountLinesWith(log, "Warn "), CountLinesWith(log, "Demo build") + 1) << log;
    EXPECT_EQ(CountLinesWith(log, "Warn Repeated setting ListenPort on line " + std::to_string(lines) +
                                      " ignored, the first one counts"),
              1u)
        << log;
    EXPECT_EQ(SanitizerReports(daemon.ReportFolder()), "");
}

// With ListenPort 0 the system chooses the port: start-up logs it, the status report shows it,
// and clients reach it.
TEST(DaemonConfigFile, ListenPortZeroShowsTheChosenPort)
{
    DaemonFixture daemon;
    unsigned short statusPort = UnusedPort();
    std::string path = daemon.Folder().Write(
        "zero.conf", "ListenInterface 127.0.0.1\nListenPort 0\nTargetAddress 127.0.0.1\nTargetPort 9\n"
                     "StatusInterface 127.0.0.1\nStatusPort " + std::to_string(statusPort) + "\n");
    ProcessOptions options;
    options.environment = SanitizerEnvironment(daemon.ReportFolder());
    DaemonProcess process;
    ASSERT_TRUE(process.StartDaemon({"-d", path}, options));
    ASSERT_TRUE(process.WaitForStdout("Remote Support Proxy started", kDeadline)) << process.Stdout();
    const std::string listening = "Info Listening on 127.0.0.1:";
    std::string out = process.Stdout();
    size_t at = out.find(listening);
    ASSERT_NE(at, std::string::npos) << out;
    int port = std::stoi(out.substr(at + listening.size()));
    EXPECT_GT(port, 0);
    StatusReport report = ReadStatusReport(statusPort);
    EXPECT_EQ(report.listenAddress, "127.0.0.1:" + std::to_string(port)) << report.raw;
    int client = ConnectLoopback(static_cast<unsigned short>(port));
    EXPECT_GE(client, 0);
    if (client >= 0)
        close(client);
    ASSERT_TRUE(process.Stop(SIGINT, kDeadline));
    EXPECT_EQ(process.ExitStatus(), 0);
    EXPECT_EQ(SanitizerReports(daemon.ReportFolder()), "");
}

// A start in the background that fails before it detaches says why on standard error too, and
// the log file keeps the same lines; standard output stays empty.
TEST(DaemonConfigFile, BackgroundStartFailureIsEchoedOnStandardError)
{
    TempDir folder;
    std::string logFile = folder.File("proxy.log");
    std::string path = folder.Write("proxy.conf", "ListenInterface 127.0.0.1\nListenPort 70000\nTargetAddress "
                                                  "127.0.0.1\nTargetPort 9\nLogFile " + logFile + "\n");
    ProcessResult run = RunDaemon({path}, kDeadline);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitStatus, 1);
    const std::vector<std::string> expected = {"ERR  Invalid value for ListenPort: \"70000\" on line 2: not a port "
                                               "number from 0 to 65535",
                                               "ERR  Invalid configuration file " + path};
    EXPECT_EQ(LogLines(run.err), expected) << run.err;
    EXPECT_EQ(LogLines(ReadFile(logFile)), expected);
    EXPECT_EQ(run.out, "");
}

// Windows line ends: the carriage return is shown as \r, so the value cannot look valid; the
// address, which inet_aton would take with anything after it, is refused first.
TEST(DaemonConfigFile, WindowsLineEndsAreShownEscaped)
{
    TempDir folder;
    std::string port = std::to_string(UnusedPort());
    std::string path = folder.Write("proxy.conf", "ListenInterface 127.0.0.1\r\nListenPort " + port +
                                                      "\r\nTargetAddress 127.0.0.1\r\nTargetPort 443\r\n");
    ProcessResult run = RunAs({"-d", path});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out.find('\r'), std::string::npos) << "a raw carriage return reached the terminal";
    EXPECT_EQ(LogLines(run.out), (std::vector<std::string>{"ERR  Invalid value for ListenInterface: \"127.0.0.1\\r\" on "
                                                           "line 1: a control character inside",
                                                           "ERR  Invalid configuration file " + path}));
}

// ---------------------------------------------------------------------------------------------
// Failures with their reason. A row's line is the start of the daemon's first error line; the
// reason follows after ": ".

struct ReasonRow
{
    const char* name;
    bool asNobody;  // the cause only exists for an unprivileged user
    // Writes what the row needs into folder; gives the arguments and the expected line.
    void (*prepare)(const TempDir& folder, std::vector<std::string>& arguments, std::string& line);
    const char* reason;  // the system's text; empty: any non-empty text
};

void PrintTo(const ReasonRow& row, std::ostream* out)
{
    *out << row.name;
}

class DaemonFailureReasons : public ::testing::TestWithParam<ReasonRow>
{
};

TEST_P(DaemonFailureReasons, FollowTheMessage)
{
    const ReasonRow& row = GetParam();
    if (row.asNobody && AsNobody().empty())
        GTEST_SKIP() << "needs root and a user nobody to run the daemon unprivileged";
    TempDir folder;
    chmod(folder.Path().c_str(), 0755);
    std::vector<std::string> arguments;
    std::string line;
    row.prepare(folder, arguments, line);
    ProcessResult run = RunAs(arguments, row.asNobody);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitStatus, 1);
    std::string found;
    for (const std::string& logged : LogLines(run.out))
        if (found.empty() && logged.compare(0, 5, "ERR  ") == 0)
            found = logged;
    ASSERT_EQ(found.compare(0, line.size() + 2, line + ": "), 0) << run.out;
    std::string reason = found.substr(line.size() + 2);
    if (row.reason[0] != '\0')
    {
        EXPECT_EQ(reason, row.reason) << run.out;
    }
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.find("Success"), std::string::npos) << run.out;
}

std::string StartableConfig(unsigned short listenPort)
{
    return "ListenInterface 127.0.0.1\nListenPort " + std::to_string(listenPort) +
           "\nTargetAddress 127.0.0.1\nTargetPort " + std::to_string(UnusedPort()) + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Causes, DaemonFailureReasons,
    ::testing::Values(
        ReasonRow{"MissingFile", false,
                  [](const TempDir& folder, std::vector<std::string>& arguments, std::string& line) {
                      arguments = {"-d", folder.File("absent.conf")};
                      line = "ERR  Could not read configuration file " + arguments[1];
                  },
                  "No such file or directory"},
        ReasonRow{"Directory", false,
                  [](const TempDir& folder, std::vector<std::string>& arguments, std::string& line) {
                      arguments = {"-d", folder.Path()};
                      line = "ERR  Could not read configuration file " + folder.Path();
                  },
                  "Is a directory"},
        ReasonRow{"UnreadableFile", true,
                  [](const TempDir& folder, std::vector<std::string>& arguments, std::string& line) {
                      arguments = {"-d", folder.Write("proxy.conf", StartableConfig(UnusedPort()), 0600)};
                      line = "ERR  Could not read configuration file " + arguments[1];
                  },
                  "Permission denied"},
        ReasonRow{"PrivilegedPort", true,
                  [](const TempDir& folder, std::vector<std::string>& arguments, std::string& line) {
                      // Below ip_unprivileged_port_start (1024 unless lowered): refused to nobody.
                      arguments = {"-d", folder.Write("proxy.conf", StartableConfig(1))};
                      line = "ERR  Failed binding to port 1";
                  },
                  "Permission denied"},
        ReasonRow{"UnwritableLogFile", true,
                  [](const TempDir& folder, std::vector<std::string>& arguments, std::string& line) {
                      std::string log = folder.File("proxy.log");
                      arguments = {folder.Write("proxy.conf", "LogFile " + log + "\n")};
                      line = "ERR  Can't write log to " + log + ", using standard output instead";
                  },
                  "Permission denied"},
        ReasonRow{"UnresolvableTarget", false,
                  [](const TempDir& folder, std::vector<std::string>& arguments, std::string& line) {
                      arguments = {"-d", folder.Write("proxy.conf", "ListenInterface 127.0.0.1\nListenPort 9\n"
                                                                    "TargetAddress " +
                                                                        std::string(kUnresolvableHost) +
                                                                        "\nTargetPort 443\n")};
                      line = "ERR  Invalid value for TargetAddress: \"" + std::string(kUnresolvableHost) + "\" on line 3";
                  },
                  ""},
        ReasonRow{"UnknownInterface", false,
                  [](const TempDir& folder, std::vector<std::string>& arguments, std::string& line) {
                      arguments = {"-d", folder.Write("proxy.conf", "ListenInterface nosuchif0\nListenPort 9\n")};
                      line = "ERR  Invalid value for ListenInterface: \"nosuchif0\" on line 1";
                  },
                  "No such device"}),
    [](const ::testing::TestParamInfo<ReasonRow>& info) { return std::string(info.param.name); });

// A target whose certificate an unrelated CA signed: the error line says why the certificate was
// refused and which one it was, and that the socket itself had no error.
TEST(DaemonFailureReasons, TargetCertificateFromAnotherCa)
{
    TempDir certificates;
    TestCa stranger(certificates, "stranger");
    TlsEchoTarget target(stranger.Issue(certificates, "target", "target.example"));
    DaemonFixture daemon;
    daemon.ExpectError("Error in connection with 127.0.0.1:");
    ASSERT_TRUE(daemon.Start(DaemonConfig(target.Port())));
    int client = ConnectLoopback(daemon.ListenPort());
    ASSERT_GE(client, 0);
    EXPECT_TRUE(daemon.WaitForLog("certificate rejected")) << daemon.Log();
    close(client);
    ASSERT_TRUE(daemon.Stop());
    std::string log = daemon.Log();
    EXPECT_EQ(CountLinesWith(log, "Error during SSL communication: SSL error: \""), 1u) << log;
    EXPECT_EQ(CountLinesWith(log, "Socket error"), 0u) << log;
    // The target sends its chain, whose top is the unrelated CA.
    EXPECT_EQ(CountLinesWith(log, "certificate verify failed\", certificate rejected: \"self-signed certificate in "
                                  "certificate chain\", subject \"CN=stranger test CA\", issuer \"CN=stranger test CA\""),
              1u)
        << log;
}

// ---------------------------------------------------------------------------------------------
// A demo build says so at every start; one with a real CA does not.

TEST(DaemonDemoBuild, WarnsAtStartUp)
{
    DaemonFixture daemon;
    ASSERT_TRUE(daemon.Start(DaemonConfig(UnusedPort())));
    ASSERT_TRUE(daemon.Stop());
    std::vector<std::string> lines = LogLines(daemon.Log());
    ASSERT_FALSE(lines.empty());
    if (IsDemoBuild())
    {
        EXPECT_EQ(lines.front(), kDemoWarning) << daemon.Log();
    }
    EXPECT_EQ(CountLinesWith(daemon.Log(), "demo CA"), IsDemoBuild() ? 1u : 0u) << daemon.Log();
}

TEST(DaemonDemoBuild, ABuildWithItsCaGivenSaysNothingOfADemo)
{
    DaemonProcess version;
    ASSERT_TRUE(version.Start({GivenCaDaemonPath(), "-V"}));
    ASSERT_TRUE(version.Wait(kDeadline));
    EXPECT_EQ(version.Stdout(), "Version: " PROXY_VERSION "\n");

    TempDir folder;
    std::string path = folder.Write("proxy.conf", StartableConfig(UnusedPort()));
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.Start({GivenCaDaemonPath(), "-d", path}));
    EXPECT_TRUE(daemon.WaitForStdout("Remote Support Proxy started", kDeadline)) << daemon.Stdout();
    ASSERT_TRUE(daemon.Stop(SIGINT, kDeadline));
    EXPECT_EQ(daemon.ExitStatus(), 0) << daemon.Stdout();
    EXPECT_EQ(daemon.Stdout().find("demo"), std::string::npos) << daemon.Stdout();
}

}  // namespace
