/*
 * Copies the relay-facing fields of the daemon settings into a relay configuration, together with
 * the target factory the caller built from those settings.
 */
#include "settings/RelayConfigOf.h"

#include <utility>

CRelayConfig RelayConfigOf(const CDaemonSettings& settings, std::shared_ptr<ISocketOp::IFactory> targetFactory)
{
    CRelayConfig config;
    config.targetFactory = std::move(targetFactory);
    config.limits = settings.limits;
    config.halfClose = settings.halfClose;
    config.proxyProtocol = settings.proxyProtocol;
    config.eventDetails = settings.eventDetails;
    config.reusePort = settings.reusePort;
    config.allowFrom = settings.allowFrom;
    config.loggerProgram = settings.loggerProgram;
    return config;
}
