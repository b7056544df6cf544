// What the log says when the HTTP proxy on the way to the target fails: a reset after the
// request is named as one, and a refusal is quoted escaped, on one line, whatever bytes the
// proxy (or whatever answers on its port) put in it.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/DaemonFixture.h"
#include "support/ScriptedProxy.h"
#include "support/TestSupport.h"

using namespace testsupport;

namespace
{

struct ProxyFailure
{
    const char* name;
    const char* reply;
    ScriptedProxy::After after;
    // The end of the daemon's error line, after "Error connecting to HTTP proxy: ", and the
    // lines that follow it up to the closing "---".
    std::vector<std::string> reported;
};

void PrintTo(const ProxyFailure& row, std::ostream* out)
{
    *out << row.name;
}

class DaemonProxyFailures : public ::testing::TestWithParam<ProxyFailure>
{
};

TEST_P(DaemonProxyFailures, AreReportedWithTheirReasonOnLinesOfTheirOwn)
{
    const ProxyFailure& row = GetParam();
    ScriptedProxy proxy(row.reply, row.after);
    unsigned short targetPort = UnusedPort();
    DaemonFixture daemon;
    daemon.ExpectError("Error connecting to HTTP proxy: ");
    ASSERT_TRUE(daemon.Start(
        DaemonConfig(targetPort, "HTTPProxyHost 127.0.0.1\nHTTPProxyPort " + std::to_string(proxy.Port()) + "\n")));

    int client = ConnectLoopback(daemon.ListenPort());
    ASSERT_GE(client, 0);
    std::string event;
    std::string log;
    ASSERT_NO_FATAL_FAILURE(ExpectDroppedClient(daemon, client, targetPort, &event, &log));
    ASSERT_TRUE(daemon.Stop());
    log = daemon.Log();

    std::vector<std::string> lines = LogLines(log);
    size_t first = 0;
    while (first < lines.size() && lines[first].find("Error connecting to HTTP proxy: ") == std::string::npos)
        ++first;
    ASSERT_LT(first, lines.size()) << log;
    std::string head = lines[first].substr(lines[first].find("Error connecting to HTTP proxy: ") + 32);
    std::vector<std::string> reported{head};
    for (size_t i = first + 1; i < lines.size() && reported.size() < row.reported.size(); ++i)
        reported.push_back(lines[i]);
    EXPECT_EQ(reported, row.reported) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "a terminal sequence reached the log";
    // Only the daemon's own shutdown line reads as one (a forged line on a line of its own would
    // lose its stamp here too); the forged one stays inside the quote.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Info Remote Support Proxy shutting down"), 1) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, DaemonProxyFailures,
    ::testing::Values(
        ProxyFailure{"ResetAfterRequest", "", ScriptedProxy::RESET,
                     {"Error while reading HTTP response: \"Connection reset by peer\""}},
        ProxyFailure{"RefusalWithForgedLinesAndEscapes",
                     "HTTP/1.1 403 \x1b[1;31mForbidden\x1b[0m\r\nX-Note: a\rb\n"
                     "Dec-16 00:00:00 Info Remote Support Proxy shutting down\r\n\r\n",
                     ScriptedProxy::CLOSE,
                     {"Unexpected HTTP response:", "---",
                      "HTTP/1.1 403 \\x1b[1;31mForbidden\\x1b[0m\\r\\nX-Note: a\\rb\\n"
                      "Dec-16 00:00:00 Info Remote Support Proxy shutting down\\r\\n\\r\\n",
                      "---"}}),
    [](const ::testing::TestParamInfo<ProxyFailure>& info) { return std::string(info.param.name); });

}  // namespace
