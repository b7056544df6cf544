#pragma once

#include "config/ConfigFile.h"
#include "settings/DaemonSettings.h"

namespace testsupport
{
// The record start-up's load builds from config, into settings: every field a key fills is
// replaced, while logFile and debugLog (main's) and the client side's certificate fields (no key
// fills them) stay as they were. False, with settings unchanged, when the load refused the file.
bool LoadRecord(const CConfigFile& config, CDaemonSettings& settings);
}  // namespace testsupport
