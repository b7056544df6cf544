/*
 * Tests how a config file becomes a CDaemonSettings record through testsupport::LoadRecord. Each
 * case writes the text into a temporary folder, loads it into a CConfigFile, builds the record
 * from it, and then compares the tagged log lines and the record's fields. A refused file must log
 * exactly one error, naming the first problem in load order, sometimes after warnings. An accepted
 * file must log nothing and must set every field it governs, whatever the record held before. The
 * parameterised suites name each case by its row's name; the tests about relative paths change the
 * working folder and restore it at the end.
 */
#include <sys/stat.h>
#include "settings/DaemonSettings.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "settings/SettingsTable.h"
#include "support/SettingsRecord.h"
#include "support/HostNames.h"
#include "support/TestSupport.h"

using testsupport::LogCapture;
using testsupport::TempDir;

namespace
{

const std::string kListen = "ListenInterface 127.0.0.1\nListenPort 8080\n";
const std::string kTarget = "TargetAddress 127.0.0.1\nTargetPort 443\n";
const std::string kMandatory = kListen + kTarget;
// Kept as a std::string so rows can concatenate it; the expected text for it comes from
// ResolverText, not from a fixed wording.
const std::string kUnresolvable = testsupport::kUnresolvableHost;

// Writes the text to a fresh folder and loads it; a failed load is recorded as a test failure, but
// the config is still returned so the caller goes on to its own checks.
CConfigFile LoadText(const std::string& contents)
{
    TempDir dir;
    CConfigFile config;
    EXPECT_TRUE(config.Load(dir.Write("proxy.conf", contents)));
    return config;
}

// The resolver's own text for a name, as the refusal must quote it.
std::string ResolverText(const std::string& name)
{
    // Resolves the name the way the machine's resolver does, so the expected refusal quotes the
    // same gai_strerror text the load will get; a name that does resolve yields "resolved", which
    // no message contains, so the row fails visibly.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* results = nullptr;
    int result = getaddrinfo(name.c_str(), nullptr, &hints, &results);
    // getaddrinfo fills results only on success; freeing it keeps repeated use from leaking.
    if (results != nullptr)
        freeaddrinfo(results);
    return result == 0 ? "resolved" : gai_strerror(result);
}

// Taken from strerror at start-up, so an unknown interface name is expected with this C library's
// own wording of ENODEV.
const std::string kNoDevice = strerror(ENODEV);

// Test names come from the rows, so each row's name must be unique and made only of letters,
// digits and underscores, as GoogleTest requires of parameter names.
template <typename Row>
std::string RowName(const ::testing::TestParamInfo<Row>& info)
{
    return info.param.name;
}

// ---------------------------------------------------------------------------------------------
// Refused configurations: exactly one error line, naming the first problem in load order.

struct RefusedRow
{
    // name becomes the test's name; message and warning hold the text after the level tag, which
    // the test adds itself.
    const char* name;
    std::string contents;
    std::string message;
    std::string warning = "";  // a Warn line before the error
};

// Keeps the names of parameterised tests (and of their ctest entries) readable and stable.
void PrintTo(const RefusedRow& row, std::ostream* out)
{
    *out << row.name;
}

// Empty fixture: the rows given to INSTANTIATE_TEST_SUITE_P are the whole test data.
class RefusedSettings : public ::testing::TestWithParam<RefusedRow>
{
};

TEST_P(RefusedSettings, LogOnlyTheFirstProblem)
{
    LogCapture log;
    CDaemonSettings settings;
    // The load must refuse the file; the record's contents after a refusal are not checked.
    EXPECT_FALSE(testsupport::LoadRecord(LoadText(GetParam().contents), settings));
    // Both tags take five characters before the text: "ERR" is followed by two spaces, "Warn" by
    // one.
    std::vector<std::string> expected{"ERR  " + GetParam().message};
    if (!GetParam().warning.empty())
        expected.insert(expected.begin(), "Warn " + GetParam().warning);
    EXPECT_EQ(log.Tagged(), expected);
}

// The rows pin the load order: a key alone without a value is reported before any other problem;
// incomplete pairs (status, HTTP proxy, metrics) come before their own values and before the
// target; and the first of repeated keys is judged even when a later copy is valid. Listen,
// status, proxy and metrics ports allow 0, while TargetPort needs 1 to 65535. Control bytes are
// quoted escaped, as \r or \x1b, and a remark or "=" after a value is part of the value.
INSTANTIATE_TEST_SUITE_P(
    Messages, RefusedSettings,
    ::testing::Values(
        RefusedRow{"NoListenInterface", "", "Missing mandatory setting ListenInterface"},
        RefusedRow{"ListenInterfaceUnknown", "ListenInterface nosuchif0\nListenPort 80\n" + kTarget,
                   "Invalid value for ListenInterface: \"nosuchif0\" on line 1: " + kNoDevice},
        RefusedRow{"ListenInterfaceWrongCaseKey", "listeninterface 127.0.0.1\nListenPort 80\n" + kTarget,
                   "Missing mandatory setting ListenInterface", "Unknown setting listeninterface on line 1 ignored"},
        RefusedRow{"NoListenPort", "ListenInterface lo\n" + kTarget, "Missing mandatory setting ListenPort"},
        RefusedRow{"TargetPortZero", "ListenInterface lo\nListenPort 80\nTargetAddress 127.0.0.1\nTargetPort 0\n",
                   "Invalid value for TargetPort: \"0\" on line 4: not a port number from 1 to 65535"},
        // main left it aside while it chose the log; the load refuses it as every flag.
        RefusedRow{"DebugLogMaybe", kMandatory + "DebugLog maybe\n", "Invalid value for DebugLog: \"maybe\" on line 5: neither yes, on, true or 1 nor no, off, false or 0"},
        RefusedRow{"RepeatedKeyWarnedFirstValueJudged",
                   "ListenInterface lo\nListenPort 80x\n" + kTarget + "ListenPort 80\n",
                   "Invalid value for ListenPort: \"80x\" on line 2: not a port number from 0 to 65535", "Repeated setting ListenPort on line 5 ignored, the first one counts"},
        RefusedRow{"ListenPortWithRemark", "ListenInterface lo\nListenPort 80 # http\n" + kTarget,
                   "Invalid value for ListenPort: \"80 # http\" on line 2: not a port number from 0 to 65535"},
        RefusedRow{"ListenPortWithEqualsSign", "ListenInterface lo\nListenPort = 80\n" + kTarget,
                   "Invalid value for ListenPort: \"= 80\" on line 2: not a port number from 0 to 65535"},
        RefusedRow{"WindowsLineEnds", "ListenInterface lo\r\nListenPort 80\r\n" + kTarget,
                   "Invalid value for ListenInterface: \"lo\\r\" on line 1: a control character inside"},
        RefusedRow{"ListenPortBeforeTargetAddress", "ListenInterface lo\nListenPort 99999\nTargetPort 1\n",
                   "Invalid value for ListenPort: \"99999\" on line 2: not a port number from 0 to 65535"},
        // The status pair is judged before the target, and before its own values.
        RefusedRow{"StatusInterfaceAloneBeforeMissingTarget", kListen + "StatusInterface 0.0.0.0\n",
                   "StatusInterface specified but StatusPort is missing"},
        RefusedRow{"StatusPortAloneEvenIfNotANumber", kListen + "StatusPort web\n" + kTarget,
                   "StatusPort specified but StatusInterface is missing"},
        RefusedRow{"StatusInterfaceInvalid", kListen + "StatusInterface 300.1.1.1\nStatusPort 9000\n",
                   "Invalid value for StatusInterface: \"300.1.1.1\" on line 3: " + kNoDevice},
        RefusedRow{"StatusPortInvalidBeforeMissingTarget", kListen + "StatusInterface lo\nStatusPort -1\n",
                   "Invalid value for StatusPort: \"-1\" on line 4: not a port number from 0 to 65535"},
        RefusedRow{"NoTargetAddress", kListen + "TargetPort 443\n", "Missing mandatory setting TargetAddress"},
        RefusedRow{"TargetAddressUnresolvable", kListen + "TargetAddress " + kUnresolvable + "\nTargetPort 443\n",
                   "Invalid value for TargetAddress: \"" + kUnresolvable + "\" on line 3: " + ResolverText(kUnresolvable)},
        RefusedRow{"NoTargetPort", kListen + "TargetAddress 127.0.0.1\n", "Missing mandatory setting TargetPort"},
        RefusedRow{"ListenInterfaceWithRemark", "ListenInterface 127.0.0.1 # loopback only\nListenPort 80\n" + kTarget,
                   "Invalid value for ListenInterface: \"127.0.0.1 # loopback only\" on line 1: text after the address "
                   "(a remark after a value is part of the value)"},
        RefusedRow{"StatusInterfaceNameWithRemark", kListen + "StatusInterface lo\t# status\nStatusPort 9000\n",
                   "Invalid value for StatusInterface: \"lo\\t# status\" on line 3: text after the address "
                   "(a remark after a value is part of the value)"},
        RefusedRow{"TargetPortTooLarge", kListen + "TargetAddress 127.0.0.1\nTargetPort 65536\n",
                   "Invalid value for TargetPort: \"65536\" on line 4: not a port number from 1 to 65535"},
        RefusedRow{"HttpProxyHostAlone", kMandatory + "HTTPProxyHost 127.0.0.1\n",
                   "HTTPProxyHost specified but HTTPProxyPort is missing"},
        RefusedRow{"HttpProxyPortAloneEvenIfNotANumber", kMandatory + "HTTPProxyPort x\n",
                   "HTTPProxyPort specified but HTTPProxyHost is missing"},
        RefusedRow{"HttpProxyHostUnresolvable", kMandatory + "HTTPProxyHost " + kUnresolvable + "\nHTTPProxyPort 3128\n",
                   "Invalid value for HTTPProxyHost: \"" + kUnresolvable + "\" on line 5: " + ResolverText(kUnresolvable)},
        RefusedRow{"HttpProxyPortInvalid", kMandatory + "HTTPProxyHost 127.0.0.1\nHTTPProxyPort 3128x\n",
                   "Invalid value for HTTPProxyPort: \"3128x\" on line 6: not a port number from 0 to 65535"},
        RefusedRow{"TargetSessionReuseNotABoolean", kMandatory + "TargetSessionReuse always\n",
                   "Invalid value for TargetSessionReuse: \"always\" on line 5: neither yes, on, true or 1 nor no, off, false or 0"},
        RefusedRow{"TargetSessionReuseWithRemark", kMandatory + "TargetSessionReuse no # old target\n",
                   "Invalid value for TargetSessionReuse: \"no # old target\" on line 5: neither yes, on, true or 1 nor no, off, false or 0"},
        RefusedRow{"HttpProxyPairBeforeTargetSessionReuse",
                   kMandatory + "HTTPProxyPort 3128\nTargetSessionReuse always\n",
                   "HTTPProxyPort specified but HTTPProxyHost is missing"},
        RefusedRow{"ClientCertificateAlone", kMandatory + "ClientCertificate /etc/zelvan/client.pem\n",
                   "ClientCertificate specified but ClientKey is missing"},
        RefusedRow{"ClientKeyAlone", kMandatory + "ClientKey /etc/zelvan/client.key\n",
                   "ClientKey specified but ClientCertificate is missing"},
        RefusedRow{"MinTLSVersionOld", kMandatory + "MinTLSVersion 1.1\n", "Invalid value for MinTLSVersion: \"1.1\" on line 5: not 1.2 or 1.3"},
        RefusedRow{"MinTLSVersionSpelledOut", kMandatory + "MinTLSVersion TLSv1.3\n",
                   "Invalid value for MinTLSVersion: \"TLSv1.3\" on line 5: not 1.2 or 1.3"},
        RefusedRow{"HttpProxyUserAlone", kMandatory + "HTTPProxyUser alice\n",
                   "HTTPProxyUser specified but HTTPProxyPassword is missing"},
        RefusedRow{"HttpProxyPasswordAloneNeverShown", kMandatory + "HTTPProxyPassword s3cret\n",
                   "HTTPProxyPassword specified but HTTPProxyUser is missing"},
        RefusedRow{"HttpProxyUserWithColon", kMandatory + "HTTPProxyUser al:ice\nHTTPProxyPassword s3cret\n",
                   "Invalid value for HTTPProxyUser: \"al:ice\" on line 5: a colon would end the user name early"},
        RefusedRow{"HalfCloseNotABoolean", kMandatory + "HalfClose sometimes\n",
                   "Invalid value for HalfClose: \"sometimes\" on line 5: neither yes, on, true or 1 nor no, off, false or 0"},
        RefusedRow{"ProxyProtocolUnknownVersion", kMandatory + "ProxyProtocol v3\n",
                   "Invalid value for ProxyProtocol: \"v3\" on line 5: not no, v1 or v2"},
        RefusedRow{"ProxyProtocolKeyAlone", kMandatory + "ProxyProtocol\n",
                   "Invalid value for ProxyProtocol: \"\" on line 5: no value"},
        RefusedRow{"ControlBytesEscaped", kListen + "TargetAddress 127.0.0.1\nTargetPort 44\x1b[2J3\n",
                   "Invalid value for TargetPort: \"44\\x1b[2J3\" on line 4: not a port number from 1 to 65535"},
        // A key alone that needs a value is reported before any other problem.
        RefusedRow{"KeyAloneBeforeEarlierKeys", "ListenPort 99999\nUser\n",
                   "Invalid value for User: \"\" on line 2: no value"},
        RefusedRow{"ProxyProtocolBeforeMetricsPair", kMandatory + "MetricsPort 9105\nProxyProtocol v3\n",
                   "Invalid value for ProxyProtocol: \"v3\" on line 6: not no, v1 or v2"},
        RefusedRow{"MetricsPortAlone", kMandatory + "MetricsPort 9105\n",
                   "MetricsPort specified but MetricsInterface is missing"},
        RefusedRow{"MetricsPortInvalid", kMandatory + "MetricsInterface 127.0.0.1\nMetricsPort 91050\n",
                   "Invalid value for MetricsPort: \"91050\" on line 6: not a port number from 0 to 65535"},
        RefusedRow{"TargetSessionReuseBeforeMetricsPair",
                   kMandatory + "MetricsPort 9105\nTargetSessionReuse always\n",
                   "Invalid value for TargetSessionReuse: \"always\" on line 6: neither yes, on, true or 1 nor no, off, false or 0"},
        RefusedRow{"EventDetailsNotABoolean", kMandatory + "EventDetails all\n",
                   "Invalid value for EventDetails: \"all\" on line 5: neither yes, on, true or 1 nor no, off, false or 0"},
        RefusedRow{"EventDetailsBeforeReusePort", kMandatory + "ReusePort maybe\nEventDetails all\n",
                   "Invalid value for EventDetails: \"all\" on line 6: neither yes, on, true or 1 nor no, off, false or 0"},
        RefusedRow{"ReusePortNotABoolean", kMandatory + "ReusePort maybe\n",
                   "Invalid value for ReusePort: \"maybe\" on line 5: neither yes, on, true or 1 nor no, off, false or 0"},
        RefusedRow{"ProxyProtocolBeforeTheLimits", kMandatory + "ConnectTimeout x\nProxyProtocol v3\n",
                   "Invalid value for ProxyProtocol: \"v3\" on line 6: not no, v1 or v2"},
        RefusedRow{"LimitsInTheirOrder",
                   kMandatory + "ListenBacklog 0\nMaxConnections -1\nKeepAlive 2\nIdleTimeout 1.5\nConnectTimeout 1 s\n",
                   "Invalid value for ConnectTimeout: \"1 s\" on line 9: not a whole number from 0 to 2147483647"},
        RefusedRow{"IdleTimeoutFraction", kMandatory + "IdleTimeout 1.5\n", "Invalid value for IdleTimeout: \"1.5\" on line 5: not a whole number from 0 to 2147483647"},
        RefusedRow{"KeepAliveNumber", kMandatory + "KeepAlive 2\n", "Invalid value for KeepAlive: \"2\" on line 5: neither yes, on, true or 1 nor no, off, false or 0"},
        RefusedRow{"MaxConnectionsOverflow", kMandatory + "MaxConnections 2147483648\n",
                   "Invalid value for MaxConnections: \"2147483648\" on line 5: not a whole number from 0 to 2147483647"},
        RefusedRow{"ConnectTimeoutKeyAlone", kMandatory + "ConnectTimeout\n",
                   "Invalid value for ConnectTimeout: \"\" on line 5: no value"},
        RefusedRow{"ListenBacklogAboveRange", kMandatory + "ListenBacklog 65536\n",
                   "Invalid value for ListenBacklog: \"65536\" on line 5: not a whole number from 1 to 65535"}),
    RowName<RefusedRow>);

// Every key that needs a value refuses to stand alone, as the first line or as a last line
// without a line feed, in a file that is valid otherwise; a flag alone means yes (see
// AcceptedSettings).
TEST(DaemonSettings, EveryKeyThatNeedsAValueRefusesToStandAlone)
{
    // One valid value for every key that needs a value, 23 entries in all; together they form a
    // file that would load, so the only fault left is the key under test.
    const std::vector<std::pair<std::string, std::string>> valid = {
        {"ListenInterface", "lo"}, {"ListenPort", "8080"},   {"TargetAddress", "127.0.0.1"}, {"TargetPort", "443"},
        {"StatusInterface", "lo"}, {"StatusPort", "8081"},   {"HTTPProxyHost", "127.0.0.1"}, {"HTTPProxyPort", "3128"},
        {"Logger", "/bin/true"},   {"User", "daemon"},       {"LogFile", "/tmp/x.log"},      {"PidFile", "/tmp/x.pid"},
        {"TargetName", "support.example.net"}, {"ClientCertificate", "/tmp/c.pem"}, {"ClientKey", "/tmp/c.key"},
        {"MinTLSVersion", "1.3"}, {"HTTPProxyUser", "alice"}, {"HTTPProxyPassword", "secret"}, {"ProxyProtocol", "v1"},
        {"MetricsInterface", "::1"}, {"MetricsPort", "9100"}, {"Resolve", "dynamic"}, {"DNSServers", "127.0.0.1"}};
    // For each key, the other 22 lines make up the rest of the file, with each pair still complete
    // except where the key under test belongs to it.
    for (const auto& alone : valid)
    {
        std::string others;
        for (const auto& line : valid)
            if (line.first != alone.first)
                others += line.first + " " + line.second + "\n";
        const std::string last = std::to_string(valid.size());
        for (const auto& [contents, line] : {std::pair{alone.first + "\n" + others, std::string("1")},
                                             std::pair{others + alone.first, last}})
        {
            LogCapture log;
            CDaemonSettings settings;
            EXPECT_FALSE(testsupport::LoadRecord(LoadText(contents), settings)) << contents;
            // The refusal quotes an empty value in both placements, so nothing is taken from the
            // next line.
            EXPECT_EQ(log.Tagged(), std::vector<std::string>{"ERR  Invalid value for " + alone.first + ": \"\" on line " +
                                                             line + ": no value"})
                << contents;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Accepted configurations: the record as the service will see it, and a silent log.

struct AcceptedRow
{
    const char* name;
    std::string contents;
    const char* listen;
    const char* target;
    const char* httpProxy;
    const char* status;
    const char* loggerProgram;
    const char* user;
    // These defaults equal what a file without the keys gives (see MandatoryOnlyGetsDefaults), so
    // most rows stop after user.
    bool targetSessionReuse = true;
    const char* metrics = "0.0.0.0:0";
    bool eventDetails = false;
    bool reusePort = false;
};

void PrintTo(const AcceptedRow& row, std::ostream* out)
{
    *out << row.name;
}

class AcceptedSettings : public ::testing::TestWithParam<AcceptedRow>
{
};

TEST_P(AcceptedSettings, FillTheRecord)
{
    const AcceptedRow& row = GetParam();
    LogCapture log;
    CDaemonSettings settings;
    // logFile is read by main through ReadMainSettings, not by this load: the Everything row sets
    // LogFile, and the field must still keep this value.
    settings.logFile = "chosen-by-main.log";
    // No key of the rows sets it, and the load must leave it as it was.
    settings.hostCertificateFile = "untouched";
    // Whatever the record held before, the file (or the default) decides.
    settings.targetSessionReuse = !row.targetSessionReuse;
    settings.eventDetails = !row.eventDetails;
    settings.reusePort = !row.reusePort;
    ASSERT_TRUE(testsupport::LoadRecord(LoadText(row.contents), settings)) << log.Raw();
    EXPECT_EQ(log.Raw(), "");

    // Every accepted row expects a plain client side and a TLS target side.
    EXPECT_FALSE(settings.clientSsl);
    EXPECT_TRUE(settings.targetSsl);
    // Each address compares as text, so a row states address and port in a single string.
    EXPECT_EQ(AddressToString(settings.listenAddress), row.listen);
    EXPECT_EQ(AddressToString(settings.targetAddress), row.target);
    EXPECT_EQ(AddressToString(settings.httpProxyAddress), row.httpProxy);
    EXPECT_EQ(AddressToString(settings.statusAddress), row.status);
    EXPECT_EQ(settings.caCertificateFile, "");
    EXPECT_EQ(settings.hostCertificateFile, "untouched");
    EXPECT_EQ(settings.privateKeyFile, "");
    EXPECT_EQ(settings.loggerProgram, row.loggerProgram);
    EXPECT_EQ(settings.user, row.user);
    EXPECT_EQ(settings.targetSessionReuse, row.targetSessionReuse);
    EXPECT_EQ(AddressToString(settings.metricsAddress), row.metrics);
    EXPECT_EQ(settings.eventDetails, row.eventDetails);
    EXPECT_EQ(settings.reusePort, row.reusePort);
    EXPECT_EQ(settings.logFile, "chosen-by-main.log");
}

INSTANTIATE_TEST_SUITE_P(
    Records, AcceptedSettings,
    ::testing::Values(
        AcceptedRow{"MandatoryOnlyGetsDefaults", kMandatory, "127.0.0.1:8080", "127.0.0.1:443", "0.0.0.0:0",
                    "0.0.0.0:0", "", "nobody"},
        AcceptedRow{"Everything",
                    "ListenInterface lo\nListenPort 0\nStatusInterface 0.0.0.0\nStatusPort 8999\n"
                    "TargetAddress localhost\nTargetPort 8443\nHTTPProxyHost 192.0.2.10\nHTTPProxyPort 3128\n"
                    "Logger /bin/true\nUser daemon\nLogFile /ignored/here.log\nDebugLog yes\n"
                    "TargetSessionReuse no\n",
                    "127.0.0.1:0", "127.0.0.1:8443", "192.0.2.10:3128", "0.0.0.0:8999",
                    "/bin/true", "daemon", false},
        AcceptedRow{"TargetSessionReuseInAnyCase", kMandatory + "TargetSessionReuse OFF\n", "127.0.0.1:8080",
                    "127.0.0.1:443", "0.0.0.0:0", "0.0.0.0:0", "", "nobody", false},
        AcceptedRow{"TargetSessionReuseKeyAloneIsOn", kMandatory + "TargetSessionReuse\n", "127.0.0.1:8080",
                    "127.0.0.1:443", "0.0.0.0:0", "0.0.0.0:0", "", "nobody", true},
        AcceptedRow{"PortZeroKeepsPairs",
                    kMandatory + "StatusInterface lo\nStatusPort 0\nHTTPProxyHost 127.1\nHTTPProxyPort 0\n",
                    "127.0.0.1:8080", "127.0.0.1:443", "127.0.0.1:0", "127.0.0.1:0", "", "nobody"},
        AcceptedRow{"ShortFormsAndInterfaceName",
                    "ListenInterface 0x7f000001\nListenPort +81\nTargetAddress 127.1\nTargetPort 0443\n",
                    "127.0.0.1:81", "127.0.0.1:443", "0.0.0.0:0", "0.0.0.0:0", "", "nobody"},
        AcceptedRow{"LiteralOneIsAValue", kMandatory + "User 1\nStatusInterface lo\nStatusPort 1\n",
                    "127.0.0.1:8080", "127.0.0.1:443", "0.0.0.0:0", "127.0.0.1:1", "", "1"},
        AcceptedRow{"LastLineWithoutLineFeed", kMandatory + "User daemon", "127.0.0.1:8080", "127.0.0.1:443",
                    "0.0.0.0:0", "0.0.0.0:0", "", "daemon"},
        AcceptedRow{"MetricsEventDetailsAndReusePort",
                    kMandatory + "MetricsInterface lo\nMetricsPort 9105\nEventDetails Yes\nReusePort on\n",
                    "127.0.0.1:8080", "127.0.0.1:443", "0.0.0.0:0", "0.0.0.0:0", "", "nobody", true,
                    "127.0.0.1:9105", true, true}),
    RowName<AcceptedRow>);

// ---------------------------------------------------------------------------------------------
// The target's name, its TLS options and how pairs relay: what reaches the record.

struct TargetOptionsRow
{
    // The expected record fields; minTlsVersion holds the TLS protocol version code, 0x0303 for
    // 1.2 and 0x0304 for 1.3, and proxyProtocol holds 0, 1 or 2 for no, v1 or v2.
    const char* name;
    std::string contents;
    const char* targetName;
    bool verifyTargetName;
    const char* clientCertificate;
    const char* clientKey;
    int minTlsVersion;
    const char* proxyUser;
    const char* proxyPassword;
    bool halfClose;
    int proxyProtocol;
};

void PrintTo(const TargetOptionsRow& row, std::ostream* out)
{
    *out << row.name;
}

class TargetOptions : public ::testing::TestWithParam<TargetOptionsRow>
{
};

TEST_P(TargetOptions, FillTheRecord)
{
    const TargetOptionsRow& row = GetParam();
    LogCapture log;
    CDaemonSettings settings;
    // Whatever the record held before, the file (or the default) decides.
    settings.targetName = "earlier";
    settings.verifyTargetName = !row.verifyTargetName;
    settings.clientCertificateFile = settings.clientKeyFile = "earlier";
    settings.httpProxyUser = settings.httpProxyPassword = "earlier";
    // 1 and 7 are values that no row expects, so a field the load left untouched shows up as a
    // mismatch.
    settings.minTlsVersion = 1;
    settings.halfClose = !row.halfClose;
    settings.proxyProtocol = 7;
    ASSERT_TRUE(testsupport::LoadRecord(LoadText(row.contents), settings)) << log.Raw();
    EXPECT_EQ(log.Raw(), "");
    EXPECT_EQ(settings.targetName, row.targetName);
    EXPECT_EQ(settings.verifyTargetName, row.verifyTargetName);
    EXPECT_EQ(settings.clientCertificateFile, row.clientCertificate);
    EXPECT_EQ(settings.clientKeyFile, row.clientKey);
    EXPECT_EQ(settings.minTlsVersion, row.minTlsVersion);
    EXPECT_EQ(settings.httpProxyUser, row.proxyUser);
    EXPECT_EQ(settings.httpProxyPassword, row.proxyPassword);
    EXPECT_EQ(settings.halfClose, row.halfClose);
    EXPECT_EQ(settings.proxyProtocol, row.proxyProtocol);
}

// targetName stays empty when TargetAddress is an address, even in short form; a host name is sent
// as the name but not checked; TargetName sets the name and turns checking on, even when it is an
// address. A password keeps its spaces and non-ASCII bytes, and the flag words are read in any
// case.
INSTANTIATE_TEST_SUITE_P(
    Records, TargetOptions,
    ::testing::Values(
        TargetOptionsRow{"AddressTargetHasNoName", kMandatory, "", false, "", "", 0x0303, "", "", false, 0},
        TargetOptionsRow{"ShortAddressFormIsNoName", kListen + "TargetAddress 127.1\nTargetPort 443\n", "", false, "",
                         "", 0x0303, "", "", false, 0},
        TargetOptionsRow{"HostNameIsSentButNotChecked", kListen + "TargetAddress localhost\nTargetPort 443\n",
                         "localhost", false, "", "", 0x0303, "", "", false, 0},
        TargetOptionsRow{"TargetNameIsChecked",
                         kListen + "TargetAddress localhost\nTargetPort 443\nTargetName support.example.net\n",
                         "support.example.net", true, "", "", 0x0303, "", "", false, 0},
        TargetOptionsRow{"TargetNameMayBeAnAddress", kMandatory + "TargetName 127.0.0.1\n", "127.0.0.1", true, "", "",
                         0x0303, "", "", false, 0},
        TargetOptionsRow{"Everything",
                         kMandatory + "ClientCertificate /etc/zelvan/client.pem\nClientKey /etc/zelvan/client.key\n"
                                      "MinTLSVersion 1.3\nHTTPProxyUser alice\nHTTPProxyPassword p\xc3\xa4ss word\n"
                                      "HalfClose yes\nProxyProtocol v2\n",
                         "", false, "/etc/zelvan/client.pem", "/etc/zelvan/client.key", 0x0304, "alice",
                         "p\xc3\xa4ss word", true, 2},
        TargetOptionsRow{"ExplicitDefaults", kMandatory + "MinTLSVersion 1.2\nHalfClose no\nProxyProtocol no\n", "",
                         false, "", "", 0x0303, "", "", false, 0},
        TargetOptionsRow{"ProxyProtocolTextForm", kMandatory + "ProxyProtocol v1\nHalfClose ON\n", "", false, "", "",
                         0x0303, "", "", true, 1}),
    RowName<TargetOptionsRow>);

// A misspelt key starts nothing and stops nothing, but is named once, in the order of the file.
TEST(DaemonSettings, UnknownKeysAreWarnedAboutAndIgnored)
{
    LogCapture log;
    CDaemonSettings settings;
    ASSERT_TRUE(testsupport::LoadRecord(LoadText("DebugLg yes\n" + kMandatory + "Usr root\nColour\r\nDebugLg no\nUser daemon\n"),
                                  settings))
        << log.Raw();
    // The carriage return stays part of the key and is printed escaped, as \r.
    EXPECT_EQ(log.Tagged(), (std::vector<std::string>{"Warn Unknown setting DebugLg on line 1 ignored",
                                                      "Warn Unknown setting Usr on line 6 ignored",
                                                      "Warn Unknown setting Colour\\r on line 7 ignored"}));
    EXPECT_EQ(settings.user, "daemon");
}

// A key given twice is named once for each later line, in the order of the file; the first
// line's value is the one in force.
TEST(DaemonSettings, RepeatedKeysAreWarnedAboutAndTheFirstCounts)
{
    LogCapture log;
    CDaemonSettings settings;
    ASSERT_TRUE(testsupport::LoadRecord(LoadText("User alice\n" + kMandatory + "User bob\nListenPort 9\nUser carol\n"),
                                  settings))
        << log.Raw();
    // kMandatory has four line feeds, so the lines are: 6 for User bob, 7 for ListenPort 9 (a
    // repeat of the ListenPort 8080 in kMandatory) and 8 for User carol.
    int lines = static_cast<int>(std::count(kMandatory.begin(), kMandatory.end(), '\n'));
    EXPECT_EQ(log.Tagged(), (std::vector<std::string>{
                                "Warn Repeated setting User on line " + std::to_string(lines + 2) + " ignored, the first one counts",
                                "Warn Repeated setting ListenPort on line " + std::to_string(lines + 3) +
                                    " ignored, the first one counts",
                                "Warn Repeated setting User on line " + std::to_string(lines + 4) + " ignored, the first one counts"}));
    EXPECT_EQ(settings.user, "alice");
    // A load of the mandatory keys alone gives the listen address from ListenPort 8080; an equal
    // address proves that the repeated ListenPort 9 changed nothing.
    CDaemonSettings first;
    ASSERT_TRUE(testsupport::LoadRecord(LoadText(kMandatory), first));
    EXPECT_EQ(settings.listenAddress, first.listenAddress);
}

// The logger program is started long after start-up, from "/" in background mode: a relative
// path is made absolute against the directory the daemon was started in, once.
TEST(DaemonSettings, RelativeLoggerIsResolvedFromTheStartDirectory)
{
    TempDir start;
    char* previous = getcwd(nullptr, 0);
    ASSERT_NE(previous, nullptr);
    // Relative values are made absolute against the current folder, so the test works from a
    // folder it owns.
    ASSERT_EQ(chdir(start.Path().c_str()), 0);
    // The load checks that the program could be started.
    ASSERT_EQ(mkdir(start.File("bin").c_str(), 0755), 0);
    // The file name contains a space: the whole value after the key is the program's path, not a
    // program followed by an argument.
    start.Write("bin/notify --all", "#!/bin/sh\n", 0755);
    start.Write("notify", "#!/bin/sh\n", 0755);
    struct Row
    {
        const char* line;
        std::string program;
    };
    // Each row shows how the value is completed: bin/notify --all is joined to the folder,
    // ./notify is joined with its "./" kept, and /bin/true stays as it is.
    for (const Row& row : {Row{"Logger bin/notify --all\n", start.File("bin/notify --all")},
                           Row{"Logger ./notify\n", start.File("./notify")}, Row{"Logger /bin/true\n", "/bin/true"}})
    {
        LogCapture log;
        CDaemonSettings settings;
        EXPECT_TRUE(testsupport::LoadRecord(LoadText(kMandatory + row.line), settings)) << log.Raw();
        EXPECT_EQ(settings.loggerProgram, row.program) << row.line;
    }
    // The PID file is removed at shutdown, from "/" in background mode.
    LogCapture log;
    CDaemonSettings settings;
    // A file without PidFile must clear an earlier value to empty rather than keep it.
    settings.pidFile = "earlier";
    ASSERT_TRUE(testsupport::LoadRecord(LoadText(kMandatory), settings)) << log.Raw();
    EXPECT_EQ(settings.pidFile, "");
    // The same record is loaded a second time: a relative PidFile is joined to the start folder,
    // even though the file does not yet exist.
    ASSERT_TRUE(testsupport::LoadRecord(LoadText(kMandatory + "PidFile run/proxy.pid\n"), settings)) << log.Raw();
    EXPECT_EQ(settings.pidFile, start.File("run/proxy.pid"));
    // The log file is opened again at rotation, from "/" in background mode; main reads it.
    CDaemonSettings mainSettings;
    // The file holds only LogFile; only that field is checked, and the call's result is not.
    ReadMainSettings(LoadText("LogFile logs/proxy.log\n"), mainSettings);
    EXPECT_EQ(mainSettings.logFile, start.File("logs/proxy.log"));
    // Restores the folder the test started in, so later tests are not affected.
    EXPECT_EQ(chdir(previous), 0);
    free(previous);
}

TEST(DaemonSettings, AbsentPairsResetEarlierValues)
{
    // A record that already carries endpoints (from whatever created it) is brought to "not
    // configured" when the file has neither key of a pair.
    CDaemonSettings settings;
    // Nonzero ports and a nonzero status address stand for endpoints left over from before; a file
    // that names neither key of a pair must reset both to zero.
    settings.statusAddress.port = 1;
    settings.httpProxyAddress.port = 2;
    settings.statusAddress.address.s_addr = 0x01010101;
    ASSERT_TRUE(testsupport::LoadRecord(LoadText(kMandatory), settings));
    EXPECT_EQ(AddressToString(settings.statusAddress), "0.0.0.0:0");
    EXPECT_EQ(AddressToString(settings.httpProxyAddress), "0.0.0.0:0");
}

}  // namespace

// The bounds of pairs and listener: each key alone, in the forms a port takes, over the defaults.
TEST(DaemonSettings, LimitsKeepTheirDefaultsUnlessSet)
{
    struct Row
    {
        const char* lines;
        CConnectionLimits expected;
    };
    // The table's defaults, as a file without any of these keys gives them.
    CDaemonSettings loaded;
    // The defaults are taken from an actual load and then pinned by the checks below, so a change
    // to the table's defaults fails here with the value named.
    ASSERT_TRUE(testsupport::LoadRecord(LoadText(kMandatory), loaded));
    const CConnectionLimits defaults = loaded.limits;
    // Copies the defaults and applies one change, so each row's expectation differs from the
    // defaults only in the key the row sets.
    auto with = [&](auto change) {
        CConnectionLimits limits = defaults;
        change(limits);
        return limits;
    };
    const Row rows[] = {
        {"", defaults},
        {"ConnectTimeout 0\n", with([](CConnectionLimits& l) { l.connectTimeout = 0; })},
        {"ConnectTimeout +5\n", with([](CConnectionLimits& l) { l.connectTimeout = 5; })},
        {"IdleTimeout 3600\n", with([](CConnectionLimits& l) { l.idleTimeout = 3600; })},
        {"DeliveryTimeout 0\n", with([](CConnectionLimits& l) { l.deliveryTimeout = 0; })},
        {"DeliveryTimeout 3\n", with([](CConnectionLimits& l) { l.deliveryTimeout = 3; })},
        {"KeepAlive off\n", with([](CConnectionLimits& l) { l.keepAlive = false; })},
        {"MaxConnections 2147483647\n", with([](CConnectionLimits& l) { l.maxConnections = 2147483647; })},
        {"ListenBacklog 1\n", with([](CConnectionLimits& l) { l.listenBacklog = 1; })},
        {"ListenBacklog 65535\n", with([](CConnectionLimits& l) { l.listenBacklog = 65535; })},
    };
    // The pinned defaults: connect 30, idle 0, delivery 60, keep-alive on, no connection cap (0)
    // and a backlog of 0.
    EXPECT_EQ(defaults.connectTimeout, 30u);
    EXPECT_EQ(defaults.idleTimeout, 0u);
    EXPECT_EQ(defaults.deliveryTimeout, 60u);
    EXPECT_TRUE(defaults.keepAlive);
    EXPECT_EQ(defaults.maxConnections, 0u);
    EXPECT_EQ(defaults.listenBacklog, 0) << "the kernel's limit";
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.lines);
        LogCapture log;
        CDaemonSettings settings;
        // Whatever the record held before, the file (or the default) decides.
        settings.limits.connectTimeout = 7;
        settings.limits.keepAlive = !row.expected.keepAlive;
        ASSERT_TRUE(testsupport::LoadRecord(LoadText(kMandatory + row.lines), settings)) << log.Raw();
        EXPECT_EQ(settings.limits.connectTimeout, row.expected.connectTimeout);
        EXPECT_EQ(settings.limits.idleTimeout, row.expected.idleTimeout);
        EXPECT_EQ(settings.limits.deliveryTimeout, row.expected.deliveryTimeout);
        EXPECT_EQ(settings.limits.keepAlive, row.expected.keepAlive);
        EXPECT_EQ(settings.limits.maxConnections, row.expected.maxConnections);
        EXPECT_EQ(settings.limits.listenBacklog, row.expected.listenBacklog);
    }
}

// ---------------------------------------------------------------------------------------------
// IPv6 endpoints, the way names are resolved and the DNS servers.

struct AddressRow
{
    // name becomes the test's name; listen, status and metrics hold AddressToString text, and
    // dnsServers holds the Joined list of servers.
    const char* name;
    std::string contents;
    std::string listen;
    std::string status;
    std::string target;     // every address of the target host, AddressToString, comma-separated
    std::string httpProxy;  // the same for the HTTP proxy
    bool dynamic;
    std::string dnsServers;
    std::string error;      // the one error line when the load must fail
    std::string metrics = "0.0.0.0:0";
};

void PrintTo(const AddressRow& row, std::ostream* out)
{
    *out << row.name;
}

std::string Joined(const std::vector<CAddress>& addresses)
{
    std::string text;
    for (const CAddress& address : addresses)
        text += (text.empty() ? "" : ",") + AddressToString(address);
    return text;
}

class AddressSettings : public ::testing::TestWithParam<AddressRow>
{
};

TEST_P(AddressSettings, ReadEveryFamilyAndTheResolverChoices)
{
    const AddressRow& row = GetParam();
    LogCapture log;
    CDaemonSettings settings;
    bool loaded = testsupport::LoadRecord(LoadText(row.contents), settings);
    // Rows with an error check only the log, since the record is not looked at after a refusal.
    if (!row.error.empty())
    {
        EXPECT_FALSE(loaded);
        EXPECT_EQ(log.Tagged(), std::vector<std::string>{"ERR  " + row.error});
        return;
    }
    ASSERT_TRUE(loaded) << log.Raw();
    // An empty tag list also rules out warnings, so each key in the row must be known.
    EXPECT_EQ(log.Tagged(), std::vector<std::string>{}) << "every key is known";
    EXPECT_EQ(AddressToString(settings.listenAddress), row.listen);
    EXPECT_EQ(AddressToString(settings.statusAddress), row.status);
    // The target may hold several addresses; with dynamic resolution and an unresolvable name the
    // list is empty, and the load still succeeds.
    EXPECT_EQ(Joined(settings.targetHost.addresses), row.target);
    EXPECT_EQ(Joined(settings.httpProxyHost.addresses), row.httpProxy);
    EXPECT_EQ(settings.resolveDynamic, row.dynamic);
    EXPECT_EQ(Joined(settings.dnsServers), row.dnsServers);
    EXPECT_EQ(AddressToString(settings.metricsAddress), row.metrics);
}

// IPv6 endpoints print in brackets, and HTTPProxyHost accepts a bracketed address. "lo ipv6" picks
// the interface's IPv6 address, ::1. DNSServers entries are split by commas or spaces and take
// port 53 when none is given; an IPv6 address needs brackets to carry a port, so 2001:db8::1:5353
// is all address. A port of 0 or a host name is refused.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, AddressSettings,
    ::testing::Values(
        AddressRow{"IPv6Literals",
                   "ListenInterface ::1\nListenPort 80\nStatusInterface ::\nStatusPort 81\nTargetAddress 2001:db8::1\n"
                   "TargetPort 443\nHTTPProxyHost [2001:db8::2]\nHTTPProxyPort 3128\nMetricsInterface ::1\n"
                   "MetricsPort 9100\n",
                   "[::1]:80", "[::]:81", "[2001:db8::1]:443", "[2001:db8::2]:3128", false, "", "", "[::1]:9100"},
        AddressRow{"InterfaceByItsIPv6Address",
                   "ListenInterface lo ipv6\nListenPort 80\nMetricsInterface lo ipv6\nMetricsPort 9100\n" + kTarget,
                   "[::1]:80", "0.0.0.0:0", "127.0.0.1:443", "", false, "", "", "[::1]:9100"},
        AddressRow{"DynamicKeepsANameForLater",
                   kListen + "Resolve dynamic\nTargetAddress " + kUnresolvable + "\nTargetPort 443\n", "127.0.0.1:8080",
                   "0.0.0.0:0", "", "", true, "", ""},
        AddressRow{"DynamicTakesALiteralAsItIs", kListen + "Resolve dynamic\n" + kTarget, "127.0.0.1:8080", "0.0.0.0:0",
                   "127.0.0.1:443", "", true, "", ""},
        AddressRow{"DnsServersWithAndWithoutPorts",
                   kMandatory + "DNSServers 192.0.2.53, 127.0.0.1:5353 [::1]:53535 2001:db8::53\n", "127.0.0.1:8080",
                   "0.0.0.0:0", "127.0.0.1:443", "", false,
                   "192.0.2.53:53,127.0.0.1:5353,[::1]:53535,[2001:db8::53]:53", ""},
        AddressRow{"ResolveUnknownWord", kMandatory + "Resolve later\n", "", "", "", "", false, "",
                   "Invalid value for Resolve: \"later\" on line 5: not startup or dynamic"},
        AddressRow{"DnsServerName", kMandatory + "DNSServers ns.example\n", "", "", "", "", false, "",
                   "Invalid value for DNSServers: \"ns.example\" on line 5: not a list of server addresses, each with an optional port"},
        // Without brackets every group belongs to the address.
        AddressRow{"DnsServerUnbracketedIPv6IsAllAddress", kMandatory + "DNSServers 2001:db8::1:5353\n", "127.0.0.1:8080",
                   "0.0.0.0:0", "127.0.0.1:443", "", false, "[2001:db8::1:5353]:53", ""},
        AddressRow{"DnsServerPortZero", kMandatory + "DNSServers 127.0.0.1:0\n", "", "", "", "", false, "",
                   "Invalid value for DNSServers: \"127.0.0.1:0\" on line 5: not a list of server addresses, each with an optional port"},
        AddressRow{"ListenInterfaceWithoutIPv6", "ListenInterface nosuchif0 ipv6\nListenPort 80\n" + kTarget, "", "",
                   "", "", false, "", "Invalid value for ListenInterface: \"nosuchif0 ipv6\" on line 1: No such device"},
        // The resolver's own text follows, whatever the families asked for.
        AddressRow{"UnresolvableProxyName",
                   kMandatory + "HTTPProxyHost " + kUnresolvable + "\nHTTPProxyPort 3128\n", "", "", "", "", false, "",
                   "Invalid value for HTTPProxyHost: \"" + kUnresolvable + "\" on line 5: Name or service not known"},
        AddressRow{"MetricsInterfaceUnknown", kMandatory + "MetricsInterface nosuchif0\nMetricsPort 9100\n", "", "",
                   "", "", false, "", "Invalid value for MetricsInterface: \"nosuchif0\" on line 5: No such device"}),
    RowName<AddressRow>);
