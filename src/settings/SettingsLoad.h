#pragma once

#include <functional>
#include <optional>
#include <string>

#include "config/ConfigFile.h"
#include "settings/DaemonSettings.h"

// Reads the configuration file at path into config; on failure logs "Could not read
// configuration file" with the path and the system's reason.
bool ReadConfigFile(const std::string& path, CConfigFile& config);

// Given the main rows (LogFile, DebugLog) once they are read and before the rest is: start-up
// points the log where they say, so that the load's own messages already go there; a daemon in
// the foreground clears logFile, since its log stays on standard output.
using CChooseLog = std::function<void(CDaemonSettings& mainRows)>;

// The record from the file as every reader of it builds one: start-up, its check (-t) and a
// reload. The file, the main rows handed to chooseLog, then the record (BuildDaemonSettings).
// Nothing after the messages of what is wrong, the last of them "Invalid configuration file"
// and the path when the file was read but refused. file, where given, receives the file as read,
// for the checks that name a key's line.
std::optional<CDaemonSettings> LoadSettings(const std::string& path, const CChooseLog& chooseLog,
                                            CConfigFile* file = nullptr);

// The record start-up runs on, built once from the settings table: every key checked in the
// table's order, the first problem logged as one LOG_ERROR line naming the key, each unknown key
// and repeated line with a LOG_WARN line first; then the fields derived from them
// (DeriveDaemonSettings). logFile and debugLog are main's (ReadMainSettings), taken as given.
// Nothing when a setting was refused.
std::optional<CDaemonSettings> BuildDaemonSettings(const CConfigFile& config, const CDaemonSettings& mainSettings);
