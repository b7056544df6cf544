#pragma once

// Shared by the TLS transport tests: driving a waiting operation by readiness, and the fixture
// with a captured log, a throwaway CA and the operation under test.

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "reactor/SocketUtils.h"
#include "socketop/SSLSocketOp.h"
#include "support/SigpipeGuard.h"
#include "support/TestCa.h"
#include "support/TestSupport.h"

namespace ssltest
{

inline CAddress Loopback(unsigned short port)
{
    in_addr ip{};
    ip.s_addr = htonl(INADDR_LOOPBACK);
    return CAddress(ip, port);
}

// "ERR  <message>: SSL error: "<OpenSSL's queue text>"", with at least one queue entry.
inline bool IsSslErrorLine(const std::string& line, const std::string& message)
{
    std::string prefix = "ERR  " + message + ": SSL error: \"error:";
    return line.size() > prefix.size() + 1 && line.compare(0, prefix.size(), prefix) == 0 && line.back() == '"';
}

struct Outcome
{
    int result;
    int need;
};

// Waits until fd is ready as need asks; false after the deadline.
inline bool WaitReady(int fd, int need, std::chrono::steady_clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd waiting{fd, static_cast<short>(need == ISocketOp::OP_READ ? POLLIN : POLLOUT), 0};
    if (left.count() > 0 && poll(&waiting, 1, static_cast<int>(left.count())) > 0)
        return true;
    ADD_FAILURE() << "no " << OperationName(need) << " readiness within the deadline";
    return false;
}

inline std::chrono::steady_clock::time_point Deadline()
{
    return std::chrono::steady_clock::now() + std::chrono::seconds(10);
}

// Sends everything the transport keeps for its socket, waiting for writability as needed.
inline Outcome FlushWaiting(ISocketOp& op)
{
    auto end = Deadline();
    int need = ISocketOp::OP_NONE;
    while (op.HasPendingOutput())
    {
        if (op.Flush(&need) < 0)
            return Outcome{-1, ISocketOp::OP_NONE};
        if (need == ISocketOp::OP_WRITE && !WaitReady(op.fd, need, end))
            return Outcome{-1, need};
    }
    return Outcome{0, ISocketOp::OP_NONE};
}

// Drives a pending attach the way the connection pair does: wait for the readiness the last
// need asked for, then Resume, until it completes or fails; a completed one then sends its last
// flight. A deadline bounds every wait.
inline Outcome Finish(ISocketOp& op, int result, int need)
{
    auto end = Deadline();
    while (result < 0 && need != ISocketOp::OP_NONE && op.PendingOperation() != ISocketOp::OP_NONE)
    {
        if (!WaitReady(op.fd, need, end))
            break;
        int resumed = op.Resume(&result, &need);
        EXPECT_NE(ISocketOp::OP_NONE, resumed);
    }
    if (result >= 0 && FlushWaiting(op).result < 0)
        return Outcome{-1, ISocketOp::OP_NONE};
    return Outcome{result, need};
}

// Reads once something is there: the result and need of the Read that did not wait.
inline Outcome ReadWaiting(ISocketOp& op, void* buffer, int length)
{
    auto end = Deadline();
    for (;;)
    {
        int need = -7;
        int result = op.Read(buffer, length, &need);
        if (result >= 0 || need == ISocketOp::OP_NONE)
            return Outcome{result, need};
        if (need == ISocketOp::OP_WRITE && op.HasPendingOutput())
        {
            if (FlushWaiting(op).result < 0)
                return Outcome{-1, ISocketOp::OP_NONE};
        }
        else if (!WaitReady(op.fd, need, end))
            return Outcome{result, need};
    }
}

// Writes all of data and sends it: the number of bytes written, or the failed call's outcome.
inline Outcome WriteWaiting(ISocketOp& op, const void* data, int length)
{
    auto end = Deadline();
    int written = 0;
    while (written < length)
    {
        int need = -7;
        int result = op.Write(static_cast<const char*>(data) + written, length - written, &need);
        if (result > 0)
            written += result;
        else if (need == ISocketOp::OP_NONE)
            return Outcome{result, need};
        else if (need == ISocketOp::OP_WRITE && op.HasPendingOutput())
        {
            if (FlushWaiting(op).result < 0)
                return Outcome{-1, ISocketOp::OP_NONE};
        }
        else if (!WaitReady(op.fd, need, end))
            return Outcome{result, need};
    }
    if (FlushWaiting(op).result < 0)
        return Outcome{-1, ISocketOp::OP_NONE};
    return Outcome{written, ISocketOp::OP_NONE};
}

// The daemon's target side: a factory set up to verify servers, and one connecting operation.
class SSLSocketOpTest : public ::testing::Test
{
protected:
    void SetUp() override { InitSslLibrary(); }

