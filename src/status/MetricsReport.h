#pragma once

#include <string>

#include "relay/RelayCounters.h"

// What the build is made of, shown as the labels of the build information gauge.
struct CBuildInfo
{
    std::string version;
    std::string sslVersion;
};

// The counters in the Prometheus text exposition format, version 0.0.4: every metric with its
// HELP and TYPE lines, every labelled series present from the start (at 0) so that a query
// never meets a series that appears only after the first failure of its kind.
std::string FormatMetrics(const CRelayCounters& counters, const CBuildInfo& build);
