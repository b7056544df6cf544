// The command line and start-up of the built daemon, run as a child process.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/DnsServer.h"
#include "support/HostNames.h"
#include "support/TestSupport.h"

using testsupport::DaemonPath;
using testsupport::DaemonProcess;
using testsupport::ProcessResult;
using testsupport::RunDaemon;
using testsupport::TempDir;

namespace
{

const char* const kDefaultConfig = "/etc/zelvan/proxy.conf";
// A demo build says so after its version; one with a real CA does not.
const std::string kVersionLine = std::string("Version: 1.1.0") + (testsupport::IsDemoBuild() ? " (demo CA: do not deploy)" : "") + "\n";
const std::string kMandatory = "ListenInterface 127.0.0.1\nListenPort 0\nTargetAddress 127.0.0.1\nTargetPort 9\n";

std::string UsageText()
{
    return std::string("Usage: ") + DaemonPath() + " [options] [config_file]\n" +
           "Zelvan remote support proxy\n"
           " -d : run in foreground and show log\n"
           " -D : run in foreground in debug mode\n"
           " -s : print configured status address and exit\n"
           " -t : check configuration file and exit\n"
           " -V : print product version and exit\n"
           "config_file: /etc/zelvan/proxy.conf by default; see man zelvanproxy\n";
}

// Log lines without their 15-character stamp and the blank after it: "ERR  text".
std::vector<std::string> LogLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.size() > 16 && line[15] == ' ' ? line.substr(16) : "unstamped: " + line);
    return lines;
}

std::string JoinArguments(const std::vector<std::string>& arguments)
{
    std::string joined;
    for (const std::string& argument : arguments)
        joined += (joined.empty() ? "" : " ") + argument;
    return joined;
}

// ---------------------------------------------------------------------------------------------
// Options that answer and end at once. "@" stands for an existing, valid configuration file.

struct AnswerRow
{
    const char* name;
    std::vector<std::string> arguments;
    bool usage;  // else the version line
};

// Keeps the names of parameterised tests (and of their ctest entries) readable and stable.
void PrintTo(const AnswerRow& row, std::ostream* out)
{
    *out << row.name;
}

class InformationalOptions : public ::testing::TestWithParam<AnswerRow>
{
};

