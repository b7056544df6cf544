#include "socketop/LingerSet.h"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>

#include <algorithm>

#include "log/Logger.h"
#include "reactor/Unchecked.h"
#include "reactor/SocketUtils.h"
#include "socketop/PlainSocketOp.h"

namespace
{

// Bytes of the socket's output that the peer's kernel has not acknowledged, sent or not. 0 for
// a descriptor that is no TCP socket: there is nothing to wait for on it.
int UnacknowledgedOutput(int fd)
{
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0)
        return 0;
    return queued;
}

}  // namespace

CLingerSet::CLingerSet(CNetworkReactor* reactor, int64_t limitMs, uint64_t limitBytes, int64_t deliveryMs)
    : reactor(reactor), limitMs(limitMs), limitBytes(limitBytes), deliveryMs(deliveryMs), closed(reactor)
{
}

CLingerSet::~CLingerSet()
{
    CloseAll();
}

void CLingerSet::Add(std::unique_ptr<ISocketOp> op)
{
    int fd = op->fd;
    entries.emplace_back(new CEntry(reactor, this, std::move(op)));
    CEntry& entry = *entries.back();
    entry.place = std::prev(entries.end());
    entry.deliveryDueMs = reactor->Now() + deliveryMs;
    uint32_t mask = Step(entry);
    if ((mask == 0 && !entry.delivering) || !reactor->Add(fd, mask, &entry))
    {
        entry.op->Close();
        entries.pop_back();
        return;
    }
    g_Logger.Log(LOG_DEBUG) << "Lingering on fd " << fd;
    if (entry.delivering)
        Deliver(entry);
    else
        reactor->SetDeadline(&entry, reactor->Now() + limitMs);
}

void CLingerSet::AddSocket(int fd)
{
    std::unique_ptr<ISocketOp> op(new CPlainSocketOp());
    CAddress unknown;
    int need = ISocketOp::OP_NONE;
    op->AttachAccepted(fd, &unknown, &need);
    Add(std::move(op));
}

bool CLingerSet::SendOwn(CEntry& entry) const
{
    ISocketOp& op = *entry.op;
    int need = ISocketOp::OP_NONE;
    if (op.HasPendingOutput() && op.Flush(&need) < 0)
        return false;
    // The end of the stream follows the last byte, a close_notify included, and the peer's
    // answer to that close_notify.
    if (!op.HasPendingOutput() && !entry.outputShut && !op.EndAwaitsAnswer())
    {
        op.EndSocket();
        entry.outputShut = true;
    }
    return true;
}

uint32_t CLingerSet::Step(CEntry& entry) const
{
    ISocketOp& op = *entry.op;
    if (!SendOwn(entry))
        return 0;
    int need = ISocketOp::OP_NONE;
    for (;;)
    {
        int count = op.Drain(&need);
        if (count > 0)
        {
            entry.dropped += static_cast<uint64_t>(count);
            if (entry.dropped >= limitBytes)
            {
                g_Logger.Log(LOG_DEBUG) << "Linger byte limit reached on fd " << op.fd;
                entry.delivering = true;
                return 0;
            }
            continue;
        }
        if (count == 0 || need == ISocketOp::OP_NONE)
            return 0;
        break;
    }
    // A drain may have made output of its own (a TLS key update's answer).
    if (op.HasPendingOutput() && op.Flush(&need) < 0)
        return 0;
    uint32_t mask = EPOLLIN;
    if (op.HasPendingOutput() || need == ISocketOp::OP_WRITE)
        mask |= EPOLLOUT;
    return mask;
}

void CLingerSet::Deliver(CEntry& entry)
{
    ISocketOp& op = *entry.op;
    if (!SendOwn(entry))
    {
        Close(entry, false);
        return;
    }
    bool kept = op.HasPendingOutput();
    int unacknowledged = UnacknowledgedOutput(op.fd);
    if (!kept && unacknowledged == 0)
    {
        Close(entry, false);
        return;
    }
    int64_t now = reactor->Now();
    if (now >= entry.deliveryDueMs)
    {
        // Given up on purpose: an orderly close would leave the kernel retrying toward a peer
        // that does not read.
        g_Logger.Log(LOG_INFO) << "Resetting lingering socket " << op.fd << " to " << AddressToString(op.peer)
                               << " after " << deliveryMs
                               << " ms: its peer has not taken " << unacknowledged << " bytes of its output"
                               << (kept ? ", and more wait to be sent" : "");
        Close(entry, true);
        return;
    }
    // Read no more; only writability while the transport keeps bytes, since a plain socket's
    // writability says nothing about an empty queue and would only repeat.
    reactor->Modify(op.fd, kept ? uint32_t{EPOLLOUT} : 0u, &entry);
    reactor->SetDeadline(&entry, std::min(now + DELIVERY_CHECK_MS, entry.deliveryDueMs));
}

void CLingerSet::CEntry::OnEvents(uint32_t mask)
{
    if (op == nullptr)
        return;
    if (mask & EPOLLERR)
    {
        set->Close(*this, false);
    }
    else if (delivering)
    {
        // A hang-up here says that the peer has ended too: what is left of its input has all
        // arrived, and once it is read the close is in order and leaves the rest of our output
        // to the kernel.
        if (mask & EPOLLHUP)
        {
            int need = ISocketOp::OP_NONE;
            for (int count; (count = op->Drain(&need)) > 0;)
                dropped += static_cast<uint64_t>(count);
            set->Close(*this, false);
        }
        else
            set->Deliver(*this);
    }
    else
    {
        uint32_t wanted = set->Step(*this);
        if (wanted != 0)
        {
            reactor->Modify(op->fd, wanted, this);
            return;
        }
        if (delivering)
            set->Deliver(*this);
        else
            set->Close(*this, false);
    }
}

void CLingerSet::CEntry::OnDeadline()
{
    if (op == nullptr)
        return;
    if (!delivering)
    {
        g_Logger.Log(LOG_DEBUG) << "Linger limit reached on fd " << op->fd;
        delivering = true;
    }
    set->Deliver(*this);
}

UNCHECKED_WHEN_OUT_OF_DESCRIPTORS void CLingerSet::Close(CEntry& entry, bool abort)
{
    g_Logger.Log(LOG_DEBUG) << "Lingering close of fd " << entry.op->fd << " after " << entry.dropped << " bytes";
    reactor->Remove(entry.op->fd);
    reactor->ClearDeadline(&entry);
    if (abort)
        SetAbortiveClose(entry.op->fd);
    entry.op->Close();
    entry.op.reset();
    std::unique_ptr<CEntry> ended = std::move(*entry.place);
    entries.erase(entry.place);
    closed.Delete(std::move(ended));
}

// Runs while the process is out of descriptors.
UNCHECKED_WHEN_OUT_OF_DESCRIPTORS bool CLingerSet::ReleaseDescriptor()
{
    if (entries.empty())
        return false;
    Close(*entries.front(), true);
    return true;
}

void CLingerSet::CloseAll()
{
    while (!entries.empty())
        Close(*entries.front(), true);
    closed.Execute();
}
