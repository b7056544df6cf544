/*
 * Tests an SSL socket op that reaches its TLS target through an HTTP proxy. The fixture starts a
 * TLS echo server whose certificate comes from otherCa and makes the factory trust that CA. Each
 * test then points the op at a proxy port, separate from the server's port. A scripted proxy
 * answers the CONNECT with a fixed reply and then relays, holds or closes. The tests check the
 * exact CONNECT text, the error text for each refused reply, that a refused tunnel lets no
 * handshake reach the server, and that data round trips once the tunnel is open.
 */
#include <poll.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "SSLSocketOpFixture.h"
#include "socketop/SSLSocketOp.h"
#include "support/ScriptedProxy.h"
#include "support/TinyProxy.h"
#include "support/TlsServer.h"

namespace
{

using namespace ssltest;
using testsupport::ScriptedProxy;
using testsupport::TlsServer;

// The tunnel: the socket leads to an HTTP proxy that is asked to open a stream to the target.
class SSLSocketOpTunnel : public SSLSocketOpTest
{
protected:
    void SetUp() override
    {
        SSLSocketOpTest::SetUp();
        server.reset(new TlsServer(otherCa.Issue(folder, "target"), TlsServer::ECHO));
        // The factory trusts the CA that issued the target's certificate, so the handshake made
        // through the tunnel verifies the target rather than the proxy.
        ASSERT_TRUE(factory.UseCaCertificate(otherCa.CertificateFile().c_str(), nullptr, 0));
    }

    std::string Request() const
    {
        std::string target = "127.0.0.1:" + std::to_string(server->Port());
        // The test compares this text byte for byte with what the proxy received, so header order
        // and the empty line that ends the header must match exactly.
        return "CONNECT " + target + " HTTP/1.1\r\n"
               "User-Agent: Orlumen Zelvan Remote Support Proxy\r\n"
               "Proxy-Connection: keep-alive\r\n"
               "Host: 127.0.0.1\r\n"
               "\r\n";
    }

    std::unique_ptr<TlsServer> server;
    CSSLSocketOp::CFactory factory;
};

TEST_F(SSLSocketOpTunnel, AttachWaitsForTheProxyConnectBeforeSendingAnything)
{
    // RELAY makes the proxy forward bytes to the server's port after its reply, so the TLS
    // handshake and the round trip reach the echo server.
    ScriptedProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n", ScriptedProxy::RELAY, server->Port());
    Outcome attached = Connect(factory, proxy.Port(), server->Port(), 1);
    EXPECT_EQ(-1, attached.result);
    EXPECT_EQ(ISocketOp::OP_WRITE, attached.need);
    EXPECT_EQ(ISocketOp::OP_CONNECT, op->PendingOperation());
    // Attach has only started the connect to the proxy; the CONNECT is written only after the
    // socket reports writable, so the proxy has seen nothing yet.
    EXPECT_TRUE(proxy.Requests().empty());
    // Tunnel not yet open and nothing failed: the text names the proxy, not TLS.
    EXPECT_EQ(0u, op->GetErrorText().find("Error connecting to HTTP proxy: ")) << op->GetErrorText();

    // Finish drives the op on from the result and need that attach returned; 1 is expected once
    // the CONNECT, the proxy's reply and the handshake are all done.
    Outcome done = Finish(*op, attached.result, attached.need);
    ASSERT_EQ(1, done.result) << op->GetErrorText();
    ASSERT_TRUE(proxy.WaitForRequests(1));
    EXPECT_EQ(Request(), proxy.Requests()[0]);
    // The logged peer must be the server's port, so the log names the target at the far end of the
    // tunnel.
    EXPECT_TRUE(LoggedConnection(server->Port())) << "the peer is the target, not the proxy\n" << log.Raw();
    EXPECT_EQ("through the tunnel", RoundTrip("through the tunnel"));
    // Received holds what the echo server read, which shows the payload crossed the tunnel to the
    // server rather than coming back from somewhere else.
    EXPECT_EQ("through the tunnel", server->Received());
}

struct ProxyReply
{
    const char* name;
    std::string reply;
    ScriptedProxy::After after;
    // An empty errorText selects the success branch of the test body; any other value is compared
    // in full with the op's error text.
    std::string errorText;  // empty: the tunnel opens and the handshake succeeds
};

// Readable names in test listings and ctest, not the row's raw bytes.
void PrintTo(const ProxyReply& row, std::ostream* out)
{
    *out << row.name;
}

class SSLSocketOpProxyReplies : public SSLSocketOpTunnel, public ::testing::WithParamInterface<ProxyReply>
{
};

TEST_P(SSLSocketOpProxyReplies, OpensOnlyOnSuccess)
{
    const ProxyReply& row = GetParam();
    ScriptedProxy proxy(row.reply, row.after, server->Port());
    Outcome done = Handshake(factory, proxy.Port(), server->Port(), 1);
    if (row.errorText.empty())
    {
        EXPECT_EQ(1, done.result) << op->GetErrorText();
        EXPECT_EQ("ping", RoundTrip("ping"));
        return;
    }
    // A refused reply must leave the op failed with nothing pending, so no further step of the
    // reactor wakes it.
    EXPECT_EQ(-1, done.result);
    EXPECT_EQ(ISocketOp::OP_NONE, done.need);
    EXPECT_EQ(ISocketOp::OP_NONE, op->PendingOperation());
    EXPECT_EQ(row.errorText, op->GetErrorText());
    EXPECT_EQ(0, server->Handshakes()) << "no TLS byte may reach anyone after a refused tunnel";
}

// A complete 407 header with an empty body; the proxy holds the connection open, so the failure
// comes from reading the reply and not from a close.
const char* const AUTH_REQUIRED =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n\r\n";

// In the expected texts, the reply's CR and LF bytes appear as escaped text between "---" lines.
// BytesAfterHeaderAreDropped still succeeds, so the bytes that follow the header never reach TLS.
// The name lambda names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Replies, SSLSocketOpProxyReplies,
    ::testing::Values(
        ProxyReply{"Established", "HTTP/1.0 200 Connection established\r\n\r\n", ScriptedProxy::RELAY, ""},
        ProxyReply{"BytesAfterHeaderAreDropped", "HTTP/1.1 200 OK\r\n\r\nnot a TLS record", ScriptedProxy::RELAY, ""},
        ProxyReply{"AuthenticationRequired", AUTH_REQUIRED, ScriptedProxy::HOLD,
                   "Error connecting to HTTP proxy: Unexpected HTTP response:\n---\nHTTP/1.1 407 Proxy Authentication "
                   "Required\\r\\nProxy-Authenticate: Basic realm=\"proxy\"\\r\\nContent-Length: 0\\r\\n\\r\\n\n---"},
        ProxyReply{"NotHttp", "SSH-2.0-OpenSSH_9.6\r\n\r\n", ScriptedProxy::HOLD,
                   "Error connecting to HTTP proxy: Unexpected HTTP response:\n---\nSSH-2.0-OpenSSH_9.6\\r\\n\\r\\n\n---"},
        ProxyReply{"ClosedWithoutAnswer", "", ScriptedProxy::CLOSE,
                   "Error connecting to HTTP proxy: HTTP proxy closed the connection before the response was "
                   "complete:\n---\n\n---"},
        ProxyReply{"ClosedMidHeader", "HTTP/1.1 200 Connection established\r\n", ScriptedProxy::CLOSE,
                   "Error connecting to HTTP proxy: HTTP proxy closed the connection before the response was "
                   "complete:\n---\nHTTP/1.1 200 Connection established\\r\\n\n---"}),
    [](const ::testing::TestParamInfo<ProxyReply>& info) { return std::string(info.param.name); });

