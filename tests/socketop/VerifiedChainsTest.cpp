// The chains a connecting side has verified: a target presenting the same chain again is not
// verified in full again, while whatever can change since (the time, the revocation lists, the
// pins, the name) is still checked, and any other chain is verified as always.

#include <ctime>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "SSLSocketOpFixture.h"
#include "socketop/SSLSocketOp.h"
#include "socketop/VerifiedChains.h"
#include "support/TlsServer.h"

namespace
{

using namespace ssltest;
using testsupport::PinOf;
using testsupport::ServerCertificate;
using testsupport::TestCa;
using testsupport::TlsServer;

// Milliseconds returned by FakeClock; the timing test sets it before each exchange, so the keep
// period is crossed exactly rather than by waiting.
int64_t fakeNowMs = 0;
int64_t FakeClock()
{
    return fakeNowMs;
}

// A factory that trusts otherCa, as the daemon's target side trusts its CA.
class VerifiedChainsTest : public SSLSocketOpTest
{
protected:
    void SetUp() override
    {
        SSLSocketOpTest::SetUp();
        ASSERT_TRUE(factory.UseCaCertificate(otherCa.CertificateFile().c_str(), nullptr, 0));
        // The tests read counters through verifiedChains, so it must exist once the CA is in use.
        ASSERT_NE(nullptr, factory.verifiedChains);
    }

    // The error is cleared first, so after each call it holds only that exchange's failure text;
    // the result is whether the exchange succeeded.
    bool Talk(const TlsServer& server)
    {
        error.clear();
        return SSLSocketOpTest::Talk(factory, server.Port(), Loopback(server.Port()), error);
    }

    uint64_t Reused() const { return factory.verifiedChains->Reused(); }
    uint64_t Verified() const { return factory.verifiedChains->Verified(); }

