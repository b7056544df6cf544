#include "socketop/HttpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/SigpipeGuard.h"
#include "support/TestSupport.h"

// The kernel will not split a request of a hundred-odd bytes on demand, so this test program
// interposes write: while armed for one descriptor it caps each call at a few bytes. Every other
// write goes straight to the system call.
namespace
{
int shortWriteFd = -1;
size_t shortWriteLimit = 0;
}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t length)
{
    if (fd == shortWriteFd && length > shortWriteLimit)
        length = shortWriteLimit;
    return syscall(SYS_write, fd, data, length);
}

namespace
{

using testsupport::RecvExactly;
using testsupport::SendAll;

CAddress Target(const char* address, uint16_t port)
{
    in_addr ip{};
    inet_pton(AF_INET, address, &ip);
    return CAddress(ip, port);
}

std::string ExpectedRequest(const std::string& address, const std::string& port)
{
    return "CONNECT " + address + ":" + port + " HTTP/1.1\r\n" +
           "User-Agent: Orlumen Zelvan Remote Support Proxy\r\n"
           "Proxy-Connection: keep-alive\r\n"
           "Host: " + address + "\r\n"
           "\r\n";
}

// The tunnel's socket (non-blocking, as the daemon hands it over) and the proxy's end of it.
class HttpClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        int ends[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
        client = ends[0];
        proxy = ends[1];
        ASSERT_EQ(0, fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK));
    }

    void TearDown() override
    {
        shortWriteFd = -1;
        close(client);
        close(proxy);
    }

    // Init, then step until the whole request is out; gives what the proxy received.
    std::string SendRequest(const CAddress& target)
    {
        EXPECT_TRUE(http.Init(client, target));
        EXPECT_EQ(CHttpClient::STEP_WANT_WRITE, http.Step());
        EXPECT_EQ(CHttpClient::STEP_WANT_READ, http.Step());
        return ReadAvailable();
    }

    std::string ReadAvailable()
    {
        std::string received;
        char chunk[8192];
        ssize_t got;
        while ((got = recv(proxy, chunk, sizeof(chunk), MSG_DONTWAIT)) > 0)
            received.append(chunk, static_cast<size_t>(got));
        return received;
    }

    int BytesWaitingForClient()
    {
        int waiting = -1;
        ioctl(client, FIONREAD, &waiting);
        return waiting;
    }

    testsupport::SigpipeGuard sigpipe;
    int client = -1;
    int proxy = -1;
    CHttpClient http;
};

// RFC 9110: an IPv6 authority is bracketed, in the request line and in Host, which carries the
// port as well. The longest address text there is sizes the request buffer.
TEST_F(HttpClientTest, RequestBracketsAnIPv6TargetInRequestLineAndHost)
{
    for (const char* text : {"2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"})
    {
        SCOPED_TRACE(text);
        CAddress target;
        ASSERT_TRUE(ParseNumericAddress(text, 65535, target));
        std::string authority = AddressToString(target);
        CHttpClient tunnel;
        ASSERT_TRUE(tunnel.Init(client, target));
        EXPECT_EQ(CHttpClient::STEP_WANT_WRITE, tunnel.Step());
        EXPECT_EQ(CHttpClient::STEP_WANT_READ, tunnel.Step());
        EXPECT_EQ("CONNECT " + authority + " HTTP/1.1\r\nUser-Agent: Orlumen Zelvan Remote Support Proxy\r\n"
                  "Proxy-Connection: keep-alive\r\nHost: " + authority + "\r\n\r\n",
                  ReadAvailable());
    }
}