TEST_P(InformationalOptions, PrintTheirTextAndExitZero)
{
    TempDir dir;
    std::vector<std::string> arguments = GetParam().arguments;
    for (std::string& argument : arguments)
        if (argument == "@")
            argument = dir.Write("proxy.conf", kMandatory);
    ProcessResult run = RunDaemon(arguments);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, GetParam().usage ? UsageText() : kVersionLine);
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, InformationalOptions,
    ::testing::Values(AnswerRow{"Help", {"-h"}, true}, AnswerRow{"UnknownOption", {"-x"}, true},
                      AnswerRow{"LoneDash", {"-"}, true}, AnswerRow{"OptionWordsMatchWhole", {"-dx"}, true},
                      AnswerRow{"DoubleDash", {"--help"}, true}, AnswerRow{"UnknownBeforeVersion", {"-x", "-V"}, true},
                      AnswerRow{"HelpAfterOptions", {"-d", "-s", "-h", "@"}, true},
                      AnswerRow{"Version", {"-V"}, false}, AnswerRow{"VersionBeforeUnknown", {"-V", "-x"}, false},
                      AnswerRow{"VersionAfterOptions", {"-D", "-d", "-V", "@"}, false}),
    [](const ::testing::TestParamInfo<AnswerRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// -s: the status address from the file, whatever else the file holds.

struct StatusRow
{
    const char* name;
    std::string contents;
    std::string printed;
};

void PrintTo(const StatusRow& row, std::ostream* out)
{
    *out << row.name;
}

class StatusOption : public ::testing::TestWithParam<StatusRow>
{
};

TEST_P(StatusOption, PrintsTheConfiguredStatusAddress)
{
    TempDir dir;
    std::string path = dir.Write("proxy.conf", GetParam().contents);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-s", path}, std::vector<std::string>{"-d", "-s", path}})
    {
        ProcessResult run = RunDaemon(arguments);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitStatus, 0) << JoinArguments(arguments);
        EXPECT_EQ(run.out, GetParam().printed) << JoinArguments(arguments);
        EXPECT_EQ(run.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, StatusOption,
    ::testing::Values(
        StatusRow{"WildcardShownAsLoopback", "StatusInterface 0.0.0.0\nStatusPort 8999\n", "127.0.0.1:8999\n"},
        StatusRow{"InterfaceName", "StatusInterface lo\nStatusPort 65535\n", "127.0.0.1:65535\n"},
        StatusRow{"OtherAddressAsIs", "StatusInterface 192.0.2.1\nStatusPort 7000\n", "192.0.2.1:7000\n"},
        StatusRow{"ShortForm", "StatusInterface 127.2\nStatusPort +80\n", "127.0.0.2:80\n"},
        StatusRow{"PortZero", "StatusInterface 127.0.0.1\nStatusPort 0\n", "127.0.0.1:0\n"},
        // Everything else may be wrong or missing: -s looks at nothing else.
        StatusRow{"OtherSettingsBroken", "ListenPort none\nStatusInterface 0.0.0.0\nStatusPort 1\n", "127.0.0.1:1\n"},
        StatusRow{"PortMissing", "StatusInterface 0.0.0.0\n" + kMandatory, ""},
        StatusRow{"InterfaceMissing", "StatusPort 8999\n" + kMandatory, ""},
        StatusRow{"PortInvalid", "StatusInterface 0.0.0.0\nStatusPort 8999x\n", ""},
        StatusRow{"InterfaceInvalid", "StatusInterface nosuchif0\nStatusPort 8999\n", ""},
        StatusRow{"EmptyFile", "", ""}),
    [](const ::testing::TestParamInfo<StatusRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Start-up failures: exit status 1 with the reason in the log.

TEST(CommandLine, UnreadableConfigurationIsReportedOnStandardOutput)
{
    TempDir dir;
    std::string missing = dir.File("absent.conf");
    struct Row
    {
        std::vector<std::string> arguments;
        std::string path;
        int error;
    };
    // No -d: the file is read while the log is still on standard output. "-d file -V" shows
    // that parsing stops at the path: -V is never examined. A folder fails while reading. Each
    // line carries the system's reason.
    for (const Row& row : {Row{{missing}, missing, ENOENT}, Row{{"-d", missing, "-V"}, missing, ENOENT},
                           Row{{"-s", missing}, missing, ENOENT}, Row{{"-D", dir.Path()}, dir.Path(), EISDIR}})
    {
        ProcessResult run = RunDaemon(row.arguments);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitStatus, 1) << JoinArguments(row.arguments);
        EXPECT_EQ(LogLines(run.out), (std::vector<std::string>{"ERR  Could not read configuration file " + row.path +
                                                                   ": " + strerror(row.error),
                                                               "unstamped: "}))
            << JoinArguments(row.arguments);
        EXPECT_EQ(run.err, "");
    }
}

TEST(CommandLine, DefaultConfigurationPath)
{
    if (access(kDefaultConfig, F_OK) == 0)
        GTEST_SKIP() << kDefaultConfig << " exists on this machine";
    ProcessResult run = RunDaemon({"-s"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(LogLines(run.out), (std::vector<std::string>{std::string("ERR  Could not read configuration file ") +
                                                               kDefaultConfig + ": " + strerror(ENOENT),
                                                           "unstamped: "}));
}

TEST(CommandLine, BadSettingInTheForegroundIsLoggedOnStandardOutput)
{
    TempDir dir;
    std::string path = dir.Write("proxy.conf", "ListenInterface 127.0.0.1\nListenPort 80\nTargetAddress 127.0.0.1\n"
                                               "LogFile " + dir.File("never.log") + "\n");
    for (const char* option : {"-d", "-D"})
    {
        ProcessResult run = RunDaemon({option, path});
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(LogLines(run.out), (std::vector<std::string>{"ERR  Missing mandatory setting TargetPort",
                                                               "ERR  Invalid configuration file " + path}))
            << option;
        EXPECT_EQ(testsupport::ReadFile(dir.File("never.log")), "") << "LogFile is not read in the foreground";
    }
}

TEST(CommandLine, BadSettingInTheBackgroundGoesToTheLogFile)
{
    TempDir dir;
    std::string logFile = dir.Write("proxy.log", "Jan-01 00:00:00 Info earlier run\n");
    std::string path = dir.Write("proxy.conf", "ListenPort 80\nLogFile " + logFile + "\n");
    ProcessResult run = RunDaemon({path});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(LogLines(testsupport::ReadFile(logFile)),
              (std::vector<std::string>{"Info earlier run", "ERR  Missing mandatory setting ListenInterface",
                                        "ERR  Invalid configuration file " + path}));
}

TEST(CommandLine, UnwritableLogFileFallsBackToStandardOutput)
{
    TempDir dir;
    std::string logFile = dir.File("no-such-folder/proxy.log");
    std::string path = dir.Write("proxy.conf", "ListenInterface nosuchif0\nLogFile " + logFile + "\n");
    ProcessResult run = RunDaemon({path});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(LogLines(run.out),
              (std::vector<std::string>{"ERR  Can't write log to " + logFile +
                                            ", using standard output instead: " + strerror(ENOENT),
                                        "unstamped: ", std::string("ERR  Invalid value for ListenInterface: \"nosuchif0\" on line 1: ") + strerror(ENODEV),
                                        "ERR  Invalid configuration file " + path}));
}

// ---------------------------------------------------------------------------------------------
// A configuration that passes: start-up reaches the service without a complaint.

TEST(CommandLine, MandatoryKeysAloneAreEnoughToStart)
{
    TempDir dir;
    std::string path = dir.Write("proxy.conf", kMandatory);
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.StartDaemon({"-d", path}));
    // The service either ends by itself or runs until it is interrupted.
    bool ended = testsupport::WaitFor(
        [&] { return !daemon.IsRunning() || daemon.Stdout().find("Remote Support Proxy started") != std::string::npos; },
        std::chrono::seconds(20));
    ASSERT_TRUE(ended) << daemon.Stdout();
    ASSERT_TRUE(daemon.Stop(SIGINT, std::chrono::seconds(20))) << daemon.Stdout();
    EXPECT_EQ(daemon.ExitStatus(), 0);
    EXPECT_EQ(daemon.Stdout().find("ERR "), std::string::npos) << daemon.Stdout();
    EXPECT_EQ(daemon.Stderr(), "");
}

// ---------------------------------------------------------------------------------------------
// -t: the configuration is checked as start-up checks it, and nothing is started.

// The lines start-up logs in the foreground for a file it refuses, before it would open a port.
std::vector<std::string> StartUpLines(const std::string& path)
{
    ProcessResult run = RunDaemon({"-d", path});
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exitStatus, 1) << run.out;
    return LogLines(run.out);
}

TEST(CheckOption, GoodFileIsValidAndNothingIsBoundCreatedOrLeftRunning)
{
    TempDir dir;
    // Both ports are taken: start-up would fail to listen, a check never tries.
    testsupport::LoopbackListener listen;
    testsupport::LoopbackListener status;
    std::string logFile = dir.File("never.log");
    std::string path = dir.Write(
        "proxy.conf", "ListenInterface 127.0.0.1\nListenPort " + std::to_string(listen.port) +
                          "\nStatusInterface 127.0.0.1\nStatusPort " + std::to_string(status.port) +
                          "\nTargetAddress localhost\nTargetPort 9\nLogger /bin/true\nLogFile " + logFile +
                          "\nConnectTimeout 5\nIdleTimeout 600\nKeepAlive no\nMaxConnections 100\nListenBacklog 64\n");
    // Without -d too: a check never detaches and never opens the log file.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-t", path}, std::vector<std::string>{"-d", "-t", path},
          std::vector<std::string>{"-t", "-D", path}})
    {
        ProcessResult run = RunDaemon(arguments);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitStatus, 0) << JoinArguments(arguments) << "\n" << run.out;
        // A demo build warns of its CA before the verdict, as start-up does before its start line.
        EXPECT_EQ(run.out, (testsupport::IsDemoBuild() ? run.out.substr(0, 16) + testsupport::kDemoWarning + "\n" : "") +
                               "Configuration file " + path + " is valid\n")
            << JoinArguments(arguments);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(testsupport::FindDaemonProcess(path), -1) << "a checking daemon kept running";
    }
    EXPECT_NE(access(logFile.c_str(), F_OK), 0) << "the check created the log file";
    // The same file really is refused by a start-up, for its taken port.
    ProcessResult start = RunDaemon({"-d", path});
    ASSERT_TRUE(start.finished);
    EXPECT_EQ(start.exitStatus, 1);
    EXPECT_NE(start.out.find("Could not initialize proxy manager"), std::string::npos) << start.out;
}

