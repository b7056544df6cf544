#pragma once

#include <memory>

#include "relay/RelayConfig.h"
#include "settings/DaemonSettings.h"
#include "socketop/SocketOp.h"

// What the relay is told of the settings, with the target factory built from them: start-up
// applies it before the relay starts, a reload applies the one it builds from the new file.
CRelayConfig RelayConfigOf(const CDaemonSettings& settings, std::shared_ptr<ISocketOp::IFactory> targetFactory);
