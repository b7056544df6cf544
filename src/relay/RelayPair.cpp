#include "relay/RelayPair.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <sstream>
#include <utility>

#include "log/Logger.h"
#include "reactor/SocketUtils.h"
#include "relay/RelayCounters.h"
#include "socketop/LingerSet.h"
#include "socketop/SocketOp.h"

namespace
{
std::string DescribeText(const CRelayPair& pair)
{
    std::ostringstream text;
    pair.Describe(text);
    return text.str();
}
}  // namespace

CRelayPair::CRelayPair(CNetworkReactor* reactor, const CPairOwner* owner, const CPairOptions& options,
               std::unique_ptr<ISocketOp> clientOp, std::unique_ptr<ISocketOp> targetOp, uint32_t id,
               int64_t acceptedAtMs)
    : client{std::move(clientOp), CAddress(), CBuffer(), 0, ISocketOp::OP_NONE, false, false, false, false, false,
             SIDE_OPEN, &clientHandler, 0, 0},
      target{std::move(targetOp), CAddress(), CBuffer(), 0, ISocketOp::OP_NONE, false, false, false, false, false,
             SIDE_OPEN, &targetHandler, 0, 0},
      clientHandler(reactor, this, &client, &target),
      targetHandler(reactor, this, &target, &client),
      options(options),
      connected(false),
      failed(false),
      activeAt(reactor->Now()),
      targetInputAt(reactor->Now()),
      reactor(reactor),
      owner(owner),
      id(id),
      acceptedAtMs(acceptedAtMs >= 0 ? acceptedAtMs : reactor->Now()),
      endCause(-1),
      failureStage(ISocketOp::STAGE_OTHER),
      proxyStatus(-1)
{
    client.peer = client.op->peer;
    target.peer = target.op->peer;
    g_Logger.Log(LOG_DEBUG) << "Created new proxy " << client.op->fd << " <> " << target.op->fd;
}

CRelayPair::~CRelayPair()
{
    // A pair still running when its owner stops, or one that never started, ends at once.
    reactor->Cancel(&clientHandler);
    reactor->ClearDeadline(&clientHandler);
    reactor->ClearDeadline(&targetHandler);
    if (!Gone(client))
        Release(client, END_ABORT);
    if (!Gone(target))
        Release(target, END_ABORT);
    g_Logger.Log(LOG_DEBUG) << "Proxy \"" << static_cast<const void*>(this) << "\" deleted";
}

bool CRelayPair::Start()
{
    if (!client.outBuffer.Allocate(PAIR_BUFFER_SIZE) || !target.outBuffer.Allocate(PAIR_BUFFER_SIZE))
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
    // The set-up is bounded from the accept: the time spent on a host's other addresses counts.
    if (options.setupDueMs >= 0)
        reactor->SetDeadline(&clientHandler, options.setupDueMs);
    return true;
}

std::ostream& CRelayPair::Describe(std::ostream& out) const
{
    out << AddressToString(client.peer);
    if (options.httpProxy.port != 0)
        out << " <> (HTTP proxy: " << AddressToString(options.httpProxy) << ")";
    return out << " <> " << AddressToString(target.peer);
}

const CAddress* CRelayPair::GetClientAddress() const
{
    return &client.peer;
}

void CRelayPair::SweepIdlePages()
{
    client.outBuffer.SweepIdlePages();
    target.outBuffer.SweepIdlePages();
}

double CRelayPair::SecondsSinceAccept() const
{
    return static_cast<double>(reactor->Now() - acceptedAtMs) / 1000;
}

void CRelayPair::OnConnected()
{
    connected = true;
    activeAt = reactor->Now();
    if (options.idleTimeout > 0)
        reactor->SetDeadline(&clientHandler, IdleDue());
    else
        reactor->ClearDeadline(&clientHandler);
    owner->connected(this);
}

