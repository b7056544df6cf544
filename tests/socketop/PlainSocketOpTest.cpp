/*
 * Exercises the plain socket operation on real descriptors: a loopback TCP pair for reads, writes,
 * end of stream, a full send buffer and a peer reset, and a listening socket, a pipe and a Unix
 * socket pair for failing system calls, error text and descriptor ownership. Each fixture test
 * attaches the daemon's end non-blocking, then checks the returned count, the readiness that the
 * need out-parameter asks for, and that expected conditions leave the log empty. Need variables
 * start at -7 so a call that never writes them is caught. A scoped catcher and a process-wide
 * counter let writes to a reset connection fail instead of ending the run.
 */
#include "socketop/PlainSocketOp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

using testsupport::LogCapture;

namespace
{

// Written only by the handler and read by the tests; volatile sig_atomic_t is the type a signal
// handler may store to, and each catcher resets it to zero.
volatile sig_atomic_t g_SigpipeCount = 0;

void CountSigpipe(int)
{
    g_SigpipeCount = g_SigpipeCount + 1;
}

// Catches SIGPIPE like the daemon does, so a write to a reset connection fails instead of
// ending the test process; restores the previous disposition when it goes.
class SigpipeCatcher
{
public:
    SigpipeCatcher()
    {
        struct sigaction action{};
        action.sa_handler = CountSigpipe;
        sigemptyset(&action.sa_mask);
        // The old disposition goes into saved so the destructor can put it back; sa_flags stays
        // zero from the value-initialisation.
        sigaction(SIGPIPE, &action, &saved);
        // Reset after installing, so the count covers only signals raised while this catcher
        // lives.
        g_SigpipeCount = 0;
    }
    ~SigpipeCatcher() { sigaction(SIGPIPE, &saved, nullptr); }
    SigpipeCatcher(const SigpipeCatcher&) = delete;
    SigpipeCatcher& operator=(const SigpipeCatcher&) = delete;

private:
    struct sigaction saved;
};

// True only if poll reports an event before the timeout; POLLERR and POLLHUP are reported even
// when events is 0, which ResetByPeer relies on.
bool WaitEvents(int fd, short events, int timeoutMs = 5000)
{
    pollfd waiting{fd, events, 0};
    return poll(&waiting, 1, timeoutMs) > 0;
}

// A connected loopback TCP pair: `op` drives the daemon's end (non-blocking, as the pair set
// hands it over), `peer` is the blocking far end the test plays.
class PlainSocketOpTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        testsupport::LoopbackListener listener;
        peer = testsupport::ConnectLoopback(listener.port);
        ASSERT_GE(peer, 0);
        int ours = listener.Accept();
        ASSERT_GE(ours, 0);
        // Non-blocking, so Read and Write on an empty or full socket return -1 with a need instead
        // of stalling the test.
        ASSERT_EQ(fcntl(ours, F_SETFL, fcntl(ours, F_GETFL) | O_NONBLOCK), 0);
        op.reset(factory.Create());
        ASSERT_NE(op, nullptr);
        CAddress from;
        from.port = listener.port;
        int need = -7;
        // An accepted plain socket has nothing to negotiate, so attaching returns 0 and overwrites
        // the -7 with OP_NONE.
        ASSERT_EQ(op->AttachAccepted(ours, &from, &need), 0);
        ASSERT_EQ(need, ISocketOp::OP_NONE);
    }

    void TearDown() override
    {
        if (op && op->fd >= 0)
            op->Close();
        if (peer >= 0)
            close(peer);
    }

    // Closes the far end with SO_LINGER 0 and waits until the reset has reached our end.
    void ResetByPeer()
    {
        // l_onoff 1 with l_linger 0 makes close send a reset instead of an orderly shutdown.
        linger abort{1, 0};
        ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)), 0);
        close(peer);
        peer = -1;
        // Events 0: only the error or hang-up that the reset causes can wake this poll.
        ASSERT_TRUE(WaitEvents(op->fd, 0)) << "reset did not arrive";
    }

    CPlainSocketOp::CFactory factory;
    std::unique_ptr<ISocketOp> op;
    int peer = -1;
};

TEST_F(PlainSocketOpTest, ReadWithoutDataWaitsForReadabilityQuietly)
{
    LogCapture log;
    char buffer[16];
    int need = -7;

    // -1 with need OP_READ means "try again when readable", not a failure, which is why nothing is
    // logged.
    EXPECT_EQ(op->Read(buffer, sizeof(buffer), &need), -1);

    EXPECT_EQ(need, ISocketOp::OP_READ);
    EXPECT_EQ(OperationEvents(need), static_cast<uint32_t>(EPOLLIN));
    EXPECT_TRUE(log.Raw().empty());
}

