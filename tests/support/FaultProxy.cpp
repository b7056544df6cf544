/*
 * Serve reads the CONNECT request and takes the next queued fault under the lock. It then either
 * tunnels to the target or answers the way the fault says, and waits for the daemon to close.
 */
#include "support/FaultProxy.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <string>

#include "support/TestSupport.h"

namespace testsupport
{

namespace
{

const char* const kAnswers[] = {"SSH-2.0-not-a-proxy\r\n\r\n", "HTTP/1.1 200 Conn", "", ""};
const size_t MAX_REQUEST = 8192;

}  // namespace

FaultProxy::FaultProxy(unsigned short targetPort) : targetPort(targetPort), tunnels(0)
{
    Start();
}

FaultProxy::~FaultProxy()
{
    Stop();
}

void FaultProxy::FailNext(const std::vector<Answer>& answers)
{
    std::lock_guard<std::mutex> guard(lock);
    faults.insert(faults.end(), answers.begin(), answers.end());
}

void FaultProxy::Serve(int fd)
{
    std::string request;
    char chunk[1024];
    // Reads up to the blank line that ends the header, or until MAX_REQUEST bytes. A peer that
    // ends, errors or times out first gets no answer.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < MAX_REQUEST)
    {
        ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
        if (got <= 0)
            return;
        request.append(chunk, static_cast<size_t>(got));
    }
    int fault = -1;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!faults.empty())
        {
            fault = faults.front();
            faults.pop_front();
        }
    }
    if (fault < 0)
    {
        // With no fault queued, the callback handed to RelayTo sends the 200 line and counts a
        // tunnel. If that send fails, it returns false and counts nothing.
        RelayTo(fd, targetPort, [this, fd](int) {
            const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
            if (!SendAll(fd, established.data(), established.size()))
                return false;
            ++tunnels;
            return true;
        });
        return;
    }
    if (fault != ANSWER_SILENCE)
    {
        // The fault's value indexes kAnswers, so the array follows the order of Answer.
        const std::string answer = kAnswers[fault];
        SendAll(fd, answer.data(), answer.size());
        shutdown(fd, SHUT_WR);
    }
    // Until the daemon closes its end, so it sees an orderly end of stream; the receive timeout
    // only makes a silent proxy look again whether it is stopping.
    ssize_t got;
    while ((got = recv(fd, chunk, sizeof(chunk), 0)) > 0 || (got < 0 && errno == EAGAIN && !Stopping()))
    {
    }
}

}  // namespace testsupport