// Traffic moves activeAt, targetInputAt and takenAt without touching the deadlines: a side's
// deadline follows them here, when it comes due, once per period at most.
void CRelayPair::OnDeadline(CSide& s)
{
    if (Stopped())
        return;
    CSide& o = &s == &client ? target : client;
    int64_t now = reactor->Now();
    if (&s == &client && !connected && options.setupDueMs >= 0 && now >= options.setupDueMs)
    {
        std::ostringstream reason;
        reason << "Timed out connecting to " << AddressToString(target.peer);
        if (options.httpProxy.port != 0)
            reason << " through " << AddressToString(options.httpProxy);
        reason << " after " << options.connectTimeout << " s";
        g_Logger.Log(LOG_ERROR) << reason.str();
        failureStage = ISocketOp::STAGE_SETUP_TIMEOUT;
        return EndBoth(END_ABORT, reason.str());
    }
    if (OwesDelivery(s, o) && now >= DeliveryDue(s))
        return EndUndelivered(s, o);
    // Input that waits unread was sent while the relay could not look (the process was paused,
    // or its batch was long): the peers were not quiet, the relay was.
    if (InputWaits(client))
        activeAt = now;
    if (InputWaits(target))
        activeAt = targetInputAt = now;
    if (&s == &client && connected && options.idleTimeout > 0 && now >= IdleDue())
    {
        g_Logger.Log(LOG_INFO) << "Closing idle connection " << DescribeText(*this) << ", idle for "
                               << options.idleTimeout << " s";
        endCause = CRelayCounters::END_IDLE_TIMEOUT;
        // Nothing is in flight: an orderly end costs no wait and tells both peers it was meant;
        // after a failure the side left goes without close_notify, as after any failure.
        return EndBoth(failed ? END_QUIET : END_ORDERLY, "");
    }
    if (WaitsInHalfClose(s) && now >= targetInputAt + HALF_CLOSE_QUIET_MS)
    {
        g_Logger.Log(LOG_DEBUG) << "No bytes from " << AddressToString(target.peer) << " after the client's end";
        // After a failure (the client's side may have gone with a reset) no close_notify.
        return EndSide(target, client, failed ? END_QUIET : END_ORDERLY);
    }
    int64_t due = DueFor(s);
    if (due >= 0)
        reactor->SetDeadline(s.handler, due);
}

int64_t CRelayPair::DueFor(const CSide& s) const
{
    int64_t due = -1;
    auto earliest = [&due](int64_t at) { due = due < 0 || at < due ? at : due; };
    if (&s == &client && !connected && options.setupDueMs >= 0)
        earliest(options.setupDueMs);
    if (&s == &client && connected && options.idleTimeout > 0)
        earliest(IdleDue());
    if (WaitsInHalfClose(s))
        earliest(targetInputAt + HALF_CLOSE_QUIET_MS);
    if (OwesDelivery(s, &s == &client ? target : client))
        earliest(DeliveryDue(s));
    return due;
}

int64_t CRelayPair::DeliveryDue(const CSide& s) const
{
    return s.takenAt + int64_t{options.deliveryTimeout} * 1000;
}

int64_t CRelayPair::IdleDue() const
{
    return activeAt + int64_t{options.idleTimeout} * 1000;
}

bool CRelayPair::WaitsInHalfClose(const CSide& s) const
{
    return &s == &target && options.halfClose && client.inputEnded && !Gone(target);
}

bool CRelayPair::OwesDelivery(const CSide& s, const CSide& o) const
{
    // The flags first: a pair whose peers both go on pays no call into the transport.
    if (options.deliveryTimeout == 0 || !(Gone(o) || s.peerShut || o.peerShut || failed || HeldBack(o, s)))
        return false;
    return !Gone(s) && HasOutput(s);
}

bool CRelayPair::HeldBack(const CSide& o, const CSide& s)
{
    // A peer that has closed behind bytes the relay cannot take yet is one of these: its end
    // waits in its own kernel until s takes something, so nothing else will ever show it.
    return !Gone(o) && !o.inputEnded && (o.readyEvents & EPOLLIN) != 0 &&
           s.outBuffer.GetWritableSpace() < static_cast<unsigned>(MIN_PARTIAL_READ);
}

bool CRelayPair::InputWaits(CSide& s) const
{
    if (Gone(s) || s.inputEnded || s.op->PendingOperation() != ISocketOp::OP_NONE)
        return false;
    // The socket itself: a TLS transport's read size is a guess, not a count.
    int queued = 0;
    return s.op->HasBufferedData() || (ioctl(s.op->fd, FIONREAD, &queued) == 0 && queued > 0);
}

void CRelayPair::ArmDelivery(CSide& s, const CSide& o)
{
    if (!OwesDelivery(s, o))
        return;
    int64_t due = DeliveryDue(s);
    int64_t armed = reactor->DueOf(s.handler);
    if (armed < 0 || due < armed)
        reactor->SetDeadline(s.handler, due);
}

