#include <cstdlib>
#include <cstring>

#include "config/ConfigFile.h"
#include "log/Logger.h"
#include "shell/CommandLine.h"
#include "shell/ProxySettings.h"
#include "shell/Service.h"

int main(int argc, char** argv)
{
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

    CProxySettings settings;
    // A check writes its messages where the operator who runs it reads them.
    if (options.background && !options.checkOnly)
    {
        if (config.GetString("LogFile", settings.logFile) != CConfigFile::CONFIG_OK)
            settings.logFile = "/var/log/zelvanproxy.log";
        // LogFile without a value stays on standard output, where the settings load refuses it.
        if (!settings.logFile.empty())
            g_Logger.Open(settings.logFile.c_str());  // falls back to standard output and says so itself
    }
    bool debug = false;
    if (options.debug)
        g_Logger.SetDebug(true);
    else if (config.GetBool("DebugLog", debug) == CConfigFile::CONFIG_OK)
        g_Logger.SetDebug(debug);

    // Validated after the log destination is chosen: in the background its messages go to the file.
    if (!LoadProxySettings(config, settings))
    {
        g_Logger.Log(LOG_ERROR) << "Invalid configuration file " << options.configPath;
        return 1;
    }
    if (options.checkOnly)
        return CheckService(settings, options.configPath);
    return RunService(settings, options.background);
}
