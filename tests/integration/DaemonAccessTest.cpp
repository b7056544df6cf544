// Who may connect and which target is accepted, against the built daemon: AllowFrom and
// MaxConnectionsPerClient refuse clients right after accept (clients from 127.0.0.2 and
// 127.0.0.3, addresses of the loopback network), TargetPublicKeyPin and CRLFile fail the target's
// set-up as a certificate failure; -t refuses bad values naming the key, and SIGHUP applies new
// values to new clients.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/MetricsScrape.h"
#include "support/TestCa.h"
#include "support/TestSupport.h"
#include "support/TlsEchoTarget.h"

using namespace testsupport;

namespace
{

// A client of 127.0.0.1:port whose own address is source (another loopback address); -1 when
// it cannot connect.
int ConnectFrom(const char* source, unsigned short port)
{
    // The socket is bound to source before connect so the daemon sees that loopback address as its
    // peer; this lets one host act as the separate clients that AllowFrom and the per-client limit
    // tell apart. The local port stays zero, so the kernel picks one, which tests read back with
    // LocalPort.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    // Either failure closes the descriptor, so the caller only ever gets -1 and has nothing to
    // close.
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

::testing::AssertionResult Echoes(int fd, const std::string& text)
{
    // back is sized to text, so the read asks for exactly as many bytes as were sent; a failed
    // send, a short read and a different echo all give the same failure.
    std::string back(text.size(), '\0');
    if (!SendAll(fd, text.data(), text.size()) || !RecvExactly(fd, &back[0], back.size()) || back != text)
        return ::testing::AssertionFailure() << "no echo of \"" << text << "\"";
    return ::testing::AssertionSuccess();
}

// What a refused client sees: not one byte, then the end of the connection.
::testing::AssertionResult GetsNoByte(int fd)
{
    // A byte received fails first; then an end reported as "timeout" fails, because a refused
    // client must be closed by the daemon. Any other end passes.
    ReceivedStream received = ReceiveToEnd(fd, 10000);
    if (!received.bytes.empty())
        return ::testing::AssertionFailure() << "received \"" << received.bytes << "\"";
    if (received.end == "timeout")
        return ::testing::AssertionFailure() << "the connection stayed open";
    return ::testing::AssertionSuccess();
}

// The value of one sample in the metrics answer, or -1.
long MetricValue(unsigned short metricsPort, const std::string& sample)
{
    std::string answer = Exchange(metricsPort, kScrape);
    // The leading newline and trailing space match a whole sample name at the start of a line, so
    // a name that is only a prefix of another is not taken. For sample "m" and answer "...\nm
    // 7\n", at points at the newline, and at + 1 + 2 - 1 skips newline, name and space to read 7;
    // stol stops at the next newline. An empty answer gives -1.
    size_t at = answer.find("\n" + sample + " ");
    if (at == std::string::npos)
        return -1;
    return std::stol(answer.substr(at + sample.size() + 2));
}

const char kAllowed[] = "127.0.0.2";
const char kOther[] = "127.0.0.3";

class DaemonAccess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The target's certificate is issued from the demo CA before the echo target starts with
        // it, so every test here needs that CA.
        REQUIRE_DEMO_CA();
        ca = TestCa::LoadDemoCa();
        certificate = ca->Issue(certificates, "target");
        target.reset(new TlsEchoTarget(certificate));
    }

    ::testing::AssertionResult Start(const std::string& lines)
    {
        // Metrics lines are appended to each test's lines, so every daemon of this fixture serves
        // the counters that Refused reads.
        return daemon.Start(DaemonConfig(target->Port(), lines + MetricsLines(metricsPort)));
    }

    long Refused(const char* reason)
    {
        // One labelled refusal counter, or -1 while its sample is absent from the answer.
        return MetricValue(metricsPort, std::string("zelvanproxy_refused_connections_total{reason=\"") + reason + "\"}");
    }

    TempDir certificates;
    std::unique_ptr<TestCa> ca;
    ServerCertificate certificate;
    std::unique_ptr<TlsEchoTarget> target;
    // Chosen when the fixture is built, before any daemon starts with it.
    unsigned short metricsPort = UnusedPort();
    DaemonFixture daemon;
};

// The refusal lines of a log, and the sum of the counts of those not shown.
void CountRefusals(const std::string& log, size_t& shown, long& unshown)
{
    // shown counts the refusals logged one by one; the loop adds the numbers of the summary lines.
    // Three refusal lines and summaries of 120 and 378 give shown 3 and unshown 498, together 501.
    shown = CountLinesWith(log, "Warn Refused connection from ");
    unshown = 0;
    static const std::regex countLine("Refused connections not logged one by one: ([0-9]+)");
    for (std::sregex_iterator it(log.begin(), log.end(), countLine), end; it != end; ++it)
        unshown += std::stol((*it)[1]);
}

