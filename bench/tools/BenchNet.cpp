/*
 * Holds the socket and TLS plumbing shared by the benchmark's target and load generator: a
 * monotonic clock, little-endian 64-bit coding for the mode header, OpenSSL context setup, IPv4
 * listen and connect helpers, and CStream, which owns one descriptor and an optional SSL object.
 * The free functions report failure with -1 or nullptr and put a message in *error; SslErrorText
 * builds the TLS part by draining OpenSSL's queue. CStream::Open connects with ConnectTcp, applies
 * timeouts, then runs the client handshake. TryRead and TryWrite map plain and TLS outcomes onto
 * one EIo result, and WriteAll and ReadAll loop over them, failing on anything but IO_DONE.
 */
#include "BenchNet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <openssl/err.h>
#include <openssl/ssl.h>

// CLOCK_MONOTONIC does not jump with wall-clock changes, so the difference of two calls is elapsed
// time; the absolute value means nothing.
double NowSeconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Writes exactly 8 bytes, least significant first: 0x0102 becomes 02 01 00 00 00 00 00 00.
void PutLe64(uint8_t* out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Walks from the last, most significant byte down, shifting each earlier byte in below, so 02 01
// 00 00 00 00 00 00 reads back as 0x0102.
uint64_t GetLe64(const uint8_t* in)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}

std::string SslErrorText()
{
    std::string text;
    // Pops codes until ERR_get_error returns 0, so the queue is empty afterwards; with nothing
    // queued the result is an empty string.
    while (unsigned long code = ERR_get_error())
    {
        char entry[256];
        ERR_error_string_n(code, entry, sizeof(entry));
        if (!text.empty())
            text += " >> ";
        text += entry;
    }
    return text;
}

SSL_CTX* MakeServerContext(const char* certFile, const char* keyFile, bool resumption, std::string* error)
{
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    // A null context skips the other two calls, and SSL_CTX_free accepts null, so one cleanup path
    // serves all three failures.
    if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, certFile) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, keyFile, SSL_FILETYPE_PEM) != 1)
    {
        *error = "server context: " + SslErrorText();
        SSL_CTX_free(context);
        return nullptr;
    }
    // Switching off tickets, the TLS 1.3 ticket count and the server cache leaves a client nothing
    // to resume with.
    if (!resumption)
    {
        SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(context, 0);
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    }
    // Several records per read system call; the target reads until OpenSSL wants more input,
    // so nothing waits unseen in the read-ahead buffer.
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_default_read_buffer_len(context, 64 * 1024);
    // Partial writes let SSL_write_ex report fewer bytes than asked, as send does; moving buffers
    // let a retried write come from a different address holding the same bytes, as a caller's
    // advancing cursor produces.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return context;
}

SSL_CTX* MakeClientContext(const char* caFile, std::string* error)
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr || SSL_CTX_load_verify_locations(context, caFile, nullptr) != 1)
    {
        *error = "client context: " + SslErrorText();
        SSL_CTX_free(context);
        return nullptr;
    }
    // With no callback, the handshake fails when the server's certificate does not chain to a
    // certificate loaded from caFile.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return context;
}

namespace
{
bool FillAddress(const char* host, int port, sockaddr_in* address, std::string* error)
{
    // Zeroing first leaves the sin_zero padding clear.
    memset(address, 0, sizeof(*address));
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton accepts only a numeric IPv4 address, so host names are rejected rather than
    // resolved.
    if (inet_pton(AF_INET, host, &address->sin_addr) != 1)
    {
        *error = std::string("not an IPv4 address: ") + host;
        return false;
    }
    return true;
}

// Takes the error number as an argument so the caller can pass errno before any later call
// overwrites it.
std::string ErrnoText(const char* what, int error)
{
    return std::string(what) + ": " + strerror(error);
}
}  // namespace

