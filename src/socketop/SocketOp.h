#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/Address.h"

// One side of a relayed connection: plain TCP or TLS behind the same non-blocking contract.
// Results of Attach*, Read, Write, Flush (and what Resume stores): >= 0 done; < 0 with need
// OP_READ or OP_WRITE: wait for that readiness, then Resume if PendingOperation() != OP_NONE,
// else issue the call again; < 0 with need OP_NONE: failed, GetErrorText() says why.
//
// Once attached and connected, a transport goes both ways at once: Read and Write are
// independent calls that never leave an operation pending, so a read is never held up by a
// write that waits, nor a write by a waiting read, and a call may be repeated with any buffer.
// Only the attach steps (a handshake, a CONNECT tunnel) stay pending for Resume; while one is
// pending, neither Read nor Write is called.
// A successful Read says with its need whether more input may be waiting now: OP_NONE when it
// may (read again), OP_READ when the transport knows the socket was drained and holds nothing.
// Write may keep bytes of its own for the socket (a TLS transport collects the records of a
// burst); Flush sends them, and HasPendingOutput tells whether any wait.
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

    // Where a connecting transport's set-up stopped. The relay counts its failures by it.
    enum EFailureStage
    {
        STAGE_OTHER = 0,
        STAGE_PROXY_CONNECT = 1,
        STAGE_PROXY_ANSWER = 2,
        STAGE_TARGET_CONNECT = 3,
        STAGE_HANDSHAKE = 4,
        STAGE_VERIFY = 5,
        STAGE_SETUP_TIMEOUT = 6,
        STAGE_COUNT = 7
    };

    enum EHandshake
    {
        HANDSHAKE_NONE = 0,
        HANDSHAKE_FULL = 1,
        HANDSHAKE_RESUMED = 2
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
    // Before AttachConnecting: bytes of the daemon's own (a PROXY protocol header) that the
    // connect sends as its last step, after the tunnel and the handshake, so that they reach the
    // target before any byte written; the connect is finished only once the transport has taken
    // them. Never counted as written.
    void SendOnConnect(std::string bytes) { connectPreamble = std::move(bytes); }
    virtual int Read(void* buffer, int length, int* need) = 0;
    virtual int Write(const void* data, int length, int* need) = 0;
    // Sends what the transport keeps for the socket: the number of bytes sent, with need
    // OP_WRITE when some are left for the next writability, OP_NONE when none; -1 on failure.
    virtual int Flush(int* need) = 0;
    virtual bool HasPendingOutput() const = 0;
    // Ends the sending direction in order, once everything written has been handed over: a
    // TLS transport puts its close_notify into its output (Flush sends it), a plain one shuts
    // its socket's write side. Never waits for the peer's answer; reads go on. Calling it again
    // does nothing. False when the end could not be made.
    virtual bool EndOutput() = 0;
    // Reads what the peer sends and drops it, for a socket that is only waiting for its peer's
    // end: the number of bytes dropped, 0 at the end of the peer's stream, < 0 with need OP_READ
    // or OP_WRITE to wait, < 0 with need OP_NONE when the connection failed. A TLS transport
    // reads through the library, so tickets and the peer's close_notify are taken in. Logs
    // nothing: such a socket's failure concerns no one any more.
    virtual int Drain(int* need) = 0;
    // After EndOutput: whether the end was said inside the stream (a TLS close_notify) and the
    // peer has not answered it yet. The socket's own end (its FIN) then waits for that answer:
    // an HTTP proxy on the way may cut both its connections at the FIN, before the peer has
    // read the rest.
    virtual bool EndAwaitsAnswer() const { return false; }
    // Ends the socket's own sending direction (its FIN), once: a transport whose EndOutput
    // has done so already does nothing more.
    virtual void EndSocket();
    virtual int PendingOperation() = 0;
    virtual int Resume(int* result, int* need) = 0;
    virtual int GetReadSize() = 0;
    // Input the transport holds where the kernel cannot see it. A question without side effects.
    virtual bool HasBufferedData() = 0;
    virtual std::string GetErrorText() = 0;
    virtual void Close() = 0;
    // After a failed set-up, asked before Close: where it stopped. proxyStatus: the status the
    // HTTP proxy answered, -1 when it answered nothing readable. A transport without a set-up
    // of its own has nothing to tell. After a failed read, STAGE_VERIFY says that the peer
    // refused the certificate presented to it.
    virtual int GetFailureStage(int* proxyStatus)
    {
        *proxyStatus = -1;
        return STAGE_OTHER;
    }
    // After a finished connect: whether a TLS handshake was full or resumed an earlier session.
    virtual int GetHandshakeKind() { return HANDSHAKE_NONE; }

    int fd;
    CAddress peer;

protected:
    // What SendOnConnect gave, emptied once the transport has taken it.
    std::string connectPreamble;
};

const char* OperationName(int operation);
uint32_t OperationEvents(int operation);
// The stage as the metrics and the event details name it: "tls_handshake".
const char* FailureStageName(int stage);
