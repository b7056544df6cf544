// Arbitrary HTTP proxy answers, cut into pieces the input chooses, fed to a CONNECT tunnel
// client over a socketpair. After every step the client's result must be the one that a plain
// reading of the bytes it has consumed so far calls for, and a rejection must store exactly the
// four-line block: reason, "---", what was received up to its first NUL with its control bytes
// escaped, "---".
//
// Input: target address (4 bytes, network order) and port (2, big-endian), a flags byte, then
// pieces, each a length byte and that many bytes (the last piece may be shorter). Flags: bit 0, the proxy closes once all
// pieces are written; bit 1, the proxy closes before the request has been sent; bit 2, an extra
// step is taken with nothing to read after every piece.

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/EscapedText.h"
#include "socketop/HttpClient.h"
#include "FuzzCheck.h"

namespace
{

const size_t kResponseRoom = 4095;  // the client keeps one byte of its 4096 for a NUL
// Far more than the bytes of one input can need; a client that asks for more spins.
const int kMaxStepsPerPiece = 64;

const char* const kClosedEarly = "HTTP proxy closed the connection before the response was complete:";

// What the client must conclude from the bytes it has consumed, read here without the
// daemon's string functions.
struct Verdict
{
    CHttpClient::EResult result;
    const char* reason;  // for STEP_FAILED
};

size_t TextLength(const std::string& received)
{
    size_t nul = received.find('\0');
    return nul == std::string::npos ? received.size() : nul;
}

bool HasHeaderEnd(const std::string& received)
{
    size_t length = TextLength(received);
    for (size_t i = 0; i + 4 <= length; ++i)
        if (received[i] == '\r' && received[i + 1] == '\n' && received[i + 2] == '\r' && received[i + 3] == '\n')
            return true;
    return false;
}

bool StatusAccepted(const std::string& received)
{
    const char pattern[] = "HTTP/1._ 200 ";
    for (size_t i = 0; i < sizeof(pattern) - 1; ++i)
    {
        if (i >= TextLength(received))
            return false;
        unsigned char c = static_cast<unsigned char>(received[i]);
        if (pattern[i] != '_' && toupper(c) != toupper(static_cast<unsigned char>(pattern[i])))
            return false;
    }
    return true;
}

Verdict Judge(const std::string& received)
{
    if (HasHeaderEnd(received))
    {
        if (received.size() < 13)
            return {CHttpClient::STEP_FAILED, "HTTP response too short:"};
        if (!StatusAccepted(received))
            return {CHttpClient::STEP_FAILED, "Unexpected HTTP response:"};
        return {CHttpClient::STEP_DONE, nullptr};
    }
    if (received.size() >= kResponseRoom)
        return {CHttpClient::STEP_FAILED, "HTTP response too long:"};
    return {CHttpClient::STEP_WANT_READ, nullptr};
}

std::string Block(const char* reason, const std::string& received)
{
    // The proxy's text goes into the log: its control bytes are escaped, so it stays one line.
    return std::string(reason) + "\n---\n" + EscapeControlBytes(received.substr(0, TextLength(received))) + "\n---";
}

std::string ExpectedRequest(const CAddress& target)
{
    char address[INET_ADDRSTRLEN];
    CHECK(inet_ntop(AF_INET, &target.address, address, sizeof(address)) != nullptr, "inet_ntop");
    return std::string("CONNECT ") + address + ":" + std::to_string(target.port) +
           " HTTP/1.1\r\nUser-Agent: Orlumen Zelvan Remote Support Proxy\r\nProxy-Connection: keep-alive\r\n"
           "Host: " +
           address + "\r\n\r\n";
}

int Queued(int fd)
{
    int bytes = 0;
    CHECK(ioctl(fd, FIONREAD, &bytes) == 0, "FIONREAD");
    return bytes;
}

// One tunnel attempt; the client and both ends live exactly as long as the object.
class Attempt
{
public:
    Attempt()
    {
        int ends[2];
        CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
        client = ends[0];
        proxy = ends[1];
        CHECK(fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK) == 0, "O_NONBLOCK");
    }
    ~Attempt()
    {
        close(client);
        if (proxy >= 0)
            close(proxy);
    }
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

    void CloseProxy()
    {
        close(proxy);
        proxy = -1;
    }

