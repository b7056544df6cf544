#pragma once

#include <memory>

#include "relay/RelayConfig.h"
#include "socketop/SocketOp.h"

namespace testsupport
{
// The relay's configuration as a file without any of its keys gives it: every value the
// settings table's default, the target factory the test's own.
CRelayConfig DefaultRelayConfig(std::shared_ptr<ISocketOp::IFactory> targetFactory = nullptr);
}  // namespace testsupport
