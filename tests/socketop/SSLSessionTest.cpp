// Sessions kept by the connecting side: offered again to the target that gave them and to no
// other, never in place of verifying a certificate that a target presents.

#include <arpa/inet.h>

#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "SSLSocketOpFixture.h"
#include "socketop/SSLSocketOp.h"
#include "support/TlsServer.h"

namespace
{

using namespace ssltest;
using testsupport::TestCa;
using testsupport::TlsServer;

CAddress Named(const char* address, unsigned short port)
{
    in_addr ip{};
    inet_pton(AF_INET, address, &ip);
    return CAddress(ip, port);
}

// A factory that trusts otherCa, as the daemon's target side trusts its built-in CA.
class SSLSessionTest : public SSLSocketOpTest
{
protected:
    void SetUp() override
    {
        SSLSocketOpTest::SetUp();
        ASSERT_TRUE(factory.UseCaCertificate(otherCa.CertificateFile().c_str(), nullptr, 0));
    }

    bool Talk(unsigned short port, const CAddress& target)
    {
        return SSLSocketOpTest::Talk(factory, port, target, error);
    }

    size_t ResumedLines(const CAddress& target) const
    {
        return log.Count(".... SSL session with " + AddressToString(target) + " resumed");
    }

    size_t KeptSessions() const { return factory.sessions != nullptr ? factory.sessions->Size() : 0; }

