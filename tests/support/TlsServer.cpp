#include "support/TlsServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace testsupport
{

TlsServer::TlsServer(const ServerCertificate& certificate, Mode mode, const std::string& payload)
    : mode(mode),
      payload(payload),
      context(NewServerContext(certificate, "TLS test server")),
      handshakes(0),
      resumptions(0),
      held(false)
{
    // Before TLS 1.3 the server finishes the handshake last, so its first bytes can follow its
    // last handshake message at once.
    if (mode == GREET_THEN_ECHO)
        SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    Start();
}

TlsServer::~TlsServer()
{
    Stop();
    SSL_CTX_free(context);
}

std::string TlsServer::Received() const
{
    std::lock_guard<std::mutex> guard(lock);
    return received;
}

void TlsServer::UseTls12()
{
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
}

void TlsServer::IssueSessionIds()
{
    // OpenSSL drops a cached session whose connection ended without close_notify, which the
    // relay never sends: such a server must take a bare end of stream for an orderly one.
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
}

void TlsServer::ShareTicketKeys(const TlsServer& other)
{
    // Name, HMAC key and AES key of the ticket key, as OpenSSL hands them out.
    unsigned char keys[80];
    if (SSL_CTX_get_tlsext_ticket_keys(other.context, keys, sizeof(keys)) != 1 ||
        SSL_CTX_set_tlsext_ticket_keys(context, keys, sizeof(keys)) != 1)
        throw std::runtime_error("TLS test server: cannot share the ticket keys");
}

void TlsServer::HoldHandshakes()
{
    std::lock_guard<std::mutex> guard(lock);
    held = true;
}

void TlsServer::ReleaseHandshakes()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        held = false;
    }
    released.notify_all();
}

void TlsServer::Serve(int fd)
{
    {
        // Short waits so that Stop is noticed even if the test never releases.
        std::unique_lock<std::mutex> guard(lock);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (held && !Stopping() && std::chrono::steady_clock::now() < end)
            released.wait_for(guard, std::chrono::milliseconds(50));
    }
    if (mode == ECHO || mode == SEND_THEN_CLOSE || mode == SEND_THEN_DROP || mode == GREET_THEN_ECHO)
        ServeTls(fd);
    else
        ServeRaw(fd);
}

void TlsServer::ServeTls(int fd)
{
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    // Corked, the kernel holds partial segments (for at most 200 ms, which lets the first
    // flight go); uncorking sends the last handshake message and the greeting together.
    int cork = mode == GREET_THEN_ECHO ? 1 : 0;
    if (cork)
        setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof(cork));
    if (SSL_accept(ssl) == 1)
    {
        // Counted before anything is sent, so a client that has its answer sees the count.
        if (SSL_session_reused(ssl) == 1)
            ++resumptions;
        ++handshakes;
        if (mode == GREET_THEN_ECHO)
        {
            SSL_write(ssl, payload.data(), static_cast<int>(payload.size()));
            cork = 0;
            setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof(cork));
        }
        if (mode == ECHO || mode == GREET_THEN_ECHO)
        {
            char chunk[16384];
            int got;
            while ((got = SSL_read(ssl, chunk, sizeof(chunk))) > 0)
            {
                {
                    std::lock_guard<std::mutex> guard(lock);
                    received.append(chunk, static_cast<size_t>(got));
                }
                if (SSL_write(ssl, chunk, got) != got)
                    break;
            }
            // An orderly end is answered in kind, which also keeps the session in the cache.
            if (got == 0 && SSL_get_error(ssl, got) == SSL_ERROR_ZERO_RETURN)
                SSL_shutdown(ssl);
        }
        else
        {
            if (!payload.empty())
                SSL_write(ssl, payload.data(), static_cast<int>(payload.size()));
            if (mode == SEND_THEN_CLOSE)
                SSL_shutdown(ssl);
            HalfCloseAndDrain(fd);
        }
    }
    SSL_free(ssl);
    // This thread's queue only; the code under test runs on another thread with its own.
    ERR_clear_error();
}

void TlsServer::ServeRaw(int fd)
{
    // Take the ClientHello off the socket first: closing over unread bytes would send a reset
    // instead of the orderly end the mode promises.
    char hello[16384];
    if (recv(fd, hello, sizeof(hello), 0) <= 0)
        return;
    if (mode == GARBAGE)
    {
        std::string bytes = payload.empty() ? std::string("this is not a TLS server\r\n\r\n") : payload;
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    HalfCloseAndDrain(fd);
}

// Waits for the peer's end of stream (bounded by the socket timeouts and by Stop), so the peer
// sees an orderly end rather than a reset caused by bytes it sent late.
void TlsServer::HalfCloseAndDrain(int fd)
{
    shutdown(fd, SHUT_WR);
    char sink[4096];
    while (recv(fd, sink, sizeof(sink), 0) > 0)
    {
    }
}

}  // namespace testsupport
