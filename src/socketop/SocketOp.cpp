/*
 * Maps the operation and failure-stage codes declared in ISocketOp to the names that logs and
 * metrics print, and a needed operation to the epoll events to wait for. Any code outside the
 * known ones falls to "?", to no events, or to "other". It also gives the default EndSocket.
 */
#include "socketop/SocketOp.h"

#include <sys/socket.h>

#include <sys/epoll.h>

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

const char* FailureStageName(int stage)
{
    switch (stage)
    {
    case ISocketOp::STAGE_PROXY_CONNECT: return "proxy_connect";
    case ISocketOp::STAGE_PROXY_ANSWER: return "proxy_answer";
    case ISocketOp::STAGE_TARGET_CONNECT: return "target_connect";
    case ISocketOp::STAGE_HANDSHAKE: return "tls_handshake";
    case ISocketOp::STAGE_VERIFY: return "certificate";
    case ISocketOp::STAGE_SETUP_TIMEOUT: return "setup_timeout";
    default: return "other";
    }
}

void ISocketOp::EndSocket()
{
    // Only the sending side is shut, so the peer sees the end of the stream while reads on this
    // socket go on.
    shutdown(fd, SHUT_WR);
}