TEST_F(DaemonAccess, AllowFromRelaysListedClientsAndClosesOthersBeforeTheTargetHearsOfThem)
{
    ASSERT_TRUE(Start("AllowFrom 127.0.0.2 10.0.0.0/8 ::1\n"));

    int allowed = ConnectFrom(kAllowed, daemon.ListenPort());
    ASSERT_GE(allowed, 0);
    EXPECT_TRUE(Echoes(allowed, "from a listed address"));
    close(allowed);

    int refused = ConnectFrom(kOther, daemon.ListenPort());
    ASSERT_GE(refused, 0);
    // Read before close so the refusal line can be matched to this exact client's port.
    const unsigned short refusedPort = LocalPort(refused);
    // These bytes must never reach the target; GetsNoByte then shows nothing came back and the
    // daemon closed.
    SendAll(refused, "let me in", 9);
    EXPECT_TRUE(GetsNoByte(refused));
    close(refused);
    ASSERT_TRUE(daemon.WaitForLog("Refused connection from 127.0.0.3:" + std::to_string(refusedPort) +
                                  ": not in AllowFrom"))
        << daemon.Log();

    // A scan: 500 clients as fast as they come, each closed by the daemon at once.
    auto scanStart = std::chrono::steady_clock::now();
    // Together with the one refused client above, these make the 501 refusals both the counter and
    // the log must account for.
    for (int i = 0; i < 500; ++i)
    {
        int scanner = ConnectFrom(kOther, daemon.ListenPort());
        ASSERT_GE(scanner, 0) << "scanner " << i;
        close(scanner);
    }
    double scanSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - scanStart).count();
    // The counter is checked first, so the log is counted only once every refusal has been
    // handled.
    ASSERT_TRUE(WaitFor([&] { return Refused("allow_from") == 501; }, std::chrono::seconds(20)))
        << "refused: " << Refused("allow_from");
    // Every refusal is either a line of its own or in a count; a count comes a second after
    // the line that began the quiet second.
    size_t shown = 0;
    long unshown = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            CountRefusals(daemon.Log(), shown, unshown);
            return static_cast<long>(shown) + unshown == 501;
        },
        std::chrono::seconds(5)))
        << "shown " << shown << ", counted " << unshown << "\n"
        << daemon.Log();
    // Refusal lines are limited per second: a scan of 0.8 s allows at most 3 shown lines, the
    // quiet-second lines and rounding covered by the 3.
    EXPECT_LE(shown, static_cast<size_t>(scanSeconds) + 3) << "over " << scanSeconds << " s:\n" << daemon.Log();

    // Only the allowed client reached the target, since refused clients are closed before any
    // target connect.
    EXPECT_EQ(target->Accepted(), 1) << "the target heard of a refused client";
    std::string log = daemon.Log();
    EXPECT_EQ(CountLinesWith(log, "New connection from 127.0.0.3"), 0u) << log;
    EXPECT_EQ(CountLinesWith(log, "CLIENT=127.0.0.3"), 0u) << "a refused client had an event:\n" << log;
    // total 1 shows refusals are not counted as pairs, failed 0 that they are not failures either.
    StatusReport report = daemon.WaitForStatus([](const StatusReport& r) { return r.open == 0; });
    EXPECT_EQ(report.total, 1u) << report.raw;
    EXPECT_EQ(report.failed, 0u) << report.raw;
    EXPECT_EQ(Refused("per_client_limit"), 0);
    ASSERT_TRUE(daemon.Stop());
}

