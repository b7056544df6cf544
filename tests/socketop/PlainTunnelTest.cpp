/*
 * Checks that a plain connecting side told to go through an HTTP proxy sends CONNECT and completes
 * the tunnel before reporting ready, and that without a proxy it is ready at once. Attach connects
 * to the proxy (or straight to the target) and attaches with the via-proxy flag; Finish polls the
 * descriptor in the direction need asks for and calls Resume until a result is decided.
 * ExpectRelayedBothWays then accepts the connection that reached the target listener and sends a
 * message each way. A scripted proxy supplies fixed replies; a real tinyproxy process is used when
 * available.
 */
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "reactor/SocketUtils.h"
#include "socketop/PlainSocketOp.h"
#include "support/ScriptedProxy.h"
#include "support/SigpipeGuard.h"
#include "support/TestSupport.h"
#include "support/TinyProxy.h"

// A plain target side asked to reach its target through an HTTP proxy opens the CONNECT tunnel
// before it reports ready, like the TLS side.
namespace
{

using testsupport::ScriptedProxy;

CAddress Loopback(unsigned short port)
{
    in_addr ip{};
    // in_addr holds network byte order, hence htonl on the host-order loopback constant.
    ip.s_addr = htonl(INADDR_LOOPBACK);
    return CAddress(ip, port);
}

class PlainTunnelTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        if (op != nullptr && op->fd >= 0)
            op->Close();
        if (farEnd >= 0)
            close(farEnd);
    }

    // Connects to the proxy and attaches with viaProxy as the pair set does.
    void Attach(unsigned short proxyPort, int viaProxy)
    {
        op.reset(factory.Create());
        int fd = ConnectTo(Loopback(proxyPort), true);
        ASSERT_GE(fd, 0);
        CAddress target = Loopback(targetListener.port);
        need = -7;
        // Result and need stay in the fixture so Finish can carry on from where attaching left
        // off.
        result = op->AttachConnecting(fd, &target, viaProxy, &need);
    }

    // Resumes on the readiness each need asks for until the connect is decided.
    void Finish()
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Stops once result is no longer -1 (decided) or need is OP_NONE (nothing left to wait
        // for, as after a refusal).
        while (result < 0 && need != ISocketOp::OP_NONE)
        {
            // While the tunnel is undecided, the operation must keep reporting the connect as
            // pending.
            ASSERT_EQ(ISocketOp::OP_CONNECT, op->PendingOperation());
            pollfd waiting{op->fd, static_cast<short>(need == ISocketOp::OP_READ ? POLLIN : POLLOUT), 0};
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the tunnel was never decided";
            // Each poll waits at most one second, and the deadline above bounds the whole exchange
            // at ten.
            ASSERT_EQ(1, poll(&waiting, 1, 1000));
            ASSERT_EQ(ISocketOp::OP_CONNECT, op->Resume(&result, &need));
        }
    }

    // The bytes pass unchanged both ways between the operation and the target's end.
    void ExpectRelayedBothWays()
    {
        // Succeeds only once the proxy, or the direct connect, has reached the target listener.
        farEnd = targetListener.Accept();
        ASSERT_GE(farEnd, 0) << "the proxy never reached the target";
        std::string out = "to the target";
        ASSERT_EQ(static_cast<int>(out.size()), op->Write(out.data(), static_cast<int>(out.size()), &need));
        std::string arrived(out.size(), '\0');
        ASSERT_TRUE(testsupport::RecvExactly(farEnd, &arrived[0], arrived.size()));
        EXPECT_EQ(out, arrived);

        std::string back = "from the target";
        ASSERT_TRUE(testsupport::SendAll(farEnd, back.data(), back.size()));
        pollfd waiting{op->fd, POLLIN, 0};
        ASSERT_EQ(1, poll(&waiting, 1, 5000));
        char buffer[64];
        int got = op->Read(buffer, sizeof(buffer), &need);
        // A failed or empty read gives an empty string, so the comparison fails instead of
        // building a string from a negative length.
        EXPECT_EQ(back, std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0));
    }

    testsupport::SigpipeGuard sigpipe;
    testsupport::LoopbackListener targetListener;
    CPlainSocketOp::CFactory factory;
    std::unique_ptr<ISocketOp> op;
    int farEnd = -1;
    int result = 0;
    int need = -7;
};

TEST_F(PlainTunnelTest, OpensTheTunnelBeforeReportingReady)
{
    ScriptedProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n", ScriptedProxy::RELAY, targetListener.port);
    Attach(proxy.Port(), 1);
    // Through a proxy, attaching is undecided: the first need is writability, to send the CONNECT
    // request.
    EXPECT_EQ(-1, result);
    EXPECT_EQ(ISocketOp::OP_WRITE, need);
    EXPECT_EQ(ISocketOp::OP_CONNECT, op->PendingOperation());

    Finish();
    EXPECT_EQ(0, result);
    EXPECT_EQ(ISocketOp::OP_NONE, need);
    EXPECT_EQ(ISocketOp::OP_NONE, op->PendingOperation());
    ASSERT_TRUE(proxy.WaitForRequests(1));
    // Position 0 means the request starts with the CONNECT line naming the target's loopback
    // address and port.
    EXPECT_EQ(0u, proxy.Requests()[0].find("CONNECT 127.0.0.1:" + std::to_string(targetListener.port) + " HTTP/1.1\r\n"));
    EXPECT_EQ(0u, op->GetErrorText().find("Socket error: ")) << "once open it reports like any plain socket";
    ExpectRelayedBothWays();
}

TEST_F(PlainTunnelTest, RefusedTunnelFailsWithTheProxysAnswer)
{
    const std::string reply = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";
    ScriptedProxy proxy(reply, ScriptedProxy::HOLD);
    Attach(proxy.Port(), 1);
    Finish();
    EXPECT_EQ(-1, result);
    EXPECT_EQ(ISocketOp::OP_NONE, need);
    EXPECT_EQ(ISocketOp::OP_NONE, op->PendingOperation());
    // The refusal carries the proxy's reply with CR and LF written as \r\n, between two --- lines.
    EXPECT_EQ("Error connecting to HTTP proxy: Unexpected HTTP response:\n---\n"
              "HTTP/1.1 407 Proxy Authentication Required\\r\\n\\r\\n\n---",
              op->GetErrorText());
}

TEST_F(PlainTunnelTest, WithoutProxyTheSocketIsReadyAtOnce)
{
    // Flag 0 and the target's own port: no tunnel, so attaching returns 0 straight away.
    Attach(targetListener.port, 0);
    EXPECT_EQ(0, result);
    EXPECT_EQ(ISocketOp::OP_NONE, need);
    EXPECT_EQ(ISocketOp::OP_NONE, op->PendingOperation());
    int resumeNeed = -7;
    int untouched = 42;
    EXPECT_EQ(ISocketOp::OP_NONE, op->Resume(&untouched, &resumeNeed));
    EXPECT_EQ(42, untouched);
    ExpectRelayedBothWays();
}

TEST_F(PlainTunnelTest, ThroughTinyproxy)
{
    REQUIRE_TINYPROXY();
    testsupport::TinyProxy tinyproxy;
    ASSERT_TRUE(tinyproxy.Start()) << tinyproxy.Failure();
    Attach(tinyproxy.Port(), 1);
    Finish();
    // On failure, both the operation's error text and the proxy's log are printed.
    ASSERT_EQ(0, result) << op->GetErrorText() << "\n" << tinyproxy.Log();
    ExpectRelayedBothWays();
}

}  // namespace
