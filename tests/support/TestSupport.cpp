/*
 * Implements temporary folders, log capture through g_Logger, descriptor counts read from /proc,
 * and loopback TCP sockets with deadline-bounded I/O. The socket helpers share one pattern:
 * WaitReady polls until a steady-clock deadline, then a non-blocking send or recv runs, and EAGAIN
 * and EINTR are retried. LogCapture owns a TempDir whose log file g_Logger writes to until the
 * capture goes, when the logger is sent back to standard output.
 */
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "log/Logger.h"

namespace testsupport
{

// mkdtemp fills the X's in place and creates the folder with mode 0700; chmod widens it to 0755 so
// other processes can read and enter it.
TempDir::TempDir()
{
    char pattern[] = "/tmp/zelvan-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
    chmod(path.c_str(), 0755);
}

TempDir::~TempDir()
{
    // The path comes from the fixed pattern filled by mkdtemp with letters and digits, so it holds
    // no quote that would break the single-quoted shell argument.
    std::string command = "rm -rf '" + path + "'";
    if (system(command.c_str()) != 0)
    {
        // Leaving a temporary folder behind is harmless; nothing to report from a destructor.
    }
}

// Truncates any existing file. chmod after writing sets the exact mode whatever the umask is, and
// the full path is returned.
std::string TempDir::Write(const std::string& name, const std::string& contents, int mode) const
{
    std::string file = File(name);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << contents;
    out.close();
    chmod(file.c_str(), mode);
    return file;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A trailing line feed yields no empty last element: "a\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// dir is declared before path and so built first, so the folder exists before the logger opens the
// file inside it.
LogCapture::LogCapture(bool debug) : path(dir.File("log"))
{
    g_Logger.SetDebug(debug);
    g_Logger.Open(path.c_str());
}

// Logging goes back to standard output, not to whatever target the logger had before the capture.
LogCapture::~LogCapture()
{
    g_Logger.SetDebug(false);
    g_Logger.UseStandardOutput();
}

std::string LogCapture::Raw() const { return ReadFile(path); }

// For "Mmm-dd HH:MM:SS WARN disk full", positions 3, 15 and 20 match, so substr(16) gives "WARN
// disk full". Lines that fail the check, such as continuation lines, are kept whole.
std::vector<std::string> LogCapture::Tagged() const
{
    std::vector<std::string> lines;
    std::istringstream in(Raw());
    std::string line;
    while (std::getline(in, line))
    {
        // "Mmm-dd HH:MM:SS TAGG text": the stamp is 15 characters, then a blank.
        if (line.size() >= 21 && line[3] == '-' && line[15] == ' ' && line[20] == ' ')
            lines.push_back(line.substr(16));
        else
            lines.push_back(line);
    }
    return lines;
}

// Drops a four-character tag and its blank, so "WARN disk full" becomes "disk full". Shorter
// lines, or lines without a blank at position 4, are kept as they are.
std::vector<std::string> LogCapture::Texts() const
{
    std::vector<std::string> texts;
    for (const std::string& line : Tagged())
        texts.push_back(line.size() >= 5 && line[4] == ' ' ? line.substr(5) : line);
    return texts;
}

bool LogCapture::Contains(const std::string& fragment) const { return Raw().find(fragment) != std::string::npos; }

// Counts non-overlapping matches, since each search resumes after the previous match: "aa" in
// "aaa" counts 1.
size_t LogCapture::Count(const std::string& fragment) const
{
    std::string raw = Raw();
    size_t count = 0;
    for (size_t at = raw.find(fragment); at != std::string::npos; at = raw.find(fragment, at + fragment.size()))
        ++count;
    return count;
}

void LogCapture::Clear()
{
    // Truncate in place; the logger appends, so new lines start at the beginning again.
    if (truncate(path.c_str(), 0) != 0)
        throw std::runtime_error("cannot truncate the captured log");
}

// Counts the entries of the process's fd folder, skipping "." and "..". Returns -1 when the folder
// cannot be opened, for instance when the process has gone.
int CountOpenFds(int pid)
{
    std::string folder = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return pid == 0 ? count - 1 : count;  // our own listing holds one descriptor for the folder
}

// Samples every 20 ms and returns once the count has held for 300 ms, or whatever it is when 10 s
// have passed. With counts 12, 12, 11 and then 11 throughout, the change to 11 restarts the 300 ms
// window and 11 is returned.
int SettledOpenFds(int pid)
{
    const auto still = std::chrono::milliseconds(300);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int count = CountOpenFds(pid);
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - since < still && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int now = CountOpenFds(pid);
        if (now != count)
        {
            count = now;
            since = std::chrono::steady_clock::now();
        }
    }
    return count;
}

// host: "127.0.0.1" or "::1".
static socklen_t Loopback(unsigned short port, const char* host, sockaddr_storage& address)
{
    // Tries the host as IPv6 first, so "::1" fills a sockaddr_in6; otherwise it is parsed as IPv4
    // into the same zeroed storage, and the matching length is returned for bind or connect.
    memset(&address, 0, sizeof(address));
    sockaddr_in6& v6 = reinterpret_cast<sockaddr_in6&>(address);
    if (inet_pton(AF_INET6, host, &v6.sin6_addr) == 1)
    {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        return sizeof(v6);
    }
    sockaddr_in& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    inet_pton(AF_INET, host, &v4.sin_addr);
    return sizeof(v4);
}

static unsigned short PortOf(const sockaddr_storage& address)
{
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                               : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// SO_REUSEADDR lets a wanted port be bound again while an earlier socket on it lingers in
// TIME_WAIT. When wanted is 0, getsockname reads back the port the system chose.
int ListenLoopback(unsigned short* port, int backlog, const char* host, unsigned short wanted)
{
    sockaddr_storage address;
    socklen_t length = Loopback(wanted, host, address);
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        close(fd);
        return -1;
    }
    *port = PortOf(address);
    return fd;
}

LoopbackListener::LoopbackListener() : fd(-1), port(0)
{
    fd = ListenLoopback(&port);
    if (fd < 0)
        throw std::runtime_error("cannot listen on loopback");
}

LoopbackListener::~LoopbackListener()
{
    if (fd >= 0)
        close(fd);
}

// A poll timeout or a poll error gives -1; the accepted socket is blocking and close-on-exec.
int LoopbackListener::Accept(int timeoutMs) const
{
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, timeoutMs) <= 0)
        return -1;
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Connects non-blocking so the wait can be bounded. Once poll reports the socket writable,
// SO_ERROR tells whether the connect worked (for example ECONNREFUSED when nothing listens), and
// then the socket is made blocking again.
int ConnectLoopback(unsigned short port, int timeoutMs, const char* host)
{
    sockaddr_storage address;
    socklen_t addressLength = Loopback(port, host, address);
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), addressLength) != 0 && errno != EINPROGRESS)
    {
        close(fd);
        return -1;
    }
    pollfd waiting{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof(error);
    if (poll(&waiting, 1, timeoutMs) <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
    {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The probe's socket closes when probe goes out of scope, so the port is free on return; another
// process may still bind it before the caller does.
unsigned short UnusedPort()
{
    LoopbackListener probe;
    return probe.port;
}

// cond is checked before the deadline, so a cond that already holds returns true even with a zero
// deadline; it is polled about every 5 ms.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Converts the time left to milliseconds for poll, and gives false once the deadline has passed so
// the callers' loops end; a poll error also counts as not ready.
static bool WaitReady(int fd, short events, std::chrono::steady_clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0)
        return false;
    pollfd waiting{fd, events, 0};
    return poll(&waiting, 1, static_cast<int>(left)) > 0;
}

// One deadline covers the whole buffer, not each send. MSG_NOSIGNAL makes a write to a closed peer
// fail with EPIPE instead of raising SIGPIPE, and MSG_DONTWAIT keeps a blocking socket from
// waiting past the deadline.
bool SendAll(int fd, const void* data, size_t length, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const char* bytes = static_cast<const char*>(data);
    while (length > 0)
    {
        if (!WaitReady(fd, POLLOUT, end))
            return false;
        ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (sent <= 0)
            return false;
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

// If the peer closes before length bytes arrive, recv returns 0 and the result is false; bytes
// already read stay in data.
bool RecvExactly(int fd, void* data, size_t length, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char* bytes = static_cast<char*>(data);
    while (length > 0)
    {
        if (!WaitReady(fd, POLLIN, end))
            return false;
        ssize_t got = recv(fd, bytes, length, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

// Stops at the deadline, at end of stream or on an error, and does not say which one ended it. On
// a pipe, recv fails with ENOTSOCK, so read takes its place.
std::string RecvUntilClose(int fd, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string received;
    char chunk[4096];
    while (WaitReady(fd, POLLIN, end))
    {
        ssize_t got = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (got < 0 && errno == ENOTSOCK)
            got = read(fd, chunk, sizeof(chunk));  // a pipe, readable after the wait
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got <= 0)
            break;
        received.append(chunk, static_cast<size_t>(got));
    }
    return received;
}

// Unlike RecvUntilClose, it keeps how the stream ended, so a reset (ECONNRESET) can be told from
// an orderly close.
ReceivedStream ReceiveToEnd(int fd, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    ReceivedStream stream;
    char chunk[65536];
    for (;;)
    {
        if (!WaitReady(fd, POLLIN, end))
        {
            stream.end = "timeout";
            return stream;
        }
        ssize_t got = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (got > 0)
        {
            stream.bytes.append(chunk, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // errno is read right after the failing recv, before any other call can change it.
        stream.end = got == 0 ? "eof" : strerror(errno);
        return stream;
    }
}

// Reads at most one byte: 0 (end of stream) or an error such as a reset means the peer ended. If
// data arrives instead, one byte is consumed and the result is false.
bool PeerEnds(int fd, int timeoutMs)
{
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, timeoutMs) <= 0)
        return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace testsupport