    CSSLSocketOp::CFactory factory;
    std::string error;
};

struct ResumptionRow
{
    const char* name;
    bool tls12;       // the target speaks TLS 1.2 at most
    bool sessionIds;  // the target keeps its sessions itself instead of issuing tickets
    bool reuse;       // the factory keeps sessions
    int resumed;      // of three connections
};

// Keeps the names of parameterised tests (and of their ctest entries) readable and stable.
void PrintTo(const ResumptionRow& row, std::ostream* out)
{
    *out << row.name;
}

class SSLSessionResumption : public SSLSessionTest, public ::testing::WithParamInterface<ResumptionRow>
{
};

TEST_P(SSLSessionResumption, LaterConnectionsResumeTheLastSession)
{
    const ResumptionRow& row = GetParam();
    TlsServer server(otherCa.Issue(folder, "target"), TlsServer::ECHO);
    if (row.tls12)
        server.UseTls12();
    if (row.sessionIds)
        server.IssueSessionIds();
    if (row.reuse)
    {
        ASSERT_TRUE(factory.ReuseSessions());
    }
    CAddress target = Loopback(server.Port());

    for (int connection = 1; connection <= 3; ++connection)
        ASSERT_TRUE(Talk(server.Port(), target)) << "connection " << connection << ": " << error;
    EXPECT_EQ(3, server.Handshakes());
    EXPECT_EQ(row.resumed, server.Resumptions());
    EXPECT_EQ(3u, log.Count("Info SSL connection with " + AddressToString(target) + " using ")) << log.Raw();
    EXPECT_EQ(static_cast<size_t>(row.resumed), ResumedLines(target)) << log.Raw();
    EXPECT_EQ(row.reuse ? 1u : 0u, KeptSessions()) << "one session per target";
}

INSTANTIATE_TEST_SUITE_P(
    Targets, SSLSessionResumption,
    ::testing::Values(ResumptionRow{"Tls13Tickets", false, false, true, 2},
                      ResumptionRow{"Tls13StatefulTickets", false, true, true, 2},
                      ResumptionRow{"Tls12Tickets", true, false, true, 2},
                      ResumptionRow{"Tls12SessionIds", true, true, true, 2},
                      ResumptionRow{"Tls13TicketsWithoutReuse", false, false, false, 0},
                      ResumptionRow{"Tls12SessionIdsWithoutReuse", true, true, false, 0}),
    [](const ::testing::TestParamInfo<ResumptionRow>& info) { return std::string(info.param.name); });

struct OtherTargetRow
{
    const char* name;
    const char* address;   // as the second connection names its target
    bool portOfFirst;      // it names the first target's port, else the second server's
    bool resumed;
};

void PrintTo(const OtherTargetRow& row, std::ostream* out)
{
    *out << row.name;
}

class SSLSessionTargets : public SSLSessionTest, public ::testing::WithParamInterface<OtherTargetRow>
{
};

// Two targets that share their ticket keys, so the second resumes whatever session it is
// offered: it resumes only when the connection names the first target exactly.
TEST_P(SSLSessionTargets, OfferedOnlyToTheTargetThatGaveIt)
{
    const OtherTargetRow& row = GetParam();
    TlsServer first(otherCa.Issue(folder, "first"), TlsServer::ECHO);
    TlsServer second(otherCa.Issue(folder, "second"), TlsServer::ECHO);
    second.ShareTicketKeys(first);
    ASSERT_TRUE(factory.ReuseSessions());

    ASSERT_TRUE(Talk(first.Port(), Loopback(first.Port()))) << error;
    CAddress named = Named(row.address, row.portOfFirst ? first.Port() : second.Port());
    ASSERT_TRUE(Talk(second.Port(), named)) << error;
    EXPECT_EQ(0, first.Resumptions());
    EXPECT_EQ(row.resumed ? 1 : 0, second.Resumptions());
    EXPECT_EQ(row.resumed ? 1u : 0u, ResumedLines(named)) << log.Raw();
    EXPECT_EQ(row.resumed ? 1u : 2u, KeptSessions());
}

INSTANTIATE_TEST_SUITE_P(
    Names, SSLSessionTargets,
    ::testing::Values(OtherTargetRow{"OtherPort", "127.0.0.1", false, false},
                      OtherTargetRow{"OtherAddressSamePort", "127.0.0.2", true, false},
                      OtherTargetRow{"SameAddressAndPort", "127.0.0.1", true, true}),
    [](const ::testing::TestParamInfo<OtherTargetRow>& info) { return std::string(info.param.name); });

struct ChangedTargetRow
{
    const char* name;
    bool trusted;  // the new certificate is signed by the CA the factory trusts
};

void PrintTo(const ChangedTargetRow& row, std::ostream* out)
{
    *out << row.name;
}

class SSLSessionChangedTarget : public SSLSessionTest, public ::testing::WithParamInterface<ChangedTargetRow>
{
};

// The target is replaced by a server with keys and a certificate of its own, which refuses the
// session the factory offers: a full handshake follows, and the certificate decides.
TEST_P(SSLSessionChangedTarget, RefusedSessionGivesAFullHandshakeThatVerifies)
{
    TestCa strangerCa(folder, "stranger");
    TlsServer original(otherCa.Issue(folder, "original"), TlsServer::ECHO);
    const TestCa& issuer = GetParam().trusted ? otherCa : strangerCa;
    TlsServer replacement(issuer.Issue(folder, "replacement"), TlsServer::ECHO);
    ASSERT_TRUE(factory.ReuseSessions());
    CAddress target = Loopback(original.Port());
    ASSERT_TRUE(Talk(original.Port(), target)) << error;

    bool connected = Talk(replacement.Port(), target);
    EXPECT_EQ(0, replacement.Resumptions());
    if (!GetParam().trusted)
    {
        EXPECT_FALSE(connected);
        EXPECT_NE(std::string::npos, error.find("certificate verify failed")) << error;
        EXPECT_EQ(1u, log.Count("SSL connection with ")) << log.Raw();
        // The last good session is still the original's, and still good there.
        ASSERT_TRUE(Talk(original.Port(), target)) << error;
        EXPECT_EQ(1, original.Resumptions());
        return;
    }
    EXPECT_TRUE(connected) << error;
    EXPECT_EQ(1, replacement.Handshakes());
    // The replacement's session took the place of the refused one.
    ASSERT_TRUE(Talk(replacement.Port(), target)) << error;
    EXPECT_EQ(1, replacement.Resumptions());
    EXPECT_EQ(0, original.Resumptions());
}

INSTANTIATE_TEST_SUITE_P(Certificates, SSLSessionChangedTarget,
                         ::testing::Values(ChangedTargetRow{"Trusted", true}, ChangedTargetRow{"Untrusted", false}),
                         [](const ::testing::TestParamInfo<ChangedTargetRow>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(SSLSessionTest, FactoryThatGoesFirstLeavesLaterSessionsToTheirConnection)
{
    // A transport may outlive its factory (the SSL object holds the context): a session that
    // arrives then must not reach the cache the factory has freed.
    TlsServer server(otherCa.Issue(folder, "target"), TlsServer::ECHO);
    auto early = std::make_unique<CSSLSocketOp::CFactory>();
    ASSERT_TRUE(early->UseCaCertificate(otherCa.CertificateFile().c_str(), nullptr, 0));
    ASSERT_TRUE(early->ReuseSessions());
    Outcome attached = Connect(*early, server.Port(), server.Port());
    ASSERT_EQ(1, Finish(*op, attached.result, attached.need).result) << op->GetErrorText();
    early.reset();
    // The TLS 1.3 tickets are read only now, after the factory went.
    EXPECT_EQ("late tickets", RoundTrip("late tickets"));
}

TEST_F(SSLSessionTest, SharedFactoryGoesWithTheLastTransportItMade)
{
    // A reload drops the factory that open connections came from: each of its transports keeps
    // it until it closes, with the session cache that the connection's late tickets go to.
    TlsServer server(otherCa.Issue(folder, "target"), TlsServer::ECHO);
    auto shared = std::make_shared<CSSLSocketOp::CFactory>();
    ASSERT_TRUE(shared->UseCaCertificate(otherCa.CertificateFile().c_str(), nullptr, 0));
    ASSERT_TRUE(shared->ReuseSessions());
    std::weak_ptr<CSSLSocketOp::CFactory> watched = shared;
    const CSessionCache* cache = shared->sessions.get();
    Outcome attached = Connect(*shared, server.Port(), server.Port());
    ASSERT_EQ(1, Finish(*op, attached.result, attached.need).result) << op->GetErrorText();
    std::unique_ptr<ISocketOp> unused(shared->Create());
    ASSERT_NE(nullptr, unused);

    shared.reset();
    ASSERT_FALSE(watched.expired()) << "freed while its transports were open";
    // The TLS 1.3 tickets are read only now, and reach the cache of the factory that went.
    EXPECT_EQ("late tickets", RoundTrip("late tickets"));
    EXPECT_EQ(1u, cache->Size());
    op->Close();
    EXPECT_FALSE(watched.expired()) << "freed while a transport it made was still there";
    unused.reset();
    EXPECT_TRUE(watched.expired()) << "kept after its last transport";
}

}  // namespace

namespace
{

// A session carries the verdict on the name it was verified for: under another name the
// connection makes a full handshake and the certificate is checked for that name, so a session
// verified for one name never lets a connection under another skip the check.
TEST_F(SSLSessionTest, SessionOfOneNameIsNeverResumedUnderAnother)
{
    testsupport::CertificateRequest request;
    request.altNames = "DNS:first.example.net,DNS:second.example.net";
    TlsServer server(otherCa.Issue(folder, "named", request), TlsServer::ECHO);
    ASSERT_TRUE(factory.ReuseSessions());
    CAddress target = Loopback(server.Port());
    struct Row
    {
        const char* name;
        bool connects;
        int resumptionsAfter;
    };
    for (const Row& row : {Row{"first.example.net", true, 0}, Row{"second.example.net", true, 0},
                           Row{"third.example.net", false, 0}, Row{"first.example.net", true, 1},
                           Row{"second.example.net", true, 2}})
    {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(factory.UseTargetName(row.name, true));
        EXPECT_EQ(row.connects, Talk(server.Port(), target)) << error;
        EXPECT_EQ(row.resumptionsAfter, server.Resumptions());
        if (!row.connects)
        {
            EXPECT_NE(std::string::npos, error.find("certificate verify failed")) << error;
        }
    }
    EXPECT_EQ(2u, KeptSessions()) << "one session per target and name";
}

}  // namespace
