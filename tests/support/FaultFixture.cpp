/*
 * Plain client helpers for fault tests, and the fixture that puts the built daemon in front of a
 * FaultTarget. ConnectThrough opens a connection and sends the command line. Converse then streams
 * a pattern that depends only on position and checks the echo byte by byte, and EchoThrough joins
 * the two for a whole echo. SetUp issues the target's certificate and builds the target, so
 * StartDaemon and the waits need it to have run.
 */
#include "support/FaultFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "support/ProcessProbe.h"

namespace testsupport
{

namespace
{

// Sender and checker share no state: offset 300 gives (2100 + 1) & 0xff = 53.
char PatternByte(size_t offset)
{
    return static_cast<char>((offset * 7 + offset / 251) & 0xff);
}

}  // namespace

int ConnectThrough(unsigned short port, const std::string& firstLine)
{
    int fd = ConnectLoopback(port);
    // The first line and the bytes after it are separate small writes; with Nagle's algorithm
    // the second would wait for the daemon's delayed acknowledgement of the first.
    int one = 1;
    if (fd >= 0)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (fd >= 0 && !SendAll(fd, firstLine.data(), firstLine.size()))
    {
        close(fd);
        return -1;
    }
    return fd;
}

Conversation Converse(int fd, size_t length, size_t stopAfter, std::chrono::milliseconds deadline)
{
    Conversation seen;
    auto end = std::chrono::steady_clock::now() + deadline;
    char chunk[16384];
    // Ends on the first of these: a stream end or send error, a wrong byte, stopAfter bytes back,
    // or the deadline.
    while (!seen.ended && !seen.corrupt && seen.received < stopAfter)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd ready{fd, static_cast<short>(POLLIN | (seen.sent < length ? POLLOUT : 0)), 0};
        // A timeout or an interrupted poll just goes round to re-check the deadline.
        if (poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            continue;
        // Reading comes first when both directions are ready, so echoed bytes are taken off the
        // socket before more are sent.
        if (ready.revents & (POLLIN | POLLHUP | POLLERR))
        {
            ssize_t got = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (got <= 0)
            {
                seen.ended = true;
                break;
            }
            // Checking stops at the first wrong byte, but every received byte is still counted.
            for (ssize_t i = 0; i < got && !seen.corrupt; ++i)
                seen.corrupt = chunk[i] != PatternByte(seen.received + static_cast<size_t>(i));
            seen.received += static_cast<size_t>(got);
        }
        else if (ready.revents & POLLOUT)
        {
            size_t piece = std::min(sizeof(chunk), length - seen.sent);
            for (size_t i = 0; i < piece; ++i)
                chunk[i] = PatternByte(seen.sent + i);
            ssize_t sent = send(fd, chunk, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
            // A send that fails for any reason but a full buffer or an interruption ends the
            // conversation.
            if (sent < 0 && errno != EAGAIN && errno != EINTR)
                seen.ended = true;
            if (sent > 0)
                seen.sent += static_cast<size_t>(sent);
        }
    }
    return seen;
}

bool EchoThrough(unsigned short port, size_t length, std::chrono::milliseconds deadline)
{
    int fd = ConnectThrough(port, "ECHO\n");
    if (fd < 0)
        return false;
    // stopAfter equals length, so the echo is whole only when every byte came back.
    Conversation seen = Converse(fd, length, length, deadline);
    close(fd);
    return seen.received == length && !seen.corrupt;
}

void ResetClose(int fd)
{
    // Linger on with zero seconds makes the close discard unsent data and send a reset.
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    close(fd);
}

void FaultFixture::SetUp()
{
    REQUIRE_DEMO_CA();
    certificate = TestCa::LoadDemoCa()->Issue(certificates, "target");
    target = std::make_unique<FaultTarget>(certificate);
}

::testing::AssertionResult FaultFixture::StartDaemon(const std::string& extraLines)
{
    return daemon.Start(DaemonConfig(target->Port(), extraLines));
}

StatusReport FaultFixture::WaitUntilIdle(std::chrono::milliseconds deadline)
{
    // Reads status reports until no pair is open; the last report read is returned either way.
    return daemon.WaitForStatus([](const StatusReport& report) { return report.open == 0; }, deadline);
}

::testing::AssertionResult FaultFixture::WaitForDescriptors(int count, std::chrono::milliseconds deadline)
{
    if (WaitFor([&] { return CountOpenFds(daemon.Pid()) == count; }, deadline))
        return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    // The count is read again for the message, so it may differ from the one the last wait saw.
    failure << "the daemon holds " << CountOpenFds(daemon.Pid()) << " descriptors, expected " << count << ":";
    for (const std::string& descriptor : OpenDescriptors(daemon.Pid()))
        failure << "\n  " << descriptor;
    return failure;
}

}  // namespace testsupport
