/*
 * Scrapes the daemon's metrics port over plain loopback TCP and reads the body with python3's
 * prometheus_client parser, so samples are checked as a real scraper would see them. Exchange
 * sends one request and reads until the daemon closes. Scrape checks the status line and content
 * type, writes the body to a file in the test's folder, runs the embedded script on that file, and
 * turns each printed line back into a map entry. HasMetricsParser lets a test skip before any of
 * this when the module is missing.
 */
#include "support/MetricsScrape.h"

#include <unistd.h>

#include <sstream>

#include "support/DaemonProcess.h"

namespace testsupport
{

namespace
{

// The script run by this interpreter asserts that every family has HELP text, so a family without
// it makes the parser exit non-zero and fails Scrape.
const char kParser[] = "/usr/bin/python3";
// Every sample as "name{label="value",...} value", labels sorted, one per line.
const char kParserScript[] =
    "import sys\n"
    "from prometheus_client.parser import text_string_to_metric_families\n"
    "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
    "    assert family.documentation, family.name\n"
    "    for s in family.samples:\n"
    "        labels = ','.join('%s=\"%s\"' % item for item in sorted(s.labels.items()))\n"
    "        print('%s{%s} %r' % (s.name, labels, float(s.value)))\n";

}  // namespace

std::string MetricsLines(unsigned short port)
{
    return "MetricsInterface 127.0.0.1\nMetricsPort " + std::to_string(port) + "\n";
}

bool HasMetricsParser()
{
    ProcessResult probe = RunProgram({kParser, "-c", "import prometheus_client.parser"});
    return probe.finished && probe.exitStatus == 0;
}

std::string Exchange(unsigned short port, const std::string& request)
{
    int fd = ConnectLoopback(port);
    if (fd < 0)
        return "";
    SendAll(fd, request.data(), request.size());
    std::string answer = RecvUntilClose(fd, 10000);
    close(fd);
    return answer;
}

Samples Scrape(unsigned short port, const TempDir& folder)
{
    std::string answer = Exchange(port, kScrape);
    // The body starts after the first blank line; with none, an empty body is written and the
    // parser yields no samples.
    size_t body = answer.find("\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << answer.substr(0, 200);
    std::string file = folder.Write("metrics.txt", body == std::string::npos ? "" : answer.substr(body + 4));
    ProcessResult parsed = RunProgram({kParser, "-c", kParserScript, file});
    EXPECT_TRUE(parsed.finished && parsed.exitStatus == 0) << parsed.err << "\n" << ReadFile(file);
    Samples samples;
    std::istringstream lines(parsed.out);
    std::string line;
    while (std::getline(lines, line))
    {
        // The value is after the last space, since a label value may contain spaces but a printed
        // float cannot: "up{} 1.0" gives key "up{}" and 1.0.
        size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

double Value(const Samples& samples, const std::string& key)
{
    auto found = samples.find(key);
    EXPECT_NE(found, samples.end()) << key;
    return found == samples.end() ? -1 : found->second;
}

}  // namespace testsupport
