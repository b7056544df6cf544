// The benchmark's TLS target: echoes, swallows or sends bytes as the first byte of each
// connection asks (BenchNet.h). It must never be what limits a relay, so every worker thread
// has its own listener (SO_REUSEPORT) and level-triggered epoll loop, reads and writes in large
// pieces, and lets OpenSSL read several records per system call.
//
//   bench_target --cert FILE --key FILE [--host 127.0.0.1] [--port 0] [--threads 2]
//                [--plain] [--resumption]
//
// Prints "PORT <n>" once every listener is up, then serves until SIGINT or SIGTERM.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "BenchNet.h"

namespace
{

constexpr size_t ECHO_BUFFER_SIZE = 256 * 1024;
constexpr size_t IO_CHUNK = 256 * 1024;
constexpr int MAX_EVENTS = 64;

volatile sig_atomic_t stopRequested = 0;
// Handshakes of a version before TLS 1.3: a relay's figures against the resumable target are
// only comparable when they resume the same version.
std::atomic<long> olderHandshakes{0};

void OnStop(int)
{
    stopRequested = 1;
}

// The bytes of MODE_SOURCE; their values do not matter, the integrity check uses the echo mode.
uint8_t sourcePattern[IO_CHUNK];

// One accepted connection, owned by the worker that accepted it.
struct CConnection
{
    CConnection(int fd, SSL* ssl) : stream(fd, ssl) {}

    CStream stream;
    bool handshakeDone = false;
    uint8_t header[MODE_HEADER_SIZE];
    size_t headerLength = 0;
    uint64_t remaining = 0;      // sink: bytes still to swallow; source: bytes still to send
    bool ackPending = false;     // sink: SINK_DONE still to be written
    std::unique_ptr<uint8_t[]> echo;  // allocated when the mode byte asks for an echo
    size_t echoStart = 0;
    size_t echoEnd = 0;
    size_t retryLength = 0;      // a TLS write that waited is repeated with at least this length
    uint32_t interest = 0;
};

class CWorker
{
public:
    CWorker(int listenFd, SSL_CTX* tls) : listenFd(listenFd), tls(tls), scratch(new uint8_t[IO_CHUNK]) {}
    void Run();

private:
    void Accept();
    void Drive(CConnection* c);
    // Each returns true when it made progress, adds to *wait the readiness it is blocked on,
    // and sets *dead when the connection has ended or broke the protocol.
    bool Handshake(CConnection* c, uint32_t* wait, bool* dead);
    bool ReadStep(CConnection* c, uint32_t* wait, bool* dead);
    bool WriteStep(CConnection* c, uint32_t* wait, bool* dead);
    bool Consume(CConnection* c, const uint8_t* data, size_t length);
    void Close(CConnection* c);

    int listenFd;
    SSL_CTX* tls;
    int epollFd = -1;
    std::unique_ptr<uint8_t[]> scratch;
};

void CWorker::Run()
{
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event listenEvent{};
    listenEvent.events = EPOLLIN;
    listenEvent.data.ptr = nullptr;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &listenEvent);
    epoll_event events[MAX_EVENTS];
    while (!stopRequested)
    {
        int count = epoll_wait(epollFd, events, MAX_EVENTS, 200);
        for (int i = 0; i < count; ++i)
        {
            if (events[i].data.ptr == nullptr)
                Accept();
            else
                Drive(static_cast<CConnection*>(events[i].data.ptr));
        }
    }
}

void CWorker::Accept()
{
    for (int burst = 0; burst < 64; ++burst)
    {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // Without this, an echo written right after the session tickets waits for the relay's
        // delayed acknowledgement of the tickets: 40 ms that would be the target's, not the relay's.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        SSL* ssl = nullptr;
        if (tls != nullptr)
        {
            ssl = SSL_new(tls);
            if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1)
            {
                SSL_free(ssl);
                close(fd);
                continue;
            }
            SSL_set_accept_state(ssl);
        }
        CConnection* c = new CConnection(fd, ssl);
        c->handshakeDone = ssl == nullptr;
        c->interest = EPOLLIN;
        epoll_event event{};
        event.events = c->interest;
        event.data.ptr = c;
        epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
    }
}

