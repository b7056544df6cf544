#include <cstdlib>
#include <cstring>
#include <optional>

#include "config/ConfigFile.h"
#include "log/Logger.h"
#include "shell/CommandLine.h"
#include "settings/DaemonSettings.h"
#include "settings/SettingsTable.h"
#include "shell/Service.h"
#include "lifecycle/Takeover.h"

int main(int argc, char** argv)
{
    if (StartedForTakeover())
        g_Logger.TagLines(true);
    CStartOptions options;
    int exitStatus = 0;
    if (!ParseCommandLine(argc, argv, options, exitStatus))
        return exitStatus;

    // Read while the log still goes to standard output, so a missing file is always seen there.
    CConfigFile config;
    int error = 0;
    if (!config.Load(options.configPath, &error))
    {
        g_Logger.Log(LOG_ERROR) << "Could not read configuration file " << options.configPath << ": "
                                << strerror(error) << "\n";
        return 1;
    }
    if (options.printStatus)
    {
        PrintStatusAddress(config);
        exit(0);
    }

    // LogFile and DebugLog first, so that the load's own messages already go where the log goes.
    CDaemonSettings mainSettings;
    ReadMainSettings(config, mainSettings);
    // A check writes its messages where the operator who runs it reads them, and only tries
    // whether the log file could be opened.
    if (!options.background)
        mainSettings.logFile.clear();
    // LogFile without a value stays on standard output, where the settings load refuses it.
    else if (!mainSettings.logFile.empty() && !options.checkOnly)
    {
        g_Logger.Open(mainSettings.logFile.c_str());  // falls back to standard output and says so itself
        g_Logger.EchoErrors(true);  // until the service detaches
    }
    g_Logger.SetDebug(options.debug || mainSettings.debugLog);

    const std::optional<CDaemonSettings> settings = BuildDaemonSettings(config, mainSettings);
    if (!settings)
    {
        g_Logger.Log(LOG_ERROR) << "Invalid configuration file " << options.configPath;
        return 1;
    }
    if (options.checkOnly)
    {
        if (!CheckPidFileFolder(config, settings->pidFile))
        {
            g_Logger.Log(LOG_ERROR) << "Invalid configuration file " << options.configPath;
            return 1;
        }
        return CheckService(*settings, options.configPath);
    }
    CServiceOptions service;
    service.configPath = options.configPath;
    service.background = options.background;
    service.debug = options.debug;
    service.start = CProgramStart::Capture(argc, argv);
    return RunService(*settings, service);
}