void CRelayPair::EndUndelivered(CSide& s, CSide& o)
{
    // Whose end started the wait: the partner's, unless only s's own peer has ended (a client
    // that half-closed and reads no answer); or none, while the partner's bytes wait for room.
    const CSide& ended = !Gone(o) && !o.peerShut && s.peerShut ? s : o;
    bool knownEnd = Gone(o) || o.peerShut || s.peerShut || failed;
    g_Logger.Log(LOG_INFO) << "Closing connection " << DescribeText(*this) << ": the " << SideName(s)
                           << " took no byte for " << options.deliveryTimeout << " s "
                           << (knownEnd ? "after the " : "while the ") << SideName(ended)
                           << (!knownEnd ? " waited to send" : failed ? " failed" : " ended");
    endCause = CRelayCounters::END_DELIVERY_TIMEOUT;
    // The peer takes nothing: what it is owed cannot arrive, and a reset frees its buffers.
    EndBoth(END_ABORT, "");
}

void CRelayPair::EndInOrder()
{
    if (Stopped())
        return;
    g_Logger.Log(LOG_INFO) << "Closing connection " << DescribeText(*this) << " at the end of the drain";
    EndBoth(END_ORDERLY, "");
}

void CRelayPair::CSocketHandler::OnEvents(uint32_t mask)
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
        g_Logger.Log(LOG_DEBUG) << "Events " << letters << " on proxy \"" << static_cast<const void*>(pair)
                                << "\" fd " << Fd(*side);
    }
    pair->OnSideEvents(mask, *side, *otherSide);
}

const char* CRelayPair::SideName(const CSide& s) const
{
    return &s == &client ? "client" : "target";
}

void CRelayPair::StartDeliveryWatch()
{
    // Waits that began before a peer ended count from its end.
    if (Gone(client) || Gone(target) || client.peerShut || target.peerShut || failed)
        return;
    client.takenAt = target.takenAt = reactor->Now();
}

void CRelayPair::OnSideEvents(uint32_t mask, CSide& s, CSide& o)
{
    // Deferred work goes on whichever side is left; the pair cancelled it if it had stopped.
    if (mask == 0)
    {
        Pump();
        return;
    }
    // An event of this batch for a socket that an earlier step of the batch took out.
    if (Gone(s))
        return;
    // Beside EPOLLIN, a hang-up still leaves bytes to read: the read that meets the end of the
    // stream closes the side then. Alone, or after that end, both directions are gone.
    if ((mask & EPOLLERR) || ((mask & EPOLLHUP) && (!(mask & (EPOLLIN | EPOLLOUT)) || s.inputEnded)))
        OnSocketFailed(mask, s, o);
    else
        NoteReadiness(mask, s, o);
    if (!Stopped())
        Pump();
}

void CRelayPair::OnSocketFailed(uint32_t mask, CSide& s, CSide& o)
{
    ISocketOp* op = s.op.get();
    if ((mask & EPOLLERR) && connected)
        g_Logger.Log(LOG_ERROR) << "Error in connection with " << AddressToString(op->peer) << ": \""
                                << GetSocketErrorText(op->fd) << "\"";
    else if (mask & EPOLLERR)
        g_Logger.Log(LOG_ERROR) << "Error while connecting to " << AddressToString(op->peer) << ": "
                                << op->GetErrorText();
    if (mask & EPOLLHUP)
        g_Logger.Log(LOG_DEBUG) << "Socket " << op->fd << " closed";
    FailSide(s, o);
}

void CRelayPair::NoteReadiness(uint32_t mask, CSide& s, CSide& o)
{
    if (mask & EPOLLIN)
    {
        s.readyEvents |= EPOLLIN;
        s.writeWaitsForInput = false;
    }
    if (mask & EPOLLOUT)
    {
        s.readyEvents |= EPOLLOUT;
        s.readWaitsForOutput = false;
    }
    if ((mask & EPOLLRDHUP) && !s.peerShut)
    {
        // The end is readable behind whatever input still waits.
        StartDeliveryWatch();
        s.peerShut = true;
        s.readyEvents |= EPOLLIN;
    }
    if (s.op->PendingOperation() != ISocketOp::OP_NONE)
        ResumeHandshake(s, o);
}