TEST_F(HttpClientTest, RequestNamesTheNumericTargetInRequestLineAndHost)
{
    struct Row
    {
        const char* address;
        uint16_t port;
        const char* portText;
    };
    // The second row is the longest request there is: a 15-character address and port 65535.
    for (const Row& row : {Row{"192.0.2.10", 443, "443"}, Row{"255.255.255.255", 65535, "65535"}})
    {
        SCOPED_TRACE(row.address);
        CHttpClient tunnel;
        ASSERT_TRUE(tunnel.Init(client, Target(row.address, row.port)));
        EXPECT_EQ(CHttpClient::STEP_WANT_WRITE, tunnel.Step());
        EXPECT_EQ("", ReadAvailable()) << "the first step only waits for the connect to finish";
        EXPECT_EQ(CHttpClient::STEP_WANT_READ, tunnel.Step());
        EXPECT_EQ(ExpectedRequest(row.address, row.portText), ReadAvailable());
        EXPECT_EQ("No error", tunnel.GetErrorText());
    }
}

// RFC 7617: base64 of user ":" password, the password's bytes as they are (UTF-8); the field
// goes after Host, before the empty line.
TEST_F(HttpClientTest, CredentialsGoInAProxyAuthorizationField)
{
    struct Row
    {
        const char* user;
        const char* password;
        const char* token;
    };
    for (const Row& row : {Row{"Aladdin", "open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
                           Row{"test", "123\xc2\xa3", "dGVzdDoxMjPCow=="}, Row{"a", "b", "YTpi"}})
    {
        SCOPED_TRACE(row.user);
        EXPECT_EQ(row.token, BasicProxyCredentials(row.user, row.password));
        CHttpClient tunnel;
        ASSERT_TRUE(tunnel.Init(client, Target("192.0.2.10", 443), BasicProxyCredentials(row.user, row.password)));
        EXPECT_EQ(CHttpClient::STEP_WANT_WRITE, tunnel.Step());
        EXPECT_EQ(CHttpClient::STEP_WANT_READ, tunnel.Step());
        std::string plain = ExpectedRequest("192.0.2.10", "443");
        EXPECT_EQ(plain.substr(0, plain.size() - 2) + "Proxy-Authorization: Basic " + row.token + "\r\n\r\n",
                  ReadAvailable());
    }
}

TEST_F(HttpClientTest, RequestWrittenInPiecesArrivesWholeAndInOrder)
{
    ASSERT_TRUE(http.Init(client, Target("192.0.2.10", 443)));
    ASSERT_EQ(CHttpClient::STEP_WANT_WRITE, http.Step());
    std::string expected = ExpectedRequest("192.0.2.10", "443");
    shortWriteFd = client;
    shortWriteLimit = 7;
    size_t pieces = (expected.size() + shortWriteLimit - 1) / shortWriteLimit;
    for (size_t piece = 1; piece < pieces; ++piece)
        ASSERT_EQ(CHttpClient::STEP_WANT_WRITE, http.Step()) << "piece " << piece;
    EXPECT_EQ(CHttpClient::STEP_WANT_READ, http.Step());
    EXPECT_EQ(expected, ReadAvailable());
}

TEST_F(HttpClientTest, WriteThatWouldBlockSendsNothingAndResumesLater)
{
    // Fill the socket until the kernel refuses more, so the request's first write must wait.
    std::string filler(4096, 'f');
    size_t filled = 0;
    ssize_t sent;
    while ((sent = send(client, filler.data(), filler.size(), MSG_DONTWAIT)) > 0)
        filled += static_cast<size_t>(sent);
    ASSERT_EQ(EAGAIN, errno);

    ASSERT_TRUE(http.Init(client, Target("192.0.2.10", 443)));
    EXPECT_EQ(CHttpClient::STEP_WANT_WRITE, http.Step());
    EXPECT_EQ(CHttpClient::STEP_WANT_WRITE, http.Step());
    EXPECT_EQ(CHttpClient::STEP_WANT_WRITE, http.Step());
    // Nothing of the request has gone out, so the error text still speaks of the connect.
    EXPECT_EQ(0u, http.GetErrorText().find("Connection to HTTP proxy failed: "));

    std::string received(filled, '\0');
    ASSERT_TRUE(RecvExactly(proxy, &received[0], filled));
    EXPECT_EQ(std::string(filled, 'f'), received);
    EXPECT_EQ(CHttpClient::STEP_WANT_READ, http.Step());
    EXPECT_EQ(ExpectedRequest("192.0.2.10", "443"), ReadAvailable());
}

TEST_F(HttpClientTest, ReadWithNothingWaitingKeepsWaiting)
{
    SendRequest(Target("192.0.2.10", 443));
    EXPECT_EQ(CHttpClient::STEP_WANT_READ, http.Step());
    EXPECT_EQ(CHttpClient::STEP_WANT_READ, http.Step());
    EXPECT_EQ("No error", http.GetErrorText());
}

struct ResponseCase
{
    const char* name;
    std::vector<std::string> reads;  // each arrives before one step
    bool proxyCloses;                // then the proxy ends the stream and the client steps once more
    CHttpClient::EResult result;
    std::string errorText;
    int statusCode;  // of a complete header, -1 without one
};

// Readable names in test listings and ctest, not the row's raw bytes.
void PrintTo(const ResponseCase& row, std::ostream* out)
{
    *out << row.name;
}

class HttpClientResponses : public HttpClientTest, public ::testing::WithParamInterface<ResponseCase>
{
};

TEST_P(HttpClientResponses, DecidesOnTheStatusLineAndKeepsTheReason)
{
    const ResponseCase& row = GetParam();
    SendRequest(Target("192.0.2.10", 443));
    CHttpClient::EResult result = CHttpClient::STEP_WANT_READ;
    for (size_t i = 0; i < row.reads.size(); ++i)
    {
        ASSERT_EQ(CHttpClient::STEP_WANT_READ, result) << "decided before read " << i;
        ASSERT_TRUE(SendAll(proxy, row.reads[i].data(), row.reads[i].size()));
        result = http.Step();
    }
    if (row.proxyCloses)
    {
        ASSERT_EQ(CHttpClient::STEP_WANT_READ, result);
        shutdown(proxy, SHUT_WR);
        result = http.Step();
    }
    EXPECT_EQ(row.result, result);
    EXPECT_EQ(row.errorText, http.GetErrorText());
    EXPECT_EQ(row.statusCode, http.GetStatusCode());
    // Whatever arrived with the header, including bytes after its end, was taken off the
    // socket and is not left for the TLS handshake.
    EXPECT_EQ(0, BytesWaitingForClient());
    // The decision is final: later steps make no call and give the same answer.
    if (!row.proxyCloses)
    {
        ASSERT_TRUE(SendAll(proxy, "late", 4));
    }
    EXPECT_EQ(row.result, http.Step());
    EXPECT_EQ(row.proxyCloses ? 0 : 4, BytesWaitingForClient());
}

// A TLS record header follows the accepted header in the same read; its NUL also hides what
// follows from the header search.
const char EARLY_TLS_BYTES[] = "HTTP/1.1 200 OK\r\n\r\n\x16\x03\x01\x00\x05hello";

const char PROXY_AUTH[] =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Responses, HttpClientResponses,
    ::testing::Values(
        ResponseCase{"Http10", {"HTTP/1.0 200 Connection established\r\n\r\n"}, false, CHttpClient::STEP_DONE, "No error", 200},
        ResponseCase{"Http11WithFields",
                     {"HTTP/1.1 200 Connection established\r\nProxy-agent: test/1.0\r\n\r\n"},
                     false, CHttpClient::STEP_DONE, "No error", 200},
        ResponseCase{"AnyMinorCharacter", {"HTTP/1.x 200 OK\r\n\r\n"}, false, CHttpClient::STEP_DONE, "No error", 200},
        ResponseCase{"LowerCase", {"http/1.1 200 ok\r\n\r\n"}, false, CHttpClient::STEP_DONE, "No error", 200},
        ResponseCase{"HeaderEndInLaterRead",
                     {"HTTP/1.1 200 Connection established\r\n", "Via: 1.1 proxy\r\n\r", "\n"},
                     false, CHttpClient::STEP_DONE, "No error", 200},
        ResponseCase{"BytesAfterHeaderEndDropped",
                     {std::string(EARLY_TLS_BYTES, sizeof(EARLY_TLS_BYTES) - 1)},
                     false, CHttpClient::STEP_DONE, "No error", 200},
        // The proxy's bytes stand escaped on the one line between the "---" lines.
        ResponseCase{"NoSpaceAfter200", {"HTTP/1.1 200\r\n\r\n"}, false, CHttpClient::STEP_FAILED,
                     "Unexpected HTTP response:\n---\nHTTP/1.1 200\\r\\n\\r\\n\n---", 200},
        ResponseCase{"ProxyAuthenticationRequired", {PROXY_AUTH}, false, CHttpClient::STEP_FAILED,
                     "Unexpected HTTP response:\n---\nHTTP/1.1 407 Proxy Authentication Required\\r\\n"
                     "Proxy-Authenticate: Basic realm=\"proxy\"\\r\\n\\r\\n\n---", 407},
        ResponseCase{"ForgedLinesAndTerminalSequence",
                     {"HTTP/1.1 403 \x1b[31mNo\r\nX: 1\nDec-16 00:00:00 Info Remote Support Proxy shutting down\r\n\r\n"},
                     false, CHttpClient::STEP_FAILED,
                     "Unexpected HTTP response:\n---\nHTTP/1.1 403 \\x1b[31mNo\\r\\nX: 1\\n"
                     "Dec-16 00:00:00 Info Remote Support Proxy shutting down\\r\\n\\r\\n\n---", 403},
        ResponseCase{"Http2", {"HTTP/2 200 OK\r\n\r\n"}, false, CHttpClient::STEP_FAILED,
                     "Unexpected HTTP response:\n---\nHTTP/2 200 OK\\r\\n\\r\\n\n---", 200},
        ResponseCase{"TooShort", {"HTTP/1.0\r\n\r\n"}, false, CHttpClient::STEP_FAILED,
                     "HTTP response too short:\n---\nHTTP/1.0\\r\\n\\r\\n\n---", -1},
        ResponseCase{"ClosedMidHeader", {"HTTP/1.1 200 Connection established\r\n"}, true, CHttpClient::STEP_FAILED,
                     "HTTP proxy closed the connection before the response was complete:\n---\n"
                     "HTTP/1.1 200 Connection established\\r\\n\n---", -1},
        ResponseCase{"ClosedBeforeAnyByte", {}, true, CHttpClient::STEP_FAILED,
                     "HTTP proxy closed the connection before the response was complete:\n---\n\n---", -1}),
    [](const ::testing::TestParamInfo<ResponseCase>& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, HeaderWithoutEndIsRejectedAtTheLimitWithoutReadingFurther)
{
    SendRequest(Target("192.0.2.10", 443));
    std::string flood(5000, 'a');
    ASSERT_TRUE(SendAll(proxy, flood.data(), flood.size()));
    EXPECT_EQ(CHttpClient::STEP_FAILED, http.Step());
    EXPECT_EQ("HTTP response too long:\n---\n" + std::string(4095, 'a') + "\n---", http.GetErrorText());
    EXPECT_EQ(5000 - 4095, BytesWaitingForClient()) << "one read never asks for more than the room left";
}

TEST_F(HttpClientTest, HeaderReachingTheLimitInPiecesIsRejectedByTheReadThatFillsIt)
{
    SendRequest(Target("192.0.2.10", 443));
    std::string piece(4000, 'b');
    ASSERT_TRUE(SendAll(proxy, piece.data(), piece.size()));
    EXPECT_EQ(CHttpClient::STEP_WANT_READ, http.Step());
    ASSERT_TRUE(SendAll(proxy, piece.data(), piece.size()));
    EXPECT_EQ(CHttpClient::STEP_FAILED, http.Step());
    EXPECT_EQ("HTTP response too long:\n---\n" + std::string(4095, 'b') + "\n---", http.GetErrorText());
    EXPECT_EQ(8000 - 4095, BytesWaitingForClient());
}

TEST_F(HttpClientTest, FailedWriteAfterTheFirstByteKeepsTheSendingError)
{
    ASSERT_TRUE(http.Init(client, Target("192.0.2.10", 443)));
    ASSERT_EQ(CHttpClient::STEP_WANT_WRITE, http.Step());
    shortWriteFd = client;
    shortWriteLimit = 10;
    ASSERT_EQ(CHttpClient::STEP_WANT_WRITE, http.Step());
    close(proxy);
    proxy = -1;
    EXPECT_EQ(CHttpClient::STEP_FAILED, http.Step());
    EXPECT_EQ(0u, http.GetErrorText().find("Error while sending HTTP request: \"")) << http.GetErrorText();
    EXPECT_EQ(CHttpClient::STEP_FAILED, http.Step());
}

// A real TCP connect to a port nobody listens on, as the daemon starts it toward the proxy.
TEST(HttpClientConnect, RefusedConnectionIsReportedAsConnectFailure)
{
    testsupport::SigpipeGuard sigpipe;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(testsupport::UnusedPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ASSERT_TRUE(connected == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);

    CHttpClient http;
    ASSERT_TRUE(http.Init(fd, Target("192.0.2.10", 443)));
    EXPECT_EQ(CHttpClient::STEP_WANT_WRITE, http.Step());
    pollfd waiting{fd, POLLOUT, 0};
    ASSERT_EQ(1, poll(&waiting, 1, 5000)) << "the refused connect was never reported";
    // What the owner asks when the reactor reports the failed connect.
    EXPECT_EQ("Connection to HTTP proxy failed: \"Connection refused\"", http.GetErrorText());

    // Stepping on instead fails the first write; still nothing was sent, so the text is the
    // connect failure's (the pending error was consumed by the failed write).
    EXPECT_EQ(CHttpClient::STEP_FAILED, http.Step());
    EXPECT_EQ(0u, http.GetErrorText().find("Connection to HTTP proxy failed: \"")) << http.GetErrorText();
    close(fd);
}

// A proxy that resets the connection after the request: the reason names the reset, whether the
// owner steps the client into it or asks as soon as the reactor reports the error.
TEST(HttpClientReset, ResetAfterTheRequestIsReportedAsSuch)
{
    testsupport::SigpipeGuard sigpipe;
    for (bool stepped : {true, false})
    {
        SCOPED_TRACE(stepped ? "stepped into the reset" : "asked at once");
        testsupport::LoopbackListener listener;
        int fd = testsupport::ConnectLoopback(listener.port);
        ASSERT_GE(fd, 0);
        int peer = listener.Accept();
        ASSERT_GE(peer, 0);
        CHttpClient http;
        ASSERT_TRUE(http.Init(fd, Target("192.0.2.10", 443)));
        ASSERT_EQ(CHttpClient::STEP_WANT_WRITE, http.Step());
        ASSERT_EQ(CHttpClient::STEP_WANT_READ, http.Step());
        std::string request = ExpectedRequest("192.0.2.10", "443");
        std::string received(request.size(), '\0');
        ASSERT_TRUE(RecvExactly(peer, &received[0], received.size()));
        linger abort{1, 0};
        ASSERT_EQ(0, setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)));
        close(peer);
        pollfd waiting{fd, POLLIN, 0};
        ASSERT_EQ(1, poll(&waiting, 1, 5000)) << "the reset never arrived";

        if (stepped)
        {
            EXPECT_EQ(CHttpClient::STEP_FAILED, http.Step());
        }
        const std::string reason = "Error while reading HTTP response: \"Connection reset by peer\"";
        EXPECT_EQ(reason, http.GetErrorText());
        EXPECT_EQ(reason, http.GetErrorText()) << "asked again";
        EXPECT_EQ(CHttpClient::STEP_FAILED, http.Step());
        close(fd);
    }
}

}  // namespace
