#pragma once

// A dnsmasq child process answering on 127.0.0.1 at a port of its own, from a hosts file the
// test writes and rewrites, with a TTL of 1 s; it asks no other server and never touches the
// machine's resolver settings. Started and stopped by its PID; tests skip when it is missing.

#include <sys/types.h>

#include <string>

#include "support/TestSupport.h"

namespace testsupport
{

class DnsServer
{
public:
    static const char* BinaryPath() { return "/usr/sbin/dnsmasq"; }
    static bool Available();

    // port: 0 chooses a free one.
    explicit DnsServer(unsigned short port = 0);
    ~DnsServer();
    DnsServer(const DnsServer&) = delete;
    DnsServer& operator=(const DnsServer&) = delete;

    // Lines of an /etc/hosts file ("127.0.0.2 target.zelvan.test\n"); a running server reads
    // them again at once (SIGHUP).
    void SetHosts(const std::string& lines);
    // Starts the child and waits until it has read its hosts file; false with Failure() set.
    bool Start();
    void Stop();
    unsigned short Port() const { return port; }
    std::string ServerLine() const { return "DNSServers 127.0.0.1:" + std::to_string(port) + "\n"; }
    const std::string& Failure() const { return failure; }

private:
    TempDir folder;
    unsigned short port;
    pid_t pid;
    std::string failure;
};

}  // namespace testsupport

#define REQUIRE_DNSMASQ()                                                              \
    do                                                                                 \
    {                                                                                  \
        if (!::testsupport::DnsServer::Available())                                   \
            GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";   \
    } while (0)