void CRelayPair::ResumeHandshake(CSide& s, CSide& o)
{
    ISocketOp* op = s.op.get();
    int result = 0;
    int need = ISocketOp::OP_NONE;
    int resumed = op->Resume(&result, &need);
    g_Logger.Log(LOG_DEBUG) << "Resumed " << OperationName(resumed) << " bytes=" << result << " need=" << need
                            << " on fd " << op->fd;
    if (result < 0 && need != ISocketOp::OP_NONE)
    {
        s.handshakeNeed = need;
        return;
    }
    if (result < 0)
    {
        g_Logger.Log(LOG_ERROR) << "Error in connection with " << AddressToString(op->peer) << ": "
                                << op->GetErrorText();
        FailSide(s, o);
        return;
    }
    s.handshakeNeed = ISocketOp::OP_NONE;
    // The socket has just taken a flight of the handshake, so it takes the bytes the client
    // sent meanwhile too. Input that came with the handshake's end makes no event of its own.
    s.readyEvents = EPOLLOUT | (op->HasBufferedData() ? uint32_t{EPOLLIN} : 0u);
    if (resumed == ISocketOp::OP_CONNECT && op->PendingOperation() == ISocketOp::OP_NONE)
        OnConnected();
}

void CRelayPair::Pump()
{
    for (int round = 1;; ++round)
    {
        bool moved = Transfer(client, target);
        if (Stopped())
            return;
        moved = Transfer(target, client) || moved;
        if (Stopped())
            return;
        if (!moved)
            break;
        activeAt = reactor->Now();
        if (round == MAX_ROUNDS)
        {
            reactor->Defer(&clientHandler);
            break;
        }
    }
    EndTargetOutput();
    if (Stopped())
        return;
    // What the transports collected in this burst leaves in one write per side.
    FlushSide(target, client);
    if (Stopped())
        return;
    FlushSide(client, target);
    if (Stopped())
        return;
    ArmDelivery(client, target);
    ArmDelivery(target, client);
    Register(client, target);
    Register(target, client);
}

bool CRelayPair::Transfer(CSide& from, CSide& to)
{
    bool moved = false;
    if (!Gone(to))
        moved = WriteOut(to, from);
    else if (to.outBuffer.PendingBytes() > 0)
    {
        // Bytes for a closed side can no longer be delivered.
        to.outBuffer.BeginRead();
        to.outBuffer.EndRead(to.outBuffer.PendingBytes());
    }
    if (!Gone(from) && !Stopped())
        moved = ReadIn(from, to) || moved;
    return moved;
}

// Writes s's buffer into its transport; a transport whose own output is full flushes first.
bool CRelayPair::WriteOut(CSide& s, CSide& o)
{
    ISocketOp* op = s.op.get();
    if (s.outBuffer.PendingBytes() == 0 || !(s.readyEvents & EPOLLOUT) || s.writeWaitsForInput ||
        op->PendingOperation() != ISocketOp::OP_NONE)
        return false;
    int need = ISocketOp::OP_NONE;
    int offered = s.outBuffer.PendingBytes();
    int result = op->Write(s.outBuffer.BeginRead(), offered, &need);
    if (result > 0)
    {
        s.outBuffer.EndRead(result);
        s.written += static_cast<unsigned>(result);
        s.takenAt = reactor->Now();
        g_Logger.Log(LOG_DEBUG) << Fd(o) << "->" << op->fd << " b -" << result << " -> "
                                << s.outBuffer.PendingBytes();
        // A short write filled the socket, or the transport's own output: that leaves first.
        if (result < offered && op->HasPendingOutput())
            FlushSide(s, o);
        else if (result < offered)
            s.readyEvents &= ~EPOLLOUT;
        Settle(s);
        return true;
    }
    s.outBuffer.EndRead(0);
    if (need == ISocketOp::OP_WRITE && op->HasPendingOutput())
        return FlushSide(s, o);
    if (need == ISocketOp::OP_NONE)
    {
        g_Logger.Log(LOG_ERROR) << "Write failed fd " << op->fd;
        FailSide(s, o);
        return false;
    }
    g_Logger.Log(LOG_DEBUG) << "Paused " << OperationName(op->PendingOperation()) << " while writing, need=" << need
                            << " on fd " << op->fd;
    if (need == ISocketOp::OP_READ)
        s.writeWaitsForInput = true;
    else
        s.readyEvents &= ~EPOLLOUT;
    return false;
}

// Reads s into o's buffer, or into nothing when o is gone.
bool CRelayPair::ReadIn(CSide& s, CSide& o)
{
    // Everything the source holds, up to the room there is, before the destination's next
    // write: a TLS side hands over one record per read, and four records should leave in one
    // write, not in four.
    bool moved = false;
    while (!Gone(s) && ReadOnce(s, o))
        moved = true;
    return moved;
}

