// The connection pair's pump with plain transports on both sides: bytes, flow control, short
// writes, draining, stopping and deletion, driven through a real relay service on loopback.

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log/Logger.h"
#include "relay/RelayPair.h"
#include "socketop/LingerSet.h"
#include "socketop/SocketOp.h"
#include "support/RelayFixture.h"

using namespace std::chrono_literals;
using testsupport::FindLine;
using testsupport::PatternBytes;
using testsupport::Exchanged;
using testsupport::Peer;
using testsupport::RelayHarness;

namespace
{
// Where two long byte strings part, for a failure message that does not print megabytes.
std::string Difference(const std::string& expected, const std::string& actual)
{
    size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at])
        ++at;
    if (at == expected.size() && at == actual.size())
        return "equal";
    return "first difference at byte " + std::to_string(at) + " of " + std::to_string(expected.size()) +
           " expected, " + std::to_string(actual.size()) + " received";
}

std::string Transfer(int from, int to, char sign, int count, int pending)
{
    return std::to_string(from) + "->" + std::to_string(to) + " b " + sign + std::to_string(count) + " -> " +
           std::to_string(pending);
}
}  // namespace

// What each side waits for follows from its state alone: readiness already known is never asked
// for again (level-triggered, it would repeat while unusable), reading wants room, writing wants
// bytes, and a pending connect waits for exactly its need.
struct InterestRow
{
    const char* name;
    CSideInterest side;
    uint32_t mask;
};

// Readable names in test listings and ctest, not the row's raw bytes.
void PrintTo(const InterestRow& row, std::ostream* out)
{
    *out << row.name;
}

class PairInterest : public ::testing::TestWithParam<InterestRow>
{
};

TEST_P(PairInterest, MaskFollowsFromTheSidesState)
{
    EXPECT_EQ(GetParam().mask, WantedEvents(GetParam().side));
}

constexpr int kNone = ISocketOp::OP_NONE;
constexpr uint32_t kIn = EPOLLIN;
constexpr uint32_t kOut = EPOLLOUT;
constexpr uint32_t kRdHup = EPOLLRDHUP;
INSTANTIATE_TEST_SUITE_P(
    Rows, PairInterest,
    ::testing::Values(
        InterestRow{"ConnectBeforeItsFirstWait", {true, kNone, 0, true, true, false, false, false}, kIn | kOut},
        InterestRow{"ConnectWaitingToRead", {true, ISocketOp::OP_READ, kIn | kOut, true, true, false, false, false}, kIn},
        InterestRow{"ConnectWaitingToWrite", {true, ISocketOp::OP_WRITE, 0, true, false, false, false, false}, kOut},
        InterestRow{"IdleWithRoom", {false, kNone, kOut, true, false, false, false, false}, kIn},
        InterestRow{"BytesToSendAndRoom", {false, kNone, 0, true, true, false, false, false}, kIn | kOut},
        InterestRow{"InputWaitsForRoom", {false, kNone, kIn, false, true, false, false, false}, kOut},
        InterestRow{"NoRoomNothingKnown", {false, kNone, 0, false, false, false, false, false}, 0u},
        InterestRow{"BothKnownAndUnusable", {false, kNone, kIn | kOut, false, false, false, false, false}, 0u},
        InterestRow{"WriteWaitsForInput", {false, kNone, kIn | kOut, false, true, true, false, false}, kIn},
        InterestRow{"ReadWaitsForOutput", {false, kNone, kIn | kOut, true, false, false, true, false}, kOut},
        // Until the peer's end is known, a side asks for it even while it cannot read.
        InterestRow{"PeerEndWatchedWithoutRoom", {false, kNone, kIn, false, true, false, false, true}, kOut | kRdHup},
        InterestRow{"PeerEndWatchedBeside", {false, kNone, 0, true, false, false, false, true}, kIn | kRdHup},
        InterestRow{"HandshakeWatchesNoEnd", {true, ISocketOp::OP_READ, 0, true, true, false, false, true}, kIn}),
    [](const ::testing::TestParamInfo<InterestRow>& info) { return std::string(info.param.name); });

