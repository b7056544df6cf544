/*
 * Runs the relay's reactor on the test thread: ReactorDriver finds the reactor's epoll descriptor
 * and adds a 1 ms timerfd whose handler stops the loop once RunUntil's condition holds or its
 * deadline passes. ProbeSocketOp wraps the plain transport and reads its limits from a SideProbe
 * that the factory keeps, so tests can make writes short or wait and hold connects. Peer moves a
 * test socket's bytes without blocking. RelayHarness ties these to a relay service, and its
 * destructor waits for every transport to be deleted.
 */
#include "support/RelayFixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>

namespace testsupport
{

namespace
{
// Lists this process's epoll descriptors by reading every /proc/self/fd link; the constructor
// compares the set before and after Init to find the reactor's own.
std::set<int> EventPollFds()
{
    std::set<int> found;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return found;
    while (dirent* entry = readdir(dir))
    {
        if (entry->d_name[0] == '.')
            continue;
        // readlink does not add a terminator, so the zeroed buffer and the one byte held back keep
        // the target a valid string.
        char target[64] = {};
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 && std::string(target) == "anon_inode:[eventpoll]")
            found.insert(atoi(entry->d_name));
    }
    closedir(dir);
    return found;
}
}  // namespace

ReactorDriver::ReactorDriver(CNetworkReactor::CClock clock)
    : reactor(clock), epollFd(-1), timerFd(-1), tick(this), condition(nullptr)
{
    std::set<int> before = EventPollFds();
    if (!reactor.Init())
        throw std::runtime_error("reactor Init failed");
    // If Init opened several epoll descriptors, the highest-numbered new one is kept.
    for (int fd : EventPollFds())
        if (before.count(fd) == 0)
            epollFd = fd;
    // Non-blocking, so the read in OnEvents returns at once when nothing has expired; the timer
    // first fires after 1 ms and then every 1 ms.
    timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    itimerspec period{};
    period.it_interval.tv_nsec = 1000000;
    period.it_value.tv_nsec = 1000000;
    if (epollFd < 0 || timerFd < 0 || timerfd_settime(timerFd, 0, &period, nullptr) != 0 ||
        !reactor.Add(timerFd, EPOLLIN, &tick))
        throw std::runtime_error("cannot set up the reactor driver");
}

ReactorDriver::~ReactorDriver()
{
    // The timer leaves the reactor before it is closed, so the epoll set never holds a closed
    // descriptor.
    reactor.Remove(timerFd);
    close(timerFd);
}

void ReactorDriver::CTick::OnEvents(uint32_t)
{
    uint64_t expirations = 0;
    // Reading consumes the count of expiries; an EAGAIN failure is ignored.
    if (read(driver->timerFd, &expirations, sizeof(expirations)) < 0)
    {
        // Nothing to consume: another tick of the same expiry was already read.
    }
    // With no condition set, no RunUntil is active, so the loop stops. Clearing stoppedInside
    // marks a stop by condition or deadline; a Stop from anywhere else leaves the true that
    // RunUntil set.
    if (driver->condition == nullptr || (*driver->condition)() || std::chrono::steady_clock::now() >= driver->end)
    {
        driver->stoppedInside = false;
        driver->reactor.Stop();
    }
}

bool ReactorDriver::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline)
{
    // A condition that already holds skips the loop, and stoppedInside then keeps the previous
    // run's value.
    if (done())
        return true;
    condition = &done;
    end = std::chrono::steady_clock::now() + deadline;
    stoppedInside = true;
    reactor.Run();
    condition = nullptr;
    // Checked again after the loop, so a run that hit its deadline still reports true if the
    // condition held by then.
    return done();
}

std::optional<uint32_t> ReactorDriver::Registered(int fd) const
{
    // Each registered descriptor is one "tfd: N events: MASK" line with a hex mask; an unreadable
    // file or no matching line gives nothing.
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(epollFd));
    std::string line;
    while (std::getline(info, line))
    {
        int registeredFd = -1;
        unsigned events = 0;
        if (sscanf(line.c_str(), "tfd: %d events: %x", &registeredFd, &events) == 2 && registeredFd == fd)
            return events;
    }
    return std::nullopt;
}