bool CRelayPair::ReadOnce(CSide& s, CSide& o)
{
    ISocketOp* op = s.op.get();
    if (!(s.readyEvents & EPOLLIN) || s.readWaitsForOutput || s.inputEnded ||
        op->PendingOperation() != ISocketOp::OP_NONE)
        return false;
    unsigned room = std::min(o.outBuffer.GetWritableSpace(), PAIR_BUFFER_SIZE);
    if (room == 0)
        return false;
    // Bytes that begin to wait for o: its delivery counts from now.
    if (o.outBuffer.PendingBytes() == 0)
        o.takenAt = reactor->Now();
    // A read that cannot take everything waiting is done only into a useful amount of room,
    // so a nearly full buffer does not cause a stream of tiny reads.
    if (room < static_cast<unsigned>(MIN_PARTIAL_READ))
    {
        int available = op->GetReadSize();
        if (available < 0 || static_cast<unsigned>(available) > room)
            return false;
    }
    uint8_t* into = o.outBuffer.BeginWrite(room);
    assert(into != nullptr);
    int need = ISocketOp::OP_NONE;
    int result = op->Read(into, static_cast<int>(room), &need);
    o.outBuffer.EndWrite(result > 0 ? result : 0);
    if (result <= 0)
    {
        OnReadStopped(s, o, result, need);
        return false;
    }
    g_Logger.Log(LOG_DEBUG) << op->fd << "->" << Fd(o) << " b +" << result << " -> " << o.outBuffer.PendingBytes();
    if (&s == &target)
        targetInputAt = reactor->Now();
    if (need == ISocketOp::OP_READ)
        s.readyEvents &= ~EPOLLIN;
    return true;
}

void CRelayPair::OnReadStopped(CSide& s, CSide& o, int result, int need)
{
    ISocketOp* op = s.op.get();
    if (need == ISocketOp::OP_NONE && result < 0)
    {
        g_Logger.Log(LOG_ERROR) << "Error in connection with " << AddressToString(op->peer) << ": "
                                << op->GetErrorText();
        FailSide(s, o);
    }
    else if (need == ISocketOp::OP_NONE)
    {
        g_Logger.Log(LOG_DEBUG) << "0 bytes read " << op->fd;
        OnPeerEnded(s, o);
    }
    else if (need == ISocketOp::OP_READ)
        s.readyEvents &= ~EPOLLIN;
    else
        s.readWaitsForOutput = true;
}

bool CRelayPair::FlushSide(CSide& s, CSide& o)
{
    if (Gone(s) || !s.op->HasPendingOutput() || !(s.readyEvents & EPOLLOUT))
        return false;
    int need = ISocketOp::OP_NONE;
    int sent = s.op->Flush(&need);
    if (sent < 0)
    {
        g_Logger.Log(LOG_ERROR) << "Write failed fd " << s.op->fd;
        FailSide(s, o);
        return false;
    }
    if (need == ISocketOp::OP_WRITE)
        s.readyEvents &= ~EPOLLOUT;
    if (sent == 0)
        return false;
    s.takenAt = reactor->Now();
    s.readWaitsForOutput = false;
    Settle(s);
    return true;
}

bool CRelayPair::HasOutput(const CSide& s) const
{
    return s.outBuffer.PendingBytes() > 0 || s.op->HasPendingOutput();
}

void CRelayPair::EndTargetOutput()
{
    // After a failure the target's side only drains what it holds, and closes without an end.
    if (!client.inputEnded || failed || target.state != SIDE_OPEN || target.outputEnded ||
        target.outBuffer.PendingBytes() > 0 ||
        target.op->PendingOperation() != ISocketOp::OP_NONE)
        return;
    target.outputEnded = true;
    if (target.op->EndOutput())
        return;
    g_Logger.Log(LOG_ERROR) << "Write failed fd " << target.op->fd;
    FailSide(target, client);
}

uint32_t WantedEvents(const CSideInterest& side)
{
    if (side.handshaking)
        return side.handshakeNeed != ISocketOp::OP_NONE ? OperationEvents(side.handshakeNeed) : EPOLLIN | EPOLLOUT;
    // Only while the peer's end is not known yet: level-triggered, it would repeat once it is.
    uint32_t mask = side.watchPeerEnd ? uint32_t{EPOLLRDHUP} : 0u;
    // Readiness already known is not asked for again: level-triggered, it would repeat for
    // as long as the side cannot use it.
    if ((!(side.readyEvents & EPOLLIN) && side.roomToRead) || side.writeWaitsForInput)
        mask |= EPOLLIN;
    if ((!(side.readyEvents & EPOLLOUT) && side.hasOutput) || side.readWaitsForOutput)
        mask |= EPOLLOUT;
    return mask;
}

