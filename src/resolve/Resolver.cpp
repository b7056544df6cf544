/*
 * Keeps followed host names resolved through c-ares without blocking the loop. Start builds a
 * channel with a socket-state callback and its own socket functions. OnSocketState registers one
 * CSocketWatch per descriptor with the reactor, and each watch feeds readiness to ares_process_fd.
 * Each followed host is looked up by LookUp, and OnAnswer passes the result to Apply, which
 * updates the host's addresses and its next due time. Rearm keeps the single timer at the earliest
 * of the hosts' due times and c-ares's next retransmission, and OnTimer serves both.
 */
#include "resolve/Resolver.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>

#include "log/Logger.h"

namespace
{
const int QUERY_TIMEOUT_MS = 2000;  // per try; c-ares doubles it on each round of its servers
const int QUERY_TRIES = 2;

// Joins the addresses with ", " for a log line: two addresses give "a, b", and none give an empty
// string.
std::string ListText(const std::vector<CAddress>& addresses)
{
    std::ostringstream text;
    for (size_t i = 0; i < addresses.size(); ++i)
        text << (i == 0 ? "" : ", ") << AddressToString(addresses[i]);
    return text.str();
}

// The servers as c-ares takes them: a list linked through nodes that live in the vector.
std::vector<ares_addr_port_node> ServerNodes(const std::vector<CAddress>& servers)
{
    // Sized once and never grown, so the next pointers into it stay valid; returning by value
    // moves the buffer without moving the nodes.
    std::vector<ares_addr_port_node> nodes(servers.size());
    for (size_t i = 0; i < servers.size(); ++i)
    {
        ares_addr_port_node& node = nodes[i];
        node.next = i + 1 < servers.size() ? &nodes[i + 1] : nullptr;
        node.family = servers[i].family;
        if (servers[i].IsIPv6())
            memcpy(&node.addr.addr6, &servers[i].address6, sizeof(servers[i].address6));
        else
            node.addr.addr4 = servers[i].address;
        // One port serves both UDP and TCP queries.
        node.udp_port = servers[i].port;
        node.tcp_port = servers[i].port;
    }
    return nodes;
}
}  // namespace

// retrying starts true, so warnings promise another try unless WarnOnce clears it before Follow.
CResolver::CResolver(CNetworkReactor* reactor)
    : reactor(reactor), channel(nullptr), started(false), retrying(true), lastAnswerCode(0), timer(reactor, [this] { OnTimer(); })
{
}

// Given to c-ares with this resolver as the data pointer. connect and writev pass straight
// through; only opening, closing and receiving keep the resolver's bookkeeping.
const ares_socket_functions CResolver::socketFunctions = {
    &CResolver::OpenSocket, &CResolver::CloseSocket,
    [](ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void*) { return connect(fd, address, length); },
    &CResolver::ReceiveFrom,
    [](ares_socket_t fd, const iovec* parts, int count, void*) -> ares_ssize_t { return writev(fd, parts, count); }};

ares_socket_t CResolver::OpenSocket(int family, int type, int protocol, void* data)
{
    // c-ares leaves the options of sockets it did not open itself alone: non-blocking, and
    // closed on exec, as its own are.
    ares_socket_t fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    // Only datagram sockets are noted: a TCP read may hold part of a message, so its fourth byte
    // need not be the answer code.
    if (fd != ARES_SOCKET_BAD && type == SOCK_DGRAM)
        static_cast<CResolver*>(data)->datagramSockets.insert(fd);
    return fd;
}

int CResolver::CloseSocket(ares_socket_t fd, void* data)
{
    // Erased on close because the descriptor number may later be reused for a TCP socket.
    static_cast<CResolver*>(data)->datagramSockets.erase(fd);
    return close(fd);
}

ares_ssize_t CResolver::ReceiveFrom(ares_socket_t fd, void* buffer, size_t length, int flags, sockaddr* from,
                                    ares_socklen_t* fromLength, void* data)
{
    ares_ssize_t count = recvfrom(fd, buffer, length, flags, from, fromLength);
    auto* resolver = static_cast<CResolver*>(data);
    // A datagram is one whole message: its fourth byte ends with the answer code (RFC 1035 4.1.1).
    if (count >= 4 && resolver->datagramSockets.count(fd) != 0)
        resolver->lastAnswerCode = static_cast<const unsigned char*>(buffer)[3] & 0x0f;
    return count;
}

std::string CResolver::FailureText(int status) const
{
    // A success that reaches here carried no usable address, so it is reported as ARES_ENODATA.
    std::string text = ares_strerror(status == ARES_SUCCESS ? ARES_ENODATA : status);
    static const char* const codes[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};
    // c-ares gives up on a server that answered SERVFAIL, NOTIMP or REFUSED as on one that is down.
    if (status == ARES_ECONNREFUSED && lastAnswerCode > 0 && lastAnswerCode < 6)
        text += std::string(" (the server answered ") + codes[lastAnswerCode] + ")";
    return text;
}