TEST(CheckOption, MissingFileIsReportedWithStatusOne)
{
    TempDir dir;
    std::string missing = dir.File("absent.conf");
    ProcessResult run = RunDaemon({"-t", missing});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitStatus, 1);
    std::vector<std::string> lines = LogLines(run.out);
    // The system's reason ends the line, and an empty line follows it.
    lines.erase(std::remove(lines.begin(), lines.end(), "unstamped: "), lines.end());
    EXPECT_EQ(lines, std::vector<std::string>{"ERR  Could not read configuration file " + missing +
                                              ": No such file or directory"});
    EXPECT_EQ(run.err, "");
}

struct BadFileRow
{
    const char* name;
    std::string contents;
    std::vector<std::string> lines;  // what the check prints before "Invalid configuration file"
    bool needsRoot = false;          // start-up looks the user up only when started as root
    bool settingsLine = true;        // followed by "ERR  Invalid configuration file " and the path
    // The beginnings of lines that only start-up logs: what it did meanwhile (the port the system
    // chose), and its context for what it could not do.
    std::vector<std::string> startUpOnly = {};
};

void PrintTo(const BadFileRow& row, std::ostream* out)
{
    *out << row.name;
}

class CheckOptionRefuses : public ::testing::TestWithParam<BadFileRow>
{
};

