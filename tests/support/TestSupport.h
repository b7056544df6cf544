#pragma once

// Small fixtures shared by the unit and in-process tests: a captured log, temporary folders,
// loopback listeners, descriptor counts and bounded waits.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport
{

// Whether this test program (and so the daemon built with it) runs under AddressSanitizer,
// which makes every connection several times slower and bigger.
#if defined(__SANITIZE_ADDRESS__)
#define TEST_SUPPORT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_SUPPORT_SANITIZED 1
#endif
#endif
#ifdef TEST_SUPPORT_SANITIZED
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

// A fresh folder under /tmp, removed with its contents when the object goes.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path; }
    std::string File(const std::string& name) const { return path + "/" + name; }
    std::string Write(const std::string& name, const std::string& contents, int mode = 0644) const;

private:
    std::string path;
};

// Points g_Logger at a temporary file for the lifetime of the object and gives the lines back
// without timestamps ("ERR  text" becomes {tag "ERR ", text "text"}).
class LogCapture
{
public:
    explicit LogCapture(bool debug = false);
    ~LogCapture();
    // Whole log as written, timestamps included.
    std::string Raw() const;
    // Texts of the lines (timestamp and tag stripped), continuation lines kept as they are.
    std::vector<std::string> Texts() const;
    // Lines as "TAG text" (tag is four characters), timestamps stripped.
    std::vector<std::string> Tagged() const;
    bool Contains(const std::string& fragment) const;
    size_t Count(const std::string& fragment) const;
    void Clear();

private:
    TempDir dir;
    std::string path;
};

// Reads a whole file; empty when it does not exist.
std::string ReadFile(const std::string& path);
// The lines of a text, without their line feeds.
std::vector<std::string> SplitLines(const std::string& text);

// Number of open descriptors of this process (or of another, by pid).
int CountOpenFds(int pid = 0);
// The same once it has held still for a moment: a daemon's connection that ended a moment ago
// may still wait for its peer's end (at most a few seconds).
int SettledOpenFds(int pid);

// A listening socket on 127.0.0.1 (or the loopback address host names, "::1") at a port chosen
// by the system (or wanted), which is stored in *port; -1 (nothing left open) when it cannot be made.
int ListenLoopback(unsigned short* port, int backlog = 128, const char* host = "127.0.0.1", unsigned short wanted = 0);

// A blocking 127.0.0.1 listener on a port chosen by the system.
struct LoopbackListener
{
    LoopbackListener();
    ~LoopbackListener();
    int fd;
    unsigned short port;
    int Accept(int timeoutMs = 5000) const;  // -1 on timeout
};

// A connected blocking TCP socket to 127.0.0.1:port (or host:port), or -1.
int ConnectLoopback(unsigned short port, int timeoutMs = 5000, const char* host = "127.0.0.1");

// A port on 127.0.0.1 that nothing listens on right now (bound, read back, closed).
unsigned short UnusedPort();

// Polls cond every few milliseconds until it holds or the deadline passes.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Blocking helpers on a socket with a deadline; false on timeout or error.
bool SendAll(int fd, const void* data, size_t length, int timeoutMs = 10000);
bool RecvExactly(int fd, void* data, size_t length, int timeoutMs = 10000);
// Reads a socket or a pipe until end of stream or the deadline; what arrived.
std::string RecvUntilClose(int fd, int timeoutMs = 10000);
// What a socket gave until its end and how it ended: "eof" (an orderly end of stream),
// "timeout", or the error's text ("Connection reset by peer"). Unlike RecvUntilClose, a reset
// is told from an orderly end.
struct ReceivedStream
{
    std::string bytes;
    std::string end;
};
ReceivedStream ReceiveToEnd(int fd, int timeoutMs = 10000);
// Whether the peer ends the connection (end of stream or reset) within the deadline.
bool PeerEnds(int fd, int timeoutMs);

}  // namespace testsupport
