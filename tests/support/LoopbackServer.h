#pragma once

// Base of the in-process peers (TLS server, scripted CONNECT proxy): a listener on 127.0.0.1
// with a port chosen by the system, an accepting thread, and one thread per connection running
// the derived class's Serve with blocking calls. Every connection socket has send and receive
// timeouts, and Stop shuts down every tracked socket, so no thread can hang a test.
// A derived class calls Start at the end of its constructor and Stop first in its destructor,
// so that no thread runs Serve on a half-built or half-destroyed object.

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport
{

class LoopbackServer
{
public:
    virtual ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    unsigned short Port() const { return port; }
    int Accepted() const { return accepted; }
    // Raises the bound on the connections accepted in all (256), for a test that holds more.
    void AllowConnections(int count) { maxConnections = count; }
    // Ends all connections and joins every thread; idempotent.
    void Stop();

protected:
    // host: the loopback address to listen on ("127.0.0.1", "127.0.0.2", "::1"); wanted: its
    // port, 0 for one chosen by the system; backlog: the listener's queue of connections not
    // accepted yet.
    explicit LoopbackServer(const char* host = "127.0.0.1", unsigned short wanted = 0, int backlog = 64);
    void Start();
    // Runs on the connection's own thread; the base closes fd afterwards.
    virtual void Serve(int fd) = 0;
    // Sockets the derived class opens itself (an upstream connection) are shut down by Stop
    // too while tracked. Untrack before closing them.
    void Track(int fd);
    void Untrack(int fd);
    bool Stopping() const { return stopping; }
    static void SetTimeouts(int fd);
    // The one relay loop of the proxies: connects to 127.0.0.1:upstreamPort, lets ready answer
    // the client or send early bytes upstream (false ends it), then relays both ways until both
    // directions have ended, a send fails, Stop, or RELAY_LIMIT_MS. A half-close is passed on,
    // so a TLS close_notify followed by an end of stream arrives as it was sent. onClientBytes,
    // when set, sees each read from the client. False when the upstream connect failed.
    bool RelayTo(int fd, unsigned short upstreamPort, const std::function<bool(int upstream)>& ready,
                 const std::function<void(const char*, size_t)>& onClientBytes = nullptr);

private:
    void AcceptLoop();
    void RunConnection(int fd);

    int listenFd;
    unsigned short port;
    std::atomic<bool> stopping;
    std::atomic<int> accepted;
    std::atomic<int> maxConnections;
    std::mutex lock;           // guards tracked and workers
    std::vector<int> tracked;  // open sockets that Stop shuts down
    std::vector<std::thread> workers;
    std::thread acceptor;
};

}  // namespace testsupport
