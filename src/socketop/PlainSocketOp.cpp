#include "socketop/PlainSocketOp.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "log/Logger.h"
#include "reactor/SocketUtils.h"

ISocketOp* CPlainSocketOp::CFactory::Create()
{
    return new CPlainSocketOp();
}

CPlainSocketOp::CPlainSocketOp() : pendingOperation(OP_NONE) {}

int CPlainSocketOp::AttachAccepted(int fd, const CAddress* peer, int* need)
{
    this->fd = fd;
    this->peer = *peer;
    *need = OP_NONE;
    return 0;
}

int CPlainSocketOp::AttachConnecting(int fd, const CAddress* target, int viaProxy, int* need)
{
    // Without a proxy or a preamble there is nothing to negotiate: the socket is usable once the
    // connect completes, which the owner learns from its first writability event.
    this->fd = fd;
    peer = *target;
    *need = OP_NONE;
    if (viaProxy == 1 && !tunnel.Start(fd, *target))
        return -1;
    if (viaProxy != 1 && !connectPreamble.empty())
    {
        // The preamble waits for the connect to complete.
        pendingOperation = OP_CONNECT;
        *need = OP_WRITE;
        return -1;
    }
    return StepConnect(need);
}

int CPlainSocketOp::StepConnect(int* need)
{
    *need = OP_NONE;
    int result = tunnel.IsOpening() ? tunnel.Step(need) : 0;
    if (result >= 0)
        result = SendPreamble(need);
    pendingOperation = result < 0 && *need != OP_NONE ? OP_CONNECT : OP_NONE;
    return result;
}

int CPlainSocketOp::SendPreamble(int* need)
{
    if (connectPreamble.empty())
        return 0;
    int sent = CPlainSocketOp::Write(connectPreamble.data(), static_cast<int>(connectPreamble.size()), need);
    if (sent < 0)
    {
        if (*need == OP_NONE)
            socketError = errno;
        return -1;
    }
    connectPreamble.erase(0, static_cast<size_t>(sent));
    *need = connectPreamble.empty() ? OP_NONE : OP_WRITE;
    return connectPreamble.empty() ? 0 : -1;
}

int CPlainSocketOp::Read(void* buffer, int length, int* need)
{
    ssize_t count = read(fd, buffer, static_cast<size_t>(length));
    if (count >= 0)
    {
        // A read that got less than it asked for emptied the socket.
        *need = count > 0 && count < length ? OP_READ : OP_NONE;
        return static_cast<int>(count);
    }
    int error = errno;
    if (error == EAGAIN)
    {
        *need = OP_READ;
        return -1;
    }
    g_Logger.Log(LOG_ERROR) << "Read failed fd " << fd << ": " << strerror(error) << "\n";
    socketError = error;
    *need = OP_NONE;
    return -1;
}

int CPlainSocketOp::Write(const void* data, int length, int* need)
{
    // Not logged: the owner reports a failed write with its own context. SIGPIPE is caught by
    // the daemon, so a write to a reset connection fails here instead of ending the process.
    ssize_t count = write(fd, data, static_cast<size_t>(length));
    *need = count < 0 && errno == EAGAIN ? OP_WRITE : OP_NONE;
    return static_cast<int>(count);
}

int CPlainSocketOp::Flush(int* need)
{
    // Every Write goes straight to the socket: nothing is ever kept.
    *need = OP_NONE;
    return 0;
}

bool CPlainSocketOp::HasPendingOutput() const
{
    return false;
}

bool CPlainSocketOp::EndOutput()
{
    // A second shutdown of the same direction is harmless.
    outputShut = shutdown(fd, SHUT_WR) == 0;
    return outputShut;
}

void CPlainSocketOp::EndSocket()
{
    if (!outputShut)
        EndOutput();
}

int CPlainSocketOp::Drain(int* need)
{
    // MSG_TRUNC: the kernel drops TCP bytes without copying them anywhere.
    ssize_t count = recv(fd, nullptr, DRAIN_SIZE, MSG_TRUNC | MSG_DONTWAIT);
    *need = count < 0 && (errno == EAGAIN || errno == EINTR) ? OP_READ : OP_NONE;
    return static_cast<int>(count);
}

int CPlainSocketOp::PendingOperation()
{
    return pendingOperation;
}

int CPlainSocketOp::Resume(int* result, int* need)
{
    if (pendingOperation == OP_NONE)
    {
        *need = OP_NONE;
        return OP_NONE;
    }
    *result = StepConnect(need);
    return OP_CONNECT;
}

int CPlainSocketOp::GetReadSize()
{
    int available = 0;
    if (ioctl(fd, FIONREAD, &available) < 0)
    {
        int error = errno;
        g_Logger.Log(LOG_ERROR) << "ioctl on socket \"" << fd << "\" failed" << ": " << strerror(error) << "\n";
        return -1;
    }
    return available;
}

bool CPlainSocketOp::HasBufferedData()
{
    return false;
}

int CPlainSocketOp::GetFailureStage(int* proxyStatus)
{
    if (tunnel.IsOpening())
        return tunnel.GetFailureStage(proxyStatus);
    // A preamble not taken yet: the connect to the target never stood.
    if (!connectPreamble.empty())
    {
        *proxyStatus = -1;
        return STAGE_TARGET_CONNECT;
    }
    return ISocketOp::GetFailureStage(proxyStatus);
}

std::string CPlainSocketOp::GetErrorText()
{
    if (tunnel.IsOpening())
        return tunnel.GetErrorText();
    // A failed read or preamble write has taken the socket's pending error already: report what it saw.
    return "Socket error: \"" + GetSocketErrorText(fd, socketError) + "\"";
}

void CPlainSocketOp::Close()
{
    close(fd);
    tunnel.Release();
    pendingOperation = OP_NONE;
}
