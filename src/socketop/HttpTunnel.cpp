/*
 * Adapts a CHttpClient to the transport step contract: Start creates and initializes the client,
 * and Step turns each client result into 0 or -1 plus the readiness to wait for. The client is
 * freed once the tunnel stands, but is kept after a failure so that the error text, the failure
 * stage and the proxy's status can be read from it.
 */
#include "socketop/HttpTunnel.h"

#include <new>

#include "log/Logger.h"
#include "socketop/HttpClient.h"
#include "socketop/SocketOp.h"

CHttpTunnel::CHttpTunnel() : opening(false) {}

CHttpTunnel::~CHttpTunnel() = default;

bool CHttpTunnel::Start(int socket, const CAddress& target, const std::string& credentials)
{
    // Set before the client is created, so a Start that fails still reports as opening, which
    // IsOpening uses to mean failed.
    opening = true;
    client.reset(new (std::nothrow) CHttpClient());
    if (client == nullptr)
    {
        g_Logger.Log(LOG_ERROR) << "Failed to allocate HTTP client";
        return false;
    }
    if (!client->Init(socket, target, credentials))
    {
        g_Logger.Log(LOG_ERROR) << "HTTP client initialization error";
        client.reset();
        return false;
    }
    return true;
}

int CHttpTunnel::Step(int* need)
{
    *need = ISocketOp::OP_NONE;
    // The client is null after the tunnel stands or after Release, so a further Step reports
    // failure with need OP_NONE.
    if (client == nullptr)
        return -1;
    switch (client->Step())
    {
    case CHttpClient::STEP_WANT_READ:
        *need = ISocketOp::OP_READ;
        return -1;
    case CHttpClient::STEP_WANT_WRITE:
        *need = ISocketOp::OP_WRITE;
        return -1;
    case CHttpClient::STEP_DONE:
        // Bytes the proxy sent after its header are dropped with the client's buffer.
        client.reset();
        opening = false;
        return 0;
    case CHttpClient::STEP_FAILED:
    default:
        return -1;
    }
}

std::string CHttpTunnel::GetErrorText()
{
    return "Error connecting to HTTP proxy: " +
           (client != nullptr ? client->GetErrorText() : std::string("internal error"));
}

int CHttpTunnel::GetFailureStage(int* proxyStatus) const
{
    *proxyStatus = -1;
    // With no client, Start failed or Release ran, so neither the connection nor the proxy's
    // answer can be blamed.
    if (client == nullptr)
        return ISocketOp::STAGE_OTHER;
    if (!client->RequestStarted())
        return ISocketOp::STAGE_PROXY_CONNECT;
    *proxyStatus = client->GetStatusCode();
    return ISocketOp::STAGE_PROXY_ANSWER;
}

void CHttpTunnel::Release()
{
    client.reset();
}
