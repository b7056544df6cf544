#pragma once

#include <string>

#include "common/Address.h"
#include "relay/RelayCounters.h"

// The status port's six lines: the listening and the target address, the start time (local
// time, "%b-%d %T", no year) and the open, failed and total connections, each label padded so
// that every colon stands in column 19 and each line ended by a line feed. target is the
// target's address as text, or its name while the name waits for its look-up.
std::string StatusReportText(const CAddress& listen, const std::string& target, const CRelayCounters& counters);