TEST(RelayPair, BytesBothWaysArriveUnchangedOnSeveralPairsAtOnce)
{
    RelayHarness relay;
    ASSERT_TRUE(relay.Start());
    constexpr size_t kBytes = 2u << 20;
    std::vector<RelayHarness::Pair> pairs;
    for (uint32_t i = 0; i < 3; ++i)
    {
        pairs.push_back(relay.Connect());
        ASSERT_GE(pairs.back().target.fd, 0);
        pairs.back().client.Queue(PatternBytes(kBytes, 2 * i + 1));
        pairs.back().target.Queue(PatternBytes(kBytes, 2 * i + 2));
    }
    auto complete = [&] {
        bool done = true;
        for (auto& pair : pairs)
        {
            pair.client.Pump();
            pair.target.Pump();
            done = done && pair.client.received.size() >= kBytes && pair.target.received.size() >= kBytes;
        }
        return done;
    };
    ASSERT_TRUE(relay.RunUntil(complete, 120s)) << "the streams did not get through: " << [&] {
        std::string progress;
        for (auto& pair : pairs)
            progress += std::to_string(pair.target.received.size()) + "/" + std::to_string(pair.client.received.size()) + " ";
        return progress;
    }();
    for (auto& pair : pairs)
    {
        EXPECT_EQ("equal", Difference(pair.client.outgoing, pair.target.received));
        EXPECT_EQ("equal", Difference(pair.target.outgoing, pair.client.received));
    }
    EXPECT_EQ(3u, relay.Events().OpenConnections());

    for (auto& pair : pairs)
        pair.client.Close();
    ASSERT_TRUE(relay.RunUntil([&] {
        bool ended = true;
        for (auto& pair : pairs)
            ended = pair.target.Pump().ended && ended;
        return ended;
    }));
    for (auto& pair : pairs)
        EXPECT_EQ(0, pair.target.error) << "the target side must end normally";
}

// Room in the client's buffer (bytes already waiting for the client, which takes none) against
// bytes waiting at the target side.
struct HeldRead
{
    const char* name;
    int buffered;
    int waiting;
    int read;  // what the pump takes at once
};

void PrintTo(const HeldRead& row, std::ostream* out)
{
    *out << row.name;
}

class FlowControl : public ::testing::TestWithParam<HeldRead>
{
};

TEST_P(FlowControl, ReadsAllThatFitsOrAtLeastTheMinimumElseStopsAskingForInput)
{
    const HeldRead& row = GetParam();
    RelayHarness relay;
    relay.clientFactory.nextWriteBudget = 0;
    ASSERT_TRUE(relay.Start());
    RelayHarness::Pair pair = relay.Connect();
    ASSERT_GE(pair.target.fd, 0);
    pair.target.Queue(PatternBytes(static_cast<size_t>(row.buffered), 1));
    // While the client writes nothing, every write the pump tries offers its whole buffer.
    ASSERT_TRUE(relay.RunUntil([&] { return pair.target.Pump().AllSent() && pair.clientSide->lastOffered == row.buffered; }));

    pair.target.Queue(PatternBytes(static_cast<size_t>(row.waiting), 2));
    const int targetFd = pair.targetSide->fd;
    const bool readsAll = row.read == row.waiting;
    ASSERT_TRUE(relay.RunUntil([&] {
        return pair.target.Pump().AllSent() && pair.clientSide->lastOffered >= row.buffered + row.read &&
               relay.RegisteredFor(targetFd, EPOLLIN) == readsAll;
    })) << "buffered " << pair.clientSide->lastOffered;
    EXPECT_EQ(row.buffered + row.read, pair.clientSide->lastOffered);
    // Bytes left behind must not keep a level-triggered reactor busy: no EPOLLIN until room is made.
    EXPECT_EQ(readsAll, relay.RegisteredFor(targetFd, EPOLLIN));
}

INSTANTIATE_TEST_SUITE_P(Room, FlowControl,
                         ::testing::Values(HeldRead{"room300_200waiting", 65236, 200, 200},
                                           HeldRead{"room300_1000waiting", 65236, 1000, 0},
                                           HeldRead{"room511_1000waiting", 65025, 1000, 0},
                                           HeldRead{"room512_1000waiting", 65024, 1000, 512}),
                         [](const ::testing::TestParamInfo<HeldRead>& info) { return info.param.name; });

