#include "socketop/SSLSocketOp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "reactor/SocketUtils.h"
#include "socketop/BuiltinCa.h"
#include "support/ScriptedProxy.h"
#include "support/SigpipeGuard.h"
#include "support/TestCa.h"
#include "support/TestSupport.h"
#include "support/TinyProxy.h"
#include "support/TlsServer.h"

namespace
{

using testsupport::LogCapture;
using testsupport::ScriptedProxy;
using testsupport::TempDir;
using testsupport::TestCa;
using testsupport::TlsServer;

CAddress Loopback(unsigned short port)
{
    in_addr ip{};
    ip.s_addr = htonl(INADDR_LOOPBACK);
    return CAddress(ip, port);
}

// "ERR  <message>: SSL error: "<OpenSSL's queue text>"", with at least one queue entry.
bool IsSslErrorLine(const std::string& line, const std::string& message)
{
    std::string prefix = "ERR  " + message + ": SSL error: \"error:";
    return line.size() > prefix.size() + 1 && line.compare(0, prefix.size(), prefix) == 0 && line.back() == '"';
}

struct Outcome
{
    int result;
    int need;
};

// Drives a waiting operation the way the connection pair does: wait for the readiness the last
// need asked for, then Resume, until it completes or fails. A deadline bounds every wait.
Outcome Finish(ISocketOp& op, int result, int need)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (result < 0 && need != ISocketOp::OP_NONE && op.PendingOperation() != ISocketOp::OP_NONE)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd waiting{op.fd, static_cast<short>(need == ISocketOp::OP_READ ? POLLIN : POLLOUT), 0};
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
        {
            ADD_FAILURE() << "no " << OperationName(need) << " readiness within the deadline";
            break;
        }
        int resumed = op.Resume(&result, &need);
        EXPECT_NE(ISocketOp::OP_NONE, resumed);
    }
    return Outcome{result, need};
}

Outcome ReadWaiting(ISocketOp& op, void* buffer, int length)
{
    int need = -7;
    int result = op.Read(buffer, length, &need);
    return Finish(op, result, need);
}

Outcome WriteWaiting(ISocketOp& op, const void* data, int length)
{
    int need = -7;
    int result = op.Write(data, length, &need);
    return Finish(op, result, need);
}

// The daemon's target side: a factory set up to verify servers, and one connecting operation.
class SSLSocketOpTest : public ::testing::Test
{
protected:
    void SetUp() override { InitSslLibrary(); }

    void TearDown() override
    {
        op.reset();
        EXPECT_EQ("", GetSslErrorQueueText()) << "the operations left entries in the error queue";
    }

    // Connects (non-blocking, like the proxy manager) and attaches; gives the attach's outcome.
    Outcome Connect(CSSLSocketOp::CFactory& factory, unsigned short connectPort, unsigned short targetPort,
                    int viaProxy = 0)
    {
        op.reset(factory.Create());
        EXPECT_NE(nullptr, op);
        if (op == nullptr)
            return Outcome{-1, ISocketOp::OP_NONE};
        int fd = ConnectTo(Loopback(connectPort), true);
        EXPECT_GE(fd, 0);
        if (fd < 0)
            return Outcome{-1, ISocketOp::OP_NONE};
        CAddress target = Loopback(targetPort);
        int need = -7;
        int result = op->AttachConnecting(fd, &target, viaProxy, &need);
        return Outcome{result, need};
    }

    Outcome Handshake(CSSLSocketOp::CFactory& factory, unsigned short port, unsigned short targetPort = 0,
                      int viaProxy = 0)
    {
        Outcome attached = Connect(factory, port, targetPort != 0 ? targetPort : port, viaProxy);
        if (op == nullptr)
            return attached;
        return Finish(*op, attached.result, attached.need);
    }

