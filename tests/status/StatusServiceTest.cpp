// The status port: the six-line report of a running relay, several readers at once, readers that
// talk, a port already taken, and stopping.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "status/StatusService.h"
#include "support/RelayFixture.h"

using testsupport::Peer;
using testsupport::RelayHarness;

namespace
{
// A relay harness with a status service on a port of its own.
class StatusTest : public ::testing::Test
{
protected:
    StatusTest() : status(relay.driver.Reactor()) {}

    void SetUp() override
    {
        ASSERT_TRUE(relay.Start());
        statusPort = testsupport::UnusedPort();
        ASSERT_TRUE(status.Start(RelayHarness::Loopback(statusPort), &relay.service)) << relay.log.Raw();
    }

    // Connects readers, lets the service answer them all and returns what each received.
    std::vector<Peer> Ask(size_t readers, const std::string& request = "")
    {
        std::vector<Peer> peers;
        for (size_t i = 0; i < readers; ++i)
        {
            peers.emplace_back(testsupport::ConnectLoopback(statusPort));
            EXPECT_GE(peers.back().fd, 0);
            peers.back().Queue(request);
        }
        EXPECT_TRUE(relay.RunUntil([&] {
            bool ended = true;
            for (Peer& peer : peers)
                ended = peer.Pump().ended && ended;
            return ended;
        })) << "a status reader was not answered";
        return peers;
    }

    std::string Target() const { return "127.0.0.1:" + std::to_string(relay.targetListener.port); }
    // The relay listens on port 0: the report shows the port the system chose.
    std::string Listen() const { return "127.0.0.1:" + std::to_string(relay.relayPort); }

    RelayHarness relay;
    CStatusService status;
    unsigned short statusPort = 0;
};

std::vector<std::string> Lines(const std::string& report)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = report.find('\n'); end != std::string::npos; end = report.find('\n', start))
    {
        lines.push_back(report.substr(start, end - start));
        start = end + 1;
    }
    if (start < report.size())
        lines.push_back(report.substr(start));  // an unterminated last line
    return lines;
}

// Six lines, each ended by a line feed, with the colon in column 19 and the expected values.
::testing::AssertionResult IsReport(const std::string& report, const std::string& listen, const std::string& target,
                                    unsigned open, unsigned failed, unsigned total)
{
    if (report.empty() || report.back() != '\n')
        return ::testing::AssertionFailure() << "not ended by a line feed: \"" << report << "\"";
    std::vector<std::string> lines = Lines(report);
    const std::vector<std::string> expected = {"Listen address    : " + listen,
                                               "Target address    : " + target,
                                               "",
                                               "Open connections  : " + std::to_string(open),
                                               "Failed connections: " + std::to_string(failed),
                                               "Total connections : " + std::to_string(total)};
    if (lines.size() != expected.size())
        return ::testing::AssertionFailure() << lines.size() << " lines: \"" << report << "\"";
    for (size_t i = 0; i < lines.size(); ++i)
    {
        if (lines[i].size() < 20 || lines[i][18] != ':' || lines[i].find(':') != 18)
            return ::testing::AssertionFailure() << "colon not in column 19: \"" << lines[i] << "\"";
        if (i == 2)
        {
            // The local time the relay was created, without a year.
            if (!std::regex_match(lines[i], std::regex("Running since     : [A-Z][a-z]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")))
                return ::testing::AssertionFailure() << "\"" << lines[i] << "\"";
        }
        else if (lines[i] != expected[i])
        {
            return ::testing::AssertionFailure() << "\"" << lines[i] << "\" instead of \"" << expected[i] << "\"";
        }
    }
    return ::testing::AssertionSuccess();
}
}  // namespace

TEST_F(StatusTest, ReportShowsAddressesAndCountersOfTheRelay)
{
    std::vector<Peer> before = Ask(1);
    EXPECT_TRUE(IsReport(before[0].received, Listen(), Target(), 0, 0, 0));
    EXPECT_EQ(0, before[0].error);

    // One pair relaying, one that connected and ended, one that ended before it connected.
    RelayHarness::Pair open = relay.Connect();
    RelayHarness::Pair ended = relay.Connect();
    relay.targetFactory->nextHoldsConnect = true;
    RelayHarness::Pair failed = relay.Connect();
    ASSERT_GE(open.target.fd, 0);
    ASSERT_GE(ended.target.fd, 0);
    ASSERT_GE(failed.target.fd, 0);
    ended.client.Close();
    failed.client.Close();
    ASSERT_TRUE(relay.RunUntil([&] { return ended.target.Pump().ended && failed.target.Pump().ended; }));

    std::vector<Peer> after = Ask(1);
    EXPECT_TRUE(IsReport(after[0].received, Listen(), Target(), 1, 1, 3));
    // The service reads nothing and ends every connection itself.
    EXPECT_EQ(0, after[0].error);
    ASSERT_EQ(6u, Lines(before[0].received).size());
    ASSERT_EQ(6u, Lines(after[0].received).size());
    EXPECT_EQ(Lines(before[0].received)[2], Lines(after[0].received)[2]) << "the start time does not move";
}

TEST_F(StatusTest, SeveralReadersAtOnceAreEachAnswered)
{
    std::vector<Peer> readers = Ask(5);
    for (const Peer& reader : readers)
        EXPECT_TRUE(IsReport(reader.received, Listen(), Target(), 0, 0, 0));
    EXPECT_EQ(5u, relay.log.Count("New connection from 127.0.0.1:"));
}

TEST_F(StatusTest, ReaderThatSendsDataStillGetsTheWholeReport)
{
    // Unread bytes make the close a reset, which the reader may see after the report.
    std::vector<Peer> readers = Ask(1, "GET /status HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(IsReport(readers[0].received, Listen(), Target(), 0, 0, 0));
}

TEST(StatusService, PortInUseFailsTheStartWithTheAddress)
{
    RelayHarness relay;
    ASSERT_TRUE(relay.Start());
    testsupport::LoopbackListener taken;
    CStatusService status(relay.driver.Reactor());
    const int before = testsupport::CountOpenFds();
    EXPECT_FALSE(status.Start(RelayHarness::Loopback(taken.port), &relay.service));
    EXPECT_EQ(before, testsupport::CountOpenFds());
    std::vector<std::string> tagged = relay.log.Tagged();
    EXPECT_NE(tagged.end(), std::find(tagged.begin(), tagged.end(), "ERR  Error listening at 127.0.0.1:" + std::to_string(taken.port)))
        << relay.log.Raw();
    status.Stop();
}

TEST(StatusService, StoppingTwiceIsHarmlessAndFreesThePort)
{
    RelayHarness relay;
    ASSERT_TRUE(relay.Start());
    const unsigned short port = testsupport::UnusedPort();
    {
        CStatusService status(relay.driver.Reactor());
        status.Stop();  // before Start: nothing to do
        ASSERT_TRUE(status.Start(RelayHarness::Loopback(port), &relay.service));
        status.Stop();
        status.Stop();
    }  // and the destructor stops once more
    EXPECT_FALSE(relay.log.Contains("ERR ")) << relay.log.Raw();
    Peer refused(testsupport::ConnectLoopback(port, 1000));
    EXPECT_LT(refused.fd, 0) << "nothing listens any more";
    // The port can be taken again at once.
    CStatusService again(relay.driver.Reactor());
    EXPECT_TRUE(again.Start(RelayHarness::Loopback(port), &relay.service));
}
