#include "socketop/LingerSet.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reactor/SocketUtils.h"
#include "socketop/PlainSocketOp.h"
#include "support/ProcessProbe.h"
#include "support/RelayFixture.h"
#include "support/TestSupport.h"

using testsupport::ReactorDriver;

namespace
{

// One loopback connection: the daemon's end, non-blocking as the relay keeps it, and the far
// end the test plays with blocking calls.
struct Connection
{
    Connection()
    {
        testsupport::LoopbackListener listener;
        peer = testsupport::ConnectLoopback(listener.port);
        own = listener.Accept();
        if (own >= 0)
            SetNonBlocking(own);
    }
    ~Connection()
    {
        if (peer >= 0)
            close(peer);
    }
    // The daemon's end as a plain transport, which then owns it.
    std::unique_ptr<ISocketOp> Transport()
    {
        std::unique_ptr<ISocketOp> op(new CPlainSocketOp());
        CAddress address;
        int need = ISocketOp::OP_NONE;
        op->AttachAccepted(own, &address, &need);
        return op;
    }
    // Writes into the daemon's end until the socket takes no more; how many bytes it took.
    size_t FillOwnOutput()
    {
        std::string chunk(65536, 'x');
        size_t total = 0;
        ssize_t sent;
        while ((sent = send(own, chunk.data(), chunk.size(), MSG_DONTWAIT)) > 0)
            total += static_cast<size_t>(sent);
        return total;
    }
    // Reads the peer's end to its end while the reactor runs: the byte count and how it ended.
    bool ReadToEnd(ReactorDriver& driver, size_t* received, int* error)
    {
        char chunk[65536];
        return driver.RunUntil([&] {
            ssize_t got = recv(peer, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (got > 0)
                *received += static_cast<size_t>(got);
            if (got < 0 && errno != EAGAIN)
                *error = errno;
            return got == 0 || (got < 0 && errno != EAGAIN);
        });
    }

    int own = -1;
    int peer = -1;
};

bool SocketHasInput(int fd)
{
    pollfd waiting{fd, POLLIN, 0};
    return poll(&waiting, 1, 0) > 0;
}

bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

}  // namespace

// The kernel's rule that the linger set exists for: a socket closed with input unread resets
// its connection, and the peer loses what it had not read yet. Closed through the linger set
// instead, the same socket delivers every byte and then its end.
TEST(LingerSet, DeliversEveryByteWhereAPlainCloseResets)
{
    ReactorDriver driver;
    for (bool lingers : {false, true})
    {
        SCOPED_TRACE(lingers ? "through the linger set" : "plain close");
        CLingerSet linger(driver.Reactor());
        Connection connection;
        ASSERT_GE(connection.own, 0);
        const std::string unread(4096, 'u');
        ASSERT_TRUE(testsupport::SendAll(connection.peer, unread.data(), unread.size()));
        ASSERT_TRUE(testsupport::WaitFor([&] { return SocketHasInput(connection.own); }));
        size_t sent = connection.FillOwnOutput();
        ASSERT_GT(sent, 0u);
        if (lingers)
            linger.Add(connection.Transport());
        else
            close(connection.own);

        size_t received = 0;
        int error = 0;
        ASSERT_TRUE(connection.ReadToEnd(driver, &received, &error));
        if (!lingers)
        {
            // Without this, the test would prove nothing.
            EXPECT_EQ(ECONNRESET, error);
            EXPECT_LT(received, sent);
            continue;
        }
        EXPECT_EQ(0, error);
        EXPECT_EQ(sent, received);
        EXPECT_EQ(1u, linger.Count()) << "the peer has not ended yet";
        close(std::exchange(connection.peer, -1));
        EXPECT_TRUE(driver.RunUntil([&] { return linger.Count() == 0; }));
        EXPECT_FALSE(IsOpen(connection.own));
    }
}

// A peer that never ends costs the socket only until a limit: one of time for a silent peer,
// one of bytes for a peer that keeps sending.
TEST(LingerSet, PeerThatNeverEndsIsClosedAtTheLimit)
{
    ReactorDriver driver;
    struct Row
    {
        const char* name;
        bool keepsSending;
    };
    for (const Row& row : {Row{"silent peer", false}, Row{"peer that keeps sending", true}})
    {
        SCOPED_TRACE(row.name);
        // The time limit is short for the silent peer and far away for the sending one.
        CLingerSet linger(driver.Reactor(), row.keepsSending ? 20000 : 200, 256 << 10);
        Connection connection;
        ASSERT_GE(connection.own, 0);
        linger.Add(connection.Transport());
        ASSERT_EQ(1u, linger.Count());
        EXPECT_TRUE(testsupport::PeerEnds(connection.peer, 2000)) << "the end of the stream comes first";
        std::string chunk(16384, 's');
        size_t pushed = 0;
        auto begin = std::chrono::steady_clock::now();
        EXPECT_TRUE(driver.RunUntil(
            [&] {
                if (row.keepsSending)
                {
                    ssize_t sent = send(connection.peer, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (sent > 0)
                        pushed += static_cast<size_t>(sent);
                }
                return linger.Count() == 0;
            },
            std::chrono::seconds(10)));
        EXPECT_FALSE(IsOpen(connection.own));
        if (row.keepsSending)
            EXPECT_GE(pushed, size_t{256} << 10);
        else
            EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(150));
    }
}

TEST(LingerSet, PeerThatHasEndedAlreadyClosesAtOnce)
{
    ReactorDriver driver;
    CLingerSet linger(driver.Reactor());
    Connection connection;
    ASSERT_GE(connection.own, 0);
    shutdown(connection.peer, SHUT_WR);
    ASSERT_TRUE(testsupport::WaitFor([&] { return SocketHasInput(connection.own); }));
    linger.Add(connection.Transport());
    EXPECT_EQ(0u, linger.Count());
    EXPECT_FALSE(IsOpen(connection.own));
    EXPECT_TRUE(testsupport::PeerEnds(connection.peer, 2000));
}

// When descriptors run out, lingering sockets go first, oldest first.
TEST(LingerSet, GivesDescriptorsBackOldestFirst)
{
    ReactorDriver driver;
    CLingerSet linger(driver.Reactor());
    Connection older;
    Connection newer;
    ASSERT_GE(older.own, 0);
    ASSERT_GE(newer.own, 0);
    linger.Add(older.Transport());
    linger.Add(newer.Transport());
    ASSERT_EQ(2u, linger.Count());

    EXPECT_TRUE(linger.ReleaseDescriptor());
    EXPECT_FALSE(IsOpen(older.own));
    EXPECT_TRUE(IsOpen(newer.own));
    EXPECT_TRUE(linger.ReleaseDescriptor());
    EXPECT_FALSE(IsOpen(newer.own));
    EXPECT_FALSE(linger.ReleaseDescriptor());
    EXPECT_EQ(0u, linger.Count());
}

// Out of descriptors, a new socket takes the one a lingering socket gives back, and nothing
// is logged: the shortage is never seen.
TEST(LingerSet, NewSocketTakesTheDescriptorOfALingeringOneWhenNoneAreLeft)
{
    testsupport::LogCapture log;
    ReactorDriver driver;
    CLingerSet linger(driver.Reactor());
    // One release before the shortage: the sanitizer of a checked build meets the types of the
    // release's calls while it can still open what it needs to check them.
    Connection earlier;
    ASSERT_GE(earlier.own, 0);
    linger.Add(earlier.Transport());
    ASSERT_TRUE(linger.ReleaseDescriptor());
    Connection connection;
    ASSERT_GE(connection.own, 0);
    linger.Add(connection.Transport());
    ASSERT_EQ(1u, linger.Count());
    std::vector<int> fillers;
    int made = -1;
    {
        testsupport::ScopedDescriptorLimit low(static_cast<unsigned long>(testsupport::CountOpenFds() + 8));
        ASSERT_TRUE(low.Applied());
        for (int fd; (fd = dup(0)) >= 0;)
            fillers.push_back(fd);
        ASSERT_EQ(EMFILE, errno);
        UseDescriptorReserve(&linger);
        made = CreateSocket(true);
        UseDescriptorReserve(nullptr);
    }
    for (int fd : fillers)
        close(fd);
    EXPECT_GE(made, 0);
    EXPECT_EQ(0u, linger.Count());
    EXPECT_TRUE(testsupport::PeerEnds(connection.peer, 2000));
    EXPECT_EQ(0u, log.Count("Failed creating socket")) << "the shortage was seen";
    if (made >= 0)
        close(made);
}