    // Sends text and reads back as many bytes, a record's worth at a time so that neither end
    // stalls on a full socket while the echo server waits for its write.
    std::string RoundTrip(const std::string& text)
    {
        std::string echoed;
        char buffer[CSSLSocketOp::SSL_READ_SIZE];
        for (size_t offset = 0; offset < text.size(); offset += sizeof(buffer))
        {
            int length = static_cast<int>(std::min(sizeof(buffer), text.size() - offset));
            Outcome written = WriteWaiting(*op, text.data() + offset, length);
            EXPECT_EQ(length, written.result);
            if (written.result != length)
                break;
            while (echoed.size() < offset + static_cast<size_t>(length))
            {
                Outcome read = ReadWaiting(*op, buffer, sizeof(buffer));
                if (read.result <= 0)
                {
                    ADD_FAILURE() << "read " << read.result << " need " << read.need << " " << op->GetErrorText();
                    return echoed;
                }
                echoed.append(buffer, static_cast<size_t>(read.result));
            }
        }
        return echoed;
    }

    // "Info SSL connection with 127.0.0.1:<port> using <cipher> (<bits> bits)"
    bool LoggedConnection(unsigned short port)
    {
        std::string prefix = "Info SSL connection with 127.0.0.1:" + std::to_string(port) + " using ";
        for (const std::string& line : log.Tagged())
        {
            if (line.compare(0, prefix.size(), prefix) != 0)
                continue;
            size_t open = line.find(" (", prefix.size());
            if (open == std::string::npos || open == prefix.size())
                continue;
            size_t bits = line.find_first_not_of("0123456789", open + 2);
            if (bits != std::string::npos && bits > open + 2 && line.compare(bits, std::string::npos, " bits)") == 0)
                return true;
        }
        return false;
    }

    testsupport::SigpipeGuard sigpipe;
    LogCapture log{true};
    TempDir folder;
    TestCa otherCa{folder, "other"};
    std::unique_ptr<ISocketOp> op;
};

TEST_F(SSLSocketOpTest, HandshakeWithTargetSignedByBuiltinCaIsResumedUntilDone)
{
    REQUIRE_DEMO_CA();
    std::unique_ptr<TestCa> demoCa = TestCa::LoadDemoCa();
    TlsServer server(demoCa->Issue(folder, "target"), TlsServer::ECHO);
    CSSLSocketOp::CFactory factory;
    ASSERT_TRUE(factory.UseCaCertificate(nullptr, builtinCaCertificate, builtinCaCertificateLength));

    // The server answers only once the attach has returned, so the handshake must wait.
    server.HoldHandshakes();
    Outcome attached = Connect(factory, server.Port(), server.Port());
    server.ReleaseHandshakes();
    EXPECT_EQ(-1, attached.result);
    EXPECT_TRUE(attached.need == ISocketOp::OP_WRITE || attached.need == ISocketOp::OP_READ) << attached.need;
    EXPECT_EQ(ISocketOp::OP_CONNECT, op->PendingOperation());

    Outcome done = Finish(*op, attached.result, attached.need);
    EXPECT_EQ(1, done.result);
    EXPECT_EQ(ISocketOp::OP_NONE, done.need);
    EXPECT_EQ(ISocketOp::OP_NONE, op->PendingOperation());
    EXPECT_TRUE(LoggedConnection(server.Port())) << log.Raw();

    EXPECT_EQ(16384, op->GetReadSize());
    EXPECT_EQ("to the target", RoundTrip("to the target"));
    std::string large(100000, 'z');
    EXPECT_TRUE(large == RoundTrip(large));
    EXPECT_TRUE("to the target" + large == server.Received());
}

