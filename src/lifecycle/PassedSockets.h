#pragma once

#include <sys/types.h>

#include "common/Address.h"

// The listening sockets a process was given at its start, by the service manager (socket
// activation) or by the process it takes over from: LISTEN_FDS descriptors from 3 on, meant for
// this process by LISTEN_PID, named by LISTEN_FDNAMES. Sockets named "status" and "metrics"
// serve those ports; the first other stream socket that listens serves the clients, whatever its
// name (a socket unit names its sockets after itself). Any other passed descriptor is closed.
// The service manager's socket is the one clients reach, so it serves whatever the file says;
// a socket handed over by an earlier process of the daemon serves only while the file still
// names its address (see KeepIfListensOn).
// Each socket is owned here until it is taken by the service that serves it.
struct CPassedSockets
{
    static constexpr const char STATUS_NAME[] = "status";
    static constexpr const char METRICS_NAME[] = "metrics";
    // The clients' socket as a process that hands over names it; one from the service manager
    // has the socket unit's name.
    static constexpr const char CLIENTS_NAME[] = "clients";

    int client = -1;
    bool clientFromServiceManager = false;
    int status = -1;
    int metrics = -1;

    // Reads and unsets the variables (a logger program started later must not take the
    // sockets); logs what it found. configuredListen is what ListenInterface and ListenPort say:
    // a difference from the service manager's socket is said once. previousProcess: the PID of
    // the process that handed the sockets over, 0 when they come from the service manager.
    static CPassedSockets Take(const CAddress& configuredListen, pid_t previousProcess = 0);
};

// A passed status or metrics socket serves only when it listens on the configured address (a
// takeover whose configuration moved the port binds the new one); otherwise it is closed.
// Returns the socket to serve, or -1 when the configured address is to be bound.
int KeepIfListensOn(int passed, const CAddress& configured);