int ProbeSocketOp::AttachAccepted(int fd, const CAddress* peer, int* need)
{
    probe->fd = fd;
    // Set before the base attaches, so the small buffer is in force from the first write.
    if (probe->sendBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &probe->sendBuffer, sizeof(probe->sendBuffer));
    return CPlainSocketOp::AttachAccepted(fd, peer, need);
}

int ProbeSocketOp::AttachConnecting(int fd, const CAddress* target, int viaProxy, int* need)
{
    probe->fd = fd;
    int result = CPlainSocketOp::AttachConnecting(fd, target, viaProxy, need);
    // A hold only starts when the base returned a non-negative result; a failure or any negative
    // result passes through unchanged.
    if (!probe->holdConnect || result < 0)
        return result;
    // Reports the connect as waiting for writability; Resume then decides, and PendingOperation
    // reports OP_CONNECT meanwhile.
    holding = true;
    *need = OP_WRITE;
    return -1;
}

int ProbeSocketOp::PendingOperation()
{
    return holding ? static_cast<int>(OP_CONNECT) : CPlainSocketOp::PendingOperation();
}

int ProbeSocketOp::Read(void* buffer, int length, int* need)
{
    // Recorded before the clamp, so the test sees the room the pair offered rather than what was
    // read.
    probe->lastReadLength = length;
    if (probe->readLimit > 0)
        length = std::min(length, probe->readLimit);
    return CPlainSocketOp::Read(buffer, length, need);
}

int ProbeSocketOp::GetReadSize()
{
    ++probe->readSizeCalls;
    return CPlainSocketOp::GetReadSize();
}

int ProbeSocketOp::Write(const void* data, int length, int* need)
{
    ++probe->writeCalls;
    probe->lastOffered = length;
    int result;
    // A zero budget mimics a full socket: nothing is written and the caller waits for OP_WRITE.
    if (probe->writeBudget == 0)
    {
        *need = OP_WRITE;
        result = -1;
    }
    else
    {
        // A negative budget means unlimited. With budget 100 and 300 bytes offered, at most 100 go
        // to the socket; if all 100 go, the budget falls to 0 and the next Write waits.
        int allowed = probe->writeBudget < 0 ? length : static_cast<int>(std::min<long>(length, probe->writeBudget));
        result = CPlainSocketOp::Write(data, allowed, need);
        if (result > 0)
        {
            probe->written += result;
            if (probe->writeBudget > 0)
                probe->writeBudget -= result;
        }
    }
    // Gets the offered length, not the clamped one, and runs after waiting writes too.
    if (probe->afterWrite)
        probe->afterWrite(length, result);
    return result;
}

int ProbeSocketOp::Resume(int* result, int* need)
{
    if (!holding)
        return CPlainSocketOp::Resume(result, need);
    // While the test keeps the hold, the connect stays pending. Once holdConnect is cleared, as
    // the harness destructor does, the next Resume finishes it with result 0 and hands control
    // back to the base.
    if (probe->holdConnect)
    {
        // Like a handshake that waits for the peer's next message.
        *result = -1;
        *need = OP_READ;
        return OP_CONNECT;
    }
    holding = false;
    *result = 0;
    *need = OP_NONE;
    return OP_CONNECT;
}

ISocketOp* ProbeFactory::Create()
{
    // The next* settings are copied now, so a test must set them before the relay creates the
    // transport. The factory's shared pointer keeps the probe readable after the transport is
    // deleted.
    auto probe = std::make_shared<SideProbe>();
    probe->writeBudget = nextWriteBudget;
    probe->holdConnect = nextHoldsConnect;
    probe->sendBuffer = nextSendBuffer;
    probes.push_back(probe);
    return new ProbeSocketOp(probe);
}

// The fd member starts at -1, so the Close inside the assignment does nothing here.
Peer::Peer(Peer&& other) noexcept { *this = std::move(other); }

