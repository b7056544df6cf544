/*
 * Test helpers that drive the built daemon from outside: DaemonFixture writes a configuration with
 * free ports, starts the process through DaemonProcess, and polls the captured log, the kernel's
 * socket table and the status port until the daemon serves. Status reports are read as a client
 * would, then parsed into six labelled values. Log lines are compared after LogLines strips their
 * stamp. Stop sends SIGINT, and WaitForExit checks the exit status, the shutdown line, sanitizer
 * output and unannounced ERR lines. The destructor runs the same checks while a daemon is still
 * marked started.
 */
#include "support/DaemonFixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "support/ProcessProbe.h"

namespace testsupport
{

const std::string kDemoWarning =
    "Warn Demo build: anyone with its build tree can sign a target it trusts (demo CA: do not deploy)";

// True exactly when ZELVAN_DEMO_CA_KEY is defined at compile time; nothing is checked at run time.
bool IsDemoBuild()
{
#ifdef ZELVAN_DEMO_CA_KEY
    return true;
#else
    return false;
#endif
}

namespace
{

// Generous: the sanitizer build starts and stops several times slower, on a busy machine.
const std::chrono::seconds START_DEADLINE(30);
const std::chrono::seconds STOP_DEADLINE(30);
// A port chosen free may be taken by another process before the daemon binds it.
const int START_ATTEMPTS = 3;

// Any of these substrings anywhere in the captured output makes LogIsClean fail, separately from
// the report files.
const char* const kSanitizerMarks[] = {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
                                       "runtime error:"};

// Each label is exactly 20 characters, so ParseStatusReport compares the first 20 characters of
// line i with label i and takes the rest as the value.
const char* const kStatusLabels[] = {"Listen address    : ", "Target address    : ", "Running since     : ",
                                     "Open connections  : ", "Failed connections: ", "Total connections : "};

bool ParseCounter(const std::string& text, unsigned long& value)
{
    // Digits only: an empty text, a sign or a blank is rejected, so "12" gives 12 while "-1" and "
    // 3" give false.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoul(text);
    return true;
}

// Each argument is preceded by one space, so {"-d", "/x/proxy.conf"} becomes " -d /x/proxy.conf",
// which reads right after the word "arguments" in a failure message.
std::string JoinArguments(const std::vector<std::string>& arguments)
{
    std::string joined;
    for (const std::string& argument : arguments)
        joined += " " + argument;
    return joined;
}

// An existing non-empty value is kept and the option follows after a colon, e.g.
// "ASAN_OPTIONS=detect_leaks=1:log_path=..."; unset or empty gives "ASAN_OPTIONS=log_path=...".
std::string WithOption(const char* variable, const std::string& option)
{
    const char* current = getenv(variable);
    return std::string(variable) + "=" + (current != nullptr && *current != '\0' ? std::string(current) + ":" : "") +
           option;
}

// Whether a socket listens on 127.0.0.1:port (or [::1]:port), from the kernel's table rather
// than by connecting: a connection to the relay port would be a client of its own.
bool ListensOnLoopback(unsigned short port, const std::string& host)
{
    // Any colon in the host counts as IPv6, which picks the tcp6 table and the IPv6 form of the
    // local address.
    bool v6 = host.find(':') != std::string::npos;
    char local[40];
    // The port becomes four uppercase hex digits after a colon, e.g. 8080 gives ":1F90", as the
    // kernel's local-address column writes it.
    snprintf(local, sizeof(local), "%s:%04X", v6 ? "00000000000000000000000001000000" : "0100007F", port);
    std::istringstream table(ReadFile(v6 ? "/proc/net/tcp6" : "/proc/net/tcp"));
    for (std::string line; std::getline(table, line);)
    {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state;
        // Only the first four whitespace-separated fields are read; the header line yields field
        // names and never matches an address.
        fields >> slot >> localAddress >> remoteAddress >> state;
        if (localAddress == local && state == "0A")
            return true;
    }
    return false;
}

}  // namespace

StatusReport ReadStatusReport(unsigned short port, const std::string& host)
{
    // A failed connection gives a default report with complete false and an empty raw text.
    int fd = ConnectLoopback(port, 2000, host.c_str());
    if (fd < 0)
        return StatusReport();
    // Reading until the peer closes means a report is judged only after the daemon has ended the
    // stream.
    std::string raw = RecvUntilClose(fd, 5000);
    close(fd);
    return ParseStatusReport(raw);
}

// The raw text is always kept, so a caller can print it even when complete stays false.
StatusReport ParseStatusReport(const std::string& raw)
{
    StatusReport report;
    report.raw = raw;
    std::vector<std::string> values;
    std::istringstream in(report.raw);
    for (std::string line; std::getline(in, line);)
    {
        size_t index = values.size();
        // A seventh line, or a line whose first 20 characters differ from its label, ends parsing
        // early with complete false.
        if (index >= 6 || line.compare(0, 20, kStatusLabels[index]) != 0)
            return report;
        values.push_back(line.substr(20));
    }
    // The values.size() check runs first, so raw.back() is only reached when six lines were read
    // and raw is not empty; a missing final line feed or a non-numeric counter also leaves
    // complete false.
    if (values.size() != 6 || report.raw.back() != '\n' || !ParseCounter(values[3], report.open) ||
        !ParseCounter(values[4], report.failed) || !ParseCounter(values[5], report.total))
        return report;
    report.listenAddress = values[0];
    report.targetAddress = values[1];
    report.runningSince = values[2];
    report.complete = true;
    return report;
}

std::vector<std::string> LogLines(const std::string& log)
{
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.size() > 16 && line[3] == '-' && line[15] == ' ' ? line.substr(16) : line);
    return lines;
}

