// How many clients the daemon takes: with MaxConnections it stops accepting at the limit and
// the clients beyond it wait in the listen queue, without a connection to the target, until a
// pair ends; a burst of clients connecting at once is served completely, none left to the
// kernel's SYN retries.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/FaultFixture.h"

using namespace testsupport;

namespace
{

const char kReached[] = "Info Connection limit of 2 reached, accepting paused";
const char kResumed[] = "Info Accepting new connections again";

// The limit lines in the order they were logged, each as "reached" or "resumed".
std::vector<std::string> LimitLines(const std::string& log)
{
    std::vector<std::string> seen;
    for (const std::string& line : LogLines(log))
    {
        if (line == kReached)
            seen.push_back("reached");
        else if (line == kResumed)
            seen.push_back("resumed");
    }
    return seen;
}

using ConnectionLimit = FaultFixture;

TEST_F(ConnectionLimit, ClientsBeyondItWaitUntilAPairEnds)
{
    ASSERT_TRUE(StartDaemon("MaxConnections 2\n"));
    std::vector<int> running;
    for (int i = 0; i < 2; ++i)
    {
        running.push_back(ConnectThrough(daemon.ListenPort(), "ECHO\n"));
        ASSERT_GE(running.back(), 0);
        ASSERT_EQ(Converse(running.back(), 16, 16).received, 16u);
    }
    // Their connects complete in the kernel's listen queue, and there they stay.
    std::vector<int> waiting;
    for (int i = 0; i < 3; ++i)
    {
        waiting.push_back(ConnectThrough(daemon.ListenPort(), "ECHO\n"));
        ASSERT_GE(waiting.back(), 0);
    }
    EXPECT_EQ(Converse(waiting[0], 16, 16, std::chrono::milliseconds(1500)).received, 0u);
    StatusReport report = daemon.WaitForStatus([](const StatusReport& r) { return r.total == 2; });
    EXPECT_EQ(report.total, 2u) << report.raw;
    EXPECT_EQ(LimitLines(daemon.Log()), std::vector<std::string>{"reached"}) << "one line, not one per client";

    // Each pair that ends lets the next waiting client in, in the order they came.
    for (size_t i = 0; i < waiting.size(); ++i)
    {
        close(running[i]);
        // The first one sent its 16 bytes while it waited; they come back first.
        size_t expected = i == 0 ? 32 : 16;
        EXPECT_EQ(Converse(waiting[i], 16, expected).received, expected) << "waiting client " << i;
        running.push_back(waiting[i]);
    }
    for (size_t i = waiting.size(); i < running.size(); ++i)
        close(running[i]);
    ExpectEveryPairEndedWell(daemon, 5);

    // A pair that has ended may still linger at the target for the moment the target takes to
    // answer its close_notify, and the next client does not wait for that: one more at most,
    // where five would mean no limit.
    EXPECT_GE(target->PeakEstablished(), 2);
    EXPECT_LE(target->PeakEstablished(), 3);
    // Every change is said once: the limit is reached with each new pair while clients wait,
    // and left as the last pairs end.
    std::vector<std::string> lines = LimitLines(daemon.Log());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "reached");
    EXPECT_EQ(lines.back(), "resumed");
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_NE(lines[i], lines[i - 1]) << "line " << i << " repeats the one before";
}

// One client of a burst: connects without blocking, sends the target's ECHO command and a few
// bytes, and waits for those bytes to come back.
struct BurstClient
{
    int fd = -1;
    bool sent = false;
    bool ended = false;  // closed or failed before its echo came back
    std::string received;
};

const char kProbe[] = "ping";

int StartConnect(unsigned short port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 && errno != EINPROGRESS)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// Moves one client on; true once its echo is complete.
bool Advance(BurstClient& client, short revents)
{
    if (!client.sent && (revents & POLLOUT))
    {
        const std::string request = std::string("ECHO\n") + kProbe;
        client.sent = send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
    }
    if (revents & POLLIN)
    {
        char chunk[64];
        ssize_t got = recv(client.fd, chunk, sizeof(chunk), 0);
        if (got > 0)
            client.received.append(chunk, static_cast<size_t>(got));
        else if (got == 0 || errno != EAGAIN)
            client.ended = true;
    }
    if (revents & (POLLERR | POLLHUP))
        client.ended = true;
    return client.received == kProbe;
}

// All clients connect at once, as agents do after a network blip; the bound is for a loaded
// machine and a sanitizer build, far above the second or two this takes, and far below the
// minute that the kernel's SYN retries would take to bring in clients a short queue dropped.
TEST_F(ConnectionLimit, BurstOfClientsIsServedCompletely)
{
    const int clients = 300;
    ASSERT_TRUE(StartDaemon());
    std::vector<BurstClient> burst(clients);
    for (BurstClient& client : burst)
    {
        client.fd = StartConnect(daemon.ListenPort());
        ASSERT_GE(client.fd, 0);
    }
    int served = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;)
    {
        std::vector<pollfd> ready;
        std::vector<BurstClient*> owners;
        for (BurstClient& client : burst)
        {
            if (client.fd < 0)
                continue;
            ready.push_back(pollfd{client.fd, static_cast<short>(client.sent ? POLLIN : POLLOUT), 0});
            owners.push_back(&client);
        }
        if (ready.empty() || std::chrono::steady_clock::now() >= end)
            break;
        if (poll(ready.data(), ready.size(), 100) <= 0)
            continue;
        for (size_t i = 0; i < ready.size(); ++i)
        {
            if (ready[i].revents == 0)
                continue;
            bool echoed = Advance(*owners[i], ready[i].revents);
            if (echoed || owners[i]->ended)
            {
                close(owners[i]->fd);
                owners[i]->fd = -1;
                served += echoed ? 1 : 0;
            }
        }
    }
    for (BurstClient& client : burst)
        if (client.fd >= 0)
            close(client.fd);
    EXPECT_EQ(served, clients);
    StatusReport report =
        daemon.WaitForStatus([&](const StatusReport& r) { return r.total == unsigned(clients) && r.open == 0; });
    EXPECT_EQ(report.total, unsigned(clients)) << report.raw;
    EXPECT_EQ(report.failed, 0u) << report.raw;
}

}  // namespace