TEST(RelayPair, HeldBackReadResumesInsideTheWriteThatMakesRoom)
{
    RelayHarness relay;
    relay.clientFactory.nextWriteBudget = 0;
    ASSERT_TRUE(relay.Start());
    RelayHarness::Pair pair = relay.Connect();
    ASSERT_GE(pair.target.fd, 0);
    const std::string filling = PatternBytes(65236, 3);
    pair.target.Queue(filling);
    ASSERT_TRUE(relay.RunUntil([&] { return pair.target.Pump().AllSent() && pair.clientSide->lastOffered == 65236; }));
    pair.target.Queue(PatternBytes(1000, 4));
    const int clientFd = pair.clientSide->fd;
    const int targetFd = pair.targetSide->fd;
    ASSERT_TRUE(relay.RunUntil([&] { return pair.target.Pump().AllSent() && !relay.RegisteredFor(targetFd, EPOLLIN); }));

    g_Logger.SetDebug(true);
    relay.log.Clear();
    pair.clientSide->writeBudget = 1000;
    ASSERT_TRUE(relay.RunUntil([&] { return pair.client.Pump().received.size() == 1000; }));
    g_Logger.SetDebug(false);

    EXPECT_EQ(filling.substr(0, 1000), pair.client.received);
    std::vector<std::string> lines = relay.log.Texts();
    int written = FindLine(lines, Transfer(targetFd, clientFd, '-', 1000, 64236));
    ASSERT_GE(written, 0) << relay.log.Raw();
    // No reactor event in between: the nested pump for the target read at once.
    ASSERT_LT(static_cast<size_t>(written + 1), lines.size());
    EXPECT_EQ(Transfer(targetFd, clientFd, '+', 1000, 65236), lines[written + 1]);
}

TEST(RelayPair, WriteThatMustWaitLeavesTheRoomItFreedUsable)
{
    RelayHarness relay;
    relay.clientFactory.nextWriteBudget = 0;
    ASSERT_TRUE(relay.Start());
    RelayHarness::Pair pair = relay.Connect();
    ASSERT_GE(pair.target.fd, 0);
    const std::string filling = PatternBytes(65236, 9);
    pair.target.Queue(filling);
    ASSERT_TRUE(relay.RunUntil([&] { return pair.target.Pump().AllSent() && pair.clientSide->lastOffered == 65236; }));
    // 1000 bytes go out and the next write waits: 1300 bytes are free, 1000 of them in front.
    pair.clientSide->writeBudget = 1000;
    ASSERT_TRUE(relay.RunUntil([&] { return pair.client.Pump().received.size() == 1000 && pair.clientSide->lastOffered == 64236; }));

    // They fit only if the buffer may compact, which a read-out left open by the waiting write
    // would forbid.
    pair.target.Queue(PatternBytes(1000, 10));
    EXPECT_TRUE(relay.RunUntil([&] { return pair.target.Pump().AllSent() && pair.clientSide->lastOffered == 65236; }))
        << "buffered " << pair.clientSide->lastOffered;
}

TEST(RelayPair, PlainSideReadsStraightIntoTheRoomWithoutAskingWhatWaits)
{
    // With room for a useful read the pair asks the socket for all of it: one read takes what
    // is there, and no ioctl asks first how much that is.
    RelayHarness relay;
    ASSERT_TRUE(relay.Start());
    RelayHarness::Pair pair = relay.Connect();
    ASSERT_GE(pair.target.fd, 0);
    const std::string bytes = PatternBytes(10000, 11);
    pair.client.Queue(bytes);
    ASSERT_TRUE(relay.RunUntil([&] { return pair.client.Pump().AllSent() && pair.target.Pump().received == bytes; }));
    EXPECT_EQ(static_cast<int>(CRelayPair::PAIR_BUFFER_SIZE), pair.clientSide->lastReadLength);
    EXPECT_EQ(0, pair.clientSide->readSizeCalls);
}

