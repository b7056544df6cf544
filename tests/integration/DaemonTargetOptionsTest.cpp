// The built daemon against a Python ssl target that says what it saw: the target's name (sent
// and checked), a client certificate, the lowest TLS version, proxy credentials, the orderly
// end of each stream with close_notify, half close, and the PROXY protocol header.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "support/DaemonFixture.h"
#include "support/HostNames.h"
#include "support/TestCa.h"
#include "support/TestSupport.h"
#include "support/TinyProxy.h"
#include "support/TlsTargetProcess.h"

using namespace testsupport;

namespace
{

// Each byte becomes two lowercase hex digits, high nibble first. For example, byte 0xA7 gives
// "a7", and an empty input gives an empty string. Comparing hex keeps binary headers readable in
// failure output.
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes)
    {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string Sha256Hex(const std::string& bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // OpenSSL's one-shot SHA256 writes SHA256_DIGEST_LENGTH raw bytes into digest. They are then
    // passed through Hex, so the result is 64 characters.
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return Hex(std::string(reinterpret_cast<char*>(digest), sizeof(digest)));
}

// A target whose certificate the daemon's built-in CA signed, for the names a test chooses.
class DaemonTargetOptions : public ::testing::Test
{
protected:
    // Loads the daemon's built-in CA for every test. StartTarget dereferences demoCa, so it must
    // not run before SetUp.
    void SetUp() override
    {
        REQUIRE_DEMO_CA();
        demoCa = TestCa::LoadDemoCa();
    }

    // Starts the target with a certificate for these subjectAltName entries.
    ::testing::AssertionResult StartTarget(const std::string& altNames, std::vector<std::string> options)
    {
        CertificateRequest request;
        request.altNames = altNames;
        // The pre-increment gives each certificate a distinct name (target1, target2, ...).
        // Several targets can then be issued into the one certificates directory without
        // overwriting each other's files.
        ServerCertificate certificate = demoCa->Issue(certificates, "target" + std::to_string(++issued), request);
        // reset replaces any target started earlier in the same test. The new process uses the
        // freshly issued chain and key.
        target.reset(new TlsTargetProcess(certificate.chainFile, certificate.keyFile, std::move(options)));
        if (!target->Start())
            return ::testing::AssertionFailure() << "the target did not start: " << target->Output();
        return ::testing::AssertionSuccess();
    }

    // A client that sends text at once and reads as much back; what it got.
    std::string Echo(const std::string& text)
    {
        int client = ConnectLoopback(daemon.ListenPort());
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void. On a failed connect the steps still run and the comparison in the caller
        // fails.
        EXPECT_GE(client, 0);
        EXPECT_TRUE(SendAll(client, text.data(), text.size()));
        std::string echoed(text.size(), '\0');
        // A short read or an early close yields an empty string. Callers can then write the
        // failing case as an expected "".
        if (!RecvExactly(client, &echoed[0], echoed.size()))
            echoed.clear();
        close(client);
        return echoed;
    }

    // A client that sends text and ends its stream; everything it received until the end.
    std::string SendAndHalfClose(const std::string& text, unsigned short* clientPort = nullptr)
    {
        int client = ConnectLoopback(daemon.ListenPort());
        EXPECT_GE(client, 0);
        if (clientPort != nullptr)
            *clientPort = LocalPort(client);
        EXPECT_TRUE(SendAll(client, text.data(), text.size()));
        // Only the sending side is shut, so the daemon sees the client's end while the client can
        // still read whatever the daemon relays afterwards.
        shutdown(client, SHUT_WR);
        std::string received = RecvUntilClose(client, 30000);
        close(client);
        return received;
    }

    // Holds every issued certificate, key and written file of a test. It is declared first, so it
    // is destroyed last, after the daemon and target that use its files.
    TempDir certificates;
    std::unique_ptr<TestCa> demoCa;
    // Counter behind the per-test certificate names in StartTarget.
    int issued = 0;
    std::unique_ptr<TlsTargetProcess> target;
    // Declared last, so it is destroyed first, before the target process and the certificate
    // files.
    DaemonFixture daemon;
};

// ---------------------------------------------------------------------------------------------
// The target's name: sent as SNI (never an address), checked against the certificate when
// TargetName is set.

struct NameRow
{
    const char* name;
    const char* altNames;       // of the target's certificate
    const char* targetAddress;  // TargetAddress
    const char* lines;          // further configuration lines
    // Whether Echo gets its text back. When false, the test also expects an SSL error and a
    // failure line in the daemon's log.
    bool connects;
    // Compared with the target's "sni" report entry, which reads "null" when the ClientHello
    // carried no name.
    const char* sniSeen;        // "null" for none
    const char* reason;         // in the failure line, when it fails
};

// gtest prints parameters through PrintTo, so failure messages show the row's name instead of a
// dump of its fields.
void PrintTo(const NameRow& row, std::ostream* out)
{
    *out << row.name;
}

class DaemonTargetNames : public DaemonTargetOptions, public ::testing::WithParamInterface<NameRow>
{
};

// For OtherNameFails, the target holds other.example.net while TargetName is support.example.net.
// The daemon still sends support.example.net as SNI, the handshake fails, the client reads "", and
// exactly one log line carries the hostname mismatch reason.
TEST_P(DaemonTargetNames, SentAndChecked)
{
    const NameRow& row = GetParam();
    ASSERT_TRUE(StartTarget(row.altNames, {"--echo"}));
    DaemonConfig config(target->Port(), row.lines);
    config.targetAddress = row.targetAddress;
    if (!row.connects)
        daemon.ExpectError("127.0.0.1:" + std::to_string(target->Port()) + ": Error during SSL communication");
    ASSERT_TRUE(daemon.Start(config));

    EXPECT_EQ(Echo("hello by name"), row.connects ? "hello by name" : "") << daemon.Log();
    // The target reports failed handshakes too, so even the failing rows get exactly one report
    // with the SNI it saw.
    std::vector<TargetReport> reports = target->WaitForReports(1);
    ASSERT_EQ(reports.size(), 1u) << target->Output();
    EXPECT_EQ(reports[0]["sni"], row.sniSeen);
    if (!row.connects)
    {
        ASSERT_TRUE(daemon.WaitForLog("connection to target failed")) << daemon.Log();
        EXPECT_EQ(CountLinesWith(daemon.Log(), row.reason), 1u) << daemon.Log();
    }
}

// Reading the rows: an address in TargetName is checked against IP entries only, and it is never
// sent as SNI. A host name in TargetAddress is sent as SNI but goes unchecked unless TargetName is
// set. With neither, nothing is sent and any certificate from the CA is accepted.
INSTANTIATE_TEST_SUITE_P(
    Names, DaemonTargetNames,
    ::testing::Values(
        NameRow{"MatchingNameConnects", "DNS:support.example.net", "127.0.0.1", "TargetName support.example.net\n",
                true, "support.example.net", ""},
        NameRow{"OtherNameFails", "DNS:other.example.net", "127.0.0.1", "TargetName support.example.net\n", false,
                "support.example.net",
                "certificate verify failed\", certificate rejected: \"hostname mismatch\", name checked "
                "\"support.example.net\""},
        NameRow{"AddressNameWithItsSanConnects", "IP:127.0.0.1", "127.0.0.1", "TargetName 127.0.0.1\n", true, "null",
                ""},
        NameRow{"AddressNameWithoutItsSanFails", "DNS:127.0.0.1,IP:127.0.0.2", "127.0.0.1", "TargetName 127.0.0.1\n",
                false, "null", "certificate verify failed\", certificate rejected: \"IP address mismatch\", name checked \"127.0.0.1\""},
        NameRow{"HostNameAddressIsSentUnchecked", "DNS:other.example.net", kLocalHostName, "", true, kLocalHostName,
                ""},
        NameRow{"AddressTargetSendsNoName", "DNS:other.example.net", "127.0.0.1", "", true, "null", ""}),
    [](const ::testing::TestParamInfo<NameRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Client certificates, the lowest TLS version, proxy credentials.

TEST_F(DaemonTargetOptions, TargetThatWantsAClientCertificateGetsOne)
{
    // A separate CA, so the target can demand certificates that the daemon's own CA did not sign.
    TestCa clientCa(certificates, "clients");
    CertificateRequest request;
    request.commonName = "zelvan-client";
    request.altNames = "DNS:zelvan-client";
    request.usage = "clientAuth";
    ServerCertificate client = clientCa.Issue(certificates, "client", request);
    // The target trusts only clientCa for client certificates.
    ASSERT_TRUE(StartTarget("IP:127.0.0.1", {"--echo", "--client-ca", clientCa.CertificateFile()}));

    {
        // The inner scope ends this daemon before the main one starts. The reports counted below
        // then accumulate over both daemons on the same target.
        DaemonFixture without;
        without.ExpectError("127.0.0.1:" + std::to_string(target->Port()));
        ASSERT_TRUE(without.Start(DaemonConfig(target->Port())));
        int socket = ConnectLoopback(without.ListenPort());
        ASSERT_TRUE(SendAll(socket, "no certificate", 14));
        // Without a certificate the target refuses the handshake, so nothing is relayed back to
        // the client.
        EXPECT_EQ(RecvUntilClose(socket, 20000), "") << without.Log();
        close(socket);
        std::vector<TargetReport> reports = target->WaitForReports(1);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0]["peer"], "null");
        // The refused connection carried no peer name and no application bytes.
        EXPECT_EQ(reports[0]["received_bytes"], "0");
        // Waits for this log line before the scope ends this daemon.
        ASSERT_TRUE(without.WaitForLog("Stopping proxy"));
    }

    ASSERT_TRUE(daemon.Start(DaemonConfig(target->Port(), "ClientCertificate " + client.chainFile +
                                                              "\nClientKey " + client.keyFile + "\n")));
    EXPECT_EQ(Echo("with certificate"), "with certificate") << daemon.Log();
    // Report index 1 belongs to the second daemon, because the target process keeps reports from
    // both.
    std::vector<TargetReport> reports = target->WaitForReports(2);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1]["peer"], "zelvan-client");
    std::string keyText = ReadFile(client.keyFile);
    // Takes 40 characters from the line after the PEM header, that is from the key body. The log
    // must not contain them.
    std::string body = keyText.substr(keyText.find('\n') + 1, 40);
    EXPECT_EQ(daemon.Log().find(body), std::string::npos) << "no line shows key material";
}