TEST_F(PlainSocketOpTest, ReadSizeReportsWaitingBytesThenReadTakesThem)
{
    ASSERT_TRUE(testsupport::SendAll(peer, "0123456789", 10));
    // Waiting for POLLIN makes sure all 10 bytes have arrived before their count is asked for.
    ASSERT_TRUE(WaitEvents(op->fd, POLLIN));

    EXPECT_EQ(op->GetReadSize(), 10);

    char buffer[32];
    int need = -7;
    ASSERT_EQ(op->Read(buffer, sizeof(buffer), &need), 10);
    EXPECT_EQ(need, ISocketOp::OP_READ) << "a read that got less than it asked for emptied the socket";
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    EXPECT_EQ(op->GetReadSize(), 0);
}

TEST_F(PlainSocketOpTest, ReadAfterPeerClosedIsEndOfStream)
{
    close(peer);
    peer = -1;
    ASSERT_TRUE(WaitEvents(op->fd, POLLIN));
    char buffer[16];
    int need = -7;

    // At end of stream nothing is queued, and Read returns 0 with no further need, the caller's
    // cue to close.
    EXPECT_EQ(op->GetReadSize(), 0);
    EXPECT_EQ(op->Read(buffer, sizeof(buffer), &need), 0);
    EXPECT_EQ(need, ISocketOp::OP_NONE);
}

TEST_F(PlainSocketOpTest, FullSendBufferWaitsForWritabilityAndLosesNothing)
{
    int small = 4096;
    // A small send buffer makes the loop fill it in a few rounds; the return is unchecked because
    // the kernel may adjust the size.
    setsockopt(op->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    LogCapture log;
    std::vector<char> chunk(65536);
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>(i * 7);

    size_t total = 0;
    int need = ISocketOp::OP_NONE;
    int result = 0;
    // Bounded: loopback buffers fill long before 1 GiB.
    for (int round = 0; round < 16384; ++round)
    {
        result = op->Write(chunk.data(), static_cast<int>(chunk.size()), &need);
        if (result < 0)
            break;
        total += static_cast<size_t>(result);
    }

    // Only a -1 ends the loop early; after 16384 full rounds result still holds a count and the
    // assertion fails.
    ASSERT_EQ(result, -1) << "send buffer never filled";
    EXPECT_EQ(need, ISocketOp::OP_WRITE);
    EXPECT_EQ(OperationEvents(need), static_cast<uint32_t>(EPOLLOUT));
    EXPECT_TRUE(log.Raw().empty());

    std::vector<char> received(total);
    // Draining on the peer frees our send buffer; total counts only bytes that Write accepted, so
    // each of them must arrive.
    ASSERT_TRUE(testsupport::RecvExactly(peer, received.data(), total)) << "peer did not get all bytes written";
    for (size_t i = 0; i < total; ++i)
        ASSERT_EQ(received[i], chunk[i % chunk.size()]) << "at byte " << i;
    ASSERT_TRUE(WaitEvents(op->fd, POLLOUT));
    // Once POLLOUT is back, a one-byte write goes through and asks for nothing more.
    EXPECT_EQ(op->Write("x", 1, &need), 1);
    EXPECT_EQ(need, ISocketOp::OP_NONE);
}

TEST_F(PlainSocketOpTest, WriteAfterPeerResetFailsWithoutLogAndProcessSurvives)
{
    SigpipeCatcher catcher;
    // The catcher is installed before the reset so no write in this test can end the process.
    ResetByPeer();
    LogCapture log;

    // The first write reports the reset itself; the next one meets a shut connection and
    // raises SIGPIPE, which only the handler stands between and the end of the process.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        SCOPED_TRACE(attempt);
        int need = -7;
        // Both attempts give -1 with need OP_NONE: a reset is a failure to report, not a wait for
        // readiness.
        EXPECT_EQ(op->Write("data", 4, &need), -1);
        EXPECT_EQ(need, ISocketOp::OP_NONE);
    }

    EXPECT_GE(g_SigpipeCount, 1);
    EXPECT_TRUE(log.Raw().empty());
}

TEST_F(PlainSocketOpTest, ErrorTextQuotesPendingSocketErrorAndClearsIt)
{
    ResetByPeer();

    // Reading the pending error through SO_ERROR clears it, so the second call sees error 0 and
    // quotes strerror(0).
    EXPECT_EQ(op->GetErrorText(), "Socket error: \"Connection reset by peer\"");
    EXPECT_EQ(op->GetErrorText(), std::string("Socket error: \"") + strerror(0) + "\"");
}

