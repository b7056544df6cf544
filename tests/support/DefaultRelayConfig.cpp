#include "support/DefaultRelayConfig.h"

#include <utility>

#include "config/ConfigFile.h"
#include "settings/DaemonSettings.h"
#include "settings/RelayConfigOf.h"
#include "settings/SettingsTable.h"

namespace testsupport
{
CRelayConfig DefaultRelayConfig(std::shared_ptr<ISocketOp::IFactory> targetFactory)
{
    // Each row's default goes into its field when the file does not have the key; a mandatory
    // key has none, and no relay value depends on one.
    CConfigFile empty;
    CDaemonSettings settings;
    for (const CSettingRow& row : SettingsTable())
        if (row.defaultValue != nullptr)
            ReadSetting(empty, row.key, settings);
    return RelayConfigOf(settings, std::move(targetFactory));
}
}  // namespace testsupport
