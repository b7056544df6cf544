/*
 * Drives one loopback TCP connection with two threads that share the counters, the stop flag and
 * the condition variable. Connect sets running to 2 and starts the writer and reader; each
 * decrements running and notifies wakeup as its loop ends. WaitUntilDone wakes at least every
 * WAKE_MS to compare the byte counts and declares a stall or a passed deadline, then StopThreads
 * sets stopping and joins both. Fail records a failure only when stopping was not yet set and then
 * sets it, so the other thread's WaitReady returns false within one poll.
 */
#include "support/DuplexClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "support/TestSupport.h"

namespace testsupport
{

namespace
{

// How often a waiting thread looks at the stop flag, and the owner at the counts.
const int WAKE_MS = 50;

}  // namespace

DuplexClient::DuplexClient(const Script& script) : script(script) {}

DuplexClient::~DuplexClient()
{
    StopThreads();
    Close();
}

::testing::AssertionResult DuplexClient::Connect(unsigned short port)
{
    fd = ConnectLoopback(port);
    if (fd < 0)
        return ::testing::AssertionFailure() << "cannot connect to the relay on port " << port;
    // A small fixed window: a late reader fills the way back within its delay, however fast
    // the rest of the path moves.
    int window = kSocketBuffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
    // Set before either thread starts, so the owner's loop waits for both even if one ends at
    // once.
    running = 2;
    writer = std::thread(&DuplexClient::WriteLoop, this);
    reader = std::thread(&DuplexClient::ReadLoop, this);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult DuplexClient::WaitUntilDone(std::chrono::milliseconds stall,
                                                       std::chrono::milliseconds deadline,
                                                       const std::function<std::string()>& farEnd)
{
    auto begin = std::chrono::steady_clock::now();
    auto lastMove = begin;
    size_t moved = 0;
    std::string stalled;
    std::unique_lock<std::mutex> guard(lock);
    while (running > 0 && stalled.empty())
    {
        // No predicate: a notification and the timeout alike just lead to a recheck of running and
        // the counts.
        wakeup.wait_for(guard, std::chrono::milliseconds(WAKE_MS));
        auto now = std::chrono::steady_clock::now();
        // Any byte in either direction resets lastMove; with stall at 2000 ms, counts unchanged
        // for 2000 ms end the wait.
        if (sent + received != moved)
        {
            moved = sent + received;
            lastMove = now;
        }
        // Checked before the deadline, so when both hold the stall message is the one reported.
        if (now - lastMove >= stall)
            stalled = "stalled: no byte moved for " + std::to_string(stall.count()) + " ms";
        else if (now - begin >= deadline)
            stalled = "deadline of " + std::to_string(deadline.count()) + " ms passed";
    }
    guard.unlock();
    // The far end's account is taken before the threads stop, while the stall still holds.
    std::string far = stalled.empty() ? "" : farEnd();
    StopThreads();
    // A thread that stopped only because stopping was set records nothing, so success needs no
    // stall and no recorded failure on either side.
    if (stalled.empty() && writerFailure.empty() && readerFailure.empty())
        return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << (stalled.empty() ? "client failed" : stalled) << "; " << Progress();
    if (!writerFailure.empty())
        failure << "; writer: " << writerFailure;
    if (!readerFailure.empty())
        failure << "; reader: " << readerFailure;
    // With no stall the far end was not asked yet; it is asked now, after the threads have
    // stopped.
    if (far.empty())
        far = farEnd();
    return failure << "; target: " << far;
}

void DuplexClient::Close()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

std::string DuplexClient::Progress() const
{
    return "client sent " + std::to_string(sent) + " of " + std::to_string(script.send) + " bytes and received " +
           std::to_string(received) + " of " + std::to_string(script.receive);
}

void DuplexClient::StopThreads()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wakeup.notify_all();
    if (writer.joinable())
        writer.join();
    if (reader.joinable())
        reader.join();
}

void DuplexClient::Fail(std::string& where, const std::string& failure)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // A thread told to stop has not failed: the reason lies elsewhere.
        if (!stopping)
            where = failure;
        stopping = true;
    }
    wakeup.notify_all();
}

bool DuplexClient::WaitReady(short events)
{
    while (!stopping)
    {
        pollfd ready{fd, events, 0};
        // Any nonzero result, readiness, an error condition or a failed poll, returns true; the
        // send or recv that follows then retries on EAGAIN or EINTR or reports the error.
        if (poll(&ready, 1, WAKE_MS) != 0)
            return true;
    }
    return false;
}

