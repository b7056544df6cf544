#include "shell/Service.h"

#include "shell/ProxySettings.h"

// The service assembly goes here: TLS library, socket-operation factories, reactor, proxy
// manager, status service, signals, privileges, daemon mode and the event loop.
int RunService(const CProxySettings& settings, bool background)
{
    (void)settings;
    (void)background;
    return 0;
}
