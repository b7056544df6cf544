#pragma once

#include "socketop/SocketOp.h"

// Plain TCP. Keeps no state beyond fd and peer; the destructor leaves the socket open, the
// owner calls Close first.
class CPlainSocketOp : public ISocketOp
{
public:
    class CFactory : public ISocketOp::IFactory
    {
    public:
        ISocketOp* Create() override;
    };

    int AttachAccepted(int fd, const CAddress* peer, int* need) override;
    int AttachConnecting(int fd, const CAddress* target, int viaProxy, int* need) override;
    int Read(void* buffer, int length, int* need) override;
    int Write(const void* data, int length, int* need) override;
    int PendingOperation() override;
    int Resume(int* result, int* need) override;
    int GetReadSize() override;
    bool HasBufferedData() override;
    std::string GetErrorText() override;
    void Close() override;
};