TEST_F(SSLSocketOpTest, TargetSignedByAnotherCaFailsVerification)
{
    TlsServer server(otherCa.Issue(folder, "stranger"), TlsServer::ECHO);
    CSSLSocketOp::CFactory factory;
    ASSERT_TRUE(factory.UseCaCertificate(nullptr, builtinCaCertificate, builtinCaCertificateLength));

    Outcome done = Handshake(factory, server.Port());
    EXPECT_EQ(-1, done.result);
    EXPECT_EQ(ISocketOp::OP_NONE, done.need);
    EXPECT_EQ(ISocketOp::OP_NONE, op->PendingOperation());
    std::string text = op->GetErrorText();
    EXPECT_EQ(0u, text.find("Error during SSL communication: Socket error: \"")) << text;
    EXPECT_NE(std::string::npos, text.find("\", SSL error: \"")) << text;
    EXPECT_NE(std::string::npos, text.find("certificate verify failed")) << text;
    EXPECT_FALSE(log.Contains("SSL connection with"));
    EXPECT_EQ("", GetSslErrorQueueText()) << "building the text drains the queue";
}

TEST_F(SSLSocketOpTest, CaFileVerifiesTargetsItSigned)
{
    TlsServer server(otherCa.Issue(folder, "target"), TlsServer::ECHO);
    CSSLSocketOp::CFactory factory;
    ASSERT_TRUE(factory.UseCaCertificate(otherCa.CertificateFile().c_str(), nullptr, 0));
    EXPECT_EQ(1, Handshake(factory, server.Port()).result) << op->GetErrorText();
    EXPECT_EQ("over a file CA", RoundTrip("over a file CA"));
}

TEST_F(SSLSocketOpTest, CaSetupWithNeitherFileNorDerVerifiesNothing)
{
    TlsServer server(otherCa.Issue(folder, "stranger"), TlsServer::ECHO);
    CSSLSocketOp::CFactory factory;
    ASSERT_TRUE(factory.UseCaCertificate(nullptr, nullptr, 0));
    EXPECT_NE(nullptr, factory.context);
    EXPECT_EQ(1, Handshake(factory, server.Port()).result) << op->GetErrorText();
}

TEST_F(SSLSocketOpTest, UnusableCaCertificateIsLoggedAndLeavesNoContext)
{
    const unsigned char notDer[] = {0x30, 0x82, 0x01, 0x00, 0x02, 0x01};
    std::string missingFile = folder.File("missing-ca.pem");
    struct Row
    {
        const char* name;
        const char* file;
        const unsigned char* der;
        int length;
    };
    for (const Row& row : {Row{"undecodable DER", nullptr, notDer, static_cast<int>(sizeof(notDer))},
                           Row{"missing file", missingFile.c_str(), nullptr, 0}})
    {
        SCOPED_TRACE(row.name);
        log.Clear();
        CSSLSocketOp::CFactory factory;
        EXPECT_FALSE(factory.UseCaCertificate(row.file, row.der, row.length));
        EXPECT_EQ(nullptr, factory.context);
        std::vector<std::string> lines = log.Tagged();
        ASSERT_EQ(1u, lines.size()) << log.Raw();
        EXPECT_TRUE(IsSslErrorLine(lines[0], "Error reading CA certificate")) << lines[0];
    }
}

TEST_F(SSLSocketOpTest, HostCertificateSetupReportsWhichFileFailed)
{
    testsupport::ServerCertificate good = otherCa.Issue(folder, "host");
    testsupport::ServerCertificate mismatched = otherCa.Issue(folder, "second");
    std::string missing = folder.File("missing.pem");
    struct Row
    {
        const char* name;
        std::string chain;
        std::string key;
        const char* message;  // empty: the set-up succeeds
    };
    for (const Row& row : {Row{"usable", good.chainFile, good.keyFile, ""},
                           Row{"missing chain", missing, good.keyFile, "Error reading server certificate"},
                           Row{"missing key", good.chainFile, missing, "Error reading server private key"},
                           Row{"key of another certificate", good.chainFile, mismatched.keyFile,
                               "Error reading server private key"}})
    {
        SCOPED_TRACE(row.name);
        log.Clear();
        CSSLSocketOp::CFactory factory;
        bool expected = row.message[0] == '\0';
        EXPECT_EQ(expected, factory.UseHostCertificate(row.chain.c_str(), row.key.c_str()));
        EXPECT_EQ(expected, factory.context != nullptr);
        std::vector<std::string> lines = log.Tagged();
        if (expected)
        {
            EXPECT_TRUE(lines.empty()) << log.Raw();
            continue;
        }
        ASSERT_EQ(1u, lines.size()) << log.Raw();
        EXPECT_TRUE(IsSslErrorLine(lines[0], row.message)) << lines[0];
    }
}

