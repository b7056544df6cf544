#include "support/FaultTarget.h"

#include "support/SigpipeGuard.h"
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace testsupport
{

namespace
{

// Enough for every connection a fault test holds at once; more wait for a free worker.
const int WORKERS = 48;
// Blocking calls give up this often to look at the stop flag, then carry on.
const int WAKE_MS = 200;
const size_t MAX_COMMAND = 32;
const int FAULT_PAUSE_MS = 200;
// Bounds a flood whose peer keeps reading: far above what flow control lets through.
const size_t FLOOD_LIMIT = size_t(1) << 30;
// The window of a STALL connection: the daemon's wait is the same whatever its size, and a
// small one bounds what a hundred stalled connections hold in this host's memory.
const int STALL_WINDOW = 64 * 1024;

void Configure(int fd)
{
    timeval timeout{0, WAKE_MS * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    // The session tickets that end a TLS 1.3 handshake and the first echo are separate small
    // writes; with Nagle's algorithm the echo would wait for the daemon's delayed acknowledgement.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// The close that follows sends a reset instead of an orderly end.
void ArmReset(int fd)
{
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
}

// A blocking call that only timed out (the wake-up) is retried with the same arguments.
bool TimedOut(SSL* ssl, int result)
{
    int error = SSL_get_error(ssl, result);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

}  // namespace

FaultTarget::FaultTarget(const ServerCertificate& certificate)
    : context(NewServerContext(certificate, "fault target")),
      listenFd(-1),
      port(0),
      stopping(false),
      handshakes(0),
      failedHandshakes(0),
      finished(0),
      resets(0),
      flooded(0),
      peakEstablished(0),
      stallsEnded(0)
{
    // A blocking write that timed out is retried with the same bytes, which OpenSSL allows only
    // when the buffer may move between calls.
    SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    listenFd = ListenLoopback(&port, 128);
    if (listenFd < 0)
    {
        SSL_CTX_free(context);
        throw std::runtime_error("fault target cannot listen on 127.0.0.1");
    }
    for (int i = 0; i < WORKERS; ++i)
        workers.emplace_back(&FaultTarget::WorkerLoop, this);
    acceptor = std::thread(&FaultTarget::AcceptLoop, this);
}

FaultTarget::~FaultTarget()
{
    Stop();
    close(listenFd);
    SSL_CTX_free(context);
}

void FaultTarget::FailHandshakes(const std::vector<Handshake>& next)
{
    std::lock_guard<std::mutex> guard(lock);
    faults.insert(faults.end(), next.begin(), next.end());
}

void FaultTarget::Stop()
{
    if (stopping.exchange(true))
        return;
    if (acceptor.joinable())
        acceptor.join();
    {
        std::lock_guard<std::mutex> guard(lock);
        for (int fd : active)
            shutdown(fd, SHUT_RDWR);
        for (const Accepted& connection : waiting)
            close(connection.fd);
        waiting.clear();
    }
    wakeup.notify_all();
    for (std::thread& worker : workers)
        worker.join();
}

void FaultTarget::AcceptLoop()
{
    while (!stopping)
    {
        pollfd ready{listenFd, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0)
            continue;
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        Configure(fd);
        {
            std::lock_guard<std::mutex> guard(lock);
            int fault = -1;
            if (!faults.empty())
            {
                fault = faults.front();
                faults.pop_front();
            }
            waiting.push_back(Accepted{fd, fault});
            peakEstablished = std::max(peakEstablished.load(), EstablishedNow());
        }
        wakeup.notify_one();
    }
}

int FaultTarget::EstablishedNow() const
{
    // The daemon's close reaches the kernel (CLOSE_WAIT here) before the daemon can accept the
    // next client, whenever a worker gets to notice it.
    auto established = [](int fd) {
        tcp_info info{};
        socklen_t length = sizeof(info);
        return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_ESTABLISHED;
    };
    int count = 0;
    for (const Accepted& connection : waiting)
        count += established(connection.fd) ? 1 : 0;
    for (int fd : active)
        count += established(fd) ? 1 : 0;
    return count;
}

void FaultTarget::WorkerLoop()
{
    BlockSigpipeInThisThread();
    for (;;)
    {
        Accepted connection{};
        {
            std::unique_lock<std::mutex> guard(lock);
            wakeup.wait(guard, [this] { return stopping || !waiting.empty(); });
            if (waiting.empty())
                return;
            connection = waiting.front();
            waiting.pop_front();
            active.insert(connection.fd);
        }
        Serve(connection);
    }
}

void FaultTarget::Serve(const Accepted& connection)
{
    if (connection.fault >= 0)
        ServeFault(connection.fd, static_cast<Handshake>(connection.fault));
    else
        ServeTls(connection.fd);
    std::lock_guard<std::mutex> guard(lock);
    active.erase(connection.fd);
    // Closed under the lock, so that Stop never shuts down a descriptor number reused meanwhile.
    close(connection.fd);
}

void FaultTarget::ServeFault(int fd, Handshake fault)
{
    // Take the ClientHello off the socket first: closing over unread bytes would reset the
    // connection instead of ending it the way the fault promises.
    char hello[16384];
    ssize_t got = -1;
    while (!stopping && (got = recv(fd, hello, sizeof(hello), 0)) < 0 && (errno == EAGAIN || errno == EINTR))
    {
    }
    ++failedHandshakes;
    if (got <= 0)
        return;
    if (fault == HANDSHAKE_SILENT)
        return AwaitPeerEnd(fd);
    // A stalled server: the daemon has its pair running by now. One that fails at once can fail
    // inside the daemon's accept step, which drops the client without counting a failure.
    pollfd more{fd, POLLIN, 0};
    poll(&more, 1, FAULT_PAUSE_MS);
    if (fault == HANDSHAKE_GARBAGE)
    {
        const char garbage[] = "this is not a TLS server\r\n\r\n";
        send(fd, garbage, sizeof(garbage) - 1, MSG_NOSIGNAL);
    }
    shutdown(fd, SHUT_WR);
    // Until the daemon closes its end, so it sees an orderly end of stream.
    AwaitPeerEnd(fd);
}

void FaultTarget::AwaitPeerEnd(int fd)
{
    char sink[4096];
    ssize_t got;
    while (!stopping && ((got = recv(fd, sink, sizeof(sink), 0)) > 0 || (got < 0 && errno == EAGAIN)))
    {
    }
}

void FaultTarget::ServeTls(int fd)
{
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    int result;
    while ((result = SSL_accept(ssl)) != 1 && !stopping && TimedOut(ssl, result))
    {
    }
    if (result != 1)
    {
        ++failedHandshakes;
    }
    else
    {
        ++handshakes;
        // The command line, and whatever arrived behind it in the same records.
        std::vector<char> early;
        char chunk[16384];
        size_t feed = std::string::npos;
        while (feed == std::string::npos && early.size() <= MAX_COMMAND && !stopping)
        {
            int got = SSL_read(ssl, chunk, sizeof(chunk));
            if (got <= 0 && TimedOut(ssl, got))
                continue;
            if (got <= 0)
                break;
            early.insert(early.end(), chunk, chunk + got);
            feed = std::string(early.begin(), early.end()).find('\n');
        }
        std::string command = feed == std::string::npos ? "" : std::string(early.begin(), early.begin() + feed);
        early.erase(early.begin(), feed == std::string::npos ? early.end() : early.begin() + feed + 1);
        if (command == "ECHO")
            Echo(ssl, fd, early, 0);
        else if (command.compare(0, 6, "RESET ") == 0)
            Echo(ssl, fd, early, strtoul(command.c_str() + 6, nullptr, 10));
        else if (command == "FLOOD")
            Flood(ssl);
        else if (command == "STALL")
            Stall(fd);
        ++finished;
    }
    SSL_free(ssl);
    // This thread's queue only; the daemon is another process.
    ERR_clear_error();
}

bool FaultTarget::WriteAll(SSL* ssl, const char* data, size_t length)
{
    while (length > 0 && !stopping)
    {
        int chunk = static_cast<int>(std::min<size_t>(length, 16384));
        int sent = SSL_write(ssl, data, chunk);
        if (sent <= 0 && TimedOut(ssl, sent))
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return length == 0;
}

void FaultTarget::Echo(SSL* ssl, int fd, std::vector<char> early, size_t resetAfter)
{
    size_t received = early.size();
    if (!WriteAll(ssl, early.data(), early.size()))
        return;
    char chunk[16384];
    while (!stopping && (resetAfter == 0 || received < resetAfter))
    {
        int got = SSL_read(ssl, chunk, sizeof(chunk));
        if (got <= 0 && TimedOut(ssl, got))
            continue;
        if (got <= 0)
            return;
        received += static_cast<size_t>(got);
        if (!WriteAll(ssl, chunk, static_cast<size_t>(got)))
            return;
    }
    if (resetAfter != 0 && received >= resetAfter)
    {
        ArmReset(fd);
        ++resets;
    }
}

void FaultTarget::Flood(SSL* ssl)
{
    std::vector<char> chunk(16384);
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>('a' + i % 26);
    while (!stopping && flooded < FLOOD_LIMIT)
    {
        int sent = SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size()));
        if (sent <= 0 && TimedOut(ssl, sent))
            continue;
        if (sent <= 0)
            return;
        flooded += static_cast<size_t>(sent);
    }
}

void FaultTarget::Stall(int fd)
{
    int window = STALL_WINDOW;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
    // Only the peer's end is asked for: the unread bytes keep the socket readable throughout.
    pollfd peer{fd, POLLRDHUP, 0};
    while (!stopping)
    {
        peer.revents = 0;
        if (poll(&peer, 1, WAKE_MS) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
        {
            ++stallsEnded;
            return;
        }
    }
}

}  // namespace testsupport