void DuplexClient::WriteLoop()
{
    PatternSource outgoing(script.sendSeed);
    Pacing pacing(script.pacingSeed, script.writerPacing);
    std::vector<char> piece;
    bool going = true;
    while (going && outgoing.Produced() < script.send)
    {
        size_t offset = outgoing.Produced();
        piece.resize(pacing.NextChunk(script.send - offset));
        outgoing.Next(piece.data(), piece.size());
        // The piece's offset in the whole stream is what SendPiece compares with urgentAt.
        going = SendPiece(piece.data(), piece.size(), offset);
        if (going)
            pacing.MaybePause();
    }
    // The digest is set only when every byte was sent.
    if (going)
        sentDigest = outgoing.Digest();
    --running;
    wakeup.notify_all();
}

bool DuplexClient::SendPiece(const char* data, size_t length, size_t offset)
{
    // An urgentAt outside [offset, offset + length) means a plain send; the default SIZE_MAX never
    // lies inside.
    if (script.urgentAt < offset || script.urgentAt >= offset + length)
        return SendBytes(data, length, 0);
    // The urgent byte is the last byte of its own send: that is where the kernel sets the mark.
    size_t before = script.urgentAt - offset;
    return SendBytes(data, before, 0) && SendBytes(data + before, 1, MSG_OOB) &&
           SendBytes(data + before + 1, length - before - 1, 0);
}

bool DuplexClient::SendBytes(const char* data, size_t length, int flags)
{
    auto begin = std::chrono::steady_clock::now();
    while (length > 0)
    {
        if (!WaitReady(POLLOUT))
            return false;
        // MSG_DONTWAIT keeps send from blocking past the bounded wait; MSG_NOSIGNAL turns a closed
        // peer into an EPIPE error instead of SIGPIPE.
        ssize_t count = send(fd, data, length, flags | MSG_DONTWAIT | MSG_NOSIGNAL);
        // Saved at once, before anything else can change errno.
        int error = errno;
        if (count < 0 && (error == EAGAIN || error == EINTR))
            continue;
        if (count <= 0)
        {
            Fail(writerFailure, "send failed after " + std::to_string(sent) + " bytes: " + strerror(error));
            return false;
        }
        data += count;
        length -= static_cast<size_t>(count);
        sent += static_cast<size_t>(count);
    }
    // Measured over the whole piece, retries included; only the writer thread writes it.
    longestSend = std::max(longestSend, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - begin));
    return true;
}

void DuplexClient::ReadLoop()
{
    {
        std::unique_lock<std::mutex> guard(lock);
        // The predicate ends the delay early when the client is told to stop.
        wakeup.wait_for(guard, script.readerDelay, [this] { return stopping.load(); });
    }
    PatternSink incoming(script.receiveSeed, script.receive);
    // A different seed from the writer's, so the two threads' chunk sizes and pauses differ.
    Pacing pacing(script.pacingSeed + 1, script.readerPacing);
    std::vector<char> piece;
    while (incoming.Received() < script.receive && WaitReady(POLLIN))
    {
        // Not cut to what is left: bytes beyond the expected end must be seen, not left unread.
        piece.resize(pacing.NextChunk(SIZE_MAX));
        ssize_t count = recv(fd, piece.data(), piece.size(), MSG_DONTWAIT);
        int error = errno;
        if (count < 0 && (error == EAGAIN || error == EINTR))
            continue;
        if (count <= 0)
        {
            std::string why = count == 0 ? "end of stream" : "receive failed: " + std::string(strerror(error));
            Fail(readerFailure, why + " after " + std::to_string(incoming.Received()) + " bytes");
            break;
        }
        if (!incoming.Take(piece.data(), static_cast<size_t>(count)))
        {
            Fail(readerFailure, incoming.Failure());
            break;
        }
        // Updated only after Take accepted the bytes, so the count covers checked bytes only.
        received = incoming.Received();
        pacing.MaybePause();
    }
    // The digest is set only when exactly the expected count arrived without a mismatch.
    if (incoming.Received() == script.receive && incoming.Failure().empty())
        receivedDigest = incoming.Digest();
    --running;
    wakeup.notify_all();
}

}  // namespace testsupport