// Both ends are the daemon's own transport: a host-certificate factory accepts what a
// CA factory connects, each driven by its own readiness over one loopback connection.
class SSLSocketOpOwnPeers : public SSLSocketOpTest
{
protected:
    void SetUp() override
    {
        SSLSocketOpTest::SetUp();
        testsupport::ServerCertificate host = otherCa.Issue(folder, "host");
        ASSERT_TRUE(serverFactory.UseHostCertificate(host.chainFile.c_str(), host.keyFile.c_str()));
        ASSERT_TRUE(clientFactory.UseCaCertificate(otherCa.CertificateFile().c_str(), nullptr, 0));

        Outcome client = Connect(clientFactory, listener.port, listener.port);
        int accepted = listener.Accept();
        ASSERT_GE(accepted, 0);
        ASSERT_EQ(0, SetNonBlocking(accepted));
        server.reset(serverFactory.Create());
        CAddress from = Loopback(CLIENT_PORT);
        int need = -7;
        Outcome serving{server->AttachAccepted(accepted, &from, &need), need};
        // The ClientHello may not have arrived yet; either way the accept waits to read.
        EXPECT_EQ(-1, serving.result);
        EXPECT_EQ(ISocketOp::OP_READ, serving.need);
        EXPECT_EQ(ISocketOp::OP_ACCEPT, server->PendingOperation());

        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((client.need != ISocketOp::OP_NONE || serving.need != ISocketOp::OP_NONE) &&
               std::chrono::steady_clock::now() < end)
        {
            pollfd waiting[2] = {{op->fd, Events(client.need), 0}, {server->fd, Events(serving.need), 0}};
            ASSERT_GE(poll(waiting, 2, 1000), 0);
            if (client.need != ISocketOp::OP_NONE && waiting[0].revents != 0)
            {
                EXPECT_EQ(ISocketOp::OP_CONNECT, op->Resume(&client.result, &client.need));
            }
            if (serving.need != ISocketOp::OP_NONE && waiting[1].revents != 0)
            {
                EXPECT_EQ(ISocketOp::OP_ACCEPT, server->Resume(&serving.result, &serving.need));
            }
        }
        ASSERT_EQ(1, client.result) << op->GetErrorText();
        ASSERT_EQ(1, serving.result) << server->GetErrorText();
    }

    void TearDown() override
    {
        server.reset();
        SSLSocketOpTest::TearDown();
    }

    static short Events(int need) { return need == ISocketOp::OP_READ ? POLLIN : need == ISocketOp::OP_WRITE ? POLLOUT : 0; }

    static const unsigned short CLIENT_PORT = 4321;
    CSSLSocketOp::CFactory serverFactory;
    CSSLSocketOp::CFactory clientFactory;
    testsupport::LoopbackListener listener;
    std::unique_ptr<ISocketOp> server;
};

TEST_F(SSLSocketOpOwnPeers, BothSidesLogTheirPeer)
{
    EXPECT_TRUE(LoggedConnection(CLIENT_PORT)) << log.Raw();
    EXPECT_TRUE(LoggedConnection(listener.port)) << log.Raw();
}

TEST_F(SSLSocketOpOwnPeers, DecryptedBytesLeftInsideAreReportedAsBuffered)
{
    // Bytes beyond what one Read takes stay inside the SSL object, where the reactor cannot
    // see them; only HasBufferedData tells the pair to read on.
    EXPECT_EQ(5, WriteWaiting(*op, "hello", 5).result);
    char two[2];
    EXPECT_EQ(2, ReadWaiting(*server, two, sizeof(two)).result);
    EXPECT_TRUE(server->HasBufferedData());
    char rest[16];
    int need = -7;
    EXPECT_EQ(3, server->Read(rest, sizeof(rest), &need));
    EXPECT_EQ("hello", std::string(two, 2) + std::string(rest, 3));
    EXPECT_FALSE(server->HasBufferedData());
}

