// Which passed descriptor serves what: each case runs in a child process of its own, since the
// sockets must stand at descriptors 3 and on, where the test runner keeps descriptors of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lifecycle/PassedSockets.h"
#include "log/Logger.h"
#include "support/TestSupport.h"

using namespace testsupport;

namespace
{
enum EKind
{
    LISTENING,   // a TCP socket that listens on 127.0.0.1
    CONNECTED,   // a stream socket that does not listen
    PIPE_END,    // not a socket
};

struct CPassed
{
    EKind kind;
    const char* name;
};

// Where each descriptor went, as the child saw it: the slot that took it ("client", "status",
// "metrics") or "closed"; then whether the client socket came from the service manager and
// whether the variables were unset.
struct COutcome
{
    std::vector<std::string> fates;
    bool fromServiceManager = false;
    bool variablesGone = false;
};

int Make(EKind kind, unsigned short* port)
{
    if (kind == LISTENING)
        return ListenLoopback(port);
    int ends[2];
    if (kind == CONNECTED)
        return socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0 ? ends[0] : -1;
    return pipe(ends) == 0 ? ends[0] : -1;
}

std::string FateOf(int fd, const CPassedSockets& taken)
{
    if (fd == taken.client)
        return "client";
    if (fd == taken.status)
        return "status";
    if (fd == taken.metrics)
        return "metrics";
    return fcntl(fd, F_GETFD) < 0 ? "closed" : "left open";
}

// In the child: the descriptors at 3 and on with their names, the variables as the service
// manager (previous 0) or an earlier process of the daemon sets them, then Take.
[[noreturn]] void TakeInChild(const std::vector<CPassed>& passed, bool configuredIsFirst, pid_t previous, int out)
{
    std::vector<int> made;
    std::vector<unsigned short> ports(passed.size(), 0);
    std::string names;
    for (size_t i = 0; i < passed.size(); ++i)
    {
        made.push_back(Make(passed[i].kind, &ports[i]));
        names += (i == 0 ? "" : ":") + std::string(passed[i].name);
    }
    // The log's own descriptor may stand where the passed ones go.
    if (!g_Logger.Open("/dev/null"))
        _exit(3);
    // Moved far up first, so that placing one cannot overwrite another not yet placed.
    for (size_t i = 0; i < made.size(); ++i)
        made[i] = fcntl(made[i], F_DUPFD, 100 + static_cast<int>(i));
    if (dup2(out, 90) < 0)
        _exit(3);
    out = 90;
    for (size_t i = 0; i < made.size(); ++i)
        if (dup2(made[i], 3 + static_cast<int>(i)) < 0)
            _exit(3);
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDS", std::to_string(passed.size()).c_str(), 1);
    setenv("LISTEN_FDNAMES", names.c_str(), 1);
    CAddress configured;
    if (!ParseNumericAddress("127.0.0.1", configuredIsFirst ? ports[0] : UnusedPort(), configured))
        _exit(3);
    CPassedSockets taken = CPassedSockets::Take(configured, previous);
    std::string report;
    for (size_t i = 0; i < passed.size(); ++i)
        report += FateOf(3 + static_cast<int>(i), taken) + "\n";
    report += taken.clientFromServiceManager ? "manager\n" : "process\n";
    report += getenv("LISTEN_FDS") == nullptr ? "unset\n" : "set\n";
    _exit(write(out, report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 4);
}

COutcome Take(const std::vector<CPassed>& passed, bool configuredIsFirst = true, pid_t previous = 0)
{
    int ends[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
    pid_t child = fork();
    if (child == 0)
    {
        close(ends[0]);
        TakeInChild(passed, configuredIsFirst, previous, ends[1]);
    }
    close(ends[1]);
    std::string text = RecvUntilClose(ends[0]);
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    COutcome outcome;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start))
        outcome.fates.push_back(text.substr(start, end - start));
    if (outcome.fates.size() >= 2)
    {
        outcome.variablesGone = outcome.fates.back() == "unset";
        outcome.fates.pop_back();
        outcome.fromServiceManager = outcome.fates.back() == "manager";
        outcome.fates.pop_back();
    }
    return outcome;
}
}  // namespace

TEST(PassedSockets, EachNamedSocketTakesItsSlotAndTheRestAreClosed)
{
    struct CCase
    {
        const char* what;
        std::vector<CPassed> passed;
        bool configuredIsFirst;
        pid_t previous;
        std::vector<std::string> fates;
        bool fromServiceManager;
    };
    const CCase cases[] = {
        {"a socket unit's own name serves the clients",
         {{LISTENING, "zelvanproxy.socket"}, {LISTENING, "status"}, {LISTENING, "metrics"}},
         true, 0, {"client", "status", "metrics"}, true},
        {"the service manager's socket serves whatever the file says",
         {{LISTENING, "zelvanproxy.socket"}}, false, 0, {"client"}, true},
        {"only the first unnamed listener serves; a second is closed",
         {{LISTENING, "a"}, {LISTENING, "b"}}, true, 0, {"client", "closed"}, true},
        {"what does not listen is closed, and the next listener serves",
         {{CONNECTED, "a"}, {PIPE_END, "b"}, {LISTENING, "c"}}, false, 0, {"closed", "closed", "client"}, true},
        {"a second status socket is closed",
         {{LISTENING, "status"}, {LISTENING, "status"}}, false, 0, {"status", "closed"}, false},
        {"a handed-over clients socket serves while the file names its address",
         {{LISTENING, "clients"}}, true, 4242, {"client"}, false},
        {"a handed-over clients socket on another address is closed",
         {{LISTENING, "clients"}}, false, 4242, {"closed"}, false},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        COutcome outcome = Take(c.passed, c.configuredIsFirst, c.previous);
        EXPECT_EQ(c.fates, outcome.fates);
        EXPECT_EQ(c.fromServiceManager, outcome.fromServiceManager);
        // A logger program or a new process started later must not take the sockets.
        EXPECT_TRUE(outcome.variablesGone);
    }
}

TEST(PassedSockets, AStatusSocketServesOnlyOnTheConfiguredAddress)
{
    unsigned short port = 0;
    int listening = ListenLoopback(&port);
    ASSERT_GE(listening, 0);
    CAddress configured;
    ASSERT_TRUE(ParseNumericAddress("127.0.0.1", port, configured));
    EXPECT_EQ(listening, KeepIfListensOn(listening, configured));

    configured.port = UnusedPort();
    EXPECT_EQ(-1, KeepIfListensOn(listening, configured));
    EXPECT_LT(fcntl(listening, F_GETFD), 0) << "a socket that does not serve is closed";
    EXPECT_EQ(-1, KeepIfListensOn(-1, configured));
}