void CRelayPair::Register(CSide& s, const CSide& o)
{
    if (Gone(s))
        return;
    CSideInterest interest{s.op->PendingOperation() != ISocketOp::OP_NONE,
                       s.handshakeNeed,
                       s.readyEvents,
                       !s.inputEnded && (Gone(o) || o.outBuffer.GetWritableSpace() > 0),
                       HasOutput(s),
                       s.writeWaitsForInput,
                       s.readWaitsForOutput,
                       options.deliveryTimeout > 0 && !s.peerShut};
    reactor->Modify(s.op->fd, WantedEvents(interest), s.handler);
}

void CRelayPair::OnPeerEnded(CSide& s, CSide& o)
{
    StartDeliveryWatch();
    s.inputEnded = true;
    s.peerShut = true;
    // A side that was delivering the rest goes too: a peer that has ended may never read again,
    // and the pair must not wait for it.
    if (options.halfClose && &s == &client && o.state == SIDE_OPEN)
    {
        // The target's answer is still to come: the client's socket stays open for it.
        targetInputAt = reactor->Now();
        reactor->SetDeadline(&targetHandler, targetInputAt + HALF_CLOSE_QUIET_MS);
        return;
    }
    EndSide(s, o, failed ? END_QUIET : END_ORDERLY);
}

void CRelayPair::FailSide(CSide& s, CSide& o)
{
    StartDeliveryWatch();
    failed = true;
    if (endCause < 0 && connected)
    {
        endCause = CRelayCounters::END_ERROR;
        // A TLS 1.3 target checks the client's certificate once the client has finished its
        // handshake, and refuses it with its first record: the set-up failed all the same.
        int status = -1;
        if (&s == &target && !TargetSpoke() && target.op->GetFailureStage(&status) == ISocketOp::STAGE_VERIFY)
            failureStage = ISocketOp::STAGE_VERIFY;
    }
    EndSide(s, o, END_ABORT);
}

void CRelayPair::EndSide(CSide& s, CSide& o, EEnd how)
{
    NoteEnd(s);
    StartDeliveryWatch();
    Release(s, how);
    if (Gone(o))
        return Finish();
    o.state = SIDE_ENDING;
    Settle(o);
    if (!Stopped())
        ArmDelivery(o, s);
}

void CRelayPair::Settle(CSide& s)
{
    if (s.state != SIDE_ENDING || s.outBuffer.PendingBytes() > 0)
        return;
    Release(s, failed ? END_QUIET : END_ORDERLY);
    Finish();
}

void CRelayPair::Release(CSide& s, EEnd how)
{
    std::unique_ptr<ISocketOp> op = std::move(s.op);
    reactor->Remove(op->fd);
    // A set-up cut short has nothing to end in order, and its transport cannot be read.
    if (op->PendingOperation() != ISocketOp::OP_NONE)
        how = END_ABORT;
    if (how == END_ABORT)
    {
        SetAbortiveClose(op->fd);
        op->Close();
        s.state = SIDE_ABORTED;
        return;
    }
    if (how == END_ORDERLY)
        op->EndOutput();
    // The linger set closes at once a socket whose peer has ended and that has nothing left.
    options.linger->Add(std::move(op));
    s.state = SIDE_LINGERING;
}

void CRelayPair::NoteEnd(const CSide& s)
{
    if (endCause >= 0)
        return;
    endCause = &s == &client ? CRelayCounters::END_CLIENT_CLOSED : CRelayCounters::END_TARGET_CLOSED;
    // Asked before the transport goes: a closed one has forgotten how far it came.
    if (!connected && &s == &target)
        failureStage = target.op->GetFailureStage(&proxyStatus);
}

void CRelayPair::EndBoth(EEnd how, const std::string& failure)
{
    failureText = failure;
    if (!Gone(client))
        Release(client, how);
    if (!Gone(target))
        Release(target, how);
    Finish();
}

void CRelayPair::Finish()
{
    reactor->Cancel(&clientHandler);
    reactor->ClearDeadline(&clientHandler);
    reactor->ClearDeadline(&targetHandler);
    g_Logger.Log(LOG_INFO) << "Stopping proxy " << DescribeText(*this);
    owner->ended(this, CPairEnd{connected, failureStage, proxyStatus,
                                      failureText.empty() ? nullptr : failureText.c_str()});
}
