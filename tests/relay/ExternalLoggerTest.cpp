// Connection events handed to a logger program: what the program is started with, start-up
// checks of its path, failures at exec time, and that the relay never waits for it.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/RelayFixture.h"

using namespace std::chrono_literals;
using testsupport::Exchanged;
using testsupport::LoopbackEndpoint;
using testsupport::Peer;
using testsupport::ReadFile;
using testsupport::RelayHarness;
using testsupport::TempDir;
using testsupport::WaitFor;

namespace
{
constexpr char kRecorderName[] = "event-recorder";

// This test program doubles as the logger program. Started through a link named
// event-recorder, it writes down its descriptors, arguments and environment into
// "<EVENT>-<CLIENT>" beside the link and ends. It runs as a priority constructor, before the
// program's other global objects (the logger opens a descriptor of its own), so the descriptors
// it lists are exactly the ones it inherited.
__attribute__((constructor(101))) void RecordEventWhenStartedAsLogger()
{
    const std::string self = program_invocation_name;
    const std::string suffix = std::string("/") + kRecorderName;
    if (self.size() <= suffix.size() || self.compare(self.size() - suffix.size(), suffix.size(), suffix) != 0)
        return;
    std::string record;
    if (DIR* fds = opendir("/proc/self/fd"))
    {
        while (dirent* entry = readdir(fds))
            if (entry->d_name[0] != '.' && atoi(entry->d_name) != dirfd(fds))
                record += "fd " + std::string(entry->d_name) + "\n";
        closedir(fds);
    }
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string argument;
    while (std::getline(cmdline, argument, '\0'))
        record += "arg " + argument + "\n";
    for (char** entry = environ; *entry != nullptr; ++entry)
        record += "env " + std::string(*entry) + "\n";
    record += "ids " + std::to_string(getpid()) + " " + std::to_string(getppid()) + " " + std::to_string(getsid(0)) + "\n";
    const char* event = getenv("EVENT");
    const char* client = getenv("CLIENT");
    const std::string file = self.substr(0, self.size() - suffix.size()) + "/" + (event ? event : "none") + "-" +
                             (client ? client : "none");
    // Written aside and renamed, so a test never reads half a record.
    std::ofstream(file + ".part") << record;
    rename((file + ".part").c_str(), file.c_str());
    _exit(0);
}

struct Record
{
    std::vector<std::string> fds;
    std::vector<std::string> args;
    std::vector<std::string> env;
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t session = 0;
};

Record ParseRecord(const std::string& text)
{
    Record record;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.rfind("fd ", 0) == 0)
            record.fds.push_back(line.substr(3));
        else if (line.rfind("arg ", 0) == 0)
            record.args.push_back(line.substr(4));
        else if (line.rfind("env ", 0) == 0)
            record.env.push_back(line.substr(4));
        else if (line.rfind("ids ", 0) == 0)
            std::istringstream(line.substr(4)) >> record.pid >> record.parent >> record.session;
    }
    return record;
}

// Children of this process that have ended and were not reaped.
std::vector<int> ZombieChildren()
{
    std::vector<int> zombies;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return zombies;
    while (dirent* entry = readdir(proc))
    {
        int pid = atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        size_t name = stat.rfind(')');  // the command name may hold blanks and parentheses
        char state = 0;
        int parent = 0;
        if (name != std::string::npos && sscanf(stat.c_str() + name + 1, " %c %d", &state, &parent) == 2 &&
            parent == getpid() && state == 'Z')
            zombies.push_back(pid);
    }
    closedir(proc);
    return zombies;
}

std::string SelfPath()
{
    char path[PATH_MAX] = {};
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// A pair that connects, moves upload and download, and ends when its client closes; then one
// whose client leaves while its target's connect is pending. Gives the two clients' endpoints.
void ConnectedThenFailed(RelayHarness& relay, const std::string& upload, const std::string& download,
                         std::string* connectedClient, std::string* failedClient)
{
    RelayHarness::Pair connected = relay.Connect();
    ASSERT_GE(connected.target.fd, 0);
    *connectedClient = LoopbackEndpoint(connected.client.LocalPort());
    connected.client.Queue(upload);
    connected.target.Queue(download);
    ASSERT_TRUE(relay.RunUntil([&] { return Exchanged(connected.client, download, connected.target, upload); }));
    connected.client.Close();
    ASSERT_TRUE(relay.RunUntil([&] { return connected.target.Pump().ended && relay.Events().OpenConnections() == 0; }));
    relay.targetFactory->nextHoldsConnect = true;
    RelayHarness::Pair failed = relay.Connect();
    ASSERT_GE(failed.target.fd, 0);
    *failedClient = LoopbackEndpoint(failed.client.LocalPort());
    failed.client.Close();
    ASSERT_TRUE(relay.RunUntil([&] { return failed.target.Pump().ended && relay.Events().FailedConnections() == 1; }));
}
}  // namespace

