#pragma once

#include <cstddef>

#include "socketop/HttpTunnel.h"
#include "socketop/SocketOp.h"

// Plain TCP. Apart from fd and peer it keeps state only while an HTTP CONNECT tunnel is being
// opened; the destructor leaves the socket open, the owner calls Close first.
//
// viaProxy 1 means the socket leads to an HTTP proxy, not to the target. Sending the relayed
// bytes straight to the proxy would be wrong, so the plain side opens the same CONNECT tunnel
// as the TLS side before it reports ready: AttachConnecting gives -1 with need OP_WRITE and
// OP_CONNECT pending, each Resume steps the tunnel, and the result 0 means the tunnel stands.
// A preamble (SendOnConnect) keeps the connect pending the same way until it has been written.
class CPlainSocketOp : public ISocketOp
{
public:
    // Bytes one Drain may drop.
    static constexpr size_t DRAIN_SIZE = 1 << 20;

    class CFactory : public ISocketOp::IFactory
    {
    public:
        ISocketOp* Create() override;
    };

    CPlainSocketOp();

    int AttachAccepted(int fd, const CAddress* peer, int* need) override;
    int AttachConnecting(int fd, const CAddress* target, int viaProxy, int* need) override;
    int Read(void* buffer, int length, int* need) override;
    int Write(const void* data, int length, int* need) override;
    int Flush(int* need) override;
    bool HasPendingOutput() const override;
    bool EndOutput() override;
    int Drain(int* need) override;
    void EndSocket() override;
    int PendingOperation() override;
    int Resume(int* result, int* need) override;
    int GetReadSize() override;
    bool HasBufferedData() override;
    std::string GetErrorText() override;
    void Close() override;
    int GetFailureStage(int* proxyStatus) override;

private:
    // One step of the connect: the tunnel, then the preamble; OP_CONNECT stays pending while
    // either waits.
    int StepConnect(int* need);
    // Writes what is left of the preamble: 0 once all is out, -1 with need OP_WRITE to wait.
    int SendPreamble(int* need);

    int pendingOperation;  // OP_CONNECT while the tunnel or the preamble waits for readiness
    // errno of the last failed Read or preamble write, which took the socket's own error.
    int socketError = 0;
    bool outputShut = false;  // EndOutput has shut the socket's sending direction
    CHttpTunnel tunnel;
};
