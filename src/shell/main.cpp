#include <optional>

#include "config/ConfigFile.h"
#include "lifecycle/Takeover.h"
#include "log/Logger.h"
#include "settings/DaemonSettings.h"
#include "settings/SettingsLoad.h"
#include "shell/CommandLine.h"
#include "shell/Service.h"

namespace
{
// Between the main rows and the rest of the file, so that the load's own messages already go
// where the log goes.
void ChooseStartLog(const CStartOptions& options, CDaemonSettings& mainSettings)
{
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
}
}  // namespace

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
    if (options.printStatus)
        return ReadConfigFile(options.configPath, config) ? PrintStatusAddress(config) : 1;
    const std::optional<CDaemonSettings> settings = LoadSettings(
        options.configPath, [&options](CDaemonSettings& mainSettings) { ChooseStartLog(options, mainSettings); },
        &config);
    if (!settings)
        return 1;
    if (options.checkOnly)
        return CheckService(*settings, config, options.configPath);
    CServiceOptions service;
    service.configPath = options.configPath;
    service.background = options.background;
    service.debug = options.debug;
    service.start = CProgramStart::Capture(argc, argv);
    return RunService(*settings, service);
}