// /proc/<pid>/cmdline holds the arguments, each ended by a NUL. A match needs the program path as
// the first argument and the configuration path as the whole last one. When several processes
// match, the last in ProcessIds order wins.
pid_t FindDaemonProcess(const std::string& configPath)
{
    // The arguments, each ended by a NUL: the program path first, the file last.
    std::string program = std::string(DaemonPath()) + '\0';
    // The leading NUL makes the last argument equal the path as a whole, not merely end with it.
    std::string file = '\0' + configPath + '\0';
    pid_t found = -1;
    for (pid_t pid : ProcessIds())
    {
        std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmdline.compare(0, program.size(), program) == 0 && cmdline.size() > file.size() &&
            cmdline.compare(cmdline.size() - file.size(), file.size(), file) == 0)
            found = pid;
    }
    return found;
}

std::string HttpProxyLines(unsigned short port)
{
    return "HTTPProxyHost 127.0.0.1\nHTTPProxyPort " + std::to_string(port) + "\n";
}

void ExpectEveryPairEndedWell(DaemonFixture& daemon, unsigned long connections)
{
    // WaitForStatus returns its last report even after its deadline, so the checks below show the
    // last state read.
    StatusReport report = daemon.WaitForStatus([](const StatusReport& r) { return r.open == 0; });
    EXPECT_TRUE(report.complete) << report.raw;
    EXPECT_EQ(report.open, 0u) << report.raw;
    EXPECT_EQ(report.failed, 0u) << report.raw;
    EXPECT_EQ(report.total, connections) << report.raw;
    // The daemon writes a batch's lines once the batch is done, which may be after the answer.
    std::string log;
    // The result of WaitFor is not checked: on timeout the counts below fail and show what the log
    // held.
    WaitFor([&] {
        log = daemon.Log();
        return CountLinesWith(log, "Sending log {EVENT=disconnect, ") >= connections;
    });
    EXPECT_EQ(CountLinesWith(log, "Sending log {EVENT=connect, "), connections);
    EXPECT_EQ(CountLinesWith(log, "Sending log {EVENT=disconnect, "), connections);
    EXPECT_EQ(CountLinesWith(log, "Sending log {EVENT=error, "), 0u);
}

void ExpectDroppedClient(DaemonFixture& daemon, int client, unsigned short targetPort, std::string* event,
                         std::string* log, const std::string& message)
{
    // Read before the socket is closed, since the port is needed for the expected event line.
    unsigned short clientPort = LocalPort(client);
    EXPECT_EQ(RecvUntilClose(client, 20000), "") << "the client should end without a byte";
    close(client);
    *event = EventLine("error", clientPort, targetPort, message.c_str());
    // The first five characters, "Info ", are dropped, so the search starts at the event text
    // within the raw log.
    ASSERT_TRUE(daemon.WaitForLog(event->substr(5))) << daemon.Log();
    StatusReport report = daemon.WaitForStatus([](const StatusReport& r) { return r.failed == 1; });
    EXPECT_EQ(report.open, 0u) << report.raw;
    EXPECT_EQ(report.failed, 1u) << report.raw;
    EXPECT_EQ(report.total, 1u) << report.raw;
    *log = daemon.Log();
    EXPECT_EQ(CountLinesWith(*log, "Sending log {EVENT=connect, "), 0u) << *log;
}

std::vector<std::string> SanitizerEnvironment(const std::string& folder)
{
    // The sanitizer runtimes name their files from these prefixes inside folder, which
    // SanitizerReports later collects.
    return {WithOption("ASAN_OPTIONS", "log_path=" + folder + "/asan"),
            WithOption("UBSAN_OPTIONS", "log_path=" + folder + "/ubsan")};
}