TEST_P(CheckOptionRefuses, WithTheMessagesOfStartUp)
{
    const BadFileRow& row = GetParam();
    if (row.needsRoot && geteuid() != 0)
        GTEST_SKIP() << "start-up looks the user up only when started as root";
    TempDir dir;
    std::string path = dir.Write("proxy.conf", row.contents);
    ProcessResult run = RunDaemon({"-t", path});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitStatus, 1);
    std::vector<std::string> expected = row.lines;
    if (row.settingsLine)
        expected.push_back("ERR  Invalid configuration file " + path);
    std::vector<std::string> lines = LogLines(run.out);
    // A message that ends with the system's error text is followed by an empty line.
    lines.erase(std::remove(lines.begin(), lines.end(), "unstamped: "), lines.end());
    EXPECT_EQ(lines, expected) << run.out;
    EXPECT_EQ(run.out.find(" is valid"), std::string::npos);
    // Every message, in the order start-up logs them.
    std::vector<std::string> startUp = StartUpLines(path);
    startUp.erase(std::remove(startUp.begin(), startUp.end(), "unstamped: "), startUp.end());
    for (const std::string& only : row.startUpOnly)
    {
        auto found = std::find_if(startUp.begin(), startUp.end(),
                                  [&only](const std::string& line) { return line.rfind(only, 0) == 0; });
        EXPECT_NE(found, startUp.end()) << only;
        if (found != startUp.end())
            startUp.erase(found);
    }
    EXPECT_EQ(lines, startUp);
}

const std::string kListenAndTarget = "ListenInterface 127.0.0.1\nListenPort 0\nTargetAddress 127.0.0.1\n";