    // One step, checked against the verdict on everything consumed so far.
    CHttpClient::EResult Step()
    {
        int before = Queued(client);
        CHttpClient::EResult result = tunnel.Step();
        int after = Queued(client);
        CHECK(after <= before, "the client only takes bytes");
        CHECK(last != CHttpClient::STEP_DONE || result == CHttpClient::STEP_DONE, "done stays done");
        CHECK(last != CHttpClient::STEP_FAILED || result == CHttpClient::STEP_FAILED, "failed stays failed");
        if (last == CHttpClient::STEP_DONE || last == CHttpClient::STEP_FAILED)
            CHECK(after == before, "a finished client reads nothing");
        if (before > after)
            received.append(pending, 0, static_cast<size_t>(before - after));
        pending.erase(0, static_cast<size_t>(before - after));
        CHECK(received.size() <= kResponseRoom, "reads stay below the limit");
        if (sent && last == CHttpClient::STEP_WANT_READ)
        {
            // A read at the end of the stream is the proxy's early close.
            Verdict verdict = Judge(received);
            if (verdict.result == CHttpClient::STEP_WANT_READ && proxy < 0 && before == 0)
                verdict = {CHttpClient::STEP_FAILED, kClosedEarly};
            CHECK(result == verdict.result, "the verdict on the bytes received");
            if (result == CHttpClient::STEP_FAILED)
                CHECK(tunnel.GetErrorText() == Block(verdict.reason, received), "the rejection block");
            else
                CHECK(tunnel.GetErrorText() == "No error", "no error unless failed");
        }
        last = result;
        return result;
    }

    int client = -1;
    int proxy = -1;
    CHttpClient tunnel;
    bool sent = false;        // the whole request went out and was checked
    std::string pending;      // written by the proxy, not yet consumed by the client
    std::string received;     // consumed by the client
    CHttpClient::EResult last = CHttpClient::STEP_WANT_WRITE;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The proxy end may be closed before the request goes out; the write must fail, not kill.
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t header = 7;
    if (size < header)
        return 0;
    in_addr ip;
    memcpy(&ip.s_addr, data, 4);
    CAddress target(ip, static_cast<uint16_t>(data[4] << 8 | data[5]));
    bool closeAtEnd = data[6] & 1;
    bool closeBeforeRequest = data[6] & 2;
    bool emptySteps = data[6] & 4;
    size_t offset = header;

    Attempt attempt;
    CHECK(attempt.tunnel.Init(attempt.client, target), "Init");
    CHECK(attempt.Step() == CHttpClient::STEP_WANT_WRITE, "the first step waits for the connect");

    if (closeBeforeRequest)
    {
        attempt.CloseProxy();
        CHECK(attempt.Step() == CHttpClient::STEP_FAILED, "a write to a closed proxy fails");
        std::string text = attempt.tunnel.GetErrorText();
        CHECK(text.rfind("Connection to HTTP proxy failed: \"", 0) == 0 && text.back() == '"',
              "nothing of the request sent: the connection failed");
        return 0;
    }

    CHECK(attempt.Step() == CHttpClient::STEP_WANT_READ, "the whole request goes out at once");
    std::string request(static_cast<size_t>(Queued(attempt.proxy)), '\0');
    CHECK(read(attempt.proxy, &request[0], request.size()) == static_cast<ssize_t>(request.size()), "read request");
    CHECK(request == ExpectedRequest(target), "the CONNECT request names the target by its address");
    attempt.sent = true;
    CHECK(attempt.tunnel.GetErrorText() == "No error", "no error while receiving");

    while (offset < size && attempt.last == CHttpClient::STEP_WANT_READ)
    {
        size_t length = std::min<size_t>(data[offset], size - offset - 1);
        std::string piece(reinterpret_cast<const char*>(data) + offset + 1, length);
        offset += 1 + length;
        CHECK(write(attempt.proxy, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size()), "write piece");
        attempt.pending += piece;
        for (int steps = 0; !attempt.pending.empty() && attempt.last == CHttpClient::STEP_WANT_READ; ++steps)
        {
            CHECK(steps < kMaxStepsPerPiece, "the client keeps reading what is there");
            attempt.Step();
        }
        if (emptySteps && attempt.last == CHttpClient::STEP_WANT_READ)
            CHECK(attempt.Step() == CHttpClient::STEP_WANT_READ, "nothing to read: still waiting");
    }

    if (closeAtEnd && attempt.last == CHttpClient::STEP_WANT_READ)
    {
        attempt.CloseProxy();
        CHECK(attempt.Step() == CHttpClient::STEP_FAILED, "an early close fails the attempt");
    }
    std::string text = attempt.tunnel.GetErrorText();
    CHECK(attempt.Step() == attempt.last, "a finished or waiting client answers the same again");
    CHECK(attempt.tunnel.GetErrorText() == text, "the stored text stays");
    return 0;
}
