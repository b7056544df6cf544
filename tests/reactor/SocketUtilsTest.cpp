/*
 * Tests the socket helpers against real loopback sockets and real descriptors. Each test calls one
 * helper, then reads the outcome back from the system: descriptor flags through fcntl, socket
 * options through getsockopt, and ports through getsockname. It also checks the lines that
 * LogCapture recorded and the errno the helper handed back. Failure cases take CountOpenFds before
 * and after the call to show that a failing helper closes whatever socket it created.
 * DescriptorExhaustion lowers the descriptor limit for one scope, so socket creation itself fails.
 */
#include "log/Logger.h"
#include "reactor/SocketUtils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

using testsupport::ConnectLoopback;
using testsupport::CountOpenFds;
using testsupport::LogCapture;
using testsupport::LoopbackListener;
using testsupport::UnusedPort;

namespace
{

// Port 0 makes ListenOn bind to a port the kernel picks, which LocalPort then reads back.
CAddress Loopback(uint16_t port)
{
    in_addr address{};
    inet_pton(AF_INET, "127.0.0.1", &address);
    return CAddress(address, port);
}

bool IsNonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
bool IsCloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Counts as unset when getsockopt fails as well as when the option is zero, so a non-socket never
// passes HasRelayOptions.
bool OptionSet(int fd, int level, int name)
{
    int value = 0;
    socklen_t length = sizeof(value);
    return getsockopt(fd, level, name, &value, &length) == 0 && value != 0;
}

// What every relayed socket needs: no Nagle delay, urgent bytes kept in the stream.
bool HasRelayOptions(int fd)
{
    return OptionSet(fd, IPPROTO_TCP, TCP_NODELAY) && OptionSet(fd, SOL_SOCKET, SO_OOBINLINE);
}

// Returns 0 when getsockname fails. The callers assert a nonzero port, so that failure fails the
// test.
uint16_t LocalPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// Waits until a connect in progress has an outcome (writable, error or hang-up).
bool WaitConnectOutcome(int fd)
{
    // poll reports POLLERR and POLLHUP even though only POLLOUT is asked for, so a refused connect
    // also ends the wait. A timeout (0) or a poll error (-1) gives false.
    pollfd waiting{fd, POLLOUT, 0};
    return poll(&waiting, 1, 5000) > 0;
}

// Lowers the soft descriptor limit to the lowest free descriptor number, so the next
// descriptor the process asks for fails with EMFILE. Restores the limit when it goes.
class DescriptorExhaustion
{
public:
    DescriptorExhaustion()
    {
        getrlimit(RLIMIT_NOFILE, &saved);
        // dup returns the lowest free number, and closing it frees that number again. Example:
        // with descriptors 0 to 6 open, dup gives 7 and the limit becomes 7, so the next socket()
        // would need 7 and fails with EMFILE.
        int lowestFree = dup(0);
        close(lowestFree);
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        // A failed dup gives -1, which the check rejects, as does a refused setrlimit. The test
        // asserts active rather than running without the lowered limit.
        active = lowestFree > 0 && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    // Puts back the limit read by getrlimit, whether or not the lowering took effect.
    ~DescriptorExhaustion() { setrlimit(RLIMIT_NOFILE, &saved); }
    bool active;

private:
    rlimit saved;
};

TEST(SocketUtils, BlockingConnectToClosedPortIsRefusedAndClosesItsSocket)
{
    LogCapture log(true);
    uint16_t port = UnusedPort();
    // Counted after the capture and UnusedPort have opened whatever they need, so only the
    // helper's own descriptors can change the count.
    int before = CountOpenFds();

    int error = 0;
    // In blocking mode the refusal comes back from connect itself, so the helper returns -1 at
    // once with ECONNREFUSED in error.
    EXPECT_EQ(ConnectTo(Loopback(port), false, &error), -1);

    EXPECT_EQ(error, ECONNREFUSED);
    EXPECT_EQ(CountOpenFds(), before);
    // The failure ends with the system's text and a line feed of its own: an empty line follows.
    std::vector<std::string> expected = {".... Connecting to 127.0.0.1:" + std::to_string(port),
                                         "ERR  Failed connecting to remote host: Connection refused", ""};
    EXPECT_EQ(log.Tagged(), expected);
}

TEST(SocketUtils, NonBlockingConnectYieldsDescriptorThatCompletes)
{
    LoopbackListener listener;
    LogCapture log(true);

    // In non-blocking mode the descriptor comes back while the connect may still be in progress.
    // Its outcome is read later through poll and GetSocketError.
    int fd = ConnectTo(Loopback(listener.port), true);
    ASSERT_GE(fd, 0);

    EXPECT_TRUE(IsNonBlocking(fd));
    EXPECT_TRUE(IsCloseOnExec(fd));
    EXPECT_TRUE(HasRelayOptions(fd));
    EXPECT_EQ(log.Tagged(), std::vector<std::string>{".... Connecting to 127.0.0.1:" + std::to_string(listener.port)});
    ASSERT_TRUE(WaitConnectOutcome(fd)) << "connect did not finish in time";
    // SO_ERROR is 0 once the connect has succeeded.
    EXPECT_EQ(GetSocketError(fd), 0);
    int accepted = listener.Accept();
    EXPECT_GE(accepted, 0);
    if (accepted >= 0)
        close(accepted);
    close(fd);
}

TEST(SocketUtils, NonBlockingConnectToClosedPortReportsRefusalOnceThroughSocketError)
{
    LogCapture log;
    uint16_t port = UnusedPort();
    int before = CountOpenFds();

    // No error pointer is passed here, so the test relies only on the return value and the log.
    int fd = ConnectTo(Loopback(port), true);
    if (fd < 0)
    {
        // Loopback may refuse before connect() returns; then the failure is logged right away.
        EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Failed connecting to remote host: Connection refused", ""}));
        EXPECT_EQ(CountOpenFds(), before);
        return;
    }
    // A connect still in progress is not a failure, so nothing is logged until SO_ERROR is read.
    EXPECT_TRUE(log.Texts().empty());
    ASSERT_TRUE(WaitConnectOutcome(fd)) << "refusal did not arrive in time";
    EXPECT_EQ(GetSocketErrorText(fd), "Connection refused");
    // Reading SO_ERROR clears it.
    EXPECT_EQ(GetSocketErrorText(fd), strerror(0));
    close(fd);
}

TEST(SocketUtils, BindConflictLogsPortWithItsReasonAndLeaksNothing)
{
    LoopbackListener taken;
    LogCapture log;
    int before = CountOpenFds();

    // The bind fails with EADDRINUSE because taken still holds the port.
    EXPECT_EQ(ListenOn(Loopback(taken.port)), -1);

    EXPECT_EQ(CountOpenFds(), before);
    EXPECT_EQ(log.Tagged(), (std::vector<std::string>{"ERR  Failed binding to port " + std::to_string(taken.port) +
                                                          ": " + strerror(EADDRINUSE),
                                                      ""}));
}

TEST(SocketUtils, ListeningSocketIsBlockingAndAcceptsOnLoopback)
{
    LogCapture log;
    int listenFd = ListenOn(Loopback(0));
    ASSERT_GE(listenFd, 0);

    // AcceptClient decides the accepted socket's mode itself, so the listener stays blocking.
    EXPECT_FALSE(IsNonBlocking(listenFd));
    EXPECT_TRUE(IsCloseOnExec(listenFd));
    // Set once here, so that accepted clients inherit them instead of paying two calls each.
    EXPECT_TRUE(HasRelayOptions(listenFd));
    uint16_t port = LocalPort(listenFd);
    ASSERT_NE(port, 0);
    int client = ConnectLoopback(port);
    EXPECT_GE(client, 0) << "nothing answers on the listening socket";
    EXPECT_TRUE(log.Texts().empty());
    if (client >= 0)
        close(client);
    close(listenFd);
}

struct AcceptCase
{
    const char* name;
    bool nonBlocking;
    bool withPeer;
};

// Readable names in test listings and ctest, not the row's raw bytes.
void PrintTo(const AcceptCase& row, std::ostream* out)
{
    *out << row.name;
}

class AcceptClientCases : public ::testing::TestWithParam<AcceptCase>
{
};

TEST_P(AcceptClientCases, AcceptsLogsAndFillsPeer)
{
    const AcceptCase& row = GetParam();
    int listenFd = ListenOn(Loopback(0));
    ASSERT_GE(listenFd, 0);
    int client = ConnectLoopback(LocalPort(listenFd));
    ASSERT_GE(client, 0);
    uint16_t clientPort = LocalPort(client);
    LogCapture log;

    CAddress peer(Loopback(1).address, 1);  // sentinel: must be overwritten when asked for
    // A null peer is allowed, and the peer is then left untouched.
    int fd = AcceptClient(listenFd, row.withPeer ? &peer : nullptr, row.nonBlocking);
    ASSERT_GE(fd, 0);

    EXPECT_EQ(IsNonBlocking(fd), row.nonBlocking);
    EXPECT_TRUE(IsCloseOnExec(fd));
    EXPECT_TRUE(HasRelayOptions(fd)) << "inherited from the listener";
    EXPECT_EQ(log.Tagged(), std::vector<std::string>{"Info New connection from 127.0.0.1:" + std::to_string(clientPort)});
    if (row.withPeer)
    {
        EXPECT_EQ(AddressToString(peer), "127.0.0.1:" + std::to_string(clientPort));
    }
    else
    {
        // Still the sentinel port, because no peer was asked for.
        EXPECT_EQ(peer.port, 1);
    }
    // The accepted socket is really the client's: bytes flow.
    ASSERT_TRUE(testsupport::SendAll(client, "ping", 4));
    char got[4];
    pollfd waiting{fd, POLLIN, 0};
    ASSERT_GT(poll(&waiting, 1, 5000), 0);
    // The four bytes sent by the client arrive whole on the accepted descriptor.
    EXPECT_EQ(read(fd, got, sizeof(got)), 4);
    close(fd);
    close(client);
    close(listenFd);
}

INSTANTIATE_TEST_SUITE_P(Modes, AcceptClientCases,
                         ::testing::Values(AcceptCase{"nonBlockingWithPeer", true, true},
                                           AcceptCase{"blockingWithoutPeer", false, false},
                                           AcceptCase{"nonBlockingWithoutPeer", true, false}),
                         [](const ::testing::TestParamInfo<AcceptCase>& info) { return info.param.name; });

TEST(SocketUtils, AcceptFailuresAreLoggedWithSystemText)
{
    struct Row
    {
        const char* name;
        bool listening;
        int error;
        const char* text;
    };
    const Row rows[] = {
        {"notListening", false, EINVAL, "Failed to accept new client: Invalid argument"},
        {"nothingPending", true, EAGAIN, "Failed to accept new client: Resource temporarily unavailable"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // accept on a plain socket that is not listening fails with EINVAL. On a non-blocking
        // listener with no client waiting, it fails with EAGAIN instead.
        int fd = row.listening ? ListenOn(Loopback(0)) : CreateSocket(false);
        ASSERT_GE(fd, 0);
        if (row.listening)
        {
            // Without this, accept on the blocking listener would wait forever for a client.
            ASSERT_EQ(SetNonBlocking(fd), 0);
        }
        LogCapture log;
        int before = CountOpenFds();
        CAddress peer;

        int error = 0;
        EXPECT_EQ(AcceptClient(fd, &peer, true, &error), -1);

        EXPECT_EQ(error, row.error);
        EXPECT_EQ(CountOpenFds(), before);
        EXPECT_EQ(log.Tagged(), (std::vector<std::string>{std::string("ERR  ") + row.text, ""}));
        // A failed accept leaves the peer at its default port 0.
        EXPECT_EQ(peer.port, 0);
        close(fd);
    }
}

TEST(SocketUtils, CreatedSocketsAreCloseOnExecAndNonBlockingOnlyWhenAsked)
{
    for (bool nonBlocking : {false, true})
    {
        int fd = CreateSocket(nonBlocking);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(IsNonBlocking(fd), nonBlocking);
        EXPECT_TRUE(IsCloseOnExec(fd));
        close(fd);
    }
}

TEST(SocketUtils, SetNonBlockingOnClosedDescriptorFails)
{
    // The log's file is opened first, so it cannot take the closed descriptor's number.
    LogCapture log;
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    close(pipeFds[0]);
    close(pipeFds[1]);

    // Both pipe ends are closed, so the number no longer names a descriptor and fcntl fails with
    // EBADF.
    EXPECT_EQ(SetNonBlocking(pipeFds[0]), -1);

    EXPECT_EQ(log.Tagged(), (std::vector<std::string>{"ERR  Failed setting socket to nonblocking: Bad file descriptor", ""}));
}

TEST(SocketUtils, DescriptorExhaustionFailsBeforeConnectingOrBinding)
{
    CAddress nobody = Loopback(UnusedPort());
    LogCapture log(true);
    // The undefined-behaviour sanitizer opens a descriptor the first time it checks a stream's
    // dynamic type; let that happen while descriptors are still available.
    g_Logger.Log(LOG_ERROR) << "warm-up" << ": " << std::string("text") << 1 << "\n";
    log.Clear();
    int before = CountOpenFds();
    int connected;
    int listening;
    int error = 0;
    {
        DescriptorExhaustion exhausted;
        ASSERT_TRUE(exhausted.active) << "cannot lower the descriptor limit";
        // Both calls fail at socket creation, before any connect or bind. Each logs the same
        // single line, so the expected log is that line twice.
        connected = ConnectTo(nobody, true, &error);
        listening = ListenOn(Loopback(0));
    }
    // Checked after the block has ended, so the limit is already restored when CountOpenFds opens
    // its own descriptor.
    EXPECT_EQ(connected, -1);
    EXPECT_EQ(error, EMFILE);
    EXPECT_EQ(listening, -1);
    EXPECT_EQ(CountOpenFds(), before);
    std::vector<std::string> once = {"ERR  Failed creating socket: Too many open files", ""};
    std::vector<std::string> expected = once;
    expected.insert(expected.end(), once.begin(), once.end());
    EXPECT_EQ(log.Tagged(), expected);
}

TEST(SocketUtils, SocketErrorTextOfNonSocketIsUnknown)
{
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);

    // getsockopt fails on a pipe, so GetSocketError returns -1 and the text falls back to "Unknown
    // error".
    EXPECT_EQ(GetSocketError(pipeFds[0]), -1);
    EXPECT_EQ(GetSocketErrorText(pipeFds[0]), "Unknown error");

    int fd = CreateSocket(false);
    ASSERT_GE(fd, 0);
    // A fresh socket has no pending error, so its text is strerror(0).
    EXPECT_EQ(GetSocketErrorText(fd), strerror(0));
    close(fd);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(SocketUtils, SockAddrCarriesPortInNetworkOrderAndZeroPadding)
{
    in_addr address{};
    inet_pton(AF_INET, "10.1.2.3", &address);

    // The two bytes of 0x1234 differ, so sin_port shows whether the helper applied htons.
    sockaddr_in result = MakeSockAddr(CAddress(address, 0x1234));

    EXPECT_EQ(result.sin_family, AF_INET);
    EXPECT_EQ(result.sin_port, htons(0x1234));
    EXPECT_EQ(result.sin_addr.s_addr, address.s_addr);
    // The padding must be zeroed, not left as whatever bytes were there.
    const char zeros[sizeof(result.sin_zero)] = {};
    EXPECT_EQ(memcmp(result.sin_zero, zeros, sizeof(zeros)), 0);
    EXPECT_EQ(IpAddressText(address), "10.1.2.3");
}

}  // namespace