INSTANTIATE_TEST_SUITE_P(
    Files, CheckOptionRefuses,
    ::testing::Values(
        BadFileRow{"EmptyFile", "", {"ERR  Missing mandatory setting ListenInterface"}},
        BadFileRow{"MissingTargetPort", kListenAndTarget, {"ERR  Missing mandatory setting TargetPort"}},
        BadFileRow{"InvalidPort", "ListenInterface 127.0.0.1\nListenPort 70000\n",
                   {"ERR  Invalid value for ListenPort: \"70000\" on line 2: not a port number from 0 to 65535"}},
        BadFileRow{"UnknownInterface", "ListenInterface nosuchif0\nListenPort 1\n",
                   {"ERR  Invalid value for ListenInterface: \"nosuchif0\" on line 1: No such device"}},
        BadFileRow{"UnresolvableTarget",
                   std::string("ListenInterface 127.0.0.1\nListenPort 0\nTargetAddress ") + testsupport::kUnresolvableHost +
                       "\nTargetPort 1\n",
                   {"ERR  Invalid value for TargetAddress: \"" + std::string(testsupport::kUnresolvableHost) +
                    "\" on line 3: Name or service not known"}},
        BadFileRow{"HalfAStatusPair", kMandatory + "StatusInterface 127.0.0.1\n",
                   {"ERR  StatusInterface specified but StatusPort is missing"}},
        BadFileRow{"HalfAProxyPair", kMandatory + "HTTPProxyPort 3128\n",
                   {"ERR  HTTPProxyPort specified but HTTPProxyHost is missing"}},
        BadFileRow{"ConnectTimeoutNotANumber", kMandatory + "ConnectTimeout 10s\n",
                   {"ERR  Invalid value for ConnectTimeout: \"10s\" on line 5: not a whole number from 0 to 2147483647"}},
        BadFileRow{"IdleTimeoutNegative", kMandatory + "IdleTimeout -1\n",
                   {"ERR  Invalid value for IdleTimeout: \"-1\" on line 5: not a whole number from 0 to 2147483647"}},
        BadFileRow{"KeepAliveMaybe", kMandatory + "KeepAlive maybe\n", {"ERR  Invalid value for KeepAlive: \"maybe\" on line 5: neither yes, on, true or 1 nor no, off, false or 0"}},
        BadFileRow{"MaxConnectionsTooLarge", kMandatory + "MaxConnections 99999999999\n",
                   {"ERR  Invalid value for MaxConnections: \"99999999999\" on line 5: not a whole number from 0 to 2147483647"}},
        BadFileRow{"ListenBacklogZero", kMandatory + "ListenBacklog 0\n", {"ERR  Invalid value for ListenBacklog: \"0\" on line 5: not a whole number from 1 to 65535"}},
        BadFileRow{"MissingLoggerProgram", kMandatory + "Logger /nonexistent/notify\n",
                   {"ERR  Invalid value for Logger: \"/nonexistent/notify\" on line 5: No such file or directory"}},
        BadFileRow{"LoggerNotExecutable", kMandatory + "Logger /etc/passwd\n",
                   {"ERR  Invalid value for Logger: \"/etc/passwd\" on line 5: Permission denied"}},
        BadFileRow{"LoggerIsAFolder", kMandatory + "Logger /etc\n",
                   {"ERR  Invalid value for Logger: \"/etc\" on line 5: Is a directory"}},
        BadFileRow{"ListenInterfaceWithRemark", "ListenInterface 127.0.0.1 # loopback\nListenPort 0\n",
                   {"ERR  Invalid value for ListenInterface: \"127.0.0.1 # loopback\" on line 1: text after the address "
                    "(a remark after a value is part of the value)"}},
        // Two of the daemon's own services on one port: refused by name, not by the port's error.
        BadFileRow{"StatusPortIsListenPort",
                   "ListenInterface 127.0.0.1\nListenPort 47123\nTargetAddress 127.0.0.1\nTargetPort 9\n"
                   "StatusInterface 127.0.0.1\nStatusPort 47123\n",
                   {"ERR  StatusPort and ListenPort both listen on 127.0.0.1:47123"}},
        BadFileRow{"MetricsPortOnEveryAddressIsStatusPort",
                   kMandatory + "StatusInterface 127.0.0.1\nStatusPort 47124\nMetricsInterface ::\nMetricsPort 47124\n",
                   {"ERR  MetricsPort and StatusPort both listen on [::]:47124"}},
        // A check changes no rights, so it has no failure of its own to add.
        BadFileRow{"UnknownUser", kMandatory + "User no-such-user-zz\n",
                   {"ERR  Invalid restricted user no-such-user-zz: no such user"}, true, false,
                   {"Info Listening on 127.0.0.1:", "ERR  Failed to restrict permissions"}}),
    [](const ::testing::TestParamInfo<BadFileRow>& info) { return std::string(info.param.name); });