TEST_F(DaemonAccess, MaxConnectionsPerClientRefusesAThirdPairFromOneAddressOnly)
{
    ASSERT_TRUE(Start("MaxConnectionsPerClient 2\n"));
    int first = ConnectFrom(kAllowed, daemon.ListenPort());
    int second = ConnectFrom(kAllowed, daemon.ListenPort());
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(Echoes(first, "first"));
    EXPECT_TRUE(Echoes(second, "second"));

    // The kernel completes this connect; only the daemon's refusal closes it without a byte.
    int third = ConnectFrom(kAllowed, daemon.ListenPort());
    ASSERT_GE(third, 0);
    const unsigned short thirdPort = LocalPort(third);
    EXPECT_TRUE(GetsNoByte(third));
    close(third);
    EXPECT_TRUE(daemon.WaitForLog("Refused connection from 127.0.0.2:" + std::to_string(thirdPort) +
                                  ": MaxConnectionsPerClient of 2 reached"))
        << daemon.Log();

    int neighbour = ConnectFrom(kOther, daemon.ListenPort());
    ASSERT_GE(neighbour, 0);
    EXPECT_TRUE(Echoes(neighbour, "another address is served"));

    // A freed slot is taken again once its pair has ended.
    close(first);
    // With first closed, open falls from 3 to 2 (second and neighbour), which shows the slot is
    // free before the next connect from 127.0.0.2.
    ASSERT_TRUE(daemon.WaitForStatus([](const StatusReport& r) { return r.open == 2; }).open == 2);
    int again = ConnectFrom(kAllowed, daemon.ListenPort());
    ASSERT_GE(again, 0);
    EXPECT_TRUE(Echoes(again, "the freed slot"));
    // first, second, neighbour and again: the refused third never reached the target.
    EXPECT_EQ(target->Accepted(), 4);
    EXPECT_EQ(Refused("per_client_limit"), 1);
    EXPECT_EQ(Refused("allow_from"), 0);
    close(again);
    close(second);
    close(neighbour);
    StatusReport report = daemon.WaitForStatus([](const StatusReport& r) { return r.open == 0; });
    EXPECT_EQ(report.total, 4u) << report.raw;
    ASSERT_TRUE(daemon.Stop());
}

// ---------------------------------------------------------------------------------------------
// The target's key and revocation.

struct KeyCheckRow
{
    // Used as the instance name through PrintTo and the name generator below.
    const char* name;
    // The configuration lines; "%PIN%" stands for the target's own pin, "%REVOKED%" for a CRL
    // that revokes the target's certificate, "%OTHER%" for one that revokes another.
    const char* lines;
    // Whether the client's bytes are echoed; when false the set-up must fail as a certificate
    // failure.
    bool relays;
    const char* reason;  // in the failure line, when it fails
};

void PrintTo(const KeyCheckRow& row, std::ostream* out)
{
    *out << row.name;
}

class DaemonKeyChecks : public DaemonAccess, public ::testing::WithParamInterface<KeyCheckRow>
{
protected:
    // Each mark is replaced at its first place only. CRLs are issued only for rows that carry
    // their mark, and "%OTHER%" revokes a newly issued certificate, never the target's.
    std::string Lines(std::string lines)
    {
        auto replace = [&lines](const std::string& mark, const std::string& by) {
            size_t at = lines.find(mark);
            if (at != std::string::npos)
                lines.replace(at, mark.size(), by);
        };
        replace("%PIN%", PinOf(certificate.chainFile));
        if (lines.find("%REVOKED%") != std::string::npos)
            replace("%REVOKED%", ca->IssueCrl(certificates, "revoked", {certificate.chainFile}));
        if (lines.find("%OTHER%") != std::string::npos)
            replace("%OTHER%", ca->IssueCrl(certificates, "other", {ca->Issue(certificates, "other").chainFile}));
        return lines;
    }
};

// A well-formed pin that is not the target's, listed beside the target's own pin in the check
// test.
const char kWrongPin[] = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

TEST_P(DaemonKeyChecks, AcceptOrFailTheTargetAsACertificateFailure)
{
    const KeyCheckRow& row = GetParam();
    // Failing rows announce the SSL error line before the daemon starts, as one it is expected to
    // log.
    if (!row.relays)
        daemon.ExpectError("Error during SSL communication");
    ASSERT_TRUE(Start(Lines(row.lines)));
    int client = ConnectLoopback(daemon.ListenPort());
    ASSERT_GE(client, 0);
    if (row.relays)
    {
        EXPECT_TRUE(Echoes(client, "checked target"));
        close(client);
        StatusReport report = daemon.WaitForStatus([](const StatusReport& r) { return r.open == 0; });
        EXPECT_EQ(report.failed, 0u) << report.raw;
        ASSERT_TRUE(daemon.Stop());
        return;
    }
    // Sent before the failure is known; GetsNoByte shows none of it came back through a pair.
    SendAll(client, "never relayed", 13);
    EXPECT_TRUE(GetsNoByte(client));
    close(client);
    ASSERT_TRUE(daemon.WaitForLog("connection to target failed")) << daemon.Log();
    // Exactly one line with the row's reason, so the failure is reported once and for the stated
    // cause.
    EXPECT_EQ(CountLinesWith(daemon.Log(), row.reason), 1u) << daemon.Log();
    StatusReport report = daemon.WaitForStatus([](const StatusReport& r) { return r.failed == 1; });
    EXPECT_EQ(report.failed, 1u) << report.raw;
    // The failure is counted under the certificate stage, not the target connect.
    EXPECT_EQ(MetricValue(metricsPort, "zelvanproxy_connection_failures_total{stage=\"certificate\"}"), 1);
    // Zero completed handshakes show the daemon broke off on its side before the target finished.
    EXPECT_EQ(target->Handshakes(), 0) << "the target finished a handshake the daemon refused";
    ASSERT_TRUE(daemon.Stop());
}