TEST_F(SSLSocketOpOwnPeers, WriteThatMustWaitIsFinishedByResumeWithTheSameBytes)
{
    // More than the loopback socket buffers hold, so the write must wait for the reader.
    std::string data(4 * 1024 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i % 251);
    int need = -7;
    Outcome writing{op->Write(data.data(), static_cast<int>(data.size()), &need), need};
    ASSERT_EQ(-1, writing.result);
    ASSERT_EQ(ISocketOp::OP_WRITE, writing.need);
    EXPECT_EQ(ISocketOp::OP_WRITE, op->PendingOperation());

    std::string received;
    char buffer[CSSLSocketOp::SSL_READ_SIZE];
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (received.size() < data.size() && std::chrono::steady_clock::now() < end)
    {
        pollfd waiting[2] = {{op->fd, Events(writing.need), 0}, {server->fd, POLLIN, 0}};
        ASSERT_GE(poll(waiting, 2, 1000), 0);
        if (writing.need != ISocketOp::OP_NONE && waiting[0].revents != 0)
        {
            EXPECT_EQ(ISocketOp::OP_WRITE, op->Resume(&writing.result, &writing.need));
        }
        int got;
        while ((got = server->Read(buffer, sizeof(buffer), &need)) > 0)
            received.append(buffer, static_cast<size_t>(got));
        ASSERT_NE(ISocketOp::OP_NONE, need) << server->GetErrorText();
    }
    EXPECT_EQ(static_cast<int>(data.size()), writing.result);
    EXPECT_EQ(ISocketOp::OP_NONE, op->PendingOperation());
    ASSERT_EQ(data.size(), received.size());
    EXPECT_TRUE(data == received) << "the resumed write sent other bytes than it was given";
}

TEST_F(SSLSocketOpTest, ReadAtTheEndOfTheStream)
{
    struct Row
    {
        const char* name;
        TlsServer::Mode mode;
        int lastResult;
    };
    for (const Row& row : {Row{"after close_notify", TlsServer::SEND_THEN_CLOSE, 0},
                           Row{"bare end of stream", TlsServer::SEND_THEN_DROP, 0}})
    {
        SCOPED_TRACE(row.name);
        TlsServer server(otherCa.Issue(folder, "target"), row.mode, "last words");
        CSSLSocketOp::CFactory factory;
        ASSERT_TRUE(factory.UseCaCertificate(otherCa.CertificateFile().c_str(), nullptr, 0));
        ASSERT_EQ(1, Handshake(factory, server.Port()).result) << op->GetErrorText();

        std::string received;
        char buffer[CSSLSocketOp::SSL_READ_SIZE];
        Outcome read{};
        for (int reads = 0; reads < 10; ++reads)
        {
            read = ReadWaiting(*op, buffer, sizeof(buffer));
            if (read.result <= 0)
                break;
            received.append(buffer, static_cast<size_t>(read.result));
        }
        EXPECT_EQ("last words", received);
        EXPECT_EQ(row.lastResult, read.result);
        EXPECT_EQ(ISocketOp::OP_NONE, read.need);
        EXPECT_EQ(ISocketOp::OP_NONE, op->PendingOperation());
        EXPECT_EQ("", GetSslErrorQueueText()) << "an end of stream is no failure to explain later";
    }
}

struct BrokenHandshake
{
    const char* name;
    TlsServer::Mode mode;
};

class SSLSocketOpBrokenHandshake : public SSLSocketOpTest, public ::testing::WithParamInterface<BrokenHandshake>
{
};