CResolver::~CResolver()
{
    Stop();
}

bool CResolver::Start(const std::vector<CAddress>& servers)
{
    // started pairs this call with the cleanup in Stop, so a failed init skips the cleanup.
    int status = ares_library_init(ARES_LIB_INIT_ALL);
    if (status == ARES_SUCCESS)
    {
        started = true;
        ares_options options{};
        options.sock_state_cb = &CResolver::OnSocketState;
        options.sock_state_cb_data = this;
        options.timeout = QUERY_TIMEOUT_MS;
        options.tries = QUERY_TRIES;
        status = ares_init_options(&channel, &options, ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    }
    if (status == ARES_SUCCESS)
        ares_set_socket_functions(channel, &socketFunctions, this);
    if (status == ARES_SUCCESS && !servers.empty())
    {
        std::vector<ares_addr_port_node> nodes = ServerNodes(servers);
        // Without explicit servers, the channel keeps those c-ares read from the system
        // configuration.
        status = ares_set_servers_ports(channel, nodes.data());
    }
    if (status != ARES_SUCCESS)
    {
        g_Logger.Log(LOG_ERROR) << "Could not start the resolver: " << ares_strerror(status);
        // Stop undoes whatever part succeeded, so a failed Start leaves no channel and no library
        // reference.
        Stop();
        return false;
    }
    return true;
}

void CResolver::Follow(CHostEndpoint* host)
{
    CAddress literal;
    // A numeric name returns before it is followed, so it never holds back Settled.
    if (ParseNumericAddress(host->name, host->port, literal))
        return;
    // Heap-allocated so that its address, which c-ares gets as the answer's data, stays put when
    // followed grows.
    followed.emplace_back(new CFollowed{this, host, 0, false, false, false});
    LookUp(*followed.back());
    // Rearm comes after the look-up so the timer covers its retransmissions.
    Rearm();
}

void CResolver::Stop()
{
    reactor->ClearDeadline(&timer);
    if (channel != nullptr)
    {
        // Answers every pending look-up with ARES_EDESTRUCTION, which changes no host.
        ares_destroy(channel);
        channel = nullptr;
    }
    for (auto& watch : watches)
    {
        uint32_t mask = 0;
        // Removes only a descriptor still registered to this resolver's watch; a number c-ares
        // closed may since belong to another handler.
        if (reactor->RegisteredHandler(watch.first, &mask) == watch.second.get())
            reactor->Remove(watch.first);
    }
    watches.clear();
    // Cleared only after ares_destroy, because its callbacks still reach these entries.
    followed.clear();
    if (started)
        ares_library_cleanup();
    started = false;
}

bool CResolver::Settled() const
{
    // True with no followed hosts, as when every name was numeric.
    return std::all_of(followed.begin(), followed.end(), [](const std::unique_ptr<CFollowed>& each) {
        return each->answered;
    });
}

void CResolver::OnSocketState(void* data, ares_socket_t fd, int readable, int writable)
{
    CResolver* self = static_cast<CResolver*>(data);
    // operator[] creates an empty slot the first time a descriptor is seen; the watch is then kept
    // for the resolver's life.
    std::unique_ptr<CSocketWatch>& watch = self->watches[fd];
    if (watch == nullptr)
        watch.reset(new CSocketWatch(self->reactor, self, fd));
    uint32_t current = 0;
    // Comparing the registered handler with this watch decides between Add and Modify, and keeps
    // Remove off another handler's descriptor.
    bool registered = self->reactor->RegisteredHandler(fd, &current) == watch.get();
    // Readable alone gives EPOLLIN, and both give EPOLLIN|EPOLLOUT; neither unregisters the
    // descriptor.
    uint32_t mask = (readable ? uint32_t{EPOLLIN} : 0u) | (writable ? uint32_t{EPOLLOUT} : 0u);
    if (mask == 0)
    {
        if (registered)
            self->reactor->Remove(fd);
        return;
    }
    if (registered)
        self->reactor->Modify(fd, mask, watch.get());
    else
        self->reactor->Add(fd, mask, watch.get());
}

void CResolver::CSocketWatch::OnEvents(uint32_t mask)
{
    // An error or hang-up is learnt by reading: c-ares then gives up on that server.
    ares_socket_t readable = (mask & (EPOLLIN | EPOLLERR | EPOLLHUP)) ? fd : ARES_SOCKET_BAD;
    ares_socket_t writable = (mask & EPOLLOUT) ? fd : ARES_SOCKET_BAD;
    ares_process_fd(resolver->channel, readable, writable);
    // Processing may have ended look-ups or started retransmissions, so the deadline is
    // recomputed.
    resolver->Rearm();
}

void CResolver::OnTimer()
{
    // No socket: only the retransmissions and time-outs that are due.
    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    int64_t now = reactor->Now();
    for (auto& each : followed)
        if (!each->pending && now >= each->dueAtMs)
            LookUp(*each);
    Rearm();
}

void CResolver::Rearm()
{
    if (channel == nullptr)
        return;
    int64_t now = reactor->Now();
    int64_t due = -1;
    bool pending = false;
    for (auto& each : followed)
    {
        pending = pending || each->pending;
        // Running look-ups are skipped: their due time is set only when their answer comes.
        if (!each->pending && (due < 0 || each->dueAtMs < due))
            due = each->dueAtMs;
    }
    timeval wait{};
    // c-ares is asked for its next timeout only while a look-up runs; a null return means nothing
    // is outstanding.
    if (pending && ares_timeout(channel, nullptr, &wait) != nullptr)
    {
        // A wait of 1.5 s gives now + 1500 ms; a wait of 0 gives now + 1 ms.
        int64_t retry = now + std::max<int64_t>(1, wait.tv_sec * 1000 + wait.tv_usec / 1000);
        due = due < 0 ? retry : std::min(due, retry);
    }
    if (due < 0)
        reactor->ClearDeadline(&timer);
    else
        reactor->SetDeadline(&timer, due);
}

void CResolver::LookUp(CFollowed& entry)
{
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ARES_AI_NOSORT;  // the order of connecting is OrderForConnecting's
    // Set first: the answer may come inside the call (a hosts file entry, an immediate failure).
    entry.pending = true;
    ares_getaddrinfo(channel, entry.host->name.c_str(), nullptr, &hints, &CResolver::OnAnswer, &entry);
}

void CResolver::OnAnswer(void* data, int status, int timeouts, ares_addrinfo* result)
{
    (void)timeouts;
    CFollowed* entry = static_cast<CFollowed*>(data);
    // Apply copies what it needs, so the result can be freed right after it returns.
    entry->resolver->Apply(*entry, status, result);
    if (result != nullptr)
        ares_freeaddrinfo(result);
}

void CResolver::Apply(CFollowed& entry, int status, const ares_addrinfo* result)
{
    entry.pending = false;
    // Destruction and cancellation leave the host's addresses, due time and answered flag as they
    // were.
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED)
        return;
    entry.answered = true;
    CHostEndpoint& host = *entry.host;
    std::vector<CAddress> found;
    // Starts at the cap and falls to the smallest TTL among the usable addresses.
    int ttl = MAX_TTL_SECONDS;
    for (const ares_addrinfo_node* node = result != nullptr ? result->nodes : nullptr; node != nullptr;
         node = node->ai_next)
    {
        CAddress address;
        if (node->ai_addr == nullptr || !FromSockAddr(node->ai_addr, address))
            continue;
        // The answers carry no port, since no service is asked for, so each address takes the
        // host's configured port.
        address.port = host.port;
        found.push_back(address);
        ttl = std::min(ttl, node->ai_ttl);
    }
    int64_t now = reactor->Now();
    if (status != ARES_SUCCESS || found.empty())
    {
        // A server that says the name has no address is believed; one that cannot be asked
        // leaves the last answer in use until it can.
        if (status == ARES_ENOTFOUND || status == ARES_ENODATA || status == ARES_SUCCESS)
            host.addresses.clear();
        // Only the first failure in a row is warned about; a success clears announced, so the next
        // failure warns again.
        if (!entry.announced)
            g_Logger.Log(LOG_WARN) << "Could not resolve " << host.name << ": " << FailureText(status)
                                   << (retrying ? ", trying again every " + std::to_string(RETRY_SECONDS) + " s" : "");
        entry.announced = true;
        entry.dueAtMs = now + int64_t{RETRY_SECONDS} * 1000;
        return;
    }
    entry.announced = false;
    // A TTL of 2 s gives 5 s, 300 s stays 300 s, and 86400 s is held to 3600 s.
    entry.dueAtMs = now + int64_t{std::max(MIN_TTL_SECONDS, std::min(ttl, MAX_TTL_SECONDS))} * 1000;
    std::vector<CAddress> ordered = OrderForConnecting(found);
    // An unchanged ordered list leaves the host alone and logs nothing, so routine refreshes stay
    // quiet.
    if (ordered == host.addresses)
        return;
    host.addresses = ordered;
    g_Logger.Log(LOG_INFO) << "Resolved " << host.name << " to " << ListText(ordered);
}