INSTANTIATE_TEST_SUITE_P(
    Targets, DaemonKeyChecks,
    ::testing::Values(
        KeyCheckRow{"RightPinRelays", "TargetPublicKeyPin %PIN%\n", true, ""},
        KeyCheckRow{"WrongAndRightPinRelay", "TargetPublicKeyPin sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= %PIN%\n",
                    true, ""},
        KeyCheckRow{"WrongPinAloneFails", "TargetPublicKeyPin sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n",
                    false, "certificate rejected: \"public key matched no pin\", subject \"CN=127.0.0.1\""},
        KeyCheckRow{"RevokedCertificateFails", "CRLFile %REVOKED%\n", false,
                    "certificate rejected: \"certificate revoked: Key Compromise\""},
        KeyCheckRow{"CrlOfAnotherCertificateChangesNothing", "CRLFile %OTHER%\n", true, ""},
        KeyCheckRow{"PinAndCrlTogether", "TargetPublicKeyPin %PIN%\nCRLFile %OTHER%\n", true, ""}),
    [](const ::testing::TestParamInfo<KeyCheckRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// -t refuses what start-up would, naming the key; a reload applies the new values to new clients.

struct CheckRow
{
    const char* name;
    std::string lines;
    // Each fragment is looked for after "ERR  " and must match one line only.
    std::vector<std::string> fragments;  // each in one ERR line of the output
};

void PrintTo(const CheckRow& row, std::ostream* out)
{
    *out << row.name;
}

class CheckRefusesAccessValues : public ::testing::TestWithParam<CheckRow>
{
};

TEST_P(CheckRefusesAccessValues, NamingTheKey)
{
    TempDir dir;
    std::string path = dir.Write("proxy.conf", "ListenInterface 127.0.0.1\nListenPort 0\nTargetAddress 127.0.0.1\n"
                                               "TargetPort 9\n" + GetParam().lines);
    ProcessResult run = RunDaemon({"-t", path});
    ASSERT_TRUE(run.finished);
    // Exit status 1 and no " is valid" line: the bad value fails the whole check.
    EXPECT_EQ(run.exitStatus, 1) << run.out;
    for (const std::string& fragment : GetParam().fragments)
        EXPECT_EQ(CountLinesWith(run.out, "ERR  " + fragment), 1u) << fragment << "\n" << run.out;
    EXPECT_EQ(run.out.find(" is valid"), std::string::npos);
}

// CrlFileWithoutCrl expects two ERR lines, the read error of the file and the invalid key line.
INSTANTIATE_TEST_SUITE_P(
    Values, CheckRefusesAccessValues,
    ::testing::Values(
        CheckRow{"NetworkWithHostBits", "AllowFrom 127.0.0.2 10.0.0.1/8\n",
                 {"Invalid value for AllowFrom: \"127.0.0.2 10.0.0.1/8\" on line 5: \"10.0.0.1/8\" has address bits "
                  "set past its prefix: the network is 10.0.0.0/8, a single address is written without a prefix"}},
        CheckRow{"NetworkPrefixTooLong", "AllowFrom ::1/129\n",
                 {"Invalid value for AllowFrom: \"::1/129\" on line 5: \"::1/129\" has a prefix length that is not a "
                  "number from 0 to 128"}},
        CheckRow{"NameInsteadOfAddress", "AllowFrom localhost\n",
                 {"Invalid value for AllowFrom: \"localhost\" on line 5: \"localhost\" is not an IPv4 or IPv6 "
                  "address, with an optional /prefix"}},
        CheckRow{"NegativeLimit", "MaxConnectionsPerClient -1\n",
                 {"Invalid value for MaxConnectionsPerClient: \"-1\" on line 5: not a whole number from 0 to "
                  "2147483647"}},
        CheckRow{"PinOfAnotherDigest", "TargetPublicKeyPin sha1//AAAAAAAAAAAAAAAAAAAAAAAAAAA=\n",
                 {"Invalid value for TargetPublicKeyPin: \"sha1//AAAAAAAAAAAAAAAAAAAAAAAAAAA=\" on line 5: "
                  "\"sha1//AAAAAAAAAAAAAAAAAAAAAAAAAAA=\" does not begin with sha256//"}},
        CheckRow{"PinCutShort", "TargetPublicKeyPin sha256//AAAA\n",
                 {"Invalid value for TargetPublicKeyPin: \"sha256//AAAA\" on line 5: \"sha256//AAAA\" is not "
                  "sha256// and 44 characters of base64 (a SHA-256 digest)"}},
        CheckRow{"CrlFileMissing", "CRLFile /nonexistent/target.crl\n",
                 {"Invalid value for CRLFile: \"/nonexistent/target.crl\" on line 5: No such file or directory"}},
        CheckRow{"CrlFileWithoutCrl", "CRLFile /etc/hostname\n",
                 {"Error reading CRL file /etc/hostname: no revocation list in PEM form (-----BEGIN X509 CRL-----) "
                  "in it",
                  "Invalid CRLFile /etc/hostname"}}),
    [](const ::testing::TestParamInfo<CheckRow>& info) { return std::string(info.param.name); });

TEST_F(DaemonAccess, CheckAcceptsEveryAccessKeyWithAGoodValue)
{
    TempDir dir;
    // A CRL that revokes nothing, so the file is valid and the check passes.
    std::string crl = ca->IssueCrl(certificates, "empty", {});
    // The two pins are joined by ';' here, while the key-check row above separates them by a
    // space.
    std::string path = dir.Write("proxy.conf", "ListenInterface 127.0.0.1\nListenPort 0\nTargetAddress 127.0.0.1\n"
                                               "TargetPort 9\nAllowFrom 127.0.0.2 10.0.0.0/8 2001:db8::/32 ::1\n"
                                               "MaxConnectionsPerClient 2\nTargetPublicKeyPin " +
                                                   PinOf(certificate.chainFile) + ";" + kWrongPin +
                                                   "\nCRLFile " + crl + "\n");
    ProcessResult run = RunDaemon({"-t", path});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitStatus, 0) << run.out;
    EXPECT_NE(run.out.find(" is valid"), std::string::npos) << run.out;
}

TEST_F(DaemonAccess, ReloadAppliesTheNewListAndRereadsTheCrlForNewClients)
{
    ASSERT_TRUE(Start(""));
    int before = ConnectFrom(kOther, daemon.ListenPort());
    ASSERT_GE(before, 0);
    EXPECT_TRUE(Echoes(before, "before the reload"));

    std::string crl = ca->IssueCrl(certificates, "reload", {});
    DaemonConfig config(target->Port(), "AllowFrom 127.0.0.2\nCRLFile " + crl + "\n" + MetricsLines(metricsPort));
    // The running daemon's listen and status ports are copied in so the reloaded file keeps the
    // endpoints the clients and status reads use.
    config.listenPort = daemon.ListenPort();
    config.statusPort = daemon.StatusPort();
    daemon.WriteConfig(config);
    ASSERT_TRUE(daemon.Process().Signal(SIGHUP));
    ASSERT_TRUE(daemon.WaitForLog("Info Configuration reloaded")) << daemon.Log();

    int refused = ConnectFrom(kOther, daemon.ListenPort());
    ASSERT_GE(refused, 0);
    EXPECT_TRUE(GetsNoByte(refused));
    close(refused);
    EXPECT_TRUE(Echoes(before, "the open pair keeps going")) << daemon.Log();
    int allowed = ConnectFrom(kAllowed, daemon.ListenPort());
    ASSERT_GE(allowed, 0);
    EXPECT_TRUE(Echoes(allowed, "allowed after the reload"));
    close(allowed);

    // The same file, now revoking the target: read again at the next reload.
    daemon.ExpectError("Error during SSL communication");
    std::string revoked = ca->IssueCrl(certificates, "revoked", {certificate.chainFile});
    // rename puts the revoking CRL at the same path, so the next reload must read the file again
    // to notice it.
    ASSERT_EQ(rename(revoked.c_str(), crl.c_str()), 0);
    ASSERT_TRUE(daemon.Process().Signal(SIGHUP));
    // The first reload line is already in the log, so the wait is for a second one.
    ASSERT_TRUE(WaitFor([&] { return CountLinesWith(daemon.Log(), "Info Configuration reloaded") == 2; }))
        << daemon.Log();
    int failing = ConnectFrom(kAllowed, daemon.ListenPort());
    ASSERT_GE(failing, 0);
    EXPECT_TRUE(GetsNoByte(failing));
    close(failing);
    ASSERT_TRUE(daemon.WaitForLog("certificate revoked")) << daemon.Log();
    EXPECT_EQ(Refused("allow_from"), 1);
    close(before);
    ASSERT_TRUE(daemon.Stop());
}

}  // namespace