int ListenTcp(const char* host, int port, int backlog, std::string* error)
{
    sockaddr_in address;
    if (!FillAddress(host, port, &address, error))
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Each step runs only if the one before succeeded, so errno below belongs to the first that
    // failed; SO_REUSEPORT lets several sockets bind the same host and port.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) < 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0 || listen(fd, backlog) < 0)
    {
        *error = ErrnoText("listen", errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// After binding port 0 this reveals the port the kernel chose; -1 when getsockname fails.
int BoundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0)
        return -1;
    return ntohs(address.sin_port);
}

int ConnectTcp(const char* host, int port, std::string* error)
{
    sockaddr_in address;
    if (!FillAddress(host, port, &address, error))
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        *error = ErrnoText("socket", errno);
        return -1;
    }
    // Round trips of a few bytes must not wait for Nagle on the generator's own side.
    int one = 1;
    // The result is not checked; connect goes ahead either way.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // This connect blocks without a limit of its own, since Open applies the socket timeouts only
    // after it returns.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0)
    {
        *error = ErrnoText("connect", errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool SetNonBlocking(int fd)
{
    // Reads the current flags so that O_NONBLOCK is added and the rest kept.
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool SetTimeouts(int fd, int seconds)
{
    // Once the limit passes, a blocking read or send fails with EAGAIN, which TryRead and TryWrite
    // report as a wait.
    timeval limit{seconds, 0};
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) == 0;
}

CStream::~CStream()
{
    // SSL_set_fd does not hand the descriptor to the SSL object, so it is closed separately after
    // the SSL object is freed.
    if (ssl != nullptr)
        SSL_free(ssl);
    if (fd >= 0)
        close(fd);
}

CStream* CStream::Open(const char* host, int port, SSL_CTX* tls, int timeoutSeconds, std::string* error)
{
    int fd = ConnectTcp(host, port, error);
    if (fd < 0)
        return nullptr;
    // The result is ignored; without timeouts the blocking calls below may wait indefinitely.
    SetTimeouts(fd, timeoutSeconds);
    if (tls == nullptr)
        return new CStream(fd, nullptr);
    SSL* ssl = SSL_new(tls);
    // SSL_free accepts null, so a failed SSL_new shares this cleanup.
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1)
    {
        *error = "SSL_new: " + SslErrorText();
        SSL_free(ssl);
        close(fd);
        return nullptr;
    }
    // Built before the handshake so that a failed handshake frees the SSL object and closes the
    // descriptor in one delete.
    CStream* stream = new CStream(fd, ssl);
    if (SSL_connect(ssl) != 1)
    {
        *error = "handshake: " + SslErrorText();
        delete stream;
        return nullptr;
    }
    return stream;
}

CStream::EIo CStream::TryRead(void* buffer, size_t length, size_t* got)
{
    *got = 0;
    if (ssl == nullptr)
    {
        ssize_t n = read(fd, buffer, length);
        if (n > 0)
        {
            *got = static_cast<size_t>(n);
            return IO_DONE;
        }
        if (n == 0)
            return IO_EOF;
        // EINTR counts as a wait so the caller simply retries; on a blocking socket EAGAIN means
        // the receive timeout ran out.
        return errno == EAGAIN || errno == EINTR ? IO_WANT_READ : IO_ERROR;
    }
    // Stale entries would otherwise mislead SSL_get_error and ERR_peek_error below.
    ERR_clear_error();
    if (SSL_read_ex(ssl, buffer, length, got) == 1)
        return IO_DONE;
    switch (SSL_get_error(ssl, 0))
    {
    case SSL_ERROR_WANT_READ: return IO_WANT_READ;
    case SSL_ERROR_WANT_WRITE: return IO_WANT_WRITE;
    case SSL_ERROR_ZERO_RETURN: return IO_EOF;
    case SSL_ERROR_SYSCALL:
        // A bare end of file: the peer closed without close_notify, as the relays do.
        if (ERR_peek_error() == 0 && (errno == 0 || errno == ECONNRESET))
            return IO_EOF;
        // EAGAIN here is a blocking read that timed out or a non-blocking socket with nothing to
        // read.
        if (errno == EAGAIN)
            return IO_WANT_READ;
        return IO_ERROR;
    default:
        // OpenSSL 3 reports an unexpected end of file as a protocol error.
        if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        {
            // Removes the expected entry so a later SslErrorText does not report it.
            ERR_clear_error();
            return IO_EOF;
        }
        return IO_ERROR;
    }
}

CStream::EIo CStream::TryWrite(const void* data, size_t length, size_t* put)
{
    *put = 0;
    if (ssl == nullptr)
    {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, hence IO_ERROR, instead of
        // SIGPIPE.
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n >= 0)
        {
            *put = static_cast<size_t>(n);
            return IO_DONE;
        }
        return errno == EAGAIN || errno == EINTR ? IO_WANT_WRITE : IO_ERROR;
    }
    ERR_clear_error();
    if (SSL_write_ex(ssl, data, length, put) == 1)
        return IO_DONE;
    switch (SSL_get_error(ssl, 0))
    {
    case SSL_ERROR_WANT_READ: return IO_WANT_READ;
    case SSL_ERROR_WANT_WRITE: return IO_WANT_WRITE;
    // A failed TLS write never reports IO_EOF; a closed peer shows up as IO_ERROR.
    default: return IO_ERROR;
    }
}

// Any wait counts as failure, so this suits blocking sockets, where a wait means the send timeout
// ran out; a length of zero returns true without writing.
bool CStream::WriteAll(const void* data, size_t length)
{
    const uint8_t* cursor = static_cast<const uint8_t*>(data);
    while (length > 0)
    {
        size_t put = 0;
        if (TryWrite(cursor, length, &put) != IO_DONE)
            return false;
        cursor += put;
        length -= put;
    }
    return true;
}

// Fails on end of stream before length bytes have arrived, as well as on a wait or an error.
bool CStream::ReadAll(void* buffer, size_t length)
{
    uint8_t* cursor = static_cast<uint8_t*>(buffer);
    while (length > 0)
    {
        size_t got = 0;
        if (TryRead(cursor, length, &got) != IO_DONE)
            return false;
        cursor += got;
        length -= got;
    }
    return true;
}
