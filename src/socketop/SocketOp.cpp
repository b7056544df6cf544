#include "socketop/SocketOp.h"

#include <sys/epoll.h>

#include <new>

#include "log/Logger.h"
#include "socketop/HttpClient.h"

const char* OperationName(int operation)
{
    switch (operation)
    {
    case ISocketOp::OP_NONE: return "none";
    case ISocketOp::OP_READ: return "read";
    case ISocketOp::OP_WRITE: return "write";
    case ISocketOp::OP_CONNECT: return "connect";
    case ISocketOp::OP_ACCEPT: return "accept";
    default: return "?";
    }
}

uint32_t OperationEvents(int operation)
{
    // Only a need is ever waited for; pending connect or accept steps ask through their own need.
    switch (operation)
    {
    case ISocketOp::OP_READ: return EPOLLIN;
    case ISocketOp::OP_WRITE: return EPOLLOUT;
    default: return 0;
    }
}

CHttpClient* StartTunnelClient(int fd, const CAddress& target)
{
    CHttpClient* client = new (std::nothrow) CHttpClient();
    if (client == nullptr)
    {
        g_Logger.Log(LOG_ERROR) << "Failed to allocate HTTP client";
        return nullptr;
    }
    if (!client->Init(fd, target))
    {
        g_Logger.Log(LOG_ERROR) << "HTTP client initialization error";
        delete client;
        return nullptr;
    }
    return client;
}
