/*
 * Handles the command line of main and the output of -V, usage and -s. ParseCommandLine walks the
 * arguments, setting flags in CStartOptions until it meets the configuration path. On -V or any
 * unknown option it prints text, stores the exit status and returns false. PrintStatusAddress
 * reads just the two status keys into fresh settings.
 */
#include "shell/CommandLine.h"

#include <arpa/inet.h>

#include <cstring>
#include <iostream>

#include "common/Address.h"
#include "config/ConfigFile.h"
#include "settings/DaemonSettings.h"
#include "settings/SettingsTable.h"
#include "socketop/BuiltinCa.h"

// PROXY_VERSION comes from the project version in CMakeLists.txt, the only place it is written.

bool ParseCommandLine(int argc, char** argv, CStartOptions& options, int& exitStatus)
{
    for (int i = 1; i < argc; ++i)
    {
        const char* argument = argv[i];
        // An empty argument also lands here; everything after the path is ignored, so in "-d conf
        // -t" checkOnly stays false.
        if (argument[0] != '-')
        {
            options.configPath = argument;
            return true;
        }
        if (strcmp(argument, "-d") == 0)
        {
            options.background = false;
        }
        else if (strcmp(argument, "-D") == 0)
        {
            // Flags only accumulate, so -d after -D keeps debug set.
            options.background = false;
            options.debug = true;
        }
        else if (strcmp(argument, "-s") == 0)
        {
            options.printStatus = true;
        }
        else if (strcmp(argument, "-t") == 0)
        {
            options.checkOnly = true;
        }
        else if (strcmp(argument, "-V") == 0)
        {
            exitStatus = PrintVersion();
            return false;
        }
        else
        {
            // Any other dash argument, "-" alone included, prints the usage and gives exit status
            // 0.
            exitStatus = PrintUsage(argv[0]);
            return false;
        }
    }
    return true;
}

int PrintUsage(const char* programName)
{
    std::cout << "Usage: " << programName << " [options] [config_file]" << std::endl;
    std::cout << "Zelvan remote support proxy" << std::endl;
    std::cout << " -d : run in foreground and show log" << std::endl;
    std::cout << " -D : run in foreground in debug mode" << std::endl;
    std::cout << " -s : print configured status address and exit" << std::endl;
    std::cout << " -t : check configuration file and exit" << std::endl;
    std::cout << " -V : print product version and exit" << std::endl;
    std::cout << "config_file: " << DEFAULT_CONFIG_PATH << " by default; see man zelvanproxy" << std::endl;
    return 0;
}

int PrintVersion()
{
    std::cout << "Version: " << PROXY_VERSION << (builtinCaIsDemo ? " (demo CA: do not deploy)" : "") << std::endl;
    return 0;
}

int PrintStatusAddress(const CConfigFile& config)
{
    CDaemonSettings settings;
    // Either key failing prints nothing, yet the status is still 0.
    if (!ReadSetting(config, "StatusInterface", settings) || !ReadSetting(config, "StatusPort", settings))
        return 0;
    CAddress address = settings.statusAddress;
    // A service on every interface is reachable on the loopback address.
    if (address.IsIPv6() && IN6_IS_ADDR_UNSPECIFIED(&address.address6))
        address.address6 = in6addr_loopback;
    else if (!address.IsIPv6() && address.address.s_addr == htonl(INADDR_ANY))
        address.address.s_addr = htonl(INADDR_LOOPBACK);
    std::cout << AddressToString(address) << std::endl;
    return 0;
}