TEST_P(SSLSocketOpBrokenHandshake, FailsWithoutWaiting)
{
    TlsServer server(otherCa.Issue(folder, "target"), GetParam().mode);
    CSSLSocketOp::CFactory factory;
    ASSERT_TRUE(factory.UseCaCertificate(otherCa.CertificateFile().c_str(), nullptr, 0));
    Outcome done = Handshake(factory, server.Port());
    EXPECT_EQ(-1, done.result);
    EXPECT_EQ(ISocketOp::OP_NONE, done.need);
    EXPECT_EQ(ISocketOp::OP_NONE, op->PendingOperation());
    std::string text = op->GetErrorText();
    EXPECT_EQ(0u, text.find("Error during SSL communication: ")) << text;
    EXPECT_FALSE(log.Contains("SSL connection with"));
}

INSTANTIATE_TEST_SUITE_P(Peers, SSLSocketOpBrokenHandshake,
                         ::testing::Values(BrokenHandshake{"GarbageInsteadOfHandshake", TlsServer::GARBAGE},
                                           BrokenHandshake{"CloseDuringHandshake", TlsServer::CLOSE_DURING_HANDSHAKE}),
                         [](const ::testing::TestParamInfo<BrokenHandshake>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(SSLSocketOpTest, FailureNotAskedAboutLeavesNoEntriesForTheNextConnection)
{
    TlsServer stranger(otherCa.Issue(folder, "stranger"), TlsServer::ECHO);
    CSSLSocketOp::CFactory factory;
    ASSERT_TRUE(factory.UseCaCertificate(nullptr, builtinCaCertificate, builtinCaCertificateLength));
    ASSERT_EQ(-1, Handshake(factory, stranger.Port()).result);
    // The owner drops the connection without asking why (as after a failed write).
    op->Close();
    EXPECT_EQ("", GetSslErrorQueueText());
}

TEST_F(SSLSocketOpTest, CloseFreesTheSocketWithoutCloseNotifyAndTwiceIsHarmless)
{
    CSSLSocketOp::CFactory factory;
    ASSERT_TRUE(factory.UseCaCertificate(nullptr, builtinCaCertificate, builtinCaCertificateLength));
    int ends[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
    ASSERT_EQ(0, SetNonBlocking(ends[0]));
    int fdsBefore = testsupport::CountOpenFds();
    op.reset(factory.Create());
    CAddress target = Loopback(443);
    int need = -7;
    EXPECT_EQ(-1, op->AttachConnecting(ends[0], &target, 0, &need));
    EXPECT_EQ(ISocketOp::OP_READ, need) << "the ClientHello fits the socket, then the answer is awaited";
    // The ClientHello is already in the socket; take it off so that only later bytes count.
    char hello[4096];
    EXPECT_GT(recv(ends[1], hello, sizeof(hello), MSG_DONTWAIT), 0);

    op->Close();
    EXPECT_EQ(fdsBefore - 1, testsupport::CountOpenFds());
    EXPECT_EQ("", testsupport::RecvUntilClose(ends[1], 5000)) << "nothing after the ClientHello, not even an alert";
    op->Close();
    op.reset();
    EXPECT_EQ(fdsBefore - 1, testsupport::CountOpenFds());
    EXPECT_EQ(1u, log.Count("Closing SSL in state ")) << log.Raw();
    close(ends[1]);
}

// The tunnel: the socket leads to an HTTP proxy that is asked to open a stream to the target.
class SSLSocketOpTunnel : public SSLSocketOpTest
{
protected:
    void SetUp() override
    {
        SSLSocketOpTest::SetUp();
        server.reset(new TlsServer(otherCa.Issue(folder, "target"), TlsServer::ECHO));
        ASSERT_TRUE(factory.UseCaCertificate(otherCa.CertificateFile().c_str(), nullptr, 0));
    }

    std::string Request() const
    {
        std::string target = "127.0.0.1:" + std::to_string(server->Port());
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
    ScriptedProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n", ScriptedProxy::RELAY, server->Port());
    Outcome attached = Connect(factory, proxy.Port(), server->Port(), 1);
    EXPECT_EQ(-1, attached.result);
    EXPECT_EQ(ISocketOp::OP_WRITE, attached.need);
    EXPECT_EQ(ISocketOp::OP_CONNECT, op->PendingOperation());
    EXPECT_TRUE(proxy.Requests().empty());
    // Tunnel not yet open and nothing failed: the text names the proxy, not TLS.
    EXPECT_EQ(0u, op->GetErrorText().find("Error connecting to HTTP proxy: ")) << op->GetErrorText();

    Outcome done = Finish(*op, attached.result, attached.need);
    ASSERT_EQ(1, done.result) << op->GetErrorText();
    ASSERT_TRUE(proxy.WaitForRequests(1));
    EXPECT_EQ(Request(), proxy.Requests()[0]);
    EXPECT_TRUE(LoggedConnection(server->Port())) << "the peer is the target, not the proxy\n" << log.Raw();
    EXPECT_EQ("through the tunnel", RoundTrip("through the tunnel"));
    EXPECT_EQ("through the tunnel", server->Received());
}

struct ProxyReply
{
    const char* name;
    std::string reply;
    ScriptedProxy::After after;
    std::string errorText;  // empty: the tunnel opens and the handshake succeeds
};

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
    EXPECT_EQ(-1, done.result);
    EXPECT_EQ(ISocketOp::OP_NONE, done.need);
    EXPECT_EQ(ISocketOp::OP_NONE, op->PendingOperation());
    EXPECT_EQ(row.errorText, op->GetErrorText());
    EXPECT_EQ(0, server->Handshakes()) << "no TLS byte may reach anyone after a refused tunnel";
}

const char* const AUTH_REQUIRED =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Replies, SSLSocketOpProxyReplies,
    ::testing::Values(
        ProxyReply{"Established", "HTTP/1.0 200 Connection established\r\n\r\n", ScriptedProxy::RELAY, ""},
        ProxyReply{"BytesAfterHeaderAreDropped", "HTTP/1.1 200 OK\r\n\r\nnot a TLS record", ScriptedProxy::RELAY, ""},
        ProxyReply{"AuthenticationRequired", AUTH_REQUIRED, ScriptedProxy::HOLD,
                   std::string("Error connecting to HTTP proxy: Unexpected HTTP response:\n---\n") + AUTH_REQUIRED +
                       "\n---"},
        ProxyReply{"NotHttp", "SSH-2.0-OpenSSH_9.6\r\n\r\n", ScriptedProxy::HOLD,
                   "Error connecting to HTTP proxy: Unexpected HTTP response:\n---\nSSH-2.0-OpenSSH_9.6\r\n\r\n\n---"},
        ProxyReply{"ClosedWithoutAnswer", "", ScriptedProxy::CLOSE,
                   "Error connecting to HTTP proxy: HTTP proxy closed the connection before the response was "
                   "complete:\n---\n\n---"},
        ProxyReply{"ClosedMidHeader", "HTTP/1.1 200 Connection established\r\n", ScriptedProxy::CLOSE,
                   "Error connecting to HTTP proxy: HTTP proxy closed the connection before the response was "
                   "complete:\n---\nHTTP/1.1 200 Connection established\r\n\n---"}),
    [](const ::testing::TestParamInfo<ProxyReply>& info) { return std::string(info.param.name); });

TEST_F(SSLSocketOpTunnel, RefusedProxyConnectionIsReportedAsProxyFailure)
{
    Outcome attached = Connect(factory, testsupport::UnusedPort(), server->Port(), 1);
    ASSERT_EQ(ISocketOp::OP_WRITE, attached.need);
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
    std::string large(200000, 'q');
    EXPECT_TRUE(large == RoundTrip(large));
    EXPECT_TRUE("via a real proxy" + large == server->Received());
    op->Close();
    tinyproxy.Stop();
    EXPECT_EQ(-1, tinyproxy.Pid());
}

}  // namespace