// Start-up in the background opens the PID file in its folder as the user who starts it, who
// also runs the check: a folder that is not there, or not writable, is named by the check.
TEST(CheckOption, PidFileFolderMustBeThereAndWritable)
{
    TempDir dir;
    std::string missing = dir.File("no-such-folder");
    std::string path = dir.Write("proxy.conf", kMandatory + "PidFile " + missing + "/zelvanproxy.pid\n");
    ProcessResult run = RunDaemon({"-t", path});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitStatus, 1) << run.out;
    EXPECT_EQ(LogLines(run.out), (std::vector<std::string>{"ERR  Invalid value for PidFile: \"" + missing +
                                                               "/zelvanproxy.pid\" on line 5: folder " + missing +
                                                               ": No such file or directory",
                                                           "ERR  Invalid configuration file " + path}));
    std::string there = dir.Write("there.conf", kMandatory + "PidFile " + dir.File("zelvanproxy.pid") + "\n");
    ProcessResult valid = RunDaemon({"-t", there});
    ASSERT_TRUE(valid.finished);
    EXPECT_EQ(valid.exitStatus, 0) << valid.out;
    EXPECT_EQ(access(dir.File("zelvanproxy.pid").c_str(), F_OK), -1) << "a check creates no PID file";
}

// In the background start-up falls back to standard output, which it then leaves, when LogFile
// cannot be opened for appending; a check says so, names the file, creates nothing, and the file
// stays valid. With -d the log file is not used, so there is nothing to say.
TEST(CheckOption, UnusableLogFileIsAWarning)
{
    TempDir dir;
    struct Row
    {
        std::string logFile;
        const char* reason;  // null: no warning
    };
    const Row rows[] = {{dir.Path(), "Is a directory"},
                        {dir.File("absent/proxy.log"), "No such file or directory"},
                        {dir.File("new.log"), nullptr}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.logFile);
        std::string path = dir.Write("proxy.conf", kMandatory + "LogFile " + row.logFile + "\n");
        for (bool foreground : {false, true})
        {
            std::vector<std::string> arguments = {"-t", path};
            if (foreground)
                arguments.insert(arguments.begin(), "-d");
            ProcessResult run = RunDaemon(arguments);
            ASSERT_TRUE(run.finished);
            EXPECT_EQ(run.exitStatus, 0) << run.out;
            std::string warning = "Warn Can't write log to " + row.logFile + ", start-up would use standard output "
                                  "instead: " + (row.reason != nullptr ? row.reason : "");
            size_t expected = row.reason != nullptr && !foreground ? 1 : 0;
            EXPECT_EQ(testsupport::CountLinesWith(run.out, warning), expected) << run.out;
            EXPECT_EQ(testsupport::CountLinesWith(run.out, "Can't write log"), expected) << run.out;
        }
        EXPECT_NE(access(dir.File("new.log").c_str(), F_OK), 0) << "the check created the log file";
    }
}

// The lines start-up logs in the foreground for a file it accepts, up to its start line, without
// the port the system chose for ListenPort 0, which only a start can tell.
std::vector<std::string> LinesBeforeStart(const std::string& path)
{
    DaemonProcess daemon;
    EXPECT_TRUE(daemon.StartDaemon({"-d", path}));
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return daemon.Stdout().find("Remote Support Proxy started") != std::string::npos; },
        std::chrono::seconds(20)))
        << daemon.Stdout();
    EXPECT_TRUE(daemon.Stop(SIGINT, std::chrono::seconds(20))) << daemon.Stdout();
    std::vector<std::string> lines = LogLines(daemon.Stdout());
    auto started = std::find(lines.begin(), lines.end(), "Info Remote Support Proxy started");
    lines.erase(started, lines.end());
    auto chosen = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("Info Listening on 127.0.0.1:", 0) == 0;
    });
    EXPECT_NE(chosen, lines.end()) << "the port chosen for ListenPort 0 is logged";
    if (chosen != lines.end())
        lines.erase(chosen);
    return lines;
}

struct GoodFileRow
{
    const char* name;
    std::string contents;
    std::vector<std::string> lines;  // the warnings before the demo build's and the verdict
};

void PrintTo(const GoodFileRow& row, std::ostream* out)
{
    *out << row.name;
}

class CheckOptionAccepts : public ::testing::TestWithParam<GoodFileRow>
{
};

