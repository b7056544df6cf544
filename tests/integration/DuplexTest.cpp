// The built daemon between naive peers that send and receive at the same time: a TLS target that
// alternates blocking receives and blocking sends and reads nothing while a send blocks, and a
// client whose reader and writer go their own ways, the reader starting seconds late so that
// every buffer on both paths fills. Every byte is checked in order and summed both ways; a
// connection that stops moving fails its case within seconds, with what each side had done.
// Random rows run a few seeds per target protocol, directly and through tinyproxy; fixed rows
// replay traffic that once stalled the relay or cut a connection short.

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "support/DaemonFixture.h"
#include "support/DuplexClient.h"
#include "support/DuplexTarget.h"
#include "support/TestCa.h"
#include "support/TestSupport.h"
#include "support/TinyProxy.h"
#include "support/TlsEchoTarget.h"

using namespace testsupport;

namespace
{

const size_t kMiB = size_t(1) << 20;
// Under the sanitizers the buffers take longer to fill, so the reader waits longer.
const int kSlowdown = kSanitizedBuild ? 2 : 1;
// When the random rows' reader starts after the writer.
const int kLateReaderMinMs = 1200 * kSlowdown;
const int kLateReaderMaxMs = 2000 * kSlowdown;
// No byte moving at the client for this long is a stall: above the reader's late start plus any
// pause of a peer, and below the target's idle limit (its 10 s socket timeout), so that the stall
// is reported while it still holds.
const std::chrono::milliseconds kStall(kLateReaderMaxMs + 3000);
// Bounds a case that keeps moving, however slowly.
const std::chrono::seconds kCaseDeadline(60);
// The target sees its stream end once the daemon has passed on the client's close.
const std::chrono::seconds kTargetEndDeadline(15);

// Pieces from a single byte to several TLS records, with short pauses now and then.
const PacingPlan kTargetPacing{1, 256 << 10, 2, 10};
const PacingPlan kClientPacing{1, 128 << 10, 2, 20};
// As fast as the peer can go: whole 64 KiB pieces, no pauses.
const PacingPlan kSteady{64 << 10, 64 << 10, 0, 0};

// The fixed seeds, and one more from ZELVAN_DUPLEX_SEED to run a failed seed again.
std::vector<uint64_t> Seeds()
{
    std::vector<uint64_t> seeds{1, 2, 3};
    if (const char* extra = getenv("ZELVAN_DUPLEX_SEED"))
        seeds.push_back(strtoull(extra, nullptr, 10));
    return seeds;
}

std::string Describe(const DuplexTarget& target)
{
    DuplexTarget::Outcome outcome = target.Snapshot();
    return "received " + std::to_string(outcome.received) + " bytes, sent " + std::to_string(outcome.sent) +
           (outcome.ended ? ", ended" : ", still running") +
           (outcome.failure.empty() ? std::string() : ": " + outcome.failure);
}

std::string Describe(const TlsEchoTarget& target)
{
    return std::to_string(target.Handshakes()) + " handshake(s), " + std::to_string(target.Finished().size()) +
           " connection(s) ended (an echo target counts its bytes when the connection ends)";
}

// Both kinds of target as one account; an echo sends back exactly what it received.
DuplexTarget::Outcome FarEnd(const DuplexTarget& target)
{
    return target.Snapshot();
}

DuplexTarget::Outcome FarEnd(const TlsEchoTarget& target)
{
    DuplexTarget::Outcome outcome;
    std::vector<TlsEchoTarget::Record> finished = target.Finished();
    if (finished.size() != 1)
    {
        outcome.failure = std::to_string(finished.size()) + " connections ended, not 1";
        return outcome;
    }
    outcome.ended = true;
    outcome.received = outcome.sent = finished[0].bytes;
    outcome.receivedDigest = outcome.sentDigest = finished[0].digest;
    return outcome;
}

bool WaitForEnd(const DuplexTarget& target, std::chrono::milliseconds deadline)
{
    return target.WaitForEnd(deadline);
}

bool WaitForEnd(const TlsEchoTarget& target, std::chrono::milliseconds deadline)
{
    return target.WaitForFinished(1, deadline);
}

class DuplexRelay : public ::testing::Test
{
protected:
    void SetUp() override
    {
        REQUIRE_DEMO_CA();
        certificate = TestCa::LoadDemoCa()->Issue(certificates, "target");
    }

    // One client through the daemon to the target, to the end; a stall or any byte out of place
    // fails the test. The caller skips first when tinyproxy is wanted but missing.
    template <class Target>
    void Relay(const Target& target, const DuplexClient::Script& script, bool throughProxy)
    {
        std::string proxyLines;
        if (throughProxy)
        {
            ASSERT_TRUE(proxy.Start()) << proxy.Failure();
            proxyLines = HttpProxyLines(proxy.Port());
        }
        ASSERT_TRUE(daemon.Start(DaemonConfig(target.Port(), proxyLines)));
        auto begin = std::chrono::steady_clock::now();
        DuplexClient client(script);
        ASSERT_TRUE(client.Connect(daemon.ListenPort()));
        ASSERT_TRUE(client.WaitUntilDone(kStall, kCaseDeadline, [&] { return Describe(target); }))
            << "\ndaemon log:\n" << daemon.Log();
        auto took = std::chrono::steady_clock::now() - begin;
        client.Close();
        ASSERT_TRUE(WaitForEnd(target, kTargetEndDeadline))
            << "the target's stream did not end after the client closed: " << Describe(target);
        DuplexTarget::Outcome outcome = FarEnd(target);
        EXPECT_EQ(outcome.failure, "");
        EXPECT_EQ(outcome.received, script.send);
        EXPECT_EQ(outcome.receivedDigest, client.SentDigest()) << "the target received other bytes than were sent";
        EXPECT_EQ(outcome.sent, script.receive);
        EXPECT_EQ(outcome.sentDigest, client.ReceivedDigest()) << "the client received other bytes than were sent";
        std::cout << (script.send >> 10) << " KiB up and " << (script.receive >> 10) << " KiB down in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                  << " ms; longest blocked send: client " << client.LongestSend().count() << " ms, target "
                  << outcome.longestSend.count() << " ms" << std::endl;
        ExpectEveryPairEndedWell(daemon, 1);
    }