std::string SanitizerReports(const std::string& folder)
{
    std::string reports;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return reports;
    // Every entry whose name starts with '.' is skipped, which covers "." and ".."; a missing
    // folder gives an empty text.
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            reports += ReadFile(folder + "/" + entry->d_name);
    closedir(dir);
    return reports;
}

// reportFolder is declared after folder, so folder already exists when File is called here.
DaemonFixture::DaemonFixture() : reportFolder(folder.File("reports"))
{
    // The daemon drops root before it could write a report; any user may create files here.
    if (mkdir(reportFolder.c_str(), 0777) != 0 || chmod(reportFolder.c_str(), 0777) != 0)
        throw std::runtime_error("cannot create " + reportFolder);
}

DaemonFixture::~DaemonFixture()
{
    // A destructor cannot return an assertion, so a failed stop becomes a test failure through
    // ADD_FAILURE.
    if (started)
    {
        ::testing::AssertionResult stopped = Stop();
        if (!stopped)
            ADD_FAILURE() << stopped.message();
    }
}

std::string DaemonFixture::WriteConfig(const DaemonConfig& config)
{
    // A zero listen port in the configuration gets a fresh free port on every call, and so on
    // every start attempt.
    listenPort = config.listenPort != 0 ? config.listenPort : UnusedPort();
    statusPort = config.statusService ? config.statusPort : 0;
    // The status port is chosen again while it is zero or equal to the listen port. Without a
    // status service it stays 0, which Start treats as nothing to wait for.
    while (config.statusService && (statusPort == 0 || statusPort == listenPort))
        statusPort = UnusedPort();
    // Kept for the readiness probes, which must look at the same address family and host the
    // daemon was told to use.
    listenInterface = config.listenInterface;
    statusInterface = config.statusInterface;
    std::string text = "ListenInterface " + listenInterface + "\nListenPort " + std::to_string(listenPort) +
                       "\nTargetAddress " + config.targetAddress + "\nTargetPort " + std::to_string(config.targetPort) + "\n";
    if (config.statusService)
        text += "StatusInterface " + statusInterface + "\nStatusPort " + std::to_string(statusPort) + "\n";
    configPath = folder.Write("proxy.conf", text + config.extraLines);
    return configPath;
}

::testing::AssertionResult DaemonFixture::Start(const DaemonConfig& config, const std::vector<std::string>& options)
{
    ::testing::AssertionResult result = ::testing::AssertionFailure();
    // Each attempt rewrites the configuration; only ports left at 0 in config differ between
    // attempts.
    for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt)
    {
        bool portTaken = false;
        result = StartOnce(config, options, portTaken);
        // Any success, or a failure other than a taken port, ends the loop at once; after three
        // port failures the last one is returned.
        if (result || !portTaken)
            return result;
    }
    return result;
}