TEST(RelayPair, EverythingTheSourceHoldsLeavesInOneWrite)
{
    // A source that hands over its input in pieces (a TLS side: one record per read) is read
    // until it has nothing more or the room is gone, and then the destination gets it all in
    // one write, not one write per piece.
    RelayHarness relay;
    ASSERT_TRUE(relay.Start());
    RelayHarness::Pair pair = relay.Connect();
    ASSERT_GE(pair.target.fd, 0);
    pair.targetSide->readLimit = 16384;
    const std::string bytes = PatternBytes(3 * 16384, 12);
    pair.target.Queue(bytes);
    ASSERT_TRUE(pair.target.Pump().AllSent()) << "the bytes wait in the relay's socket before it reads";
    ASSERT_TRUE(relay.RunUntil([&] { return pair.client.Pump().received == bytes; }));
    EXPECT_EQ(1, pair.clientSide->writeCalls);
    EXPECT_EQ(static_cast<int>(bytes.size()), pair.clientSide->lastOffered);
}

TEST(RelayPair, ShortWriteKeepsTheRestAndAsksForWritabilityAgain)
{
    RelayHarness relay;
    relay.clientFactory.nextWriteBudget = 300;
    ASSERT_TRUE(relay.Start());
    RelayHarness::Pair pair = relay.Connect();
    ASSERT_GE(pair.target.fd, 0);
    bool shortWrite = false;
    pair.clientSide->afterWrite = [&](int offered, int result) {
        if (!shortWrite && result > 0 && result < offered)
        {
            shortWrite = true;
            pair.clientSide->writeBudget = -1;
            relay.driver.StopAfterBatch();
        }
    };
    const std::string bytes = PatternBytes(1000, 5);
    pair.target.Queue(bytes);
    ASSERT_TRUE(relay.RunUntil([&] { return pair.target.Pump().AllSent() && shortWrite; }));

    // The batch with the short write is over and nothing else has run.
    const int clientFd = pair.clientSide->fd;
    EXPECT_TRUE(relay.RegisteredFor(clientFd, EPOLLOUT | EPOLLIN));
    EXPECT_EQ(1000, pair.clientSide->lastOffered);
    EXPECT_EQ(300, pair.clientSide->written);
    ASSERT_TRUE(testsupport::WaitFor([&] { return pair.client.Pump().received.size() >= 300; }, 5s));
    EXPECT_EQ(bytes.substr(0, 300), pair.client.received);

    ASSERT_TRUE(relay.RunUntil([&] { return pair.client.Pump().received.size() >= bytes.size(); }));
    EXPECT_EQ(bytes, pair.client.received);
    EXPECT_EQ(700, pair.clientSide->lastOffered) << "the rest is written from where the short write stopped";
}

// The client reads nothing and both kernel buffers on its way are small, so the kernel is full
// after a few kilobytes and the rest of what the target sends waits in the pair's buffer.
constexpr int kSmallSocketBuffer = 4096;

TEST(RelayPair, TargetEndingWithBytesBufferedForTheClientDeliversThemThenStops)
{
    RelayHarness relay;
    relay.clientFactory.nextSendBuffer = kSmallSocketBuffer;
    ASSERT_TRUE(relay.Start());
    RelayHarness::Pair pair = relay.Connect(true, kSmallSocketBuffer);
    ASSERT_GE(pair.target.fd, 0);
    const std::string bytes = PatternBytes(40000, 6);
    pair.target.Queue(bytes);
    ASSERT_TRUE(relay.RunUntil([&] { return pair.target.Pump().AllSent(); }));
    pair.target.ShutdownWrite();
    ASSERT_TRUE(relay.RunUntil([&] { return pair.target.Pump().ended; })) << "the target side was not closed";

    EXPECT_EQ(0, pair.target.error);
    EXPECT_LT(pair.clientSide->written, 40000) << "nothing was left in the buffer: the test proves nothing";
    EXPECT_FALSE(relay.driver.Registered(pair.targetSide->fd).has_value());
    // Draining: writability for the rest, and readability too: what the client still sends is
    // read and dropped, so a client that blocks in its own send gets to reading.
    const int clientFd = pair.clientSide->fd;
    EXPECT_TRUE(relay.RegisteredFor(clientFd, EPOLLOUT));
    EXPECT_TRUE(relay.RegisteredFor(clientFd, EPOLLIN));
    EXPECT_FALSE(relay.log.Contains("Stopping proxy"));
    EXPECT_EQ(1u, relay.Events().OpenConnections());

    ASSERT_TRUE(relay.RunUntil([&] { return pair.client.Pump().ended; }));
    EXPECT_EQ("equal", Difference(bytes, pair.client.received));
    EXPECT_EQ(0, pair.client.error);
    EXPECT_EQ(1u, relay.log.Count("Stopping proxy "));
    EXPECT_EQ(0u, relay.Events().OpenConnections());
}