    void TearDown() override
    {
        op.reset();
        EXPECT_EQ("", GetSslErrorQueueText()) << "the operations left entries in the error queue";
    }

    // Connects (non-blocking, like the pair set) and attaches; gives the attach's outcome.
    Outcome Connect(CSSLSocketOp::CFactory& factory, unsigned short connectPort, unsigned short targetPort,
                    int viaProxy = 0)
    {
        return Connect(factory, connectPort, Loopback(targetPort), viaProxy);
    }

    // The same, with the target named as any address: the socket still leads to connectPort.
    Outcome Connect(CSSLSocketOp::CFactory& factory, unsigned short connectPort, CAddress target, int viaProxy = 0)
    {
        op.reset(factory.Create());
        EXPECT_NE(nullptr, op);
        if (op == nullptr)
            return Outcome{-1, ISocketOp::OP_NONE};
        int fd = ConnectTo(Loopback(connectPort), true);
        EXPECT_GE(fd, 0);
        if (fd < 0)
            return Outcome{-1, ISocketOp::OP_NONE};
        int need = -7;
        int result = op->AttachConnecting(fd, &target, viaProxy, &need);
        return Outcome{result, need};
    }

    Outcome Handshake(CSSLSocketOp::CFactory& factory, unsigned short port, unsigned short targetPort = 0,
                      int viaProxy = 0)
    {
        Outcome attached = Connect(factory, port, targetPort != 0 ? targetPort : port, viaProxy);
        if (op == nullptr)
            return attached;
        return Finish(*op, attached.result, attached.need);
    }

    // Sends text and reads back as many bytes, a record's worth at a time so that neither end
    // stalls on a full socket while the echo server waits for its write.
    std::string RoundTrip(const std::string& text)
    {
        std::string echoed;
        char buffer[CSSLSocketOp::SSL_READ_SIZE];
        for (size_t offset = 0; offset < text.size(); offset += sizeof(buffer))
        {
            int length = static_cast<int>(std::min(sizeof(buffer), text.size() - offset));
            Outcome written = WriteWaiting(*op, text.data() + offset, length);
            EXPECT_EQ(length, written.result);
            if (written.result != length)
                break;
            while (echoed.size() < offset + static_cast<size_t>(length))
            {
                Outcome read = ReadWaiting(*op, buffer, sizeof(buffer));
                if (read.result <= 0)
                {
                    ADD_FAILURE() << "read " << read.result << " need " << read.need << " " << op->GetErrorText();
                    return echoed;
                }
                echoed.append(buffer, static_cast<size_t>(read.result));
            }
        }
        return echoed;
    }

    // One connection to the server on port, made as one to target: the handshake, then a round
    // trip, which also takes in the tickets a TLS 1.3 server sends after its handshake. Ends
    // with the transport closed; the text of a failure is left in error.
    bool Talk(CSSLSocketOp::CFactory& factory, unsigned short port, const CAddress& target, std::string& error)
    {
        Outcome attached = Connect(factory, port, target);
        bool done = op != nullptr && Finish(*op, attached.result, attached.need).result == 1;
        if (!done)
            error = op != nullptr ? op->GetErrorText() : "no transport";
        else
            done = RoundTrip("session") == "session";
        op.reset();
        return done;
    }

    // "Info SSL connection with 127.0.0.1:<port> using <cipher> (<bits> bits)"
    bool LoggedConnection(unsigned short port)
    {
        std::string prefix = "Info SSL connection with 127.0.0.1:" + std::to_string(port) + " using ";
        for (const std::string& line : log.Tagged())
        {
            if (line.compare(0, prefix.size(), prefix) != 0)
                continue;
            size_t open = line.find(" (", prefix.size());
            if (open == std::string::npos || open == prefix.size())
                continue;
            size_t bits = line.find_first_not_of("0123456789", open + 2);
            if (bits != std::string::npos && bits > open + 2 && line.compare(bits, std::string::npos, " bits)") == 0)
                return true;
        }
        return false;
    }

    testsupport::SigpipeGuard sigpipe;
    testsupport::LogCapture log{true};
    testsupport::TempDir folder;
    testsupport::TestCa otherCa{folder, "other"};
    std::unique_ptr<ISocketOp> op;
};

}  // namespace ssltest
