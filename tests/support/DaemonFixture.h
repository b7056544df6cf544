#pragma once

// The built daemon as a test sees it from outside: a configuration file in a temporary folder,
// the process started in the foreground (-d) through DaemonProcess, its log captured from
// standard output, its status port read as a client would, and an orderly stop with SIGINT by
// PID whose exit status and log are checked. A log counts as clean when it holds no ERR line
// that the test did not announce and no sanitizer report.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/DaemonProcess.h"
#include "support/TestSupport.h"

namespace testsupport
{

// What a test wants in the configuration file besides the fixed parts (listen address
// 127.0.0.1 and target address 127.0.0.1 unless told otherwise, ports chosen by the fixture for
// the listener).
struct DaemonConfig
{
    explicit DaemonConfig(unsigned short targetPort = 0, std::string extraLines = "")
        : targetPort(targetPort), extraLines(std::move(extraLines))
    {
    }

    unsigned short targetPort;
    std::string targetAddress = "127.0.0.1";  // a host name that resolves to 127.0.0.1 will do
    std::string listenInterface = "127.0.0.1";  // or "::1"
    std::string statusInterface = "127.0.0.1";  // or "::1"
    unsigned short listenPort = 0;  // 0: a free port chosen by the fixture
    bool statusService = true;      // StatusInterface 127.0.0.1
    unsigned short statusPort = 0;  // 0: a free port chosen by the fixture
    std::string extraLines;         // further "Key value" lines, each ended by a line feed
    std::vector<std::string> environment;  // further "NAME=value" entries for the daemon
};

// The six values of one status report.
struct StatusReport
{
    bool complete = false;  // six labelled lines, then end of stream
    std::string raw;
    std::string listenAddress;
    std::string targetAddress;
    std::string runningSince;
    unsigned long open = 0;
    unsigned long failed = 0;
    unsigned long total = 0;
};

// Connects to 127.0.0.1:port (or host:port) and reads one report to its end.
StatusReport ReadStatusReport(unsigned short port, const std::string& host = "127.0.0.1");
// The report in what a status client received.
StatusReport ParseStatusReport(const std::string& raw);

// Log lines without their 15-character stamp and the blank after it ("ERR  text"); a line
// without a stamp (the empty line after a message that carries its own line feed) stays as it is.
std::vector<std::string> LogLines(const std::string& log);
// The local port of a connected socket.
unsigned short LocalPort(int fd);
// The "Sending log" line text of an event, as LogLines gives it.
std::string EventLine(const char* event, unsigned short clientPort, unsigned short targetPort, const char* message);
size_t CountLinesWith(const std::string& log, const std::string& fragment);

// The warning a demo build logs at every start, as LogLines gives it; a build with a real CA
// logs none.
extern const std::string kDemoWarning;
bool IsDemoBuild();

// The PID of a running daemon started with this configuration file (found in /proc by its
// program path and the file among its arguments, so also after it detached), or -1.
pid_t FindDaemonProcess(const std::string& configPath);

// Sanitizer options for a daemon child: reports go to files under folder (which must be
// writable by the user the daemon drops to), so they survive a detached daemon whose standard
// error is /dev/null. The options already in the environment are kept.
std::vector<std::string> SanitizerEnvironment(const std::string& folder);
// Every sanitizer report found in those files, or empty.
std::string SanitizerReports(const std::string& folder);

class DaemonFixture
{
public:
    DaemonFixture();
    // A daemon still running is stopped as by Stop, with the same checks.
    ~DaemonFixture();
    DaemonFixture(const DaemonFixture&) = delete;
    DaemonFixture& operator=(const DaemonFixture&) = delete;

    // Chooses free ports and writes the configuration file; its path.
    std::string WriteConfig(const DaemonConfig& config);
    // Writes the configuration, starts the daemon with the options and the file, and waits until
    // it has logged its start, its relay port listens and, with a status service, its status
    // port answers with a whole report. The relay port is looked up in the kernel's socket table
    // instead of being connected to: every connection to it is a counted client (and, before the
    // target's handshake ends, a failed one), which would falsify the counters a test reads.
    // A port that was taken between choosing and binding is chosen again.
    ::testing::AssertionResult Start(const DaemonConfig& config, const std::vector<std::string>& options = {"-d"});
    // SIGINT by PID; checks exit status 0, "Remote Support Proxy shutting down" and a clean log.
    ::testing::AssertionResult Stop();
    // After a signal the test sent itself: waits for the end, with the same checks as Stop.
    ::testing::AssertionResult WaitForExit(const char* signalName,
                                           std::chrono::milliseconds deadline = std::chrono::seconds(30));

    // An ERR line that contains this fragment is expected by the test.
    void ExpectError(const std::string& fragment) { expectedErrors.push_back(fragment); }
    ::testing::AssertionResult LogIsClean(const std::string& log) const;

    unsigned short ListenPort() const { return listenPort; }
    unsigned short StatusPort() const { return statusPort; }
    const std::string& ConfigPath() const { return configPath; }
    const TempDir& Folder() const { return folder; }
    const std::string& ReportFolder() const { return reportFolder; }
    DaemonProcess& Process() { return *process; }
    pid_t Pid() const { return process->Pid(); }
    // Standard output and error of the daemon so far.
    std::string Log() { return process->Stdout() + process->Stderr(); }
    bool WaitForLog(const std::string& fragment, std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // Reads reports until one satisfies the condition; the last one read either way.
    StatusReport WaitForStatus(const std::function<bool(const StatusReport&)>& condition,
                               std::chrono::milliseconds deadline = std::chrono::seconds(20));

private:
    ::testing::AssertionResult StartOnce(const DaemonConfig& config, const std::vector<std::string>& options,
                                         bool& portTaken);

    TempDir folder;
    std::string reportFolder;  // sanitizer reports, writable by the restricted user
    std::string configPath;
    unsigned short listenPort = 0;
    unsigned short statusPort = 0;
    std::string listenInterface;
    std::string statusInterface;
    std::unique_ptr<DaemonProcess> process;  // a new one for each attempt to start
    bool started = false;
    std::vector<std::string> expectedErrors;
};

// The configuration lines that send every target connection through the CONNECT proxy on
// 127.0.0.1:port, for DaemonConfig::extraLines.
std::string HttpProxyLines(unsigned short port);

// Every pair of a run has ended: waits until the status report shows none open, then checks
// that all `connections` were counted, none failed, and each had its connect and disconnect
// event and no error event.
void ExpectEveryPairEndedWell(DaemonFixture& daemon, unsigned long connections);

// A client the daemon drops because the way to its target failed: checks that it is closed
// without a byte (and closes it), waits for its "error" event with that message, then checks
// that the daemon counted it as its one failed connection and sent no "connect" event. Gives the
// event line (as LogLines gives it) and the daemon's log.
void ExpectDroppedClient(DaemonFixture& daemon, int client, unsigned short targetPort, std::string* event,
                         std::string* log,
                         const std::string& message = "connection to target failed, connection dropped");

}  // namespace testsupport
