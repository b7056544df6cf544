// The built daemon's handshakes with its target: later connections resume the target's last
// session unless TargetSessionReuse says no, and behind a CONNECT proxy the handshake's last
// flight leaves in one segment with the first bytes of the client.

#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/DaemonFixture.h"
#include "support/ScriptedProxy.h"
#include "support/TestCa.h"
#include "support/TestSupport.h"
#include "support/TlsServer.h"

using namespace testsupport;

namespace
{

// A target whose certificate the daemon's built-in CA signed.
class DaemonTargetHandshakes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        REQUIRE_DEMO_CA();
        certificate = TestCa::LoadDemoCa()->Issue(certificates, "target");
    }

    // One client that sends its text at once, before the daemon's handshake can have ended,
    // reads the echo and leaves.
    void Echo(const std::string& text)
    {
        int client = ConnectLoopback(daemon.ListenPort());
        ASSERT_GE(client, 0);
        ASSERT_TRUE(SendAll(client, text.data(), text.size()));
        std::string echoed(text.size(), '\0');
        EXPECT_TRUE(RecvExactly(client, &echoed[0], echoed.size())) << daemon.Log();
        EXPECT_EQ(text, echoed);
        close(client);
    }

    TempDir certificates;
    ServerCertificate certificate;
    DaemonFixture daemon;
};

struct ReuseRow
{
    const char* name;
    const char* lines;  // configuration lines besides the fixed ones
    int resumed;        // of three connections
};

// Keeps the names of parameterised tests (and of their ctest entries) readable and stable.
void PrintTo(const ReuseRow& row, std::ostream* out)
{
    *out << row.name;
}

class DaemonTargetSessions : public DaemonTargetHandshakes, public ::testing::WithParamInterface<ReuseRow>
{
};

TEST_P(DaemonTargetSessions, LaterConnectionsResumeUnlessTurnedOff)
{
    const ReuseRow& row = GetParam();
    TlsServer server(certificate, TlsServer::ECHO);
    ASSERT_TRUE(daemon.Start(DaemonConfig(server.Port(), row.lines), {"-D"}));
    for (int connection = 1; connection <= 3; ++connection)
        ASSERT_NO_FATAL_FAILURE(Echo("connection " + std::to_string(connection)));
    ExpectEveryPairEndedWell(daemon, 3);

    EXPECT_EQ(3, server.Handshakes());
    EXPECT_EQ(row.resumed, server.Resumptions());
    std::string log = daemon.Log();
    std::string target = "127.0.0.1:" + std::to_string(server.Port());
    EXPECT_EQ(3u, CountLinesWith(log, "Info SSL connection with " + target + " using ")) << log;
    EXPECT_EQ(static_cast<size_t>(row.resumed), CountLinesWith(log, ".... SSL session with " + target + " resumed"))
        << log;
}

INSTANTIATE_TEST_SUITE_P(Settings, DaemonTargetSessions,
                         ::testing::Values(ReuseRow{"ByDefault", "", 2},
                                           ReuseRow{"TurnedOn", "TargetSessionReuse On\n", 2},
                                           ReuseRow{"TurnedOff", "TargetSessionReuse no\n", 0}),
                         [](const ::testing::TestParamInfo<ReuseRow>& info) { return std::string(info.param.name); });

// The content types of the TLS records that make up bytes, -1 for a piece that is no whole record.
std::vector<int> RecordTypes(const std::string& bytes)
{
    std::vector<int> types;
    size_t at = 0;
    while (at + 5 <= bytes.size())
    {
        size_t length = static_cast<size_t>(static_cast<unsigned char>(bytes[at + 3])) << 8 |
                        static_cast<unsigned char>(bytes[at + 4]);
        if (at + 5 + length > bytes.size())
            break;
        types.push_back(static_cast<unsigned char>(bytes[at]));
        at += 5 + length;
    }
    if (at != bytes.size())
        types.push_back(-1);
    return types;
}

std::string ReadSizes(const std::vector<std::string>& reads)
{
    std::string sizes;
    for (const std::string& read : reads)
        sizes += " " + std::to_string(read.size());
    return "sizes of the proxy's reads:" + sizes;
}

const int kHandshake = 22;
const int kChangeCipherSpec = 20;
const int kApplicationData = 23;

struct SegmentRow
{
    const char* name;
    bool tls12;
    int connections;  // the last one is looked at
    // What the proxy's read after the ClientHello holds: the daemon's last flight, ending in its
    // Finished (encrypted: an application record in TLS 1.3), then the client's first record.
    std::vector<int> lastFlight;
};

void PrintTo(const SegmentRow& row, std::ostream* out)
{
    *out << row.name;
}

class DaemonTunnelSegments : public DaemonTargetHandshakes, public ::testing::WithParamInterface<SegmentRow>
{
};

TEST_P(DaemonTunnelSegments, LastFlightLeavesWithTheFirstBytes)
{
    const SegmentRow& row = GetParam();
    TlsServer server(certificate, TlsServer::ECHO);
    if (row.tls12)
        server.UseTls12();
    ScriptedProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n", ScriptedProxy::RELAY, server.Port());
    ASSERT_TRUE(daemon.Start(DaemonConfig(server.Port(), HttpProxyLines(proxy.Port()))));
    for (int connection = 1; connection <= row.connections; ++connection)
        ASSERT_NO_FATAL_FAILURE(Echo("first bytes"));
    ExpectEveryPairEndedWell(daemon, static_cast<unsigned long>(row.connections));
    EXPECT_EQ(row.connections - 1, server.Resumptions());

    std::vector<std::vector<std::string>> tunnels = proxy.TunnelReads();
    ASSERT_EQ(static_cast<size_t>(row.connections), tunnels.size());
    const std::vector<std::string>& reads = tunnels.back();
    ASSERT_GE(reads.size(), 2u) << ReadSizes(reads);
    EXPECT_EQ(std::vector<int>{kHandshake}, RecordTypes(reads[0])) << "the ClientHello alone; " << ReadSizes(reads);
    EXPECT_EQ(row.lastFlight, RecordTypes(reads[1])) << ReadSizes(reads);
}

INSTANTIATE_TEST_SUITE_P(
    Handshakes, DaemonTunnelSegments,
    ::testing::Values(SegmentRow{"Tls13Full", false, 1, {kChangeCipherSpec, kApplicationData, kApplicationData}},
                      SegmentRow{"Tls12Resumed", true, 2, {kChangeCipherSpec, kHandshake, kApplicationData}}),
    [](const ::testing::TestParamInfo<SegmentRow>& info) { return std::string(info.param.name); });

}  // namespace