Peer& Peer::operator=(Peer&& other) noexcept
{
    if (this != &other)
    {
        Close();
        fd = other.fd;
        outgoing = std::move(other.outgoing);
        sent = other.sent;
        received = std::move(other.received);
        ended = other.ended;
        error = other.error;
        // Only the descriptor needs clearing: the moved-from peer's destructor must not close the
        // socket that now belongs to this one.
        other.fd = -1;
    }
    return *this;
}

Peer& Peer::Pump()
{
    if (fd < 0)
        return *this;
    while (sent < outgoing.size())
    {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a signal;
        // EAGAIN and EINTR just end this round and leave the rest queued.
        ssize_t count = send(fd, outgoing.data() + sent, outgoing.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count <= 0)
        {
            if (count < 0 && errno != EAGAIN && errno != EINTR)
                error = errno;
            break;
        }
        sent += static_cast<size_t>(count);
    }
    char chunk[65536];
    while (!ended)
    {
        ssize_t count = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (count > 0)
        {
            received.append(chunk, static_cast<size_t>(count));
            continue;
        }
        // A zero count is end of stream and any other failure is an error; both set ended, so
        // later Pumps receive nothing more.
        if (count < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        if (count < 0)
            error = errno;
        ended = true;
    }
    return *this;
}

void Peer::ShutdownWrite()
{
    if (fd >= 0)
        shutdown(fd, SHUT_WR);
}

void Peer::Close()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

void Peer::Reset()
{
    if (fd < 0)
        return;
    // Linger on with zero time makes the close send a reset.
    linger immediate{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &immediate, sizeof(immediate));
    Close();
}

unsigned short Peer::LocalPort() const
{
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    // Gives 0 when the socket has no local address, for example when fd is -1.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

// Members are built in declaration order, so targetFactory exists before config uses it, and the
// driver, factories and hosts exist before service. The hosts are passed by address and only
// filled in by Start.
RelayHarness::RelayHarness(bool debug, CNetworkReactor::CClock clock)
    : log(debug),
      driver(clock),
      config(DefaultRelayConfig(targetFactory)),
      service(driver.Reactor(), &clientFactory, &targetHost, &httpProxyHost)
{
}

RelayHarness::~RelayHarness()
{
    auto release = [](ProbeFactory& factory) {
        for (auto& probe : factory.probes)
        {
            // Lifting every write limit and held connect lets a pair stalled by them finish. A
            // pair still running after RunUntil's default deadline is reported with ADD_FAILURE,
            // because a destructor cannot assert.
            probe->writeBudget = -1;
            probe->holdConnect = false;
        }
    };
    release(clientFactory);
    release(*targetFactory);
    auto allDeleted = [this] {
        auto deleted = [](const std::shared_ptr<SideProbe>& probe) { return probe->deleted; };
        return std::all_of(clientFactory.probes.begin(), clientFactory.probes.end(), deleted) &&
               std::all_of(targetFactory->probes.begin(), targetFactory->probes.end(), deleted);
    };
    if (!driver.RunUntil(allDeleted))
        ADD_FAILURE() << "a connection pair was still running when the test ended";
    service.Stop();
}

CAddress RelayHarness::Loopback(unsigned short port)
{
    in_addr address{};
    address.s_addr = htonl(INADDR_LOOPBACK);
    return CAddress(address, port);
}

bool RelayHarness::Start(const std::string& loggerProgram, CAddress httpProxy, std::optional<CAddress> target)
{
    CAddress targetAddress = target.value_or(TargetAddress());
    // Each host carries the address as text, its port and the address itself; port 0 on the
    // relay's listen address lets the kernel choose, and relayPort reads it back.
    targetHost = CHostEndpoint{AddressText(targetAddress), targetAddress.port, {targetAddress}};
    httpProxyHost = CHostEndpoint{AddressText(httpProxy), httpProxy.port, {httpProxy}};
    config.loggerProgram = loggerProgram;
    if (!service.Apply(config) || !service.Start(Loopback(0)))
        return false;
    relayPort = service.Clients().BoundAddress().port;
    return relayPort != 0;
}

namespace
{
int ConnectWithReceiveBuffer(unsigned short port, int receiveBuffer)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A loopback connect completes in the listener's backlog, so this blocking call is short.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

RelayHarness::Pair RelayHarness::Connect(bool acceptTarget, int receiveBuffer)
{
    Pair pair;
    // Probe counts are taken before connecting, so any probe beyond them belongs to this
    // connection. If the connect fails or the relay never counts it, the pair comes back with no
    // probes.
    uint32_t accepted = service.Events().TotalConnections();
    size_t clients = clientFactory.probes.size();
    size_t targets = targetFactory->probes.size();
    pair.client = Peer(receiveBuffer > 0 ? ConnectWithReceiveBuffer(relayPort, receiveBuffer) : ConnectLoopback(relayPort));
    if (pair.client.fd < 0 || !RunUntil([&] { return service.Events().TotalConnections() > accepted; }))
        return pair;
    if (clientFactory.probes.size() > clients)
        pair.clientSide = clientFactory.probes.back();
    if (targetFactory->probes.size() > targets)
        pair.targetSide = targetFactory->probes.back();
    if (acceptTarget)
        pair.target = Peer(targetListener.Accept());
    return pair;
}

bool RelayHarness::RegisteredFor(int fd, uint32_t bits) const
{
    std::optional<uint32_t> events = driver.Registered(fd);
    // For example, asking for EPOLLIN|EPOLLOUT against a mask of EPOLLIN|EPOLLERR|EPOLLHUP gives
    // false; an unregistered fd also gives false.
    return events && (*events & bits) == bits;
}

int BytesInFlight(const Peer& sender, int receiverFd)
{
    int unsent = 0;
    int unread = 0;
    // SIOCOUTQ counts the sender's unsent and unacknowledged bytes, and FIONREAD counts the
    // receiver's unread ones; -1 if either call fails.
    if (ioctl(sender.fd, SIOCOUTQ, &unsent) != 0 || ioctl(receiverFd, FIONREAD, &unread) != 0)
        return -1;
    return unsent + unread;
}

int FindLine(const std::vector<std::string>& lines, const std::string& prefix, size_t from)
{
    // A line shorter than prefix never matches, an empty prefix matches the first line at or after
    // from, and a from past the end gives -1.
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].compare(0, prefix.size(), prefix) == 0)
            return static_cast<int>(i);
    return -1;
}

std::string PatternBytes(size_t length, uint32_t seed)
{
    std::string bytes(length, '\0');
    // Mixing the seed in and adding 1 keeps seed 0 off the all-zero state, which xorshift never
    // leaves: seed 0 starts at 1, becomes 0x42021 after one round, and its first byte is 0.
    uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes)
    {
        // xorshift32: cheap, and far from periodic at the lengths the tests use.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

bool Exchanged(Peer& client, const std::string& forClient, Peer& target, const std::string& forTarget)
{
    // Both peers are pumped before comparing, and the comparison is exact, so extra bytes also
    // fail.
    client.Pump();
    target.Pump();
    return client.received == forClient && target.received == forTarget;
}

std::string LoopbackEndpoint(unsigned short port)
{
    return "127.0.0.1:" + std::to_string(port);
}

::testing::AssertionResult InOrder(const std::vector<std::string>& tagged, const std::vector<std::string>& expected)
{
    size_t at = 0;
    for (const std::string& line : expected)
    {
        auto found = std::find(tagged.begin() + static_cast<long>(at), tagged.end(), line);
        if (found == tagged.end())
            return ::testing::AssertionFailure() << "missing, or out of order: \"" << line << "\"";
        // Each search starts after the previous match, so repeated expected lines need separate
        // occurrences: in [A, B, A], [A, A] is found, but [B, B] fails.
        at = static_cast<size_t>(found - tagged.begin()) + 1;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace testsupport
