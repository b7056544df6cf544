#pragma once

// A naive plain TCP client for duplex tests of the built daemon: one connection with a writer
// thread and a reader thread, each going at its own paced speed without regard for the other;
// the reader may start seconds late, so that every buffer on the way back fills while the writer
// goes on. The writer sends the pattern of one seed, optionally with one byte sent as urgent
// data; the reader checks what arrives against the pattern of another seed. Both are summed.
// Every wait is bounded: the threads look at a stop flag between short polls, and the owner's
// wait fails, with what each side had done, when no byte moves for too long.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/EchoStreams.h"
#include "support/Pacing.h"

namespace testsupport
{

class DuplexClient
{
public:
    struct Script
    {
        size_t send;
        uint64_t sendSeed;
        size_t receive;
        uint64_t receiveSeed;
        PacingPlan writerPacing;
        PacingPlan readerPacing;
        uint64_t pacingSeed;
        std::chrono::milliseconds readerDelay{0};  // after the writer has started
        size_t urgentAt = SIZE_MAX;                // offset of the one byte sent with MSG_OOB, if any
    };

    explicit DuplexClient(const Script& script);
    // Stops both threads and closes the connection.
    ~DuplexClient();
    DuplexClient(const DuplexClient&) = delete;
    DuplexClient& operator=(const DuplexClient&) = delete;

    // Connects to 127.0.0.1:port and starts the writer, then the reader.
    ::testing::AssertionResult Connect(unsigned short port);
    // Waits until everything was sent and received. Fails, and stops both threads, when a thread
    // failed, when no byte moved either way for `stall`, or at `deadline`; the message gives both
    // threads' counts and what `farEnd` says of the other side.
    ::testing::AssertionResult WaitUntilDone(std::chrono::milliseconds stall, std::chrono::milliseconds deadline,
                                             const std::function<std::string()>& farEnd);
    // An orderly end after WaitUntilDone succeeded: every byte has been read, so no reset.
    void Close();

    // Set once WaitUntilDone succeeded.
    const std::string& SentDigest() const { return sentDigest; }
    const std::string& ReceivedDigest() const { return receivedDigest; }
    // The longest that one piece took to leave: how long the writer was held back at most.
    std::chrono::milliseconds LongestSend() const { return longestSend; }

private:
    void WriteLoop();
    void ReadLoop();
    bool SendPiece(const char* data, size_t length, size_t offset);
    bool SendBytes(const char* data, size_t length, int flags);
    // Waits for the socket, a short while at most; false once the client stops.
    bool WaitReady(short events);
    // A thread that failed stops the other one too: a reader that saw the end of the stream
    // must not leave the writer waiting for room that never comes.
    void Fail(std::string& where, const std::string& failure);
    void StopThreads();
    std::string Progress() const;

    Script script;
    int fd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<int> running{0};
    std::atomic<size_t> sent{0};
    std::atomic<size_t> received{0};
    std::mutex lock;  // guards the failures, and the reader's delay and the owner's wait
    std::condition_variable wakeup;
    std::string writerFailure;
    std::string readerFailure;
    // Written by their thread before it ends; read by the owner after joining.
    std::string sentDigest;
    std::string receivedDigest;
    std::chrono::milliseconds longestSend{0};
    std::thread writer;
    std::thread reader;
};

}  // namespace testsupport