    CSSLSocketOp::CFactory factory;
    std::string error;
};

// Trace: three talks to first give 1 full verification and 2 reuses. Second has its own chain, so
// it adds 1 verification and then 1 reuse (2, 3). The stranger is refused both times and is
// verified in full each time (4). First is still kept afterwards, giving 4 reuses, and only the
// two accepted chains remain.
TEST_F(VerifiedChainsTest, EachChainIsVerifiedInFullOnceAndAnyOtherChainAsAlways)
{
    TlsServer first(otherCa.Issue(folder, "first"), TlsServer::ECHO);
    // The same name from the same CA, with a key and certificate of its own.
    TlsServer second(otherCa.Issue(folder, "second"), TlsServer::ECHO);
    TestCa strangerCa(folder, "stranger");
    TlsServer stranger(strangerCa.Issue(folder, "impostor"), TlsServer::ECHO);

    for (int connection = 1; connection <= 3; ++connection)
        ASSERT_TRUE(Talk(first)) << "connection " << connection << ": " << error;
    EXPECT_EQ(1u, Verified());
    EXPECT_EQ(2u, Reused());
    // Three handshakes for three talks means each one was full; reuse comes from the kept verdict,
    // not from TLS session resumption.
    EXPECT_EQ(3, first.Handshakes()) << "every handshake was a full one";

    ASSERT_TRUE(Talk(second)) << error;
    ASSERT_TRUE(Talk(second)) << error;
    EXPECT_EQ(2u, Verified());
    EXPECT_EQ(3u, Reused());

    EXPECT_FALSE(Talk(stranger)) << "a chain of another CA with the same names";
    EXPECT_NE(std::string::npos, error.find("self-signed certificate in certificate chain")) << error;
    EXPECT_FALSE(Talk(stranger));
    EXPECT_EQ(4u, Verified()) << "a refused chain is never kept";
    ASSERT_TRUE(Talk(first)) << error;
    EXPECT_EQ(4u, Reused());
    EXPECT_EQ(2u, factory.verifiedChains->Size());
}

TEST_F(VerifiedChainsTest, KeptForAWhileOnly)
{
    // The replacement reads FakeClock and is attached to the factory's context before any
    // exchange, since every handshake here goes through that context.
    factory.verifiedChains.reset(new CVerifiedChains(FakeClock));
    factory.verifiedChains->Attach(factory.context);
    TlsServer server(otherCa.Issue(folder, "target"), TlsServer::ECHO);
    fakeNowMs = 1000000;

    ASSERT_TRUE(Talk(server)) << error;
    // At 1000000 + KEEP_MS - 1 the verdict from 1000000 is still kept; one more millisecond makes
    // it stale, so the third talk verifies in full again.
    fakeNowMs += CVerifiedChains::KEEP_MS - 1;
    ASSERT_TRUE(Talk(server)) << error;
    EXPECT_EQ(1u, Reused());
    fakeNowMs += 1;
    ASSERT_TRUE(Talk(server)) << error;
    EXPECT_EQ(2u, Verified());
    EXPECT_EQ(1u, factory.verifiedChains->Size()) << "the new verdict replaces the stale one";
}

struct Files
{
    ServerCertificate target;
    ServerCertificate other;
    std::string revokingTarget;  // a CRL of the CA that revokes the target
    std::string revokingOther;   // one that revokes only the other certificate
};

// What changes between a kept chain's first handshake and its next one.
struct ChangeRow
{
    // The change returns false when the factory rejects the setting; the test asserts it is true
    // before talking again.
    const char* name;
    std::function<bool(CSSLSocketOp::CFactory&, const Files&)> change;
    bool accepted;            // the next handshake succeeds
    // Reused can only be true on an accepted row, since a refused handshake takes no kept verdict.
    bool reused;              // and takes the kept verdict
    const char* refusal;      // part of the failure's text
};

void PrintTo(const ChangeRow& row, std::ostream* out)
{
    *out << row.name;
}

// Fixes the context's verification time at when instead of the current time; it returns true to
// fit the change signature.
bool CheckAt(CSSLSocketOp::CFactory& factory, time_t when)
{
    X509_VERIFY_PARAM_set_time(SSL_CTX_get0_param(factory.context), when);
    return true;
}

class VerifiedChainChanges : public VerifiedChainsTest, public ::testing::WithParamInterface<ChangeRow>
{
};

// The first talk verifies the chain in full and keeps it. The change is then applied, and Reused
// is 1 after the second talk only if that talk took the kept verdict.
TEST_P(VerifiedChainChanges, AreCheckedOnAKeptChain)
{
    const ChangeRow& row = GetParam();
    Files files{otherCa.Issue(folder, "target"), otherCa.Issue(folder, "other"), "", ""};
    files.revokingTarget = otherCa.IssueCrl(folder, "revoking-target", {files.target.chainFile});
    files.revokingOther = otherCa.IssueCrl(folder, "revoking-other", {files.other.chainFile});
    TlsServer server(files.target, TlsServer::ECHO);
    ASSERT_TRUE(Talk(server)) << error;

    ASSERT_TRUE(row.change(factory, files));
    EXPECT_EQ(row.accepted, Talk(server)) << error;
    EXPECT_EQ(row.reused ? 1u : 0u, Reused());
    if (!row.accepted)
    {
        EXPECT_NE(std::string::npos, error.find(row.refusal)) << error;
    }
}

// The time rows expect the issued certificate to be valid an hour from now, but not two days on or
// two hours back. A revocation list that leaves the target alone is still accepted without reuse,
// so any new list forces a full verification. A pin of the target's own key and the target's
// address as name both keep the verdict.
INSTANTIATE_TEST_SUITE_P(
    Changes, VerifiedChainChanges,
    ::testing::Values(
        ChangeRow{"Nothing", [](CSSLSocketOp::CFactory&, const Files&) { return true; }, true, true, ""},
        ChangeRow{"TimePastTheEndOfValidity",
                  [](CSSLSocketOp::CFactory& f, const Files&) { return CheckAt(f, time(nullptr) + 2 * 86400); },
                  false, false, "certificate has expired"},
        ChangeRow{"TimeBeforeTheStartOfValidity",
                  [](CSSLSocketOp::CFactory& f, const Files&) { return CheckAt(f, time(nullptr) - 2 * 3600); },
                  false, false, "not yet valid"},
        ChangeRow{"TimeWithinValidity",
                  [](CSSLSocketOp::CFactory& f, const Files&) { return CheckAt(f, time(nullptr) + 3600); }, true,
                  true, ""},
        ChangeRow{"RevocationOfTheTarget",
                  [](CSSLSocketOp::CFactory& f, const Files& files) {
                      return f.UseRevocationList(files.revokingTarget.c_str());
                  },
                  false, false, "certificate revoked"},
        ChangeRow{"RevocationOfAnotherCertificate",
                  [](CSSLSocketOp::CFactory& f, const Files& files) {
                      return f.UseRevocationList(files.revokingOther.c_str());
                  },
                  true, false, ""},
        ChangeRow{"PinOfAnotherKey",
                  [](CSSLSocketOp::CFactory& f, const Files& files) {
                      return f.UsePublicKeyPins(PinOf(files.other.chainFile));
                  },
                  false, false, "public key matched no pin"},
        ChangeRow{"PinOfTheTargetsKey",
                  [](CSSLSocketOp::CFactory& f, const Files& files) {
                      return f.UsePublicKeyPins(PinOf(files.target.chainFile));
                  },
                  true, true, ""},
        ChangeRow{"AnotherName",
                  [](CSSLSocketOp::CFactory& f, const Files&) { return f.UseTargetName("other.example", true); },
                  false, false, "hostname mismatch"},
        ChangeRow{"TheTargetsAddressAsName",
                  [](CSSLSocketOp::CFactory& f, const Files&) { return f.UseTargetName("127.0.0.1", true); }, true,
                  true, ""}),
    [](const ::testing::TestParamInfo<ChangeRow>& info) { return std::string(info.param.name); });

}  // namespace
