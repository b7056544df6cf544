/*
 * Serves the TLS side of a duplex test: the first connection given to Serve runs the script, and
 * any later one only adds a note to the failure text. RunScript can send everything first, then
 * alternates one whole paced receive with one paced send, and finally expects the client's stream
 * to end. Progress, failure text and digests live in outcome under lock, so Snapshot can read them
 * while the script runs; Finish marks the end and notifies WaitForEnd. Fail turns the OpenSSL
 * result into a reason and appends both byte counts.
 */
#include "support/DuplexTarget.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/EchoStreams.h"
#include "support/TestSupport.h"

namespace testsupport
{

namespace
{

// Why a blocking OpenSSL call on a socket with timeouts returned `result`; call it right after.
std::string Reason(SSL* ssl, int result)
{
    // Saved before SSL_get_error, which may change errno.
    int savedErrno = errno;
    switch (SSL_get_error(ssl, result))
    {
    case SSL_ERROR_ZERO_RETURN:
        return "end of stream";
    case SSL_ERROR_WANT_READ:
    // On a socket with a time limit, a blocking call that times out reports wanting to read or
    // write.
    case SSL_ERROR_WANT_WRITE:
        return "idle limit reached, nothing moved";
    case SSL_ERROR_SYSCALL:
        // A system-call error with errno 0 means the peer closed TCP without a TLS close.
        return savedErrno != 0 ? std::string(strerror(savedErrno)) : std::string("end of stream without close_notify");
    default:
    {
        char text[256];
        // The error stays queued; Serve clears the queue after the connection.
        ERR_error_string_n(ERR_peek_last_error(), text, sizeof(text));
        return text;
    }
    }
}

}  // namespace

DuplexTarget::DuplexTarget(const ServerCertificate& certificate, const Script& script)
    : script(script), context(NewServerContext(certificate, "duplex target"))
{
    // Minimum and maximum equal: only that one TLS version can be negotiated.
    SSL_CTX_set_min_proto_version(context, script.tlsVersion);
    SSL_CTX_set_max_proto_version(context, script.tlsVersion);
    Start();
}

DuplexTarget::~DuplexTarget()
{
    Stop();
    SSL_CTX_free(context);
}

DuplexTarget::Outcome DuplexTarget::Snapshot() const
{
    std::lock_guard<std::mutex> guard(lock);
    return outcome;
}

bool DuplexTarget::WaitForEnd(std::chrono::milliseconds deadline) const
{
    std::unique_lock<std::mutex> guard(lock);
    return ended.wait_for(guard, deadline, [this] { return outcome.ended; });
}

void DuplexTarget::Serve(int fd)
{
    // A small fixed send buffer: a send of the target blocks as soon as the relay stops reading.
    int buffer = kSocketBuffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    {
        std::lock_guard<std::mutex> guard(lock);
        // The counter rises for every connection; only the first gets past, each later one appends
        // its note.
        if (connections++ > 0)
        {
            outcome.failure += "another connection arrived; ";
            return;
        }
    }
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    int result = SSL_accept(ssl);
    if (result == 1)
        RunScript(ssl);
    else
        Fail(ssl, result, "handshake failed");
    SSL_free(ssl);
    // This thread's queue only; the daemon is another process.
    ERR_clear_error();
}

void DuplexTarget::RunScript(SSL* ssl)
{
    PatternSink incoming(script.receiveSeed, script.receive);
    PatternSource outgoing(script.sendSeed);
    Pacing pacing(script.pacingSeed, script.pacing);
    bool going = true;
    if (script.order == ORDER_SEND_FIRST)
        while (going && outgoing.Produced() < script.send)
            going = SendPiece(ssl, outgoing, pacing);
    while (going && (incoming.Received() < script.receive || outgoing.Produced() < script.send))
        going = ReceivePiece(ssl, incoming, pacing) && SendPiece(ssl, outgoing, pacing);
    // Success is recorded only after the client's stream was seen to end.
    if (going && ExpectEnd(ssl))
        Finish("", incoming.Digest(), outgoing.Digest());
}

bool DuplexTarget::ReceivePiece(SSL* ssl, PatternSink& incoming, Pacing& pacing)
{
    std::vector<char> piece(pacing.NextChunk(script.receive - incoming.Received()));
    // A blocking receive of the whole piece: nothing is sent until all of it has come.
    for (size_t got = 0; got < piece.size();)
    {
        int count = SSL_read(ssl, piece.data() + got, static_cast<int>(piece.size() - got));
        if (count <= 0)
            return Fail(ssl, count, "receive");
        if (!incoming.Take(piece.data() + got, static_cast<size_t>(count)))
            return Fail(ssl, 1, "received bytes differ from what the client sent: " + incoming.Failure());
        got += static_cast<size_t>(count);
        // Locked per read, so Snapshot sees progress in the middle of a piece.
        std::lock_guard<std::mutex> guard(lock);
        outcome.received = incoming.Received();
    }
    if (!piece.empty())
        pacing.MaybePause();
    return true;
}

bool DuplexTarget::SendPiece(SSL* ssl, PatternSource& outgoing, Pacing& pacing)
{
    std::vector<char> piece(pacing.NextChunk(script.send - outgoing.Produced()));
    if (piece.empty())
        return true;
    outgoing.Next(piece.data(), piece.size());
    // Blocking, without partial writes: it returns once the whole piece is written, reading
    // nothing meanwhile.
    auto begin = std::chrono::steady_clock::now();
    int count = SSL_write(ssl, piece.data(), static_cast<int>(piece.size()));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    if (count <= 0)
        return Fail(ssl, count, "send");
    {
        std::lock_guard<std::mutex> guard(lock);
        outcome.sent = outgoing.Produced();
        // How long the target was held back at most while the relay did not read.
        outcome.longestSend = std::max(outcome.longestSend, took);
    }
    pacing.MaybePause();
    return true;
}

bool DuplexTarget::ExpectEnd(SSL* ssl)
{
    char extra[4096];
    int count = SSL_read(ssl, extra, sizeof(extra));
    // Result 1 makes Fail add no OpenSSL reason, as no OpenSSL error occurred.
    if (count > 0)
        return Fail(ssl, 1, std::to_string(count) + " bytes more than the client sends arrived");
    int error = SSL_get_error(ssl, count);
    // A timeout here means the client never closed its side.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return Fail(ssl, count, "waiting for the end of the client's stream");
    // Any other end, a TLS close or a bare TCP close, counts as the stream's end.
    ERR_clear_error();
    return true;
}

bool DuplexTarget::Fail(SSL* ssl, int result, const std::string& what)
{
    std::string reason = result <= 0 ? ": " + Reason(ssl, result) : "";
    // Snapshot takes the lock, so Fail must be called without it held.
    Outcome now = Snapshot();
    Finish(what + reason + " (" + std::to_string(now.received) + " of " + std::to_string(script.receive) +
           " bytes received, " + std::to_string(now.sent) + " of " + std::to_string(script.send) + " sent)");
    return false;
}

void DuplexTarget::Finish(const std::string& failure, const std::string& receivedDigest, const std::string& sentDigest)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // Appended, so notes about extra connections survive; after a failure both digests are
        // empty.
        outcome.failure += failure;
        outcome.receivedDigest = receivedDigest;
        outcome.sentDigest = sentDigest;
        outcome.ended = true;
    }
    ended.notify_all();
}

}  // namespace testsupport