// A file start-up accepts is valid, with the warnings start-up gives, in its order: those of the
// file, then in a demo build the warning of its CA.
TEST_P(CheckOptionAccepts, WithTheWarningsOfStartUp)
{
    const GoodFileRow& row = GetParam();
    TempDir dir;
    std::string path = dir.Write("proxy.conf", row.contents);
    ProcessResult run = RunDaemon({"-t", path});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitStatus, 0) << run.out;
    EXPECT_EQ(run.err, "");
    std::vector<std::string> expected = row.lines;
    if (testsupport::IsDemoBuild())
        expected.push_back(testsupport::kDemoWarning);
    std::vector<std::string> lines = LogLines(run.out);
    ASSERT_FALSE(lines.empty()) << run.out;
    EXPECT_EQ(lines.back(), "unstamped: Configuration file " + path + " is valid");
    lines.pop_back();
    EXPECT_EQ(lines, expected) << run.out;
    EXPECT_EQ(lines, LinesBeforeStart(path));
}

INSTANTIATE_TEST_SUITE_P(
    Files, CheckOptionAccepts,
    ::testing::Values(
        GoodFileRow{"MandatoryKeysOnly", kMandatory, {}},
        GoodFileRow{"UnknownKey", kMandatory + "ConectTimeout 5\n",
                    {"Warn Unknown setting ConectTimeout on line 5 ignored"}},
        GoodFileRow{"UnknownKeysBesideTheLimits",
                    kMandatory + "MaxConnections 10\nIdleTimout 60\nListenBacklog 128\nKeepalive no\n",
                    {"Warn Unknown setting IdleTimout on line 6 ignored",
                     "Warn Unknown setting Keepalive on line 8 ignored"}}),
    [](const ::testing::TestParamInfo<GoodFileRow>& info) { return std::string(info.param.name); });

// A server that answers REFUSED (dnsmasq asks no other server for a name it does not hold) is
// named as such: c-ares alone reports it as one it could not contact.
TEST(CheckOption, ARefusingDnsServerIsToldApartFromASilentOne)
{
    REQUIRE_DNSMASQ();
    testsupport::DnsServer dns;
    dns.SetHosts("127.0.0.2 other.zelvan.test\n");
    ASSERT_TRUE(dns.Start()) << dns.Failure();
    TempDir dir;
    std::string path = dir.Write("proxy.conf", "ListenInterface 127.0.0.1\nListenPort 0\nTargetPort 9\nResolve dynamic\n" +
                                                   dns.ServerLine() + "TargetAddress target.zelvan.test\n");
    ProcessResult run = RunDaemon({"-t", path});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitStatus, 0) << run.out;
    std::vector<std::string> logged = LogLines(run.out);
    ASSERT_FALSE(logged.empty()) << run.out;
    EXPECT_EQ(logged.front(),
              "Warn Could not resolve target.zelvan.test: Could not contact DNS servers (the server answered REFUSED)")
        << run.out;
}

// With Resolve dynamic the check asks the configured DNS servers once, as the daemon would: a
// name that does not resolve (here no server answers at all) is a warning and the file is valid;
// a DNS server the resolver cannot take is refused as at start-up.
TEST(CheckOption, DynamicNamesAreLookedUpOnceAndWarnedAbout)
{
    TempDir dir;
    std::string lines = "ListenInterface 127.0.0.1\nListenPort 0\nTargetPort 9\nResolve dynamic\nDNSServers 127.0.0.1:" +
                        std::to_string(testsupport::UnusedPort()) + "\nTargetAddress target.zelvan.test\n";
    std::string path = dir.Write("proxy.conf", lines);
    ProcessResult run = RunDaemon({"-t", path});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitStatus, 0) << run.out;
    std::vector<std::string> logged = LogLines(run.out);
    ASSERT_FALSE(logged.empty()) << run.out;
    EXPECT_EQ(logged.front(), "Warn Could not resolve target.zelvan.test: Could not contact DNS servers") << run.out;
    EXPECT_EQ(logged.back(), "unstamped: Configuration file " + path + " is valid");

    std::string only = dir.Write("only.conf", "ListenInterface 127.0.0.1\nListenPort 0\nTargetPort 9\nResolve dynamic\n"
                                              "DNSServers 127.0.0.1:0\nTargetAddress target.zelvan.test\n");
    ProcessResult bad = RunDaemon({"-t", only});
    ASSERT_TRUE(bad.finished);
    EXPECT_EQ(bad.exitStatus, 1) << bad.out;
    EXPECT_NE(bad.out.find("Invalid value for DNSServers: \"127.0.0.1:0\""), std::string::npos) << bad.out;
}

}  // namespace
