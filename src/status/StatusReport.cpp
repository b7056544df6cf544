/*
 * Builds the status report in a fixed stack buffer. The start time is first turned into local-time
 * text, then one snprintf fills the six labelled lines, and the result is cut to what the buffer
 * actually held.
 */
#include "status/StatusReport.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace
{
// Room for a host name of 253 characters beside the rest.
const int STATUS_REPORT_SIZE = 640;
}  // namespace

std::string StatusReportText(const CAddress& listen, const std::string& target, const CRelayCounters& counters)
{
    // Stays empty when localtime_r fails, so the report then shows a blank start time.
    char started[30] = "";
    time_t startTime = static_cast<time_t>(counters.startTime);
    struct tm local;
    if (localtime_r(&startTime, &local) != nullptr)
        strftime(started, sizeof(started), "%b-%d %T", &local);
    char report[STATUS_REPORT_SIZE];
    int length = snprintf(report, sizeof(report),
                          "Listen address    : %s\nTarget address    : %s\nRunning since     : %s\n"
                          "Open connections  : %lu\nFailed connections: %lu\nTotal connections : %lu\n",
                          AddressToString(listen).c_str(), target.c_str(), started,
                          static_cast<unsigned long>(counters.openConnections),
                          static_cast<unsigned long>(counters.failedConnections),
                          static_cast<unsigned long>(counters.totalConnections));
    // snprintf returns the length it wanted, which can exceed the buffer; the min keeps the copy
    // within the 639 bytes written before the terminator.
    if (length < 0)
        return std::string();
    return std::string(report, std::min(static_cast<size_t>(length), sizeof(report) - 1));
}