::testing::AssertionResult DaemonFixture::StartOnce(const DaemonConfig& config,
                                                    const std::vector<std::string>& options, bool& portTaken)
{
    WriteConfig(config);
    std::vector<std::string> arguments = options;
    arguments.push_back(configPath);
    ProcessOptions processOptions;
    processOptions.environment = SanitizerEnvironment(reportFolder);
    processOptions.environment.insert(processOptions.environment.end(), config.environment.begin(),
                                      config.environment.end());
    // Replacing the pointer destroys the previous DaemonProcess, which kills and reaps a child it
    // has not reaped.
    process = std::make_unique<DaemonProcess>();
    if (!process->StartDaemon(arguments, processOptions))
        return ::testing::AssertionFailure() << "cannot start " << DaemonPath();
    bool ready = WaitFor(
        [&] {
            // An ended child also stops the wait early; the check after the wait tells the two
            // outcomes apart.
            if (!process->IsRunning())
                return true;
            if (Log().find("Remote Support Proxy started") == std::string::npos || !ListensOnLoopback(listenPort, listenInterface))
                return false;
            // Only a whole report counts; a connection that is accepted but answers only in part
            // keeps the wait going.
            return statusPort == 0 || ReadStatusReport(statusPort, statusInterface).complete;
        },
        START_DEADLINE);
    if (!process->IsRunning())
    {
        std::string log = Log();
        // Only this log text lets Start try again with new ports.
        portTaken = log.find("Failed binding to port") != std::string::npos;
        return ::testing::AssertionFailure() << "the daemon ended during start-up with status "
                                             << process->ExitStatus() << " (signal " << process->TermSignal()
                                             << "), arguments" << JoinArguments(arguments) << ", output:\n"
                                             << log;
    }
    // From here on the destructor stops it, whatever the outcome.
    started = true;
    if (!ready)
        return ::testing::AssertionFailure() << "the daemon did not start serving within " << START_DEADLINE.count()
                                             << " s; output:\n"
                                             << Log();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult DaemonFixture::Stop()
{
    // Without a started daemon there is no process to signal.
    if (!started)
        return ::testing::AssertionFailure() << "no daemon was started";
    if (!process->Signal(SIGINT))
    {
        // The child is already gone, so started is cleared and the destructor will not try to stop
        // it again.
        started = false;
        return ::testing::AssertionFailure() << "the daemon had ended before SIGINT, status "
                                             << process->ExitStatus() << " (signal " << process->TermSignal()
                                             << "); output:\n"
                                             << Log();
    }
    return WaitForExit("SIGINT", STOP_DEADLINE);
}

::testing::AssertionResult DaemonFixture::WaitForExit(const char* signalName, std::chrono::milliseconds deadline)
{
    if (!started)
        return ::testing::AssertionFailure() << "no daemon was started";
    // Cleared before waiting, so a timed-out wait is not repeated by the destructor. The kill
    // itself happens when the DaemonProcess is destroyed.
    started = false;
    if (!process->Wait(deadline))
        return ::testing::AssertionFailure() << "the daemon did not end within " << deadline.count()
                                             << " ms of " << signalName << " (it is killed now); output:\n"
                                             << Log();
    std::string log = Log();
    // A daemon ended by a signal also lands here, since ExitStatus is -1 unless it exited
    // normally.
    if (process->ExitStatus() != 0)
        return ::testing::AssertionFailure() << "exit status after " << signalName << " " << process->ExitStatus()
                                             << " (signal " << process->TermSignal() << "), expected 0; output:\n"
                                             << log << SanitizerReports(reportFolder);
    if (log.find("Remote Support Proxy shutting down") == std::string::npos)
        return ::testing::AssertionFailure() << "no \"Remote Support Proxy shutting down\" after " << signalName
                                             << "; output:\n"
                                             << log;
    return LogIsClean(log);
}

::testing::AssertionResult DaemonFixture::LogIsClean(const std::string& log) const
{
    // Checked in order: sanitizer marks in the output, then report files, then ERR lines.
    for (const char* mark : kSanitizerMarks)
        if (log.find(mark) != std::string::npos)
            return ::testing::AssertionFailure() << "sanitizer report in the daemon's output:\n" << log;
    std::string reports = SanitizerReports(reportFolder);
    if (!reports.empty())
        return ::testing::AssertionFailure() << "sanitizer report of the daemon:\n" << reports;
    for (const std::string& line : LogLines(log))
    {
        // The prefix is tested after LogLines stripped the stamp, so only lines whose level text
        // is "ERR " count.
        if (line.compare(0, 4, "ERR ") != 0)
            continue;
        bool expected = false;
        // One matching fragment is enough; an ERR line that contains none fails the whole log.
        for (const std::string& fragment : expectedErrors)
            expected = expected || line.find(fragment) != std::string::npos;
        if (!expected)
            return ::testing::AssertionFailure() << "unexpected error line \"" << line << "\" in the log:\n" << log;
    }
    return ::testing::AssertionSuccess();
}

bool DaemonFixture::WaitForLog(const std::string& fragment, std::chrono::milliseconds deadline)
{
    // The whole captured output is searched again on each poll, so a fragment split across reads
    // is still found.
    return WaitFor([&] { return Log().find(fragment) != std::string::npos; }, deadline);
}

StatusReport DaemonFixture::WaitForStatus(const std::function<bool(const StatusReport&)>& condition,
                                          std::chrono::milliseconds deadline)
{
    StatusReport last;
    WaitFor(
        [&] {
            // Without a status service statusPort is 0 and every read comes back incomplete, so
            // the condition is never met.
            last = ReadStatusReport(statusPort, statusInterface);
            return last.complete && condition(last);
        },
        deadline);
    return last;
}

unsigned short LocalPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    // The result is not checked; the address starts zeroed, so a failed call gives port 0.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

std::string EventLine(const char* event, unsigned short clientPort, unsigned short targetPort, const char* message)
{
    return std::string("Info Sending log {EVENT=") + event + ", CLIENT=127.0.0.1:" + std::to_string(clientPort) +
           ", TARGET=127.0.0.1:" + std::to_string(targetPort) + ", MESSAGE=" + message + "}";
}

size_t CountLinesWith(const std::string& log, const std::string& fragment)
{
    size_t count = 0;
    // Lines are counted, not occurrences: a line holding the fragment twice counts once.
    for (const std::string& line : LogLines(log))
        if (line.find(fragment) != std::string::npos)
            ++count;
    return count;
}

}  // namespace testsupport
