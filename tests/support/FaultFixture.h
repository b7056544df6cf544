#pragma once

// The built daemon in front of a FaultTarget whose certificate the built-in CA signed, and the
// plain clients that fault tests drive through it. Each client names what the target does with
// its connection in its first line (see FaultTarget).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/DaemonFixture.h"
#include "support/FaultTarget.h"
#include "support/TestCa.h"
#include "support/TestSupport.h"

namespace testsupport
{

// What one client saw of its conversation with the echoing target.
struct Conversation
{
    size_t sent = 0;
    size_t received = 0;
    bool ended = false;    // end of stream or reset from the daemon
    bool corrupt = false;  // a byte came back that was not the one sent at that offset
};

// A blocking client socket connected to the daemon, its first line already sent; -1 on failure.
int ConnectThrough(unsigned short port, const std::string& firstLine);
// Sends `length` bytes of a pattern while reading back what the target echoes, until
// `stopAfter` bytes have come back, the connection ends, or the deadline passes.
Conversation Converse(int fd, size_t length, size_t stopAfter,
                      std::chrono::milliseconds deadline = std::chrono::seconds(20));
// A whole echo: connects, sends `length` bytes, reads them back unchanged and closes; true on success.
bool EchoThrough(unsigned short port, size_t length, std::chrono::milliseconds deadline = std::chrono::seconds(20));
// Closes with a reset (SO_LINGER 0) instead of an orderly end.
void ResetClose(int fd);
// The local port of a connected socket, as the daemon reports the client.

class FaultFixture : public ::testing::Test
{
protected:
    void SetUp() override;

    // Starts the daemon in front of the target, with these further configuration lines.
    ::testing::AssertionResult StartDaemon(const std::string& extraLines = "");
    // Waits until no pair is open; the report read last.
    StatusReport WaitUntilIdle(std::chrono::milliseconds deadline = std::chrono::seconds(30));
    // Waits until the daemon holds exactly `count` descriptors; false with a listing otherwise.
    ::testing::AssertionResult WaitForDescriptors(int count, std::chrono::milliseconds deadline = std::chrono::seconds(10));

    TempDir certificates;
    ServerCertificate certificate;
    std::unique_ptr<FaultTarget> target;
    DaemonFixture daemon;
};

}  // namespace testsupport
