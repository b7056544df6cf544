/*
 * Builds the two transport factories from the daemon settings, returning null once the reason is
 * logged. The client side is plain unless clientSsl is set, and then it only loads the host
 * certificate and key. The target side is plain unless targetSsl is set. It then takes the CA
 * first, followed by a chain of steps: minimum version, name, optional client certificate, session
 * reuse, and key pins with CRL. Proxy credentials come last and cannot fail.
 */
#include "settings/TransportFactories.h"

#include "log/Logger.h"
#include "settings/DaemonSettings.h"
#include "socketop/BuiltinCa.h"
#include "socketop/HttpClient.h"
#include "socketop/PlainSocketOp.h"
#include "socketop/SSLSocketOp.h"

namespace
{
// The target's key pins and revocation list, when set; the failing key is named.
bool UseTargetKeyChecks(CSSLSocketOp::CFactory& factory, const CDaemonSettings& settings)
{
    // An empty pin list skips the check; pins are tried before the CRL, so a bad pin returns
    // before the CRL file is read.
    if (!settings.targetPublicKeyPins.empty() && !factory.UsePublicKeyPins(settings.targetPublicKeyPins))
    {
        g_Logger.Log(LOG_ERROR) << "Invalid TargetPublicKeyPin";
        return false;
    }
    if (!settings.crlFile.empty() && !factory.UseRevocationList(settings.crlFile.c_str()))
    {
        g_Logger.Log(LOG_ERROR) << "Invalid CRLFile " << settings.crlFile;
        return false;
    }
    return true;
}

// The configured CA file, else the one built into the program.
bool UseTargetCa(CSSLSocketOp::CFactory& factory, const CDaemonSettings& settings)
{
    if (!settings.caCertificateFile.empty())
    {
        // A configured file is passed by path with no buffer, the built-in one as a buffer with
        // its length and no path.
        if (factory.UseCaCertificate(settings.caCertificateFile.c_str(), nullptr, 0))
            return true;
        g_Logger.Log(LOG_ERROR) << "Invalid CA certificate " << settings.caCertificateFile;
        return false;
    }
    if (factory.UseCaCertificate(nullptr, builtinCaCertificate, builtinCaCertificateLength))
        return true;
    g_Logger.Log(LOG_ERROR) << "Invalid internal CA certificate";
    return false;
}
}  // namespace

std::unique_ptr<ISocketOp::IFactory> MakeClientFactory(const CDaemonSettings& settings)
{
    if (!settings.clientSsl)
        return std::make_unique<CPlainSocketOp::CFactory>();
    auto factory = std::make_unique<CSSLSocketOp::CFactory>();
    if (!factory->UseHostCertificate(settings.hostCertificateFile.c_str(), settings.privateKeyFile.c_str()))
    {
        g_Logger.Log(LOG_ERROR) << "Invalid host certificate " << settings.hostCertificateFile << " / private key "
                                << settings.privateKeyFile;
        return nullptr;
    }
    return factory;
}

std::shared_ptr<ISocketOp::IFactory> MakeTargetFactory(const CDaemonSettings& settings)
{
    if (!settings.targetSsl)
        return std::make_shared<CPlainSocketOp::CFactory>();
    auto factory = std::make_shared<CSSLSocketOp::CFactory>();
    // The CA goes in before any step of the chain below, and a failure stops there.
    if (!UseTargetCa(*factory, settings))
        return nullptr;
    // The client key is read here, while the daemon still has the rights it was started with.
    bool ready = factory->SetMinimumVersion(settings.minTlsVersion) &&
                 factory->UseTargetName(settings.targetName, settings.verifyTargetName) &&
                 (settings.clientCertificateFile.empty() ||
                  factory->UseClientCertificate(settings.clientCertificateFile.c_str(), settings.clientKeyFile.c_str())) &&
                 (!settings.targetSessionReuse || factory->ReuseSessions()) &&
                 UseTargetKeyChecks(*factory, settings);
    // The && chain stops at its first false step, so the later steps never run; for example, a
    // rejected minimum version leaves the client certificate unread.
    if (!ready)
        return nullptr;
    // Credentials are added only for a non-empty user; the password is passed even when empty.
    if (!settings.httpProxyUser.empty())
        factory->UseProxyCredentials(BasicProxyCredentials(settings.httpProxyUser, settings.httpProxyPassword));
    return factory;
}