TEST(RelayPair, HalfClosedClientEndsThePairAtOnceDroppingBytesBufferedForIt)
{
    RelayHarness relay(true);
    relay.clientFactory.nextSendBuffer = kSmallSocketBuffer;
    ASSERT_TRUE(relay.Start());
    RelayHarness::Pair pair = relay.Connect(true, kSmallSocketBuffer);
    ASSERT_GE(pair.target.fd, 0);
    const std::string bytes = PatternBytes(40000, 7);
    pair.target.Queue(bytes);
    const int targetFd = pair.targetSide->fd;
    ASSERT_TRUE(relay.RunUntil([&] { return pair.target.Pump().AllSent() && testsupport::BytesInFlight(pair.target, targetFd) == 0; }));
    ASSERT_LT(pair.clientSide->written, 40000) << "nothing is left in the buffer: the test proves nothing";

    relay.log.Clear();
    pair.client.ShutdownWrite();
    ASSERT_TRUE(relay.RunUntil([&] { return pair.target.Pump().ended; })) << relay.log.Raw();
    ASSERT_TRUE(relay.RunUntil([&] { return pair.client.Pump().ended; }));

    std::vector<std::string> lines = relay.log.Texts();
    int end = FindLine(lines, "0 bytes read " + std::to_string(pair.clientSide->fd));
    ASSERT_GE(end, 0) << relay.log.Raw();
    // The target's side goes to the linger set on its way out, in the same call.
    ASSERT_LT(static_cast<size_t>(end + 2), lines.size());
    EXPECT_EQ("Lingering on fd " + std::to_string(targetFd), lines[end + 1]);
    EXPECT_EQ("Stopping proxy 127.0.0.1:" + std::to_string(pair.client.LocalPort()) + " <> 127.0.0.1:" +
                  std::to_string(relay.targetListener.port),
              lines[end + 2])
        << "both sides leave the pair in the call that read the end";
    // What the kernel had taken still arrives; what waited in the pair is gone.
    EXPECT_EQ(static_cast<size_t>(pair.clientSide->written), pair.client.received.size());
    EXPECT_EQ(bytes.substr(0, pair.client.received.size()), pair.client.received);
    EXPECT_EQ(0, pair.client.error);
    EXPECT_EQ(0, pair.target.error);
    EXPECT_TRUE(pair.target.received.empty());
}

struct Ending
{
    const char* name;
    bool clientEnds;
};

void PrintTo(const Ending& row, std::ostream* out)
{
    *out << row.name;
}

class EndWithNothingBuffered : public ::testing::TestWithParam<Ending>
{
};