struct BadFilesRow
{
    const char* name;
    const char* certificate;  // "good", "other", "missing", "folder", "garbage" or "" (not set)
    const char* key;
    const char* message;      // with the file's path where it names one (@cert, @key)
};

void PrintTo(const BadFilesRow& row, std::ostream* out)
{
    *out << row.name;
}

class DaemonClientFiles : public DaemonTargetOptions, public ::testing::WithParamInterface<BadFilesRow>
{
};

TEST_P(DaemonClientFiles, RefuseToStart)
{
    const BadFilesRow& row = GetParam();
    TestCa clientCa(certificates, "clients");
    ServerCertificate good = clientCa.Issue(certificates, "good");
    ServerCertificate other = clientCa.Issue(certificates, "other");
    // Maps a row's kind to a path. "missing" names a file never written, "folder" gives a
    // directory, and any other kind writes a file with a certificate header but a body that is not
    // base64.
    auto path = [&](const std::string& kind, bool isKey) -> std::string {
        if (kind == "good")
            return isKey ? good.keyFile : good.chainFile;
        if (kind == "other")
            return isKey ? other.keyFile : other.chainFile;
        if (kind == "missing")
            return certificates.File("missing.pem");
        if (kind == "folder")
            return certificates.Path();
        return certificates.Write("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
    };
    std::string lines;
    // An empty row field means the setting is left out of the configuration.
    std::string certificate = *row.certificate ? path(row.certificate, false) : "";
    std::string key = *row.key ? path(row.key, true) : "";
    if (!certificate.empty())
        lines += "ClientCertificate " + certificate + "\n";
    if (!key.empty())
        lines += "ClientKey " + key + "\n";
    // The target port is unused: the daemon should fail while loading the files, before any
    // connection.
    std::string configPath = daemon.WriteConfig(DaemonConfig(UnusedPort(), lines));

    DaemonProcess process;
    // Runs the daemon directly, so its exit status and stdout can be read once it stops on its
    // own.
    ASSERT_TRUE(process.StartDaemon({"-d", configPath}));
    ASSERT_TRUE(process.Wait(std::chrono::seconds(20)));
    EXPECT_EQ(process.ExitStatus(), 1);
    std::string message = row.message;
    // Replaces the first @cert or @key in the message with the path actually configured. For
    // example, "@key" becomes the path of other's key file.
    for (auto [mark, value] : {std::make_pair(std::string("@cert"), certificate), std::make_pair(std::string("@key"), key)})
        if (message.find(mark) != std::string::npos)
            message.replace(message.find(mark), mark.size(), value);
    // Exactly one error line, with its "ERR" level prefix. The daemon must never report that it
    // started.
    EXPECT_EQ(CountLinesWith(process.Stdout(), "ERR  " + message), 1u) << process.Stdout();
    EXPECT_EQ(CountLinesWith(process.Stdout(), "Remote Support Proxy started"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DaemonClientFiles,
    ::testing::Values(
        BadFilesRow{"MissingCertificate", "missing", "good", "Error reading client certificate @cert: SSL error: "},
        BadFilesRow{"CertificateNotReadable", "folder", "good", "Error reading client certificate @cert: SSL error: "},
        BadFilesRow{"CertificateNotPem", "garbage", "good", "Error reading client certificate @cert: SSL error: "},
        BadFilesRow{"MissingKey", "good", "missing", "Error reading client key @key: SSL error: "},
        BadFilesRow{"KeyNotReadable", "good", "folder", "Error reading client key @key: SSL error: "},
        BadFilesRow{"KeyOfAnotherCertificate", "good", "other",
                    "Error reading client key @key: SSL error: \"error:05800074:x509 certificate routines::key values "
                    "mismatch"},
        BadFilesRow{"CertificateAlone", "good", "", "ClientCertificate specified but ClientKey is missing"},
        BadFilesRow{"KeyAlone", "", "good", "ClientKey specified but ClientCertificate is missing"}),
    [](const ::testing::TestParamInfo<BadFilesRow>& info) { return std::string(info.param.name); });

TEST_F(DaemonTargetOptions, LowestVersionTls13RefusesATls12Target)
{
    // The target accepts at most TLS 1.2.
    ASSERT_TRUE(StartTarget("IP:127.0.0.1", {"--echo", "--max-tls12"}));
    ASSERT_TRUE(daemon.Start(DaemonConfig(target->Port())));
    // With no MinTLSVersion, the daemon still accepts TLS 1.2.
    EXPECT_EQ(Echo("default floor"), "default floor") << daemon.Log();
    ASSERT_TRUE(daemon.Stop());

    DaemonFixture strict;
    strict.ExpectError("127.0.0.1:" + std::to_string(target->Port()) + ": Error during SSL communication");
    // A second daemon on the same target, now requiring at least TLS 1.3.
    ASSERT_TRUE(strict.Start(DaemonConfig(target->Port(), "MinTLSVersion 1.3\n")));
    int client = ConnectLoopback(strict.ListenPort());
    ASSERT_TRUE(SendAll(client, "too old", 7));
    EXPECT_EQ(RecvUntilClose(client, 20000), "");
    close(client);
    ASSERT_TRUE(strict.WaitForLog("connection to target failed")) << strict.Log();
    // The failure is logged once, and the line names the protocol version as the cause.
    EXPECT_EQ(CountLinesWith(strict.Log(), "protocol version"), 1u) << strict.Log();
    std::vector<TargetReport> reports = target->WaitForReports(2);
    ASSERT_EQ(reports.size(), 2u);
    // Reports accumulate in order: the first connection succeeded on TLS 1.2, and the second ended
    // with a recorded failure.
    EXPECT_EQ(reports[0]["version"], "TLSv1.2");
    EXPECT_NE(reports[1]["failure"], "null");
}

TEST_F(DaemonTargetOptions, ProxyCredentialsOpenTheTunnelAndStaySecret)
{
    REQUIRE_TINYPROXY();
    const std::string password = "s3cretPassw0rd";
    // tinyproxy requires user alice with this password.
    TinyProxy proxy("BasicAuth alice " + password + "\n");
    ASSERT_TRUE(proxy.Start()) << proxy.Failure();
    ASSERT_TRUE(StartTarget("IP:127.0.0.1", {"--echo"}));
    std::string proxyLines = HttpProxyLines(proxy.Port()) + "HTTPProxyUser alice\n";

    ASSERT_TRUE(daemon.Start(DaemonConfig(target->Port(), proxyLines + "HTTPProxyPassword " + password + "\n"), {"-D"}));
    EXPECT_EQ(Echo("through the tunnel"), "through the tunnel") << daemon.Log() << proxy.Log();
    ASSERT_TRUE(daemon.Stop());
    // Checked after Stop, so the whole log of the run is searched.
    EXPECT_EQ(daemon.Log().find(password), std::string::npos) << "the password shows in the log";

    DaemonFixture refused;
    // With a wrong password, the proxy's refusal reaches the log as an error.
    refused.ExpectError("Error connecting to HTTP proxy: Unexpected HTTP response:");
    ASSERT_TRUE(refused.Start(DaemonConfig(target->Port(), proxyLines + "HTTPProxyPassword wrong-" + password + "\n"),
                              {"-D"}));
    int client = ConnectLoopback(refused.ListenPort());
    ASSERT_TRUE(SendAll(client, "refused", 7));
    EXPECT_EQ(RecvUntilClose(client, 20000), "");
    close(client);
    ASSERT_TRUE(refused.WaitForLog("connection to target failed")) << refused.Log();
    std::string log = refused.Log();
    EXPECT_EQ(CountLinesWith(log, "Unexpected HTTP response:"), 1u) << log;
    // tinyproxy refuses with 401 where others say 407; either way its whole answer is shown.
    EXPECT_EQ(CountLinesWith(log, "HTTP/1.0 401 Unauthorized\\r\\nServer: tinyproxy"), 1u) << log;
    EXPECT_EQ(log.find(password), std::string::npos) << "the password shows in the log";
    // The refused daemon never got through the proxy, so the target still holds the one report of
    // the first daemon.
    EXPECT_EQ(target->WaitForReports(1).size(), 1u) << "only the first daemon reached the target";
}

// ---------------------------------------------------------------------------------------------
// How streams end: close_notify on every orderly end, half close, the PROXY protocol header.

TEST_F(DaemonTargetOptions, OrderlyEndSendsCloseNotifyAndKeepsTheTargetsSession)
{
    // The echo makes sure the daemon has taken in the session before the client leaves.
    ASSERT_TRUE(StartTarget("IP:127.0.0.1", {"--session-cache", "--echo"}));
    ASSERT_TRUE(daemon.Start(DaemonConfig(target->Port())));
    // Each literal is copied into a std::string, so Echo and the comparison see std::string
    // values.
    for (const std::string text : {"first stream", "second stream"})
        EXPECT_EQ(Echo(text), text);
    std::vector<TargetReport> reports = target->WaitForReports(2);
    ASSERT_EQ(reports.size(), 2u) << target->Output();
    for (TargetReport& report : reports)
    {
        EXPECT_EQ(report["end"], "close_notify") << "the target saw a cut stream";
        // "first stream" is 12 bytes and "second stream" 13. Each report must count exactly the
        // bytes of its own stream.
        EXPECT_EQ(report["received_bytes"], report == reports[0] ? "12" : "13");
    }
    // The second connection resumed. That needs the daemon to have kept the session from the first
    // connection and the target to have accepted it.
    EXPECT_EQ(reports[1]["resumed"], "true") << "the target's own cache dropped the session";
}

TEST_F(DaemonTargetOptions, HalfCloseRelaysTheAnswerAfterTheClientsEnd)
{
    // 3 * 1048576 + 17 = 3145745 bytes, the size of the target's answer to any request.
    const size_t answer = 3 * 1024 * 1024 + 17;
    ASSERT_TRUE(StartTarget("IP:127.0.0.1", {"--answer", std::to_string(answer)}));
    ASSERT_TRUE(daemon.Start(DaemonConfig(target->Port())));
    // Without HalfClose, the client's end makes the daemon drop the target's answer, so the client
    // reads nothing.
    EXPECT_EQ(SendAndHalfClose("GET / HTTP/1.0\r\n\r\n"), "") << "without HalfClose the answer is lost, as always";
    ASSERT_TRUE(daemon.Stop());

    DaemonFixture halfClosing;
    ASSERT_TRUE(halfClosing.Start(DaemonConfig(target->Port(), "HalfClose yes\n")));
    int client = ConnectLoopback(halfClosing.ListenPort());
    ASSERT_GE(client, 0);
    // 18 bytes: the request line plus the empty line that ends it.
    ASSERT_TRUE(SendAll(client, "GET / HTTP/1.0\r\n\r\n", 18));
    shutdown(client, SHUT_WR);
    // A longer wait than elsewhere, since more than 3 MB must pass through the daemon after the
    // client's end.
    std::string received = RecvUntilClose(client, 60000);
    close(client);
    EXPECT_EQ(received.size(), answer);
    // Comparing digests keeps the output short when the multi-megabyte contents differ.
    // AnswerPattern yields what the target is expected to send.
    EXPECT_EQ(Sha256Hex(received), Sha256Hex(AnswerPattern(answer)));
    std::vector<TargetReport> reports = target->WaitForReports(2);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1]["end"], "close_notify");
    // The relay ran over TLS 1.3 and ended with close_notify even though the client had half
    // closed first.
    EXPECT_EQ(reports[1]["version"], "TLSv1.3");
    // The second daemon handled exactly one pair, and it must have ended orderly.
    ExpectEveryPairEndedWell(halfClosing, 1);
}

struct HeaderRow
{
    const char* name;
    // The configuration line that chooses the header version.
    const char* line;
    int version;
};

void PrintTo(const HeaderRow& row, std::ostream* out)
{
    *out << row.name;
}

class DaemonProxyHeaders : public DaemonTargetOptions, public ::testing::WithParamInterface<HeaderRow>
{
};

// The header as the PROXY protocol defines it, for these endpoints on 127.0.0.1.
std::string ExpectedHeader(int version, unsigned short clientPort, unsigned short serverPort)
{
    if (version == 1)
        return "PROXY TCP4 127.0.0.1 127.0.0.1 " + std::to_string(clientPort) + " " + std::to_string(serverPort) +
               "\r\n";
    // The explicit length of 24 is needed because the literal contains a NUL. Without it, the
    // string would stop at that byte.
    std::string header("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c\x7f\x00\x00\x01\x7f\x00\x00\x01", 24);
    for (unsigned short port : {clientPort, serverPort})
    {
        // Each port is appended in network byte order, so 40000 (0x9C40) adds 0x9c then 0x40. The
        // whole header is 28 bytes.
        header += static_cast<char>(port >> 8);
        header += static_cast<char>(port & 0xff);
    }
    return header;
}

TEST_P(DaemonProxyHeaders, TargetLearnsTheClientFirst)
{
    // The target reads a PROXY header before the TLS handshake. No --echo is given, so it answers
    // nothing.
    ASSERT_TRUE(StartTarget("IP:127.0.0.1", {"--proxy-protocol"}));
    ASSERT_TRUE(daemon.Start(DaemonConfig(target->Port(), GetParam().line)));
    const std::string text = "client's own bytes";
    unsigned short clientPort = 0;
    // The half close lets the daemon finish its stream to the target. The empty answer shows that
    // nothing besides the relay came back.
    EXPECT_EQ(SendAndHalfClose(text, &clientPort), "");
    std::vector<TargetReport> reports = target->WaitForReports(1);
    ASSERT_EQ(reports.size(), 1u) << target->Output();
    TargetReport& report = reports[0];
    EXPECT_EQ(report["proxy_version"], std::to_string(GetParam().version));
    EXPECT_EQ(report["proxy_client"], "127.0.0.1:" + std::to_string(clientPort));
    EXPECT_EQ(report["proxy_server"], "127.0.0.1:" + std::to_string(daemon.ListenPort()));
    // The header is not counted as received bytes; only the client's 18 bytes are.
    EXPECT_EQ(report["received_bytes"], std::to_string(text.size()));
    EXPECT_EQ(report["received_sha256"], Sha256Hex(text));
    // The first record the target read must hold the header immediately followed by the client's
    // first bytes.
    EXPECT_EQ(report["first"], Hex(ExpectedHeader(GetParam().version, clientPort, daemon.ListenPort()) + text))
        << "the header and the client's first bytes did not arrive in one record";
}

INSTANTIATE_TEST_SUITE_P(Versions, DaemonProxyHeaders,
                         ::testing::Values(HeaderRow{"Text", "ProxyProtocol v1\n", 1},
                                           HeaderRow{"Binary", "ProxyProtocol v2\n", 2}),
                         [](const ::testing::TestParamInfo<HeaderRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Session reuse with each of the new settings.

struct ReuseRow
{
    const char* name;
    const char* lines;
    bool viaProxy;
    bool header;  // the target expects a PROXY protocol header
};

void PrintTo(const ReuseRow& row, std::ostream* out)
{
    *out << row.name;
}

class DaemonReuseWithOptions : public DaemonTargetOptions, public ::testing::WithParamInterface<ReuseRow>
{
};

TEST_P(DaemonReuseWithOptions, LaterConnectionsResume)
{
    const ReuseRow& row = GetParam();
    // Always constructed, but started only for the row that goes through it.
    TinyProxy proxy("BasicAuth alice secret\n");
    std::string lines = row.lines;
    if (row.viaProxy)
    {
        // Only the proxy row needs tinyproxy, so the other rows run without it.
        REQUIRE_TINYPROXY();
        ASSERT_TRUE(proxy.Start()) << proxy.Failure();
        lines += HttpProxyLines(proxy.Port()) + "HTTPProxyUser alice\nHTTPProxyPassword secret\n";
    }
    std::vector<std::string> options{"--echo"};
    if (row.header)
        options.push_back("--proxy-protocol");
    ASSERT_TRUE(StartTarget("DNS:support.example.net,IP:127.0.0.1", options));
    ASSERT_TRUE(daemon.Start(DaemonConfig(target->Port(), lines)));
    for (const char* text : {"one", "two", "three"})
        EXPECT_EQ(Echo(text), text) << daemon.Log();
    std::vector<TargetReport> reports = target->WaitForReports(3);
    ASSERT_EQ(reports.size(), 3u);
    // The first connection needs a full handshake, and each later one must resume whatever the
    // row's setting.
    EXPECT_EQ(reports[0]["resumed"], "false");
    EXPECT_EQ(reports[1]["resumed"], "true");
    EXPECT_EQ(reports[2]["resumed"], "true");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, DaemonReuseWithOptions,
    ::testing::Values(ReuseRow{"TargetName", "TargetName support.example.net\n", false, false},
                      ReuseRow{"MinTLSVersion", "MinTLSVersion 1.3\n", false, false},
                      ReuseRow{"ProxyCredentials", "", true, false},
                      ReuseRow{"HalfClose", "HalfClose yes\n", false, false},
                      ReuseRow{"ProxyProtocol", "ProxyProtocol v2\n", false, true}),
    [](const ::testing::TestParamInfo<ReuseRow>& info) { return std::string(info.param.name); });

}  // namespace
