#include "socketop/LingerSet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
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

// A plain transport that keeps bytes of its own for the socket, as a TLS transport keeps the
// records of a burst: what the kernel cannot be made to do on demand.
class CKeepingSocketOp : public CPlainSocketOp
{
public:
    explicit CKeepingSocketOp(size_t kept) : kept(kept, 'k') {}
    int Flush(int* need) override
    {
        ssize_t count = send(fd, kept.data(), kept.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count < 0 && errno != EAGAIN)
            return -1;
        kept.erase(0, count > 0 ? static_cast<size_t>(count) : 0);
        *need = kept.empty() ? OP_NONE : OP_WRITE;
        return count > 0 ? static_cast<int>(count) : 0;
    }
    bool HasPendingOutput() const override { return !kept.empty(); }

private:
    std::string kept;
};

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
    // With small socket buffers on the way from the daemon's end to the far end, so that a far
    // end that does not read holds up the daemon's output after a few kilobytes. The receive
    // buffer is set before the connect, which fixes the window the far end offers.
    explicit Connection(int bufferSize)
    {
        testsupport::LoopbackListener listener;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(listener.port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        {
            close(fd);
            return;
        }
        peer = fd;
        own = listener.Accept();
        if (own < 0)
            return;
        SetNonBlocking(own);
        setsockopt(own, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));
    }
    ~Connection()
    {
        if (peer >= 0)
            close(peer);
    }
    // The daemon's end as a plain transport, which then owns it; one that still keeps that
    // many bytes of its own when it is more than 0.
    std::unique_ptr<ISocketOp> Transport(size_t kept = 0)
    {
        std::unique_ptr<ISocketOp> op(kept > 0 ? new CKeepingSocketOp(kept) : new CPlainSocketOp());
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

// A peer that keeps sending after our end and reads our output late, slowly: whichever limit
// it reaches, the linger set reads no more but closes only once the peer's kernel has taken
// every byte of ours, so the reset of that close costs the peer nothing.
TEST(LingerSet, LimitNeverCutsOwnOutput)
{
    ReactorDriver driver;
    struct Row
    {
        const char* name;
        int64_t limitMs;
        uint64_t limitBytes;
        size_t kept;  // by the transport, beyond what the socket holds
    };
    for (const Row& row : {Row{"byte limit", 20000, 64 << 10, 0}, Row{"time limit", 200, uint64_t{1} << 40, 0},
                           Row{"byte limit, the transport keeps output", 20000, 64 << 10, 48 << 10}})
    {
        SCOPED_TRACE(row.name);
        CLingerSet linger(driver.Reactor(), row.limitMs, row.limitBytes);
        Connection connection(16 << 10);
        ASSERT_GE(connection.own, 0);
        ASSERT_GE(connection.peer, 0);
        SetNonBlocking(connection.peer);
        size_t sent = connection.FillOwnOutput() + row.kept;
        ASSERT_GT(sent, row.kept);
        linger.Add(connection.Transport(row.kept));
        ASSERT_EQ(1u, linger.Count());

        // The peer's writer floods until its sends fail or block for good; its reader starts
        // only once the linger set has stopped reading (or closed), and takes 2 KiB a tick.
        std::string flood(16384, 'f');
        size_t pushed = 0;
        size_t received = 0;
        int error = 0;
        bool ended = false;
        bool writing = true;
        bool reading = false;
        char chunk[2048];
        EXPECT_TRUE(driver.RunUntil(
            [&] {
                if (writing)
                {
                    ssize_t put = send(connection.peer, flood.data(), flood.size(), MSG_NOSIGNAL);
                    if (put > 0)
                        pushed += static_cast<size_t>(put);
                    writing = put > 0 || errno == EAGAIN;
                }
                std::optional<uint32_t> registered = driver.Registered(connection.own);
                reading = reading || !registered || (*registered & EPOLLIN) == 0;
                if (reading && !ended)
                {
                    ssize_t got = recv(connection.peer, chunk, sizeof(chunk), 0);
                    if (got > 0)
                        received += static_cast<size_t>(got);
                    else if (got == 0 || errno != EAGAIN)
                        ended = true;
                    if (got < 0 && errno != EAGAIN)
                        error = errno;
                }
                return ended && linger.Count() == 0;
            },
            std::chrono::seconds(20)))
            << "received " << received << " of " << sent;
        EXPECT_EQ(sent, received) << "error " << error;
        EXPECT_GE(pushed, size_t{64} << 10) << "the peer kept sending";
        EXPECT_FALSE(IsOpen(connection.own));
    }
}

// A peer that ends after the limit while our output still waits: the rest of its input has all
// arrived, so the socket reads it, closes in order and leaves our output to the kernel, without
// waiting for the peer to read.
TEST(LingerSet, PeerThatEndsAfterTheLimitGetsOurOutputAndAnOrderlyEnd)
{
    ReactorDriver driver;
    CLingerSet linger(driver.Reactor(), 20000, 16 << 10);
    Connection connection(16 << 10);
    ASSERT_GE(connection.own, 0);
    ASSERT_GE(connection.peer, 0);
    size_t sent = connection.FillOwnOutput();
    ASSERT_GT(sent, 0u);
    linger.Add(connection.Transport());
    ASSERT_EQ(1u, linger.Count());

    const std::string flood(32 << 10, 'f');
    ASSERT_TRUE(testsupport::SendAll(connection.peer, flood.data(), flood.size()));
    EXPECT_TRUE(driver.RunUntil([&] {
        std::optional<uint32_t> registered = driver.Registered(connection.own);
        return !registered || (*registered & EPOLLIN) == 0;
    })) << "the linger set still reads past its byte limit";
    const std::string last(8 << 10, 'l');
    ASSERT_TRUE(testsupport::SendAll(connection.peer, last.data(), last.size()));
    shutdown(connection.peer, SHUT_WR);
    EXPECT_TRUE(driver.RunUntil([&] { return linger.Count() == 0; }, std::chrono::seconds(5)))
        << "the socket waited for the peer to read although the peer had ended";

    SetNonBlocking(connection.peer);
    size_t received = 0;
    int error = 0;
    ASSERT_TRUE(connection.ReadToEnd(driver, &received, &error));
    EXPECT_EQ(0, error) << "the end was a reset";
    EXPECT_EQ(sent, received);
}

// A peer that never reads holds the socket only until the delivery limit, which then resets
// the connection and says what the peer had not taken.
TEST(LingerSet, PeerThatNeverReadsIsResetAtTheDeliveryLimit)
{
    ReactorDriver driver;
    struct Row
    {
        const char* name;
        bool floods;
    };
    for (const Row& row : {Row{"peer that floods", true}, Row{"silent peer", false}})
    {
        SCOPED_TRACE(row.name);
        testsupport::LogCapture log;
        CLingerSet linger(driver.Reactor(), 200, 64 << 10, 1000);
        Connection connection(16 << 10);
        ASSERT_GE(connection.own, 0);
        ASSERT_GE(connection.peer, 0);
        SetNonBlocking(connection.peer);
        ASSERT_GT(connection.FillOwnOutput(), 0u);
        auto begin = std::chrono::steady_clock::now();
        linger.Add(connection.Transport());
        std::string flood(16384, 'f');
        int sendError = 0;
        EXPECT_TRUE(driver.RunUntil(
            [&] {
                if (row.floods && sendError == 0 &&
                    send(connection.peer, flood.data(), flood.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN)
                    sendError = errno;
                return linger.Count() == 0;
            },
            std::chrono::seconds(10)));
        auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_GE(took, std::chrono::milliseconds(950)) << "closed before the delivery limit";
        EXPECT_EQ(1u, log.Count("Resetting lingering socket")) << log.Raw();
        EXPECT_FALSE(IsOpen(connection.own));
        size_t received = 0;
        int error = 0;
        ASSERT_TRUE(connection.ReadToEnd(driver, &received, &error));
        // The reset is told once, to whichever call of the peer's comes first.
        EXPECT_EQ(ECONNRESET, error != 0 ? error : sendError) << "a cut stream ended as if whole";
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