TEST_P(EndWithNothingBuffered, ClosesBothSidesInOneCallAndIsDeletedBeforeTheNextEvent)
{
    RelayHarness relay(true);
    ASSERT_TRUE(relay.Start());
    RelayHarness::Pair pair = relay.Connect();
    ASSERT_GE(pair.target.fd, 0);
    pair.client.Queue("ping");
    pair.target.Queue("pong");
    ASSERT_TRUE(relay.RunUntil([&] { return Exchanged(pair.client, "pong", pair.target, "ping"); }));
    const std::string description =
        "127.0.0.1:" + std::to_string(pair.client.LocalPort()) + " <> 127.0.0.1:" + std::to_string(relay.targetListener.port);
    relay.log.Clear();

    Peer& ending = GetParam().clientEnds ? pair.client : pair.target;
    Peer& other = GetParam().clientEnds ? pair.target : pair.client;
    const int endingFd = GetParam().clientEnds ? pair.clientSide->fd : pair.targetSide->fd;
    ending.Close();
    // The pair is freed by work posted after the batch in which it stopped, though the driver's
    // ticks keep every wait busy.
    ASSERT_TRUE(relay.RunUntil([&] { return other.Pump().ended && relay.log.Contains("\" deleted"); }));
    EXPECT_EQ(0, other.error);

    std::vector<std::string> lines = relay.log.Texts();
    int end = FindLine(lines, "0 bytes read " + std::to_string(endingFd));
    ASSERT_GE(end, 0) << relay.log.Raw();
    ASSERT_LE(static_cast<size_t>(end + 4), lines.size()) << relay.log.Raw();
    // The other side leaves for the linger set in the same call, and waits there for its peer's end.
    const int otherFd = GetParam().clientEnds ? pair.targetSide->fd : pair.clientSide->fd;
    ASSERT_LE(static_cast<size_t>(end + 5), lines.size()) << relay.log.Raw();
    EXPECT_EQ("Lingering on fd " + std::to_string(otherFd), lines[end + 1]);
    EXPECT_EQ("Stopping proxy " + description, lines[end + 2]);
    EXPECT_EQ(0u, lines[end + 3].rfind("Sending log {EVENT=disconnect, ", 0)) << lines[end + 3];
    EXPECT_EQ(0u, lines[end + 4].rfind("Proxy \"0x", 0)) << lines[end + 4];
    EXPECT_EQ(1u, relay.log.Count("Stopping proxy "));
    EXPECT_EQ(1u, relay.service.GetCounters().fromOwners.lingeringSockets);
    other.Close();
    EXPECT_TRUE(relay.RunUntil([&] { return relay.service.GetCounters().fromOwners.lingeringSockets == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Side, EndWithNothingBuffered,
                         ::testing::Values(Ending{"client", true}, Ending{"target", false}),
                         [](const ::testing::TestParamInfo<Ending>& info) { return info.param.name; });

namespace
{
// A handler that posts work after the batch it is dispatched in, twice once a client has been
// accepted, then leaves the reactor: it stands for a pair stopping earlier in the same batch.
class CBatchCutter : public CNetworkReactor::ISocketHandler, public CNetworkReactor::ITask
{
public:
    CBatchCutter(CNetworkReactor* reactor, const CConnectionEvents& events)
        : ISocketHandler(reactor), fd(eventfd(1, EFD_CLOEXEC)), events(events)
    {
    }
    ~CBatchCutter() override
    {
        reactor->Withdraw(this);
        if (cuts < 2)
            reactor->Remove(fd);
        close(fd);
    }
    void OnEvents(uint32_t) override
    {
        if (events.TotalConnections() == 0 || cuts == 2)
            return;
        reactor->Post(this);
        if (++cuts == 2)
            reactor->Remove(fd);
    }
    void Execute() override { ++afterBatch; }

    const int fd;  // an eventfd holding a count: readable until closed
    int cuts = 0;
    int afterBatch = 0;

private:
    const CConnectionEvents& events;
};
}  // namespace

TEST(RelayPair, FirstEventOfANewPairSurvivesABatchWithPostedWork)
{
    RelayHarness relay;
    ASSERT_TRUE(relay.Start());
    CBatchCutter cutter(relay.driver.Reactor(), relay.Events());
    // The client is waiting before the cutter becomes ready, so the accept comes first and the
    // new pair's first events are queued behind the cutter, which posts work after the next batches.
    Peer client(testsupport::ConnectLoopback(relay.relayPort));
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(relay.driver.Reactor()->Add(cutter.fd, EPOLLIN, &cutter));
    client.Queue("hello");
    ASSERT_TRUE(relay.RunUntil([&] { return cutter.afterBatch == 2; }));
    Peer target(relay.targetListener.Accept());
    ASSERT_GE(target.fd, 0);
    target.Queue("world");
    EXPECT_TRUE(relay.RunUntil([&] { return Exchanged(client, "world", target, "hello"); }))
        << "a first event lost in a batch with posted work leaves the pair waiting for ever";
}

TEST(RelayPair, PairsEndingEveryWayAreDeletedOnceAndLeaveNoDescriptorBehind)
{
    RelayHarness relay(true);
    ASSERT_TRUE(relay.Start());
    const int baseline = testsupport::CountOpenFds();

    RelayHarness::Pair clientCloses = relay.Connect();
    RelayHarness::Pair targetCloses = relay.Connect();
    RelayHarness::Pair clientResets = relay.Connect();
    relay.clientFactory.nextWriteBudget = 0;
    RelayHarness::Pair targetDrains = relay.Connect();
    relay.clientFactory.nextWriteBudget = -1;
    for (RelayHarness::Pair* pair : {&clientCloses, &targetCloses, &clientResets, &targetDrains})
        ASSERT_GE(pair->target.fd, 0);
    const unsigned short resetPort = clientResets.client.LocalPort();
    const std::string drained = PatternBytes(40000, 8);
    targetDrains.target.Queue(drained);
    ASSERT_TRUE(relay.RunUntil([&] { return targetDrains.target.Pump().AllSent() && targetDrains.clientSide->lastOffered == 40000; }));

    clientCloses.client.Close();
    targetCloses.target.Close();
    clientResets.client.Reset();
    targetDrains.target.Close();
    ASSERT_TRUE(relay.RunUntil([&] {
        return clientCloses.target.Pump().ended && targetCloses.client.Pump().ended && clientResets.target.Pump().ended &&
               !relay.driver.Registered(targetDrains.targetSide->fd);
    }));
    targetDrains.clientSide->writeBudget = -1;
    ASSERT_TRUE(relay.RunUntil([&] { return targetDrains.client.Pump().ended && relay.log.Count("\" deleted") == 4; }));

    EXPECT_EQ("equal", Difference(drained, targetDrains.client.received));
    EXPECT_TRUE(relay.log.Contains("Error in connection with 127.0.0.1:" + std::to_string(resetPort) +
                                   ": \"Connection reset by peer\""));
    // The sides that ended in order wait in the linger set for their peers' end.
    EXPECT_LT(0u, relay.service.GetCounters().fromOwners.lingeringSockets);
    for (RelayHarness::Pair* pair : {&clientCloses, &targetCloses, &clientResets, &targetDrains})
    {
        pair->client.Close();
        pair->target.Close();
    }
    ASSERT_TRUE(relay.RunUntil([&] { return relay.service.GetCounters().fromOwners.lingeringSockets == 0; }));
    for (RelayHarness::Pair* pair : {&clientCloses, &targetCloses, &clientResets, &targetDrains})
    {
        EXPECT_TRUE(pair->clientSide->deleted);
        EXPECT_TRUE(pair->targetSide->deleted);
    }
    EXPECT_EQ(baseline, testsupport::CountOpenFds());
    EXPECT_EQ(4u, relay.log.Count("Stopping proxy "));
    EXPECT_EQ(0u, relay.Events().OpenConnections());

    // The reactor keeps serving, with descriptor numbers of the deleted pairs handed out again.
    RelayHarness::Pair next = relay.Connect();
    ASSERT_GE(next.target.fd, 0);
    next.client.Queue("again");
    next.target.Queue("still here");
    EXPECT_TRUE(relay.RunUntil([&] { return Exchanged(next.client, "still here", next.target, "again"); }));
}

namespace
{
// What a pair tells its owner, and nothing else: a record of both calls. The test owns the pair.
struct CRecordingOwner : CPairOwner
{
    CRecordingOwner()
        : CPairOwner{[this](CRelayPair*) { ++connected; },
                     [this](CRelayPair*, const CPairEnd& end) {
                         ++ended;
                         outcome = end;
                         message = end.message != nullptr ? end.message : "(the usual)";
                     }}
    {
    }
    CRecordingOwner(const CRecordingOwner&) = delete;
    CRecordingOwner& operator=(const CRecordingOwner&) = delete;
    int connected = 0;
    int ended = 0;
    CPairEnd outcome{};
    std::string message;
};

// Each way a pair ends, seen from its owner: whether it had connected, where its set-up stopped,
// and the error text when it is not the usual one.
struct OutcomeRow
{
    const char* name;
    bool holdConnect;  // the target's transport stays in its connect
    bool timeLimit;    // the set-up is due right away
    std::function<void(Peer& client, Peer& target)> act;
    int connectedReports;
    bool connected;
    int stage;
    const char* message;  // with %TARGET% for the target's endpoint
};

void PrintTo(const OutcomeRow& row, std::ostream* out)
{
    *out << row.name;
}

class PairOutcome : public ::testing::TestWithParam<OutcomeRow>
{
};

TEST_P(PairOutcome, TheOwnerHearsOfTheConnectAndOfTheEndOnce)
{
    const OutcomeRow& row = GetParam();
    testsupport::SigpipeGuard sigpipe;
    testsupport::LogCapture log;
    testsupport::ReactorDriver driver;
    testsupport::LoopbackListener clients;
    testsupport::LoopbackListener targets;
    Peer client(testsupport::ConnectLoopback(clients.port));
    const int clientFd = clients.Accept();
    const int targetFd = testsupport::ConnectLoopback(targets.port);
    Peer target(targets.Accept());
    ASSERT_TRUE(client.fd >= 0 && clientFd >= 0 && targetFd >= 0 && target.fd >= 0);
    auto targetProbe = std::make_shared<testsupport::SideProbe>();
    targetProbe->holdConnect = row.holdConnect;
    std::unique_ptr<ISocketOp> clientOp(new testsupport::ProbeSocketOp(std::make_shared<testsupport::SideProbe>()));
    std::unique_ptr<ISocketOp> targetOp(new testsupport::ProbeSocketOp(targetProbe));
    const CAddress targetAddress = RelayHarness::Loopback(targets.port);
    int need = ISocketOp::OP_NONE;
    clientOp->AttachAccepted(clientFd, &targetAddress, &need);
    const bool ready = targetOp->AttachConnecting(targetFd, &targetAddress, 0, &need) >= 0;

    CLingerSet linger(driver.Reactor());
    CPairOptions options;
    options.linger = &linger;
    options.connectTimeout = 7;
    options.setupDueMs = row.timeLimit ? driver.Reactor()->Now() : -1;
    CRecordingOwner owner;
    CRelayPair pair(driver.Reactor(), &owner, options, std::move(clientOp), std::move(targetOp), 3);
    ASSERT_TRUE(pair.Start());
    if (ready)
        pair.OnConnected();
    row.act(client, target);
    ASSERT_TRUE(driver.RunUntil([&] {
        client.Pump();
        target.Pump();
        return owner.ended > 0;
    })) << log.Raw();
    EXPECT_EQ(row.connectedReports, owner.connected);
    EXPECT_EQ(1, owner.ended);
    EXPECT_EQ(row.connected, owner.outcome.connected);
    EXPECT_EQ(row.stage, owner.outcome.stage);
    EXPECT_EQ(-1, owner.outcome.proxyStatus);
    std::string expected = row.message;
    size_t at = expected.find("%TARGET%");
    if (at != std::string::npos)
        expected.replace(at, 8, testsupport::LoopbackEndpoint(targets.port));
    EXPECT_EQ(expected, owner.message);
    EXPECT_TRUE(pair.Stopped());
}

void Nothing(Peer&, Peer&) {}
void ClientCloses(Peer& client, Peer&)
{
    client.Close();
}
void TargetResets(Peer&, Peer& target)
{
    target.Reset();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PairOutcome,
    ::testing::Values(
        OutcomeRow{"ConnectedThenTheClientEnds", false, false, ClientCloses, 1, true, ISocketOp::STAGE_OTHER,
                   "(the usual)"},
        OutcomeRow{"TheClientLeavesDuringTheSetUp", true, false, ClientCloses, 0, false, ISocketOp::STAGE_OTHER,
                   "(the usual)"},
        OutcomeRow{"TheTargetResetsDuringTheSetUp", true, false, TargetResets, 0, false, ISocketOp::STAGE_OTHER,
                   "(the usual)"},
        OutcomeRow{"TheSetUpTimesOut", true, true, Nothing, 0, false, ISocketOp::STAGE_SETUP_TIMEOUT,
                   "Timed out connecting to %TARGET% after 7 s"}),
    [](const ::testing::TestParamInfo<OutcomeRow>& info) { return info.param.name; });
}  // namespace
