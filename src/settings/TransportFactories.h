#pragma once

#include <memory>

#include "socketop/SocketOp.h"

struct CDaemonSettings;

// The two sides' transports as the settings want them, built by start-up, its check (-t) and a
// reload; each is null after the reason is logged. The SSL library must be initialised first.

// Plain TCP, or TLS with the host certificate and key where clientSsl is set.
std::unique_ptr<ISocketOp::IFactory> MakeClientFactory(const CDaemonSettings& settings);

// The target side: the built-in CA (or the CA file), the target's name, the client certificate,
// the lowest TLS version, session reuse, the key pins and the CRL, the proxy's credentials.
// Shared, so that the transports it makes can keep it (CSSLSocketOp::CFactory).
std::shared_ptr<ISocketOp::IFactory> MakeTargetFactory(const CDaemonSettings& settings);
