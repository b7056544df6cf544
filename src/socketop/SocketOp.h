#pragma once

#include <cstdint>
#include <string>

#include "common/Address.h"

// One side of a relayed connection: plain TCP or TLS behind the same non-blocking contract.
// Results of Attach*, Read, Write (and what Resume stores): >= 0 done; < 0 with need OP_READ
// or OP_WRITE: wait for that readiness, then Resume if PendingOperation() != OP_NONE, else
// issue the call again; < 0 with need OP_NONE: failed, GetErrorText() says why.
// A buffer handed to a Read or Write that ends waiting must stay valid and unchanged until
// Resume completes it.
class ISocketOp
{
public:
    enum EOperation
    {
        OP_NONE = 0,
        OP_READ = 1,
        OP_WRITE = 2,
        OP_CONNECT = 3,
        OP_ACCEPT = 4
    };

    class IFactory
    {
    public:
        virtual ~IFactory() = default;
        // A new socket operation owned by the caller, or null.
        virtual ISocketOp* Create() = 0;
    };

    ISocketOp() : fd(-1), peer() {}
    virtual ~ISocketOp() = default;
    ISocketOp(const ISocketOp&) = delete;
    ISocketOp& operator=(const ISocketOp&) = delete;

    virtual int AttachAccepted(int fd, const CAddress* peer, int* need) = 0;
    virtual int AttachConnecting(int fd, const CAddress* target, int viaProxy, int* need) = 0;
    virtual int Read(void* buffer, int length, int* need) = 0;
    virtual int Write(const void* data, int length, int* need) = 0;
    virtual int PendingOperation() = 0;
    virtual int Resume(int* result, int* need) = 0;
    virtual int GetReadSize() = 0;
    virtual bool HasBufferedData() = 0;
    virtual std::string GetErrorText() = 0;
    virtual void Close() = 0;

    int fd;
    CAddress peer;
};

const char* OperationName(int operation);
uint32_t OperationEvents(int operation);

class CHttpClient;
// The tunnel client of a socket connected to an HTTP proxy, ready for its first step; null
// (after logging why) when it cannot be made. The caller owns it.
CHttpClient* StartTunnelClient(int fd, const CAddress& target);
