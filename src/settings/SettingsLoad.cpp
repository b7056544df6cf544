/*
 * Reads the configuration file and turns it into a daemon settings record. The main rows are read
 * first, so the caller can redirect logging, and then the whole table is loaded and the derived
 * fields are filled. The parsed file is handed back only when the record was built.
 */
#include "settings/SettingsLoad.h"

#include <cstring>

#include "log/Logger.h"
#include "settings/SettingsTable.h"

bool ReadConfigFile(const std::string& path, CConfigFile& config)
{
    int error = 0;
    if (config.Load(path, &error))
        return true;
    g_Logger.Log(LOG_ERROR) << "Could not read configuration file " << path << ": " << strerror(error) << "\n";
    return false;
}

std::optional<CDaemonSettings> LoadSettings(const std::string& path, const CChooseLog& chooseLog, CConfigFile* file)
{
    CConfigFile config;
    if (!ReadConfigFile(path, config))
        return std::nullopt;
    CDaemonSettings mainSettings;
    ReadMainSettings(config, mainSettings);
    chooseLog(mainSettings);
    std::optional<CDaemonSettings> settings = BuildDaemonSettings(config, mainSettings);
    if (!settings)
        g_Logger.Log(LOG_ERROR) << "Invalid configuration file " << path;
    else if (file != nullptr)
        *file = std::move(config);
    return settings;
}

std::optional<CDaemonSettings> BuildDaemonSettings(const CConfigFile& config, const CDaemonSettings& mainSettings)
{
    CDaemonSettings settings;
    // No table row sets these two fields, so the values given here are the only ones they get.
    settings.clientSsl = false;
    settings.targetSsl = true;
    // Copied from main's rows, since the table load only checks MAIN rows and leaves their fields
    // as they are.
    settings.logFile = mainSettings.logFile;
    settings.debugLog = mainSettings.debugLog;
    if (!LoadSettingsTable(config, settings) || !DeriveDaemonSettings(settings))
        return std::nullopt;
    return settings;
}
