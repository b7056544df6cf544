#include "support/StalledForwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/TestSupport.h"

namespace testsupport
{

namespace
{
// A listener with a backlog of 0 queues one connection; a few more tries cover kernels that
// keep one or two more.
const int MAX_FILLERS = 8;
// Far beyond a loopback handshake, which takes microseconds.
const int CONNECT_WAIT_MS = 300;

// A non-blocking connect to 127.0.0.1:port; whether it completed within the wait.
bool ConnectStarted(unsigned short port, int* fd)
{
    *fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (*fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(*fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        return true;
    pollfd writable{*fd, POLLOUT, 0};
    return poll(&writable, 1, CONNECT_WAIT_MS) > 0;
}
}  // namespace

StalledForwarder::StalledForwarder(unsigned short upstreamPort) : LoopbackServer("127.0.0.1", 0, 0), upstreamPort(upstreamPort)
{
    for (int i = 0; i < MAX_FILLERS && !stalled; ++i)
    {
        int fd = -1;
        stalled = !ConnectStarted(Port(), &fd);
        queued += stalled ? 0 : 1;
        if (fd >= 0)
            fillers.push_back(fd);
    }
}

StalledForwarder::~StalledForwarder()
{
    Stop();
    CloseFillers();
}

void StalledForwarder::Open()
{
    CloseFillers();
    Start();
    // Until the queue is empty again: a connect that met it still full would wait for the
    // kernel's first SYN retry, a second later.
    WaitFor([this] { return Accepted() >= queued; }, std::chrono::seconds(5));
}

void StalledForwarder::CloseFillers()
{
    for (int fd : fillers)
        close(fd);
    fillers.clear();
}

void StalledForwarder::Serve(int fd)
{
    RelayTo(fd, upstreamPort, [](int) { return true; });
}

}  // namespace testsupport