TEST_F(SSLSocketOpTunnel, RefusedProxyConnectionIsReportedAsProxyFailure)
{
    // Nothing listens on an unused port, so the connect to the proxy is refused.
    Outcome attached = Connect(factory, testsupport::UnusedPort(), server->Port(), 1);
    ASSERT_EQ(ISocketOp::OP_WRITE, attached.need);
    // POLLOUT on a connecting socket fires when the connect finishes, whether it succeeds or
    // fails; the 5000 ms timeout only bounds the wait.
    pollfd waiting{op->fd, POLLOUT, 0};
    ASSERT_EQ(1, poll(&waiting, 1, 5000));
    // What the pair logs when the reactor reports the error on the connecting socket.
    EXPECT_EQ("Error connecting to HTTP proxy: Connection to HTTP proxy failed: \"Connection refused\"",
              op->GetErrorText());
}

TEST_F(SSLSocketOpTunnel, ThroughTinyproxy)
{
    REQUIRE_TINYPROXY();
    testsupport::TinyProxy tinyproxy;
    ASSERT_TRUE(tinyproxy.Start()) << tinyproxy.Failure();
    Outcome done = Handshake(factory, tinyproxy.Port(), server->Port(), 1);
    ASSERT_EQ(1, done.result) << op->GetErrorText() << "\n" << tinyproxy.Log();
    EXPECT_TRUE(LoggedConnection(server->Port())) << log.Raw();
    EXPECT_EQ("via a real proxy", RoundTrip("via a real proxy"));
    // 200000 bytes is more than twelve times the 16384-byte maximum of a TLS record, so the data
    // spans many records and reads across the real proxy.
    std::string large(200000, 'q');
    EXPECT_TRUE(large == RoundTrip(large));
    // The server must receive both payloads, whole and in the order they were sent.
    EXPECT_TRUE("via a real proxy" + large == server->Received());
    // The op is closed before the proxy stops, and Pid is expected to be -1 once Stop has
    // returned.
    op->Close();
    tinyproxy.Stop();
    EXPECT_EQ(-1, tinyproxy.Pid());
}

}  // namespace