TEST(ExternalLogger, ProgramGetsFiveEntriesItsPathAloneAndNoDescriptorOfTheRelay)
{
    TempDir dir;
    const std::string program = dir.File(kRecorderName);
    ASSERT_EQ(0, symlink(SelfPath().c_str(), program.c_str()));
    // Opened without close-on-exec on purpose: the relay itself must keep it from the program.
    const int inheritable = open("/dev/null", O_RDONLY);
    ASSERT_GT(inheritable, 2);

    RelayHarness relay;
    ASSERT_TRUE(relay.Start(program));
    const std::string target = LoopbackEndpoint(relay.targetListener.port);
    std::string connectedClient;
    std::string failedClient;
    ASSERT_NO_FATAL_FAILURE(ConnectedThenFailed(relay, "", "", &connectedClient, &failedClient));

    struct Expected
    {
        const char* event;
        std::string client;
        const char* message;
    };
    const std::vector<Expected> events = {{"connect", connectedClient, ""},
                                          {"disconnect", connectedClient, ""},
                                          {"error", failedClient, "connection to target failed, connection dropped"}};
    std::set<std::string> standard;
    for (const char* fd : {"0", "1", "2"})
        if (fcntl(atoi(fd), F_GETFD) >= 0)
            standard.insert(fd);
    for (const Expected& expected : events)
    {
        SCOPED_TRACE(expected.event);
        const std::string file = dir.File(std::string(expected.event) + "-" + expected.client);
        ASSERT_TRUE(WaitFor([&] { return access(file.c_str(), F_OK) == 0; })) << "no record " << file;
        Record record = ParseRecord(ReadFile(file));
        EXPECT_EQ(std::vector<std::string>({"PATH=/bin:/sbin:/usr/bin:/usr/sbin", std::string("EVENT=") + expected.event,
                                            "CLIENT=" + expected.client, "TARGET=" + target,
                                            std::string("MESSAGE=") + expected.message}),
                  record.env);
        EXPECT_EQ(std::vector<std::string>({program}), record.args);
        EXPECT_EQ(standard, std::set<std::string>(record.fds.begin(), record.fds.end()));
        // Started by the relay itself, with no process between that it would wait for, and
        // detached in a session of its own.
        EXPECT_EQ(record.parent, getpid());
        EXPECT_EQ(record.session, record.pid);
    }
    close(inheritable);
    EXPECT_EQ(relay.service.GetCounters().fromOwners.loggerLaunches, events.size());
    EXPECT_EQ(relay.service.GetCounters().fromOwners.loggerFailures, 0u);
    // The programs have ended; the relay's loop reaps them.
    EXPECT_TRUE(relay.RunUntil([] { return ZombieChildren().empty(); })) << ZombieChildren().size() << " zombies";
}

TEST(ExternalLogger, MissingProgramStopsTheStartBeforeAnythingListens)
{
    TempDir dir;
    const std::string missing = dir.File("no-such-logger");
    RelayHarness relay;
    const int before = testsupport::CountOpenFds();
    EXPECT_FALSE(relay.Start(missing));
    EXPECT_EQ(before, testsupport::CountOpenFds()) << "no listening socket may be opened";
    std::vector<std::string> tagged = relay.log.Tagged();
    auto found = std::find(tagged.begin(), tagged.end(), "ERR  Bad logger " + missing + ": No such file or directory");
    ASSERT_NE(tagged.end(), found) << relay.log.Raw();
    // The system's error text ends the message with a line feed of its own.
    ASSERT_NE(tagged.end(), found + 1);
    EXPECT_EQ("", *(found + 1));
}