// Makes all the progress the connection allows, then waits for exactly what blocked it.
void CWorker::Drive(CConnection* c)
{
    uint32_t wait = 0;
    bool dead = false;
    bool progress = true;
    for (int round = 0; round < 64 && progress && !dead; ++round)
    {
        wait = 0;
        progress = Handshake(c, &wait, &dead);
        if (!dead && c->handshakeDone)
        {
            progress |= ReadStep(c, &wait, &dead);
            if (!dead)
                progress |= WriteStep(c, &wait, &dead);
        }
    }
    if (dead)
    {
        Close(c);
        return;
    }
    // Cut short by the round limit (fairness between connections): level-triggered readiness
    // of either kind brings it back.
    if (progress || wait == 0)
        wait = EPOLLIN | EPOLLOUT;
    if (wait != c->interest)
    {
        c->interest = wait;
        epoll_event event{};
        event.events = wait;
        event.data.ptr = c;
        epoll_ctl(epollFd, EPOLL_CTL_MOD, c->stream.fd, &event);
    }
}

uint32_t WaitFor(CStream::EIo io)
{
    return io == CStream::IO_WANT_WRITE ? EPOLLOUT : EPOLLIN;
}

bool CWorker::Handshake(CConnection* c, uint32_t* wait, bool* dead)
{
    if (c->handshakeDone)
        return false;
    int result = SSL_do_handshake(c->stream.ssl);
    if (result == 1)
    {
        c->handshakeDone = true;
        if (SSL_version(c->stream.ssl) != TLS1_3_VERSION)
            ++olderHandshakes;
        return true;
    }
    int error = SSL_get_error(c->stream.ssl, result);
    if (error == SSL_ERROR_WANT_READ)
        *wait |= EPOLLIN;
    else if (error == SSL_ERROR_WANT_WRITE)
        *wait |= EPOLLOUT;
    else
        *dead = true;
    return false;
}

bool CWorker::ReadStep(CConnection* c, uint32_t* wait, bool* dead)
{
    uint8_t* into;
    size_t room;
    if (c->headerLength == 0 || (c->header[0] != MODE_ECHO && c->headerLength < MODE_HEADER_SIZE))
    {
        // Exactly the header, so that no payload byte lands in it.
        into = c->header + c->headerLength;
        room = c->headerLength == 0 ? 1 : MODE_HEADER_SIZE - c->headerLength;
    }
    else if (c->header[0] == MODE_ECHO)
    {
        if (c->echoStart == c->echoEnd)
            c->echoStart = c->echoEnd = 0;
        room = ECHO_BUFFER_SIZE - c->echoEnd;
        if (room == 0)
            return false;  // full: reading resumes once the write step has made room
        into = c->echo.get() + c->echoEnd;
    }
    else
    {
        // Sink and source read into scratch; a source connection only learns of the end of stream.
        into = scratch.get();
        room = IO_CHUNK;
    }
    size_t got = 0;
    CStream::EIo io = c->stream.TryRead(into, room, &got);
    if (io == CStream::IO_DONE)
    {
        if (!Consume(c, into, got))
            *dead = true;
        return !*dead;
    }
    if (io == CStream::IO_WANT_READ || io == CStream::IO_WANT_WRITE)
    {
        *wait |= WaitFor(io);
        return false;
    }
    *dead = true;
    return false;
}

// Accounts for bytes just read at data; false when the client broke the protocol.
bool CWorker::Consume(CConnection* c, const uint8_t* data, size_t length)
{
    if (data == c->header + c->headerLength)
    {
        c->headerLength += length;
        if (c->header[0] == MODE_ECHO)
        {
            // The mode byte is echoed like the rest.
            c->echo.reset(new uint8_t[ECHO_BUFFER_SIZE]);
            c->echo[0] = MODE_ECHO;
            c->echoEnd = 1;
            return true;
        }
        if (c->header[0] != MODE_SINK && c->header[0] != MODE_SOURCE)
            return false;
        if (c->headerLength == MODE_HEADER_SIZE)
        {
            c->remaining = GetLe64(c->header + 1);
            c->ackPending = c->header[0] == MODE_SINK && c->remaining == 0;
        }
        return true;
    }
    if (c->header[0] == MODE_ECHO)
    {
        c->echoEnd += length;
        return true;
    }
    if (c->header[0] == MODE_SINK)
    {
        if (length > c->remaining)
            return false;
        c->remaining -= length;
        if (c->remaining == 0)
            c->ackPending = true;
    }
    return true;
}