TEST(PlainSocketOp, FailuresOfSystemCallsAreLoggedWithDescriptor)
{
    // A listening socket is not connected, so reading from it and asking its queued size both
    // fail, which reaches the logged error paths.
    int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listenFd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listenFd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    ASSERT_EQ(listen(listenFd, 1), 0);
    CPlainSocketOp op;
    CAddress nowhere;
    int need = -7;
    op.AttachConnecting(listenFd, &nowhere, 0, &need);
    std::string fd = std::to_string(listenFd);
    LogCapture log;

    char buffer[8];
    EXPECT_EQ(op.Read(buffer, sizeof(buffer), &need), -1);
    EXPECT_EQ(need, ISocketOp::OP_NONE);
    // A failed ioctl makes GetReadSize return -1 and, per the log below, log the descriptor and
    // the error.
    EXPECT_EQ(op.GetReadSize(), -1);

    EXPECT_EQ(log.Tagged(), (std::vector<std::string>{"ERR  Read failed fd " + fd + ": Transport endpoint is not connected", "",
                                                      "ERR  ioctl on socket \"" + fd + "\" failed: Invalid argument", ""}));
    op.Close();
}

TEST(PlainSocketOp, ErrorTextOfNonSocketIsUnknown)
{
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    CPlainSocketOp op;
    CAddress nowhere;
    int need = -7;
    // A pipe is not a socket, so no pending socket error can be fetched and the text falls back to
    // "Unknown error".
    op.AttachAccepted(pipeFds[0], &nowhere, &need);

    EXPECT_EQ(op.GetErrorText(), "Socket error: \"Unknown error\"");

    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(PlainSocketOp, AttachStoresEndpointAndNothingIsEverPending)
{
    CPlainSocketOp::CFactory factory;
    std::unique_ptr<ISocketOp> op(factory.Create());
    ASSERT_NE(op, nullptr);
    // A freshly created operation is unattached: descriptor -1 and an all-zero endpoint.
    EXPECT_EQ(op->fd, -1);
    EXPECT_EQ(AddressToString(op->peer), "0.0.0.0:0");

    in_addr address{};
    inet_pton(AF_INET, "10.1.2.3", &address);
    CAddress target(address, 443);
    int need = -7;
    // Directly connected: nothing to negotiate (through an HTTP proxy the plain side opens a
    // CONNECT tunnel first; PlainTunnelTest covers that).
    EXPECT_EQ(op->AttachConnecting(42, &target, 0, &need), 0);
    EXPECT_EQ(need, ISocketOp::OP_NONE);
    // The descriptor is stored as given; the test makes no call that would need 42 to be open.
    EXPECT_EQ(op->fd, 42);
    EXPECT_EQ(AddressToString(op->peer), "10.1.2.3:443");

    EXPECT_EQ(op->PendingOperation(), ISocketOp::OP_NONE);
    int result = 1234;
    need = -7;
    // With nothing pending, Resume returns OP_NONE and leaves both result (1234) and need
    // untouched apart from need being set to OP_NONE.
    EXPECT_EQ(op->Resume(&result, &need), ISocketOp::OP_NONE);
    EXPECT_EQ(result, 1234);
    EXPECT_EQ(need, ISocketOp::OP_NONE);
    EXPECT_FALSE(op->HasBufferedData());
}

TEST(PlainSocketOp, DescriptorStaysOpenUntilClose)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    CAddress nowhere;
    int need = -7;

    auto* dropped = new CPlainSocketOp();
    dropped->AttachAccepted(pair[0], &nowhere, &need);
    // Deleting without Close must leave the descriptor open; F_GETFD returns -1 only for a closed
    // descriptor.
    delete dropped;
    EXPECT_NE(fcntl(pair[0], F_GETFD), -1) << "the destructor closed the socket";

    CPlainSocketOp closed;
    closed.AttachAccepted(pair[0], &nowhere, &need);
    closed.Close();
    EXPECT_EQ(fcntl(pair[0], F_GETFD), -1) << "Close left the socket open";
    close(pair[1]);
}

struct OperationRow
{
    int operation;
    const char* name;
    uint32_t events;
};

TEST(PlainSocketOp, OperationNamesAndEvents)
{
    // Values outside the named operations (5, 7, -1) map to "?" with no events; connect and accept
    // also wait on no epoll event of their own.
    const OperationRow rows[] = {
        {ISocketOp::OP_NONE, "none", 0},          {ISocketOp::OP_READ, "read", EPOLLIN},
        {ISocketOp::OP_WRITE, "write", EPOLLOUT}, {ISocketOp::OP_CONNECT, "connect", 0},
        {ISocketOp::OP_ACCEPT, "accept", 0},      {5, "?", 0},
        {7, "?", 0},                              {-1, "?", 0},
    };
    for (const OperationRow& row : rows)
    {
        SCOPED_TRACE(row.operation);
        EXPECT_STREQ(OperationName(row.operation), row.name);
        EXPECT_EQ(OperationEvents(row.operation), row.events);
    }
}

}  // namespace