// Start-up refuses what execve could not start, as it would: a folder, a file without an
// execute bit, a file that is neither a script nor an ELF binary; each named with the reason.
TEST(ExternalLogger, ProgramThatCannotBeExecutedStopsTheStart)
{
    TempDir dir;
    struct Row
    {
        std::string path;
        const char* reason;
    };
    const Row rows[] = {{dir.Path(), "Is a directory"},
                        {dir.Write("plain", "#!/bin/sh\nexit 0\n", 0644), "Permission denied"},
                        {dir.Write("text", "exit 0\n", 0755), "Exec format error"},
                        {dir.Write("empty", "", 0755), "Exec format error"}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.path);
        RelayHarness relay;
        EXPECT_FALSE(relay.Start(row.path));
        EXPECT_EQ(relay.log.Count("Bad logger " + row.path + ": " + row.reason), 1u) << relay.log.Raw();
    }
    RelayHarness relay;
    EXPECT_TRUE(relay.Start(dir.Write("script", "#!/bin/sh\nexit 0\n", 0755))) << relay.log.Raw();
}

TEST(ExternalLogger, ProgramThatCannotBeExecutedFailsAtEachEventAndTheRelayGoesOn)
{
    TempDir dir;
    RelayHarness relay;
    // The program loses its execute bit after start-up: each event says why it failed, naming it.
    std::string program = dir.Write("notify", "#!/bin/sh\nexit 0\n", 0755);
    ASSERT_TRUE(relay.Start(program));
    ASSERT_EQ(chmod(program.c_str(), 0644), 0);
    const std::string failed = "execve failed for " + program + ": Permission denied";
    RelayHarness::Pair pair = relay.Connect();
    ASSERT_GE(pair.target.fd, 0);
    // The relay itself says why, with no process of its own for it.
    ASSERT_TRUE(relay.RunUntil([&] { return relay.log.Count(failed) == 1; })) << relay.log.Raw();

    pair.client.Queue("ping");
    pair.target.Queue("pong");
    EXPECT_TRUE(relay.RunUntil([&] { return Exchanged(pair.client, "pong", pair.target, "ping"); }));
    pair.client.Close();
    ASSERT_TRUE(relay.RunUntil([&] { return pair.target.Pump().ended && relay.Events().OpenConnections() == 0; }));
    EXPECT_TRUE(relay.RunUntil([&] { return relay.log.Count(failed) == 2; })) << relay.log.Raw();
    EXPECT_EQ(relay.service.GetCounters().fromOwners.loggerFailures, 2u);
    EXPECT_EQ(relay.service.GetCounters().fromOwners.loggerLaunches, 0u);
    EXPECT_TRUE(ZombieChildren().empty());
}