    TempDir certificates;
    ServerCertificate certificate;
    TinyProxy proxy;  // started only by the rows that go through it
    DaemonFixture daemon;
};

// Target protocol version, through tinyproxy or not, seed.
class DuplexRandom : public DuplexRelay, public ::testing::WithParamInterface<std::tuple<int, bool, uint64_t>>
{
};

TEST_P(DuplexRandom, CarriesEveryByteBothWaysPastALateReader)
{
    int version = std::get<0>(GetParam());
    bool throughProxy = std::get<1>(GetParam());
    uint64_t seed = std::get<2>(GetParam());
    if (throughProxy)
        REQUIRE_TINYPROXY();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (ZELVAN_DUPLEX_SEED=" + std::to_string(seed) +
                 " adds it to the rows)");
    std::mt19937_64 random(seed);
    auto between = [&](size_t low, size_t high) { return std::uniform_int_distribution<size_t>(low, high)(random); };
    DuplexClient::Script client;
    client.send = between(32 * kMiB, 48 * kMiB);
    client.sendSeed = random();
    client.receive = between(16 * kMiB, 32 * kMiB);
    client.receiveSeed = random();
    client.writerPacing = client.readerPacing = kClientPacing;
    client.pacingSeed = random();
    client.readerDelay = std::chrono::milliseconds(between(kLateReaderMinMs, kLateReaderMaxMs));
    DuplexTarget target(certificate, DuplexTarget::Script{DuplexTarget::ORDER_ALTERNATE, version, client.send,
                                                          client.sendSeed, client.receive, client.receiveSeed,
                                                          kTargetPacing, random()});
    // How long each peer was held back in one send is printed with the outcome: a random script
    // fills the paths at some moments and not at others, so it is shown, not asserted. The
    // regression rows fill them by construction.
    Relay(target, client, throughProxy);
}

std::string RandomRowName(const ::testing::TestParamInfo<std::tuple<int, bool, uint64_t>>& info)
{
    return std::string(std::get<0>(info.param) == TLS1_3_VERSION ? "Tls13" : "Tls12") +
           (std::get<1>(info.param) ? "Tinyproxy" : "Direct") + "Seed" + std::to_string(std::get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(DuplexSeeds, DuplexRandom,
                         ::testing::Combine(::testing::Values(TLS1_3_VERSION, TLS1_2_VERSION),
                                            ::testing::Bool(), ::testing::ValuesIn(Seeds())),
                         RandomRowName);

// Traffic that once stalled the relay for good or ended a connection early.
struct Regression
{
    enum Far
    {
        FAR_ECHO,         // reads up to 16 KiB, then writes it back with a blocking send
        FAR_SENDS_FIRST,  // sends all its bytes before it reads any
        FAR_ALTERNATES    // paced blocking receives and sends, as in the random rows
    };

    const char* name;
    Far far;
    size_t upload;
    size_t download;  // an echo sends back the upload instead
    int readerDelayMs;
    bool urgentMidway;  // the client sends the byte in the middle of its stream as urgent data
};

void PrintTo(const Regression& row, std::ostream* out)
{
    *out << row.name;
}

class DuplexRegression : public DuplexRelay, public ::testing::WithParamInterface<Regression>
{
};

TEST_P(DuplexRegression, CarriesEveryByteBothWays)
{
    const Regression& row = GetParam();
    const uint64_t seed = 7;
    bool steady = row.far != Regression::FAR_ALTERNATES;
    size_t download = row.far == Regression::FAR_ECHO ? row.upload : row.download;
    DuplexClient::Script client{row.upload,
                                seed,
                                download,
                                row.far == Regression::FAR_ECHO ? seed : seed + 1,
                                steady ? kSteady : kClientPacing,
                                steady ? kSteady : kClientPacing,
                                seed + 2,
                                std::chrono::milliseconds(row.readerDelayMs),
                                row.urgentMidway ? row.upload / 2 : SIZE_MAX};
    if (row.far == Regression::FAR_ECHO)
    {
        TlsEchoTarget target(certificate);
        Relay(target, client, false);
        return;
    }
    DuplexTarget::Order order =
        row.far == Regression::FAR_SENDS_FIRST ? DuplexTarget::ORDER_SEND_FIRST : DuplexTarget::ORDER_ALTERNATE;
    DuplexTarget target(certificate, DuplexTarget::Script{order, TLS1_3_VERSION, row.upload, seed, download,
                                                          seed + 1, steady ? kSteady : kTargetPacing, seed + 3});
    Relay(target, client, false);
}

INSTANTIATE_TEST_SUITE_P(
    DuplexRows, DuplexRegression,
    ::testing::Values(Regression{"EchoTargetReaderOneSecondLate", Regression::FAR_ECHO, 32 * kMiB, 0, 1000, false},
                      Regression{"TargetSendsAllBeforeReading", Regression::FAR_SENDS_FIRST, 16 * kMiB, 16 * kMiB, 0,
                                 false},
                      Regression{"UrgentByteMidStream", Regression::FAR_ALTERNATES, 4 * kMiB, 4 * kMiB, 0, true}),
    [](const ::testing::TestParamInfo<Regression>& info) { return std::string(info.param.name); });

}  // namespace
