/*
 * Renders a CRelayCounters snapshot and the build information as one text page of metrics.
 * FormatMetrics calls one helper per group in a fixed order, and each helper appends to the same
 * string. Each helper opens a metric with Describe's HELP and TYPE lines and then writes all of
 * that metric's samples through Sample, so the lines of one metric stay together. Label writes
 * escaped label pairs, and the Number overloads turn counts and durations into sample values.
 */
#include "status/MetricsReport.h"

#include <cinttypes>
#include <cstdio>

namespace
{
// Put before every metric name, in the HELP and TYPE lines as well as in the samples.
const char PREFIX[] = "zelvanproxy_";

// The help text goes out as given, so it must hold no line break, which would end the HELP line
// early.
void Describe(std::string& out, const char* name, const char* type, const char* help)
{
    out.append("# HELP ").append(PREFIX).append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(PREFIX).append(name).append(" ").append(type).append("\n");
}

// labels: "" or the text between the braces, values already escaped.
void Sample(std::string& out, const char* name, const std::string& labels, const std::string& value)
{
    // With name "draining", empty labels and value "1", this writes the prefix, then "draining 1"
    // and a newline.
    out.append(PREFIX).append(name);
    if (!labels.empty())
        out.append("{").append(labels).append("}");
    out.append(" ").append(value).append("\n");
}

// Counts go out as exact integers. A double argument picks the non-template overload below,
// because overload resolution prefers a non-template function on an equal match.
template <typename T>
std::string Number(T count)
{
    return std::to_string(count);
}

std::string Number(double value)
{
    char number[40];
    // %.17g gives enough significant digits to carry a double back unchanged and drops trailing
    // zeros, so 2500 ms divided by 1000.0 prints as 2.5.
    snprintf(number, sizeof(number), "%.17g", value);
    return number;
}

// Builds name="value" with backslash, quote and newline escaped: a value of a"b gives
// reason="a\"b", and a line break becomes the two characters \n.
std::string Label(const char* name, const std::string& value)
{
    std::string text = std::string(name) + "=\"";
    for (char c : value)
    {
        if (c == '\\' || c == '"')
            text += '\\';
        if (c == '\n')
            text += "\\n";
        else
            text += c;
    }
    return text + "\"";
}

void FormatConnections(std::string& out, const CRelayCounters& counters)
{
    Describe(out, "open_connections", "gauge", "Pairs whose target connection stands and that have not ended.");
    Sample(out, "open_connections", "", Number(counters.openConnections));
    Describe(out, "lingering_sockets", "gauge",
             "Sockets of ended connections that wait for their peer's end before they close; not open connections.");
    Sample(out, "lingering_sockets", "", Number(counters.fromOwners.lingeringSockets));
    Describe(out, "draining", "gauge", "1 while the daemon drains: it takes no more clients and ends once its pairs have.");
    // The flag becomes 1 or 0, since every sample value must be a number.
    Sample(out, "draining", "", Number(counters.fromOwners.draining ? 1 : 0));
    Describe(out, "connections_total", "counter", "Clients accepted (the status report's total).");
    Sample(out, "connections_total", "", Number(counters.totalConnections));
    Describe(out, "failed_connections_total", "counter",
             "Pairs that ended before their target connection stood (the status report's failed).");
    Sample(out, "failed_connections_total", "", Number(counters.failedConnections));
    Describe(out, "accept_pauses_total", "counter", "Times accepting paused because descriptors or memory ran out.");
    Sample(out, "accept_pauses_total", "", Number(counters.fromOwners.acceptPauses));
    Describe(out, "connection_limit_seconds_total", "counter",
             "Time accepting stayed paused because MaxConnections pairs were open, in seconds.");
    Sample(out, "connection_limit_seconds_total", "", Number(counters.fromOwners.connectionLimitMs / 1000.0));
}

void FormatRefusals(std::string& out, const CRelayCounters& counters)
{
    Describe(out, "refused_connections_total", "counter",
             "Clients closed right after accept, by reason (AllowFrom, MaxConnectionsPerClient); not in "
             "connections_total.");
    // One series per reason, written even at 0, so every reason is visible before its first
    // refusal.
    for (int reason = 0; reason < CClientAccess::REFUSE_COUNT; ++reason)
        Sample(out, "refused_connections_total", Label("reason", CClientAccess::RefusalName(reason)),
               Number(counters.refusedConnections[reason]));
}

void FormatFailures(std::string& out, const CRelayCounters& counters)
{
    Describe(out, "connection_failures_total", "counter",
             "Failed connections by the stage of the set-up that failed; a proxy's answer by its status code.");
    // Each stage yields one series, except the proxy's answer, which is split further by a code
    // label; its samples join both labels with a comma, as stage="proxy_answer",code="502".
    for (int stage = 0; stage < ISocketOp::STAGE_COUNT; ++stage)
    {
        std::string labels = Label("stage", FailureStageName(stage));
        if (stage != ISocketOp::STAGE_PROXY_ANSWER)
        {
            Sample(out, "connection_failures_total", labels, Number(counters.failuresByStage[stage]));
            continue;
        }
        // "none" is always there; a code appears with its first failure.
        auto none = counters.proxyAnswers.find(-1);
        Sample(out, "connection_failures_total", labels + "," + Label("code", "none"),
               Number(none != counters.proxyAnswers.end() ? none->second : uint64_t{0}));
        for (const auto& answer : counters.proxyAnswers)
            if (answer.first >= 0)
                Sample(out, "connection_failures_total", labels + "," + Label("code", std::to_string(answer.first)),
                       Number(answer.second));
    }
}

void FormatTraffic(std::string& out, const CRelayCounters& counters)
{
    Describe(out, "relayed_bytes_total", "counter", "Bytes relayed, by direction.");
    Sample(out, "relayed_bytes_total", Label("direction", "to_target"), Number(counters.bytesToTarget));
    Sample(out, "relayed_bytes_total", Label("direction", "to_client"), Number(counters.bytesToClient));
    Describe(out, "pairs_ended_total", "counter", "Connected pairs that ended, by cause.");
    for (int cause = 0; cause < CRelayCounters::END_CAUSE_COUNT; ++cause)
        Sample(out, "pairs_ended_total", Label("cause", CRelayCounters::EndCauseName(cause)),
               Number(counters.endedPairs[cause]));
}

void FormatSetup(std::string& out, const CRelayCounters& counters)
{
    Describe(out, "setup_duration_seconds", "histogram", "Time from accepting a client to relaying its bytes.");
    uint64_t cumulative = 0;
    char bound[32];
    // setupBuckets holds one count more than SETUP_BUCKETS; the last is for setups beyond the
    // largest bound and enters only +Inf. Each le sample is a running sum: with counts 2 and 3 in
    // two buckets and 1 beyond, the lines read 2, 5, then 6 for +Inf.
    for (int bucket = 0; bucket < CRelayCounters::SETUP_BUCKET_COUNT; ++bucket)
    {
        cumulative += counters.setupBuckets[bucket];
        snprintf(bound, sizeof(bound), "%g", CRelayCounters::SETUP_BUCKETS[bucket]);
        Sample(out, "setup_duration_seconds_bucket", Label("le", bound), Number(cumulative));
    }
    cumulative += counters.setupBuckets[CRelayCounters::SETUP_BUCKET_COUNT];
    Sample(out, "setup_duration_seconds_bucket", Label("le", "+Inf"), Number(cumulative));
    Sample(out, "setup_duration_seconds_sum", "", Number(counters.setupSecondsSum));
    // The count equals the +Inf bucket, as a histogram's total must.
    Sample(out, "setup_duration_seconds_count", "", Number(cumulative));
    Describe(out, "target_handshakes_total", "counter", "TLS handshakes with the target, full or resumed.");
    Sample(out, "target_handshakes_total", Label("kind", "full"), Number(counters.fullHandshakes));
    Sample(out, "target_handshakes_total", Label("kind", "resumed"), Number(counters.resumedHandshakes));
}

void FormatProcess(std::string& out, const CRelayCounters& counters, const CBuildInfo& build)
{
    Describe(out, "logger_launches_total", "counter", "Logger programs started.");
    Sample(out, "logger_launches_total", "", Number(counters.fromOwners.loggerLaunches));
    Describe(out, "logger_failures_total", "counter", "Logger program starts that failed.");
    Sample(out, "logger_failures_total", "", Number(counters.fromOwners.loggerFailures));
    Describe(out, "start_time_seconds", "gauge", "Start time of the daemon since the Unix epoch, in seconds.");
    Sample(out, "start_time_seconds", "", Number(counters.startTime));
    Describe(out, "build_info", "gauge", "Version of the daemon and of its TLS library; always 1.");
    // The sample is always 1; the versions ride in the labels, escaped by Label like any value.
    Sample(out, "build_info", Label("version", build.version) + "," + Label("openssl", build.sslVersion), Number(1));
}
}  // namespace

std::string FormatMetrics(const CRelayCounters& counters, const CBuildInfo& build)
{
    std::string out;
    // This only spares reallocations while appending; a longer page still grows the string.
    out.reserve(4096);
    FormatConnections(out, counters);
    FormatRefusals(out, counters);
    FormatFailures(out, counters);
    FormatTraffic(out, counters);
    FormatSetup(out, counters);
    FormatProcess(out, counters, build);
    return out;
}
