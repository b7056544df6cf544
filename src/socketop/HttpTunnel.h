#pragma once

#include <memory>
#include <string>

#include "common/Address.h"

class CHttpClient;

// The HTTP CONNECT tunnel of a transport whose socket leads to a proxy, not to the target.
// Owned by that transport (plain or TLS), which drives it the same way: Start once, then Step
// on each readiness the last Step asked for until it gives 0. The socket stays the transport's.
// The client is kept after a failure so that GetErrorText can report it.
class CHttpTunnel
{
public:
    CHttpTunnel();
    ~CHttpTunnel();
    CHttpTunnel(const CHttpTunnel&) = delete;
    CHttpTunnel& operator=(const CHttpTunnel&) = delete;

    // socket: its connect to the proxy has been started; target: the endpoint the CONNECT
    // names; credentials: for the proxy, empty for none (see CHttpClient::Init). False
    // (logged) when the client cannot be made; the tunnel has then failed.
    bool Start(int socket, const CAddress& target, const std::string& credentials = std::string());
    // From Start until the tunnel stands: while it is being opened, and after it failed.
    bool IsOpening() const { return opening; }
    // One step, as a transport's result: 0 the tunnel stands; -1 with need OP_READ or
    // OP_WRITE: wait for that readiness and step again; -1 with need OP_NONE: failed.
    int Step(int* need);
    // Why the tunnel failed, worded for the connection's failure line.
    std::string GetErrorText();
    // Of a tunnel that failed: the connection to the proxy, or its answer (with its status).
    int GetFailureStage(int* proxyStatus) const;
    // Frees the client; an unfinished tunnel then reports an internal error.
    void Release();

private:
    bool opening;
    std::unique_ptr<CHttpClient> client;  // null before Start and once the tunnel stands
};
