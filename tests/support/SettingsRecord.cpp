/*
 * Runs BuildDaemonSettings on the config, carries the caller's hostCertificateFile and
 * privateKeyFile over, and overwrites settings only when the build succeeded.
 */
#include "support/SettingsRecord.h"

#include <optional>

#include "settings/SettingsLoad.h"

namespace testsupport
{
bool LoadRecord(const CConfigFile& config, CDaemonSettings& settings)
{
    std::optional<CDaemonSettings> loaded = BuildDaemonSettings(config, settings);
    if (!loaded)
        return false;
    loaded->hostCertificateFile = settings.hostCertificateFile;
    loaded->privateKeyFile = settings.privateKeyFile;
    settings = *loaded;
    return true;
}
}  // namespace testsupport
