#pragma once

// The metrics port as a scraper sees it: one request, its answer read to the end, and the
// samples of a 200 answer as a real Prometheus parser (python3-prometheus-client) reads them.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace testsupport
{

// One scrape, as Prometheus asks for it.
inline constexpr char kScrape[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/plain\r\n\r\n";

// The configuration lines of a metrics port on 127.0.0.1, for DaemonConfig::extraLines.
std::string MetricsLines(unsigned short port);

// Whether /usr/bin/python3 can import the parser.
bool HasMetricsParser();

// Sends the request on a new connection to 127.0.0.1:port and reads until the end; the answer.
std::string Exchange(unsigned short port, const std::string& request);

// Every sample as "name{label="value",...}" (labels sorted) with its value.
using Samples = std::map<std::string, double>;

// The samples of a 200 answer as the parser read them (its text is written into folder); fails
// the test on anything else.
Samples Scrape(unsigned short port, const TempDir& folder);

// The value of one sample; fails the test (and gives -1) when there is none.
double Value(const Samples& samples, const std::string& key);

}  // namespace testsupport

// Skips the current test, with the reason shown, when the parser is not installed.
#define REQUIRE_PARSER()                                                                                 \
    do                                                                                                   \
    {                                                                                                    \
        if (!::testsupport::HasMetricsParser())                                                          \
            GTEST_SKIP() << "/usr/bin/python3 cannot import prometheus_client (python3-prometheus-client)"; \
    } while (0)
