#include "socketop/SSLSocketOp.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SSLSocketOpFixture.h"
#include "socketop/BuiltinCa.h"
#include "support/TlsServer.h"

namespace
{

using namespace ssltest;
using testsupport::TestCa;
using testsupport::TlsServer;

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
    // The socket had no error, so the line has no socket part.
    EXPECT_EQ(0u, text.find("Error during SSL communication: SSL error: \""))
        << text;
    EXPECT_NE(std::string::npos, text.find("certificate verify failed")) << text;
    // Which certificate, and why: the target sends its chain, whose top is the unrelated CA.
    EXPECT_NE(std::string::npos, text.find("\", certificate rejected: \"self-signed certificate in certificate chain\", "
                                           "subject \"CN=other test CA\", issuer \"CN=other test CA\""))
        << text;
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
            // A finished handshake keeps its last flight for the first data; here none follows.
            if (client.result == 1)
            {
                ASSERT_EQ(0, FlushWaiting(*op).result);
            }
            if (serving.result == 1)
            {
                ASSERT_EQ(0, FlushWaiting(*server).result);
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

TEST_F(SSLSocketOpOwnPeers, RecordsTakenFromTheSocketTogetherAreReportedAsBuffered)
{
    // After the handshake one socket read may take several records at once. Those not yet
    // decrypted are as invisible to the reactor as decrypted bytes: HasBufferedData must report
    // them until the last one is read, or the pair would wait for an event that never comes.
    char first;
    EXPECT_EQ(1, WriteWaiting(*server, "x", 1).result);
    ASSERT_EQ(1, ReadWaiting(*op, &first, 1).result);  // the server's session tickets go with it
    const std::vector<std::string> words = {"one", "two", "three"};
    size_t onTheWire = 0;
    for (const std::string& word : words)
    {
        ASSERT_EQ(static_cast<int>(word.size()), WriteWaiting(*server, word.data(), static_cast<int>(word.size())).result);
        onTheWire += word.size() + 22;  // header, content type and tag around each payload
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int queued = 0;
    while (std::chrono::steady_clock::now() < end && ioctl(op->fd, FIONREAD, &queued) == 0 &&
           static_cast<size_t>(queued) < onTheWire)
        usleep(1000);
    ASSERT_EQ(onTheWire, static_cast<size_t>(queued));

    char buffer[CSSLSocketOp::SSL_READ_SIZE];
    for (size_t i = 0; i < words.size(); ++i)
    {
        int need = -7;
        int got = op->Read(buffer, sizeof(buffer), &need);
        ASSERT_EQ(static_cast<int>(words[i].size()), got) << op->GetErrorText();
        EXPECT_EQ(words[i], std::string(buffer, static_cast<size_t>(got)));
        pollfd readable{op->fd, POLLIN, 0};
        EXPECT_EQ(0, poll(&readable, 1, 0)) << "the first read took every record from the socket";
        EXPECT_EQ(i + 1 < words.size(), op->HasBufferedData()) << "after " << words[i];
    }
    int need = -7;
    EXPECT_EQ(-1, op->Read(buffer, sizeof(buffer), &need));
    EXPECT_EQ(ISocketOp::OP_READ, need);
}

TEST_F(SSLSocketOpOwnPeers, RecordsOfOneBurstLeaveInOneWrite)
{
    // A write of a full transfer buffer makes four records; they wait in the transport and one
    // Flush hands all of them to the socket in one system call.
    // The output takes only the memory its bytes need: a small record a page, a burst one block
    // reserved for all of its records, and nothing once it has been sent.
    int need = -7;
    ASSERT_EQ(5, op->Write("small", 5, &need));
    EXPECT_EQ(4096u, static_cast<CSSLSocketOp&>(*op).OutputStorage());
    ASSERT_EQ(0, FlushWaiting(*op).result);
    EXPECT_EQ(0u, static_cast<CSSLSocketOp&>(*op).OutputStorage());
    char small[5];
    ASSERT_EQ(5, ReadWaiting(*server, small, sizeof(small)).result);

    std::string data(4 * CSSLSocketOp::SSL_READ_SIZE, 'b');
    ASSERT_EQ(static_cast<int>(data.size()), op->Write(data.data(), static_cast<int>(data.size()), &need));
    EXPECT_EQ(ISocketOp::OP_NONE, need);
    EXPECT_TRUE(op->HasPendingOutput());
    EXPECT_LE(static_cast<CSSLSocketOp&>(*op).OutputStorage(), static_cast<size_t>(CSSLSocketOp::OUTPUT_LIMIT) + 4096);
    pollfd readable{server->fd, POLLIN, 0};
    EXPECT_EQ(0, poll(&readable, 1, 50)) << "records left before the flush";

    int sent = op->Flush(&need);
    EXPECT_GT(sent, static_cast<int>(data.size())) << "one flush sends every record with its overhead";
    EXPECT_EQ(ISocketOp::OP_NONE, need);
    EXPECT_FALSE(op->HasPendingOutput());
    std::string received;
    char buffer[CSSLSocketOp::SSL_READ_SIZE];
    while (received.size() < data.size())
    {
        Outcome read = ReadWaiting(*server, buffer, sizeof(buffer));
        ASSERT_GT(read.result, 0) << server->GetErrorText();
        received.append(buffer, static_cast<size_t>(read.result));
    }
    EXPECT_EQ(data, received);
}

TEST_F(SSLSocketOpOwnPeers, WritesThatMustWaitNeverHoldUpReads)
{
    // The peer does not read, so output piles up until both the socket and the transport are
    // full. A read must go on all the while: a peer that sends before it reads would otherwise
    // wait for the relay as the relay waits for it. Nothing is pending between calls, and the
    // bytes arrive complete and in order once the peer reads.
    std::string data(4 * 1024 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i % 251);
    // Small socket buffers at both ends, so that the kernel is full long before the data is out.
    int small = 64 << 10;
    setsockopt(op->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(server->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    size_t written = 0;
    int need = ISocketOp::OP_NONE;
    auto end = Deadline();
    while (written < data.size() && std::chrono::steady_clock::now() < end)
    {
        int result = op->Write(data.data() + written, static_cast<int>(data.size() - written), &need);
        if (result > 0)
            written += static_cast<size_t>(result);
        else if (op->Flush(&need) <= 0)
            break;
    }
    ASSERT_EQ(ISocketOp::OP_WRITE, need) << "the socket and the transport's output are full";
    EXPECT_TRUE(op->HasPendingOutput());
    EXPECT_EQ(ISocketOp::OP_NONE, op->PendingOperation());
    EXPECT_LT(written, data.size());

    ASSERT_EQ(6, WriteWaiting(*server, "answer", 6).result);
    char answer[16];
    Outcome read = ReadWaiting(*op, answer, sizeof(answer));
    ASSERT_EQ(6, read.result) << op->GetErrorText();
    EXPECT_EQ("answer", std::string(answer, 6));

    std::string received;
    char buffer[CSSLSocketOp::SSL_READ_SIZE];
    end = Deadline();
    while (received.size() < data.size() && std::chrono::steady_clock::now() < end)
    {
        int result = 0;
        if (written < data.size() && (result = op->Write(data.data() + written, static_cast<int>(data.size() - written), &need)) > 0)
            written += static_cast<size_t>(result);
        ASSERT_GE(op->Flush(&need), 0) << op->GetErrorText();
        while ((result = server->Read(buffer, sizeof(buffer), &need)) > 0)
            received.append(buffer, static_cast<size_t>(result));
        ASSERT_NE(ISocketOp::OP_NONE, need) << server->GetErrorText();
    }
    ASSERT_EQ(data.size(), received.size());
    EXPECT_TRUE(data == received) << "the bytes arrived changed or out of order";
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
    std::string payload;
};

// Readable names in test listings and ctest, not the row's raw bytes.
void PrintTo(const BrokenHandshake& row, std::ostream* out)
{
    *out << row.name;
}

class SSLSocketOpBrokenHandshake : public SSLSocketOpTest, public ::testing::WithParamInterface<BrokenHandshake>
{
};

TEST_P(SSLSocketOpBrokenHandshake, FailsWithoutWaiting)
{
    TlsServer server(otherCa.Issue(folder, "target"), GetParam().mode, GetParam().payload);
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
                         ::testing::Values(BrokenHandshake{"GarbageInsteadOfHandshake", TlsServer::GARBAGE, ""},
                                           BrokenHandshake{"CloseDuringHandshake", TlsServer::CLOSE_DURING_HANDSHAKE, ""},
                                           // A close_notify alert ends the handshake in an orderly way
                                           // (the handshake call gives 0): still a failed connect.
                                           BrokenHandshake{"CloseNotifyInsteadOfServerHello", TlsServer::GARBAGE,
                                                           std::string("\x15\x03\x03\x00\x02\x01\x00", 7)}),
                         [](const ::testing::TestParamInfo<BrokenHandshake>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(SSLSocketOpTest, RefusedConnectionShowsTheSocketsReason)
{
    // The write of the ClientHello meets the refusal and takes the socket's error with it; the
    // reason must still reach the text, whether the refusal is there at once or after a wait.
    unsigned short closedPort = 0;
    {
        testsupport::LoopbackListener gone;
        closedPort = gone.port;
    }
    CSSLSocketOp::CFactory factory;
    ASSERT_TRUE(factory.UseCaCertificate(otherCa.CertificateFile().c_str(), nullptr, 0));
    Outcome done = Handshake(factory, closedPort);
    EXPECT_EQ(-1, done.result);
    EXPECT_EQ(ISocketOp::OP_NONE, done.need);
    EXPECT_EQ("Error during SSL communication: Socket error: \"Connection refused\", SSL error: \"\"",
              op->GetErrorText());
}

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

}  // namespace

// A preamble given before the connect reaches the target first, after the handshake, whether
// bytes are written behind it or only a flush comes (the record they share is the daemon
// tests' to see).
TEST_F(SSLSocketOpTest, PreambleGoesFirstWithTheFirstBytesOrAloneAtAFlush)
{
    REQUIRE_DEMO_CA();
    std::unique_ptr<TestCa> demoCa = TestCa::LoadDemoCa();
    CSSLSocketOp::CFactory factory;
    ASSERT_TRUE(factory.UseCaCertificate(nullptr, builtinCaCertificate, builtinCaCertificateLength));
    for (const std::string bytes : {"bytes behind it", ""})
    {
        SCOPED_TRACE(bytes.empty() ? "alone" : "with bytes");
        TlsServer server(demoCa->Issue(folder, "target"), TlsServer::ECHO);
        op.reset(factory.Create());
        ASSERT_NE(nullptr, op);
        op->SendOnConnect("PREAMBLE\r\n");
        const CAddress target = Loopback(server.Port());
        int need = -7;
        int attached = op->AttachConnecting(ConnectTo(target, true), &target, 0, &need);
        ASSERT_EQ(1, Finish(*op, attached, need).result);
        if (!bytes.empty())
        {
            const int length = static_cast<int>(bytes.size());
            EXPECT_EQ(length, WriteWaiting(*op, bytes.data(), length).result);
        }
        EXPECT_EQ(0, FlushWaiting(*op).result);
        EXPECT_TRUE(testsupport::WaitFor([&] { return server.Received() == "PREAMBLE\r\n" + bytes; }))
            << server.Received();
        op->Close();
    }
}
