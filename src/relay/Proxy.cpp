#include "relay/Proxy.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cassert>
#include <sstream>

#include "log/Logger.h"
#include "reactor/SocketUtils.h"
#include "relay/ProxyManager.h"
#include "socketop/SocketOp.h"

namespace
{
// Where the pump goes next; the steps of one pump call, in their usual order.
enum class EStep
{
    READ,
    READ_RESULT,
    WRITE,
    WRITE_RESULT,
    NESTED,
    REREGISTER
};

std::string DescribeText(const CProxy& proxy)
{
    std::ostringstream text;
    proxy.Describe(text);
    return text.str();
}
}  // namespace

CProxy::CProxy(CNetworkReactor* reactor, CProxyManager* manager, ISocketOp* clientOp, ISocketOp* targetOp)
    : client{clientOp, CBuffer(), 0, false, &clientHandler, 0},
      target{targetOp, CBuffer(), 0, false, &targetHandler, 0},
      clientHandler(reactor, this, &client, &target),
      targetHandler(reactor, this, &target, &client),
      connected(false),
      reactor(reactor),
      manager(manager)
{
    g_Logger.Log(LOG_DEBUG) << "Created new proxy " << client.op->fd << " <> " << target.op->fd;
}

CProxy::~CProxy()
{
    delete client.op;
    delete target.op;
    client.op = nullptr;
    target.op = nullptr;
    g_Logger.Log(LOG_DEBUG) << "Proxy \"" << static_cast<const void*>(this) << "\" deleted";
}

bool CProxy::Start()
{
    if (!client.outBuffer.Allocate(PROXY_BUFFER_SIZE) || !target.outBuffer.Allocate(PROXY_BUFFER_SIZE))
    {
        g_Logger.Log(LOG_ERROR) << "Failed to allocate buffers";
        client.outBuffer.Free();
        target.outBuffer.Free();
        return false;
    }
    if (!reactor->Add(client.op->fd, FIRST_REGISTRATION_MASK, &clientHandler))
    {
        g_Logger.Log(LOG_ERROR) << "Failed to add socket to reactor";
        return false;
    }
    if (!reactor->Add(target.op->fd, FIRST_REGISTRATION_MASK, &targetHandler))
    {
        g_Logger.Log(LOG_ERROR) << "Failed to add socket to reactor";
        reactor->Remove(client.op->fd);
        return false;
    }
    g_Logger.Log(LOG_INFO) << "Starting proxy " << DescribeText(*this);
    return true;
}

std::ostream& CProxy::Describe(std::ostream& out) const
{
    out << AddressToString(client.op->peer);
    const CAddress* httpProxy = manager->GetHttpProxyAddress();
    if (httpProxy->port != 0)
        out << " <> (HTTP proxy: " << AddressToString(*httpProxy) << ")";
    return out << " <> " << AddressToString(target.op->peer);
}

const CAddress* CProxy::GetClientAddress() const
{
    return &client.op->peer;
}

void CProxy::OnConnected()
{
    connected = true;
    manager->OnConnect(GetClientAddress());
}

void CProxy::CSocketHandler::OnEvents(uint32_t mask, bool* endBatch)
{
    if (g_Logger.IsEnabled(LOG_DEBUG))
    {
        char letters[] = "----";
        if (mask & EPOLLIN)
            letters[0] = 'r';
        if (mask & EPOLLOUT)
            letters[1] = 'w';
        if (mask & EPOLLHUP)
            letters[2] = 'h';
        if (mask & EPOLLERR)
            letters[3] = 'e';
        g_Logger.Log(LOG_DEBUG) << "Events " << letters << " on proxy \"" << static_cast<const void*>(proxy)
                                << "\" fd " << side->op->fd;
    }
    proxy->Pump(mask, *side, *otherSide, endBatch);
}

