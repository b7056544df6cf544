#include "status/StatusService.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "log/Logger.h"
#include "reactor/SocketUtils.h"
#include "relay/RelayService.h"
#include "status/StatusReport.h"

CStatusService::CStatusService(CNetworkReactor* reactor) : ISocketHandler(reactor), listenSocket(-1), relay(nullptr), acceptThrottle(reactor) {}

CStatusService::~CStatusService()
{
    Stop();
}

bool CStatusService::Start(CAddress address, CRelayService* reportSource)
{
    relay = reportSource;
    return Listen(address);
}

bool CStatusService::Listen(CAddress address)
{
    return acceptThrottle.Listen(&listenSocket, &adoptedFd, address, this);
}

void CStatusService::Stop()
{
    acceptThrottle.CloseListener(&listenSocket);
    if (adoptedFd >= 0)
        close(std::exchange(adoptedFd, -1));
}

void CStatusService::OnEvents(uint32_t)
{
    int client = acceptThrottle.AcceptClient("Status service failed to accept client");
    if (client < 0)
        return;
    std::string report = StatusReportText(relay->Clients().ListenAddress(), relay->Pairs().TargetText(), relay->Events().Counters());
    // One write; a short or failed write is neither retried nor reported.
    ssize_t written = write(client, report.data(), report.size());
    (void)written;
    // Whatever the client sent is read before the close, so that the close cannot turn into
    // a reset that spoils the report on its way.
    relay->Linger().AddSocket(client);
}
