#include "socketop/LingerSet.h"

#include <sys/epoll.h>

#include "log/Logger.h"
#include "reactor/Unchecked.h"
#include "reactor/SocketUtils.h"
#include "socketop/PlainSocketOp.h"

CLingerSet::CLingerSet(CNetworkReactor* reactor, int64_t limitMs, uint64_t limitBytes)
    : reactor(reactor), limitMs(limitMs), limitBytes(limitBytes), closed(reactor)
{
}

CLingerSet::~CLingerSet()
{
    CloseAll();
}

void CLingerSet::Add(std::unique_ptr<ISocketOp> op)
{
    uint64_t dropped = 0;
    bool outputShut = false;
    uint32_t mask = Step(*op, &dropped, &outputShut);
    if (mask == 0)
    {
        op->Close();
        return;
    }
    int fd = op->fd;
    entries.emplace_back(new CEntry(reactor, this, std::move(op)));
    CEntry& entry = *entries.back();
    entry.place = std::prev(entries.end());
    entry.dropped = dropped;
    entry.outputShut = outputShut;
    if (!reactor->Add(fd, mask, &entry))
    {
        entry.op->Close();
        entries.pop_back();
        return;
    }
    reactor->SetDeadline(&entry, reactor->Now() + limitMs);
    g_Logger.Log(LOG_DEBUG) << "Lingering on fd " << fd;
}

void CLingerSet::AddSocket(int fd)
{
    std::unique_ptr<ISocketOp> op(new CPlainSocketOp());
    CAddress unknown;
    int need = ISocketOp::OP_NONE;
    op->AttachAccepted(fd, &unknown, &need);
    Add(std::move(op));
}

uint32_t CLingerSet::Step(ISocketOp& op, uint64_t* dropped, bool* outputShut) const
{
    int need = ISocketOp::OP_NONE;
    if (op.HasPendingOutput() && op.Flush(&need) < 0)
        return 0;
    // The end of the stream follows the last byte, a close_notify included, and the peer's
    // answer to that close_notify.
    if (!op.HasPendingOutput() && !*outputShut && !op.EndAwaitsAnswer())
    {
        op.EndSocket();
        *outputShut = true;
    }
    for (;;)
    {
        int count = op.Drain(&need);
        if (count > 0)
        {
            *dropped += static_cast<uint64_t>(count);
            if (*dropped >= limitBytes)
                return 0;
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

void CLingerSet::CEntry::OnEvents(uint32_t mask)
{
    if (op == nullptr)
        return;
    uint32_t wanted = (mask & EPOLLERR) ? 0 : set->Step(*op, &dropped, &outputShut);
    if (wanted != 0)
    {
        reactor->Modify(op->fd, wanted, this);
        return;
    }
    set->Close(*this, false);
}

void CLingerSet::CEntry::OnDeadline()
{
    if (op == nullptr)
        return;
    g_Logger.Log(LOG_DEBUG) << "Linger limit reached on fd " << op->fd;
    set->Close(*this, false);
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