namespace
{
// Ends, by PID, the logger programs that wrote "<event>.pid" files into a folder.
class SleeperReaper
{
public:
    explicit SleeperReaper(const TempDir& dir) : dir(dir) {}
    ~SleeperReaper()
    {
        // Only while the PID still names the sleep: after its own end the number may be reused.
        for (const char* event : {"connect", "disconnect"})
            if (Sleeping(event))
                kill(Pid(event), SIGKILL);
    }
    int Pid(const char* event) const { return atoi(ReadFile(dir.File(std::string(event) + ".pid")).c_str()); }
    bool Sleeping(const char* event) const
    {
        int pid = Pid(event);
        return pid > 0 && ReadFile("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
    }

private:
    const TempDir& dir;
};
}  // namespace

TEST(ExternalLogger, SleepingProgramDoesNotHoldUpTheRelay)
{
    TempDir dir;
    // Writes its PID aside, then becomes a sleep of a few seconds. The test ends it by that PID.
    const std::string program = dir.Write("sleeper",
                                          "#!/bin/sh\n"
                                          "echo $$ > \"" + dir.Path() + "/$EVENT.part\"\n"
                                          "mv \"" + dir.Path() + "/$EVENT.part\" \"" + dir.Path() + "/$EVENT.pid\"\n"
                                          "exec sleep 5\n",
                                          0755);
    SleeperReaper reaper(dir);
    RelayHarness relay;
    ASSERT_TRUE(relay.Start(program));
    RelayHarness::Pair pair = relay.Connect();
    ASSERT_GE(pair.target.fd, 0);
    pair.client.Queue("ping");
    pair.target.Queue("pong");
    ASSERT_TRUE(relay.RunUntil([&] { return Exchanged(pair.client, "pong", pair.target, "ping"); }));

    // The bytes went through after the "connect" event; its program must not have ended yet
    // (it may still be the script, just before it becomes the sleep).
    EXPECT_TRUE(WaitFor([&] { return reaper.Sleeping("connect"); }, 4s)) << "the program ended before the relay moved a byte";

    pair.client.Close();
    ASSERT_TRUE(relay.RunUntil([&] { return pair.target.Pump().ended && relay.Events().OpenConnections() == 0; }));
    EXPECT_TRUE(WaitFor([&] { return reaper.Sleeping("disconnect"); }, 4s));
    EXPECT_TRUE(ZombieChildren().empty());
    // Ended before their sleep is over, the programs are reaped by the relay's loop.
    const int programs[] = {reaper.Pid("connect"), reaper.Pid("disconnect")};
    for (int pid : programs)
        ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(relay.RunUntil([&] { return kill(programs[0], 0) != 0 && kill(programs[1], 0) != 0; }));
    EXPECT_TRUE(ZombieChildren().empty());
}

// A message may carry a peer's text: the log line and the program's entries get it escaped.
TEST(ExternalLogger, EventEntriesCarryControlBytesEscaped)
{
    CExternalLogger disabled;
    CLogEvent event(&disabled);
    event.Field("EVENT") << "error";
    event.Field("MESSAGE") << "refused:\r\nDec-16 00:00:00 Info forged\x1b[0m";
    std::ostringstream text;
    text << event;
    EXPECT_EQ(text.str(), "{EVENT=error, MESSAGE=refused:\\r\\nDec-16 00:00:00 Info forged\\x1b[0m}");
    EXPECT_EQ(event.Entries(), (std::vector<std::string>{"EVENT=error",
                                                         "MESSAGE=refused:\\r\\nDec-16 00:00:00 Info forged\\x1b[0m"}));
}

// With the event details on, every event of a pair names its connection, a "disconnect" the
// bytes each way and how long the pair lived, an "error" the stage its set-up stopped at; the
// five entries come first, unchanged.
TEST(ExternalLogger, EventDetailsFollowTheFiveEntries)
{
    TempDir dir;
    const std::string program = dir.File(kRecorderName);
    ASSERT_EQ(0, symlink(SelfPath().c_str(), program.c_str()));
    RelayHarness relay;
    relay.config.eventDetails = true;
    ASSERT_TRUE(relay.Start(program));
    const std::string target = LoopbackEndpoint(relay.targetListener.port);

    std::string connectedClient;
    std::string failedClient;
    ASSERT_NO_FATAL_FAILURE(
        ConnectedThenFailed(relay, std::string(1000, 'u'), std::string(70001, 'd'), &connectedClient, &failedClient));

    struct Expected
    {
        const char* event;
        std::string client;
        std::vector<std::string> details;  // after the five entries; DURATION_MS checked apart
    };
    const std::vector<Expected> events = {
        {"connect", connectedClient, {"CONNECTION_ID=1"}},
        {"disconnect", connectedClient,
         {"CONNECTION_ID=1", "BYTES_TO_TARGET=1000", "BYTES_TO_CLIENT=70001", "END_CAUSE=client_closed"}},
        // The client left while the target's set-up was pending: no stage of the set-up failed.
        {"error", failedClient, {"CONNECTION_ID=2", "FAILURE_STAGE=other"}}};
    for (const Expected& expected : events)
    {
        SCOPED_TRACE(expected.event);
        const std::string file = dir.File(std::string(expected.event) + "-" + expected.client);
        ASSERT_TRUE(WaitFor([&] { return access(file.c_str(), F_OK) == 0; })) << "no record " << file;
        std::vector<std::string> env = ParseRecord(ReadFile(file)).env;
        ASSERT_GE(env.size(), 5u);
        EXPECT_EQ(env[1], std::string("EVENT=") + expected.event);
        EXPECT_EQ(env[2], "CLIENT=" + expected.client);
        EXPECT_EQ(env[3], "TARGET=" + target);
        std::vector<std::string> details(env.begin() + 5, env.end());
        if (std::string(expected.event) == "disconnect")
        {
            ASSERT_EQ(details.size(), 5u);
            EXPECT_EQ(details[3].rfind("DURATION_MS=", 0), 0u) << details[3];
            EXPECT_LT(atol(details[3].c_str() + 12), 60000) << details[3];
            details.erase(details.begin() + 3);
        }
        EXPECT_EQ(details, expected.details);
    }
}