// Moves what it can for side s: reads s into the other side's buffer, writes s's own buffer out,
// lets the other side go on at once when that changed something for it, and registers s for
// exactly the readiness it can use next.
void CProxy::Pump(uint32_t mask, CSide& s, CSide& o, bool* endBatch)
{
    if (s.closed)
    {
        // Bytes for a closed side can no longer be delivered.
        s.outBuffer.BeginRead();
        s.outBuffer.EndRead(s.outBuffer.pendingBytes);
        return;
    }
    uint32_t events = mask | s.readyEvents;
    if (events == 0)
        return;
    ISocketOp* op = s.op;
    if (events & EPOLLERR)
    {
        if (connected)
            g_Logger.Log(LOG_ERROR) << "Error in connection with " << AddressToString(op->peer) << ": \""
                                    << GetSocketErrorText(op->fd) << "\"";
        else
            g_Logger.Log(LOG_ERROR) << "Error while connecting to " << AddressToString(op->peer) << ": "
                                    << op->GetErrorText();
        if (events & EPOLLHUP)
            g_Logger.Log(LOG_DEBUG) << "Socket " << op->fd << " closed";
        CloseSide(s, o, endBatch);
        return;
    }
    // EPOLLHUP beside EPOLLIN or EPOLLOUT: bytes may still be queued, so read them first; the
    // bit stays in the working mask until the side closes.
    if ((events & EPOLLHUP) && !(events & (EPOLLIN | EPOLLOUT)))
    {
        g_Logger.Log(LOG_DEBUG) << "Socket " << op->fd << " closed";
        CloseSide(s, o, endBatch);
        return;
    }

    // Input the transport already holds (records that arrived with the end of a handshake, say)
    // makes no readiness event of its own: read it with whatever event came.
    if (!(events & EPOLLIN) && op->PendingOperation() == ISocketOp::OP_NONE && op->HasBufferedData())
        events |= EPOLLIN;

    bool readSome = false;
    bool readBehindBack = false;  // a nested pump read this side
    uint32_t wait = 0;  // set by a resumed handshake that must wait
    constexpr uint32_t NO_WAIT = ~0u;
    uint32_t readWait = NO_WAIT;   // events a paused read waits for
    uint32_t writeWait = NO_WAIT;  // events a paused write waits for
    int result = 0;
    int need = ISocketOp::OP_NONE;
    EStep step = EStep::READ;

    if (op->PendingOperation() != ISocketOp::OP_NONE)
    {
        int resumed = op->Resume(&result, &need);
        g_Logger.Log(LOG_DEBUG) << "Resumed " << OperationName(resumed) << " bytes=" << result << " need=" << need
                                << " on fd " << op->fd;
        if (resumed == ISocketOp::OP_READ)
        {
            events &= ~EPOLLIN;
            ConsumeReadiness(s, EPOLLIN);
            step = EStep::READ_RESULT;
        }
        else if (resumed == ISocketOp::OP_WRITE)
        {
            events &= ~EPOLLOUT;
            ConsumeReadiness(s, EPOLLOUT);
            step = EStep::WRITE_RESULT;
        }
        else if (result < 0 && need != ISocketOp::OP_NONE)
        {
            wait = OperationEvents(need);
            events = 0;
            step = EStep::NESTED;
        }
        else if (result < 0)
        {
            g_Logger.Log(LOG_ERROR) << "Error in connection with " << AddressToString(op->peer) << ": "
                                    << op->GetErrorText();
            CloseSide(s, o, endBatch);
            return;
        }
        else
        {
            events = 0;
            step = EStep::NESTED;
            if (resumed == ISocketOp::OP_CONNECT && op->PendingOperation() == ISocketOp::OP_NONE)
            {
                OnConnected();
                // The socket has just taken the handshake's last flight, so it is writable: what
                // the client sent meanwhile leaves now rather than after one more wake-up.
                events = EPOLLOUT;
                step = EStep::WRITE;
            }
        }
    }

    for (;;)
    {
        switch (step)
        {
        case EStep::READ:
        {
            if (!(events & EPOLLIN))
            {
                step = EStep::WRITE;
                break;
            }
            int available = op->GetReadSize();
            if (available < 0)
                return;
            int room = static_cast<int>(std::min<unsigned>(o.outBuffer.GetWritableSpace(), PROXY_BUFFER_SIZE));
            int length = std::min(available, room);
            if (length < available && length < MIN_PARTIAL_READ)
            {
                // Held back until the other side has written part of its buffer out.
                step = EStep::WRITE;
                break;
            }
            uint8_t* into = o.outBuffer.BeginWrite(static_cast<unsigned>(length));
            assert(into != nullptr);
            result = op->Read(into, length, &need);
            events &= ~EPOLLIN;
            ConsumeReadiness(s, EPOLLIN);
            step = EStep::READ_RESULT;
            break;
        }
        case EStep::READ_RESULT:
            if (result > 0)
            {
                o.outBuffer.EndWrite(result);
                g_Logger.Log(LOG_DEBUG) << op->fd << "->" << o.op->fd << " b +" << result << " -> "
                                        << o.outBuffer.pendingBytes;
                readSome = true;
                if (op->HasBufferedData())
                {
                    // Decrypted bytes wait inside the transport where the reactor cannot see them.
                    events |= EPOLLIN;
                    step = EStep::READ;
                }
                else
                {
                    step = EStep::WRITE;
                }
                break;
            }
            if (need != ISocketOp::OP_NONE)
            {
                readWait = OperationEvents(need);
                g_Logger.Log(LOG_DEBUG) << "Paused " << OperationName(op->PendingOperation())
                                        << " while reading, need=" << need << " on fd " << op->fd;
                // A transport with nothing pending will not finish this reservation through
                // Resume; close it so the other side's buffer can compact and rewind again.
                if (op->PendingOperation() == ISocketOp::OP_NONE)
                    o.outBuffer.EndWrite(0);
                // A read waiting for input must not hold back bytes queued for this side: a TLS
                // side reads records (session tickets, say) that carry no data and then waits,
                // while its peer may be waiting for exactly those bytes.
                step = EStep::WRITE;
                break;
            }
            if (result < 0)
                g_Logger.Log(LOG_ERROR) << "Read failed fd " << op->fd;
            else
                g_Logger.Log(LOG_DEBUG) << "0 bytes read " << op->fd;
            o.outBuffer.EndWrite(0);
            CloseSide(s, o, endBatch);
            return;
        case EStep::WRITE:
        {
            if (!(events & EPOLLOUT) || s.outBuffer.pendingBytes == 0)
            {
                step = EStep::NESTED;
                break;
            }
            uint8_t* from = s.outBuffer.BeginRead();
            result = op->Write(from, s.outBuffer.pendingBytes, &need);
            events &= ~EPOLLOUT;
            ConsumeReadiness(s, EPOLLOUT);
            step = EStep::WRITE_RESULT;
            break;
        }
        case EStep::WRITE_RESULT:
            if (result > 0)
            {
                s.outBuffer.EndRead(result);
                g_Logger.Log(LOG_DEBUG) << o.op->fd << "->" << op->fd << " b -" << result << " -> "
                                        << s.outBuffer.pendingBytes;
                if (s.outBuffer.pendingBytes == 0)
                {
                    // The socket took everything, so it almost surely takes more: remember it as
                    // writable rather than ask the kernel, which would answer at once and cost
                    // two re-registrations and a wake-up per write. Should it be full after all,
                    // the next write waits for writability as any write that must wait.
                    events |= EPOLLOUT;
                    s.readyEvents |= EPOLLOUT;
                }
                if (!o.closed)
                {
                    // Room was made: the other side may read again at once.
                    unsigned readsBefore = s.reads;
                    Pump(0, o, s, endBatch);
                    readBehindBack |= s.reads != readsBefore;
                    step = EStep::REREGISTER;
                }
                else if (s.outBuffer.pendingBytes == 0)
                {
                    CloseSide(s, o, endBatch);
                    return;
                }
                else
                {
                    step = EStep::NESTED;
                }
                break;
            }
            if (need != ISocketOp::OP_NONE)
            {
                writeWait = OperationEvents(need);
                g_Logger.Log(LOG_DEBUG) << "Paused " << OperationName(op->PendingOperation())
                                        << " while writing, need=" << need << " on fd " << op->fd;
                // Keep the read-out open only when the transport retries these very bytes.
                if (op->PendingOperation() == ISocketOp::OP_NONE)
                    s.outBuffer.EndRead(0);
                step = EStep::NESTED;
                break;
            }
            g_Logger.Log(LOG_ERROR) << "Write failed fd " << op->fd;
            s.outBuffer.EndRead(0);
            CloseSide(s, o, endBatch);
            return;
        case EStep::NESTED:
            if (readSome)
            {
                unsigned readsBefore = s.reads;
                Pump(0, o, s, endBatch);
                readBehindBack |= s.reads != readsBefore;
            }
            step = EStep::REREGISTER;
            break;
        case EStep::REREGISTER:
            // A nested pump can close either side, or both.
            if (s.closed)
                return;
            // Bytes that nested pumps queued after this side's writability was noted must not wait
            // for an unrelated event: ask for writability again instead of remembering it.
            if ((events & EPOLLOUT) && s.outBuffer.pendingBytes > 0)
                events &= ~EPOLLOUT;
            if (readWait == NO_WAIT)
            {
                // Input the transport holds makes no readiness event: remember it. Otherwise what
                // this call knew of this side's input at its start is stale once a nested pump
                // has read it: the socket is asked again instead (a plain side read with nothing
                // waiting would take the empty read for the end of the stream).
                if (op->HasBufferedData())
                    events |= EPOLLIN;
                else if (readBehindBack)
                    events &= ~EPOLLIN;
            }
            // A read held back for lack of room while nested pumps of this very call emptied the
            // other side's buffer: those pumps saw this side's older readyEvents, so nothing
            // would read it again, and records a TLS transport has already taken from the socket
            // do not make it readable. Asking for writability instead of remembering it wakes
            // this side in the next batch (a writable socket reports at once) and it reads on.
            if ((events & EPOLLIN) && o.outBuffer.GetWritableSpace() >= static_cast<unsigned>(MIN_PARTIAL_READ))
                events &= ~EPOLLOUT;
            if (readWait != NO_WAIT || writeWait != NO_WAIT)
            {
                // A paused operation leaves nothing to remember for its direction: it waits for
                // its own need. The other direction waits as usual.
                if (readWait != NO_WAIT)
                    events &= ~EPOLLIN;
                if (writeWait != NO_WAIT)
                    events &= ~EPOLLOUT;
                uint32_t readPart = readWait != NO_WAIT ? readWait : (events & EPOLLIN) ^ EPOLLIN;
                uint32_t writePart = writeWait != NO_WAIT ? writeWait : (events & EPOLLOUT) ^ EPOLLOUT;
                wait = readPart | writePart;
            }
            s.readyEvents = events;
            if (wait == 0)
                wait = (EPOLLIN | EPOLLOUT) & ~events;
            reactor->Modify(op->fd, wait, s.handler);
            return;
        }
    }
}

void CProxy::ConsumeReadiness(CSide& side, uint32_t events)
{
    // Pumps nested in this one must not act on readiness this call has used up.
    side.readyEvents &= ~events;
    if (events & EPOLLIN)
        ++side.reads;
}

void CProxy::CloseSocket(CSide& side)
{
    if (side.closed)
        return;
    reactor->Remove(side.op->fd);
    side.op->Close();
    side.closed = true;
}

void CProxy::CloseSide(CSide& s, CSide& o, bool* endBatch)
{
    CloseSocket(s);
    if (!o.closed)
    {
        if (o.outBuffer.pendingBytes > 0)
        {
            // Deliver what is already buffered; the pump closes o when its buffer runs empty.
            reactor->Modify(o.op->fd, EPOLLOUT, o.handler);
            return;
        }
        CloseSocket(o);
    }
    Stop();
    *endBatch = true;
}

void CProxy::Stop()
{
    g_Logger.Log(LOG_INFO) << "Stopping proxy " << DescribeText(*this);
    if (connected)
        manager->OnDisconnect(GetClientAddress());
    else
        manager->OnTargetFailure(GetClientAddress());
    manager->Dispose(this);
}