bool CWorker::WriteStep(CConnection* c, uint32_t* wait, bool* dead)
{
    const uint8_t* from = nullptr;
    size_t length = 0;
    static const uint8_t ack = SINK_DONE;
    if (c->headerLength > 0 && c->header[0] == MODE_ECHO)
    {
        from = c->echo.get() + c->echoStart;
        length = c->echoEnd - c->echoStart;
    }
    else if (c->headerLength == MODE_HEADER_SIZE && c->header[0] == MODE_SINK && c->ackPending)
    {
        from = &ack;
        length = 1;
    }
    else if (c->headerLength == MODE_HEADER_SIZE && c->header[0] == MODE_SOURCE && c->remaining > 0)
    {
        from = sourcePattern;
        length = c->remaining < IO_CHUNK ? static_cast<size_t>(c->remaining) : IO_CHUNK;
        // OpenSSL refuses a retry shorter than the write that waited.
        if (length < c->retryLength)
            length = c->retryLength;
    }
    if (length == 0)
        return false;
    size_t put = 0;
    CStream::EIo io = c->stream.TryWrite(from, length, &put);
    if (io == CStream::IO_DONE)
    {
        c->retryLength = 0;
        if (c->header[0] == MODE_ECHO)
            c->echoStart += put;
        else if (c->header[0] == MODE_SINK)
            c->ackPending = false;
        else
            c->remaining -= put;
        return put > 0;
    }
    if (io == CStream::IO_WANT_READ || io == CStream::IO_WANT_WRITE)
    {
        c->retryLength = length;
        *wait |= WaitFor(io);
        return false;
    }
    *dead = true;
    return false;
}

void CWorker::Close(CConnection* c)
{
    epoll_ctl(epollFd, EPOLL_CTL_DEL, c->stream.fd, nullptr);
    delete c;
}

struct COptions
{
    std::string host = "127.0.0.1";
    int port = 0;
    int threads = 2;
    bool plain = false;
    bool resumption = false;
    std::string cert;
    std::string key;
};

bool ParseOptions(int argc, char** argv, COptions* options)
{
    for (int i = 1; i < argc; ++i)
    {
        std::string name = argv[i];
        bool hasValue = i + 1 < argc;
        if (name == "--plain")
            options->plain = true;
        else if (name == "--resumption")
            options->resumption = true;
        else if (name == "--host" && hasValue)
            options->host = argv[++i];
        else if (name == "--port" && hasValue)
            options->port = atoi(argv[++i]);
        else if (name == "--threads" && hasValue)
            options->threads = atoi(argv[++i]);
        else if (name == "--cert" && hasValue)
            options->cert = argv[++i];
        else if (name == "--key" && hasValue)
            options->key = argv[++i];
        else
            return false;
    }
    return options->threads > 0 && (options->plain || (!options->cert.empty() && !options->key.empty()));
}

}  // namespace

int main(int argc, char** argv)
{
    COptions options;
    if (!ParseOptions(argc, argv, &options))
    {
        fprintf(stderr, "usage: bench_target (--cert FILE --key FILE | --plain) [--host A] [--port N] "
                        "[--threads N] [--resumption]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, OnStop);
    signal(SIGTERM, OnStop);
    memset(sourcePattern, 0x5a, sizeof(sourcePattern));

    std::string error;
    SSL_CTX* tls = nullptr;
    if (!options.plain)
    {
        tls = MakeServerContext(options.cert.c_str(), options.key.c_str(), options.resumption, &error);
        if (tls == nullptr)
        {
            fprintf(stderr, "bench_target: %s\n", error.c_str());
            return 1;
        }
    }
    // The first listener picks the port when none is given; the others join it.
    std::vector<int> listeners;
    int port = options.port;
    for (int i = 0; i < options.threads; ++i)
    {
        int fd = ListenTcp(options.host.c_str(), port, 4096, &error);
        if (fd < 0 || !SetNonBlocking(fd))
        {
            fprintf(stderr, "bench_target: %s\n", error.c_str());
            return 1;
        }
        port = BoundPort(fd);
        listeners.push_back(fd);
    }
    printf("PORT %d\n", port);
    fflush(stdout);

    std::vector<std::thread> threads;
    for (int fd : listeners)
        threads.emplace_back([fd, tls] { CWorker(fd, tls).Run(); });
    for (std::thread& thread : threads)
        thread.join();
    // Whether a relay resumes is seen here: handshakes completed and sessions resumed.
    if (tls != nullptr)
        fprintf(stderr, "bench_target: %ld handshakes, %ld resumed, %ld before TLS 1.3\n",
                SSL_CTX_sess_accept_good(tls), SSL_CTX_sess_hits(tls), olderHandshakes.load());
    SSL_CTX_free(tls);
    return 0;
}
