#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// What the load generator and the target say to each other. The first byte of a connection
// picks the mode; a relay passes it on unchanged like every other byte.
enum : uint8_t
{
    MODE_ECHO = 'E',    // every byte, this one included, comes back
    MODE_SINK = 'S',    // then an 8-byte little-endian count: that many bytes are swallowed, then SINK_DONE
    MODE_SOURCE = 'D',  // then an 8-byte little-endian count: the target sends that many bytes
    SINK_DONE = 'K'
};
constexpr size_t MODE_HEADER_SIZE = 9;  // mode byte and count of MODE_SINK and MODE_SOURCE

double NowSeconds();
void PutLe64(uint8_t* out, uint64_t value);
uint64_t GetLe64(const uint8_t* in);
// OpenSSL's error queue as one line; empties the queue.
std::string SslErrorText();

// resumption false: neither session tickets nor a session cache, so every handshake is a full one.
SSL_CTX* MakeServerContext(const char* certFile, const char* keyFile, bool resumption, std::string* error);
// Verifies the server against caFile and never resumes a session.
SSL_CTX* MakeClientContext(const char* caFile, std::string* error);

// SO_REUSEPORT, so that each worker thread of the target can have a listener of its own.
int ListenTcp(const char* host, int port, int backlog, std::string* error);
int BoundPort(int fd);
int ConnectTcp(const char* host, int port, std::string* error);
bool SetNonBlocking(int fd);
bool SetTimeouts(int fd, int seconds);

// One connected stream, plain (ssl null) or TLS. Owns the descriptor and the SSL object.
// The Try operations work on blocking and non-blocking sockets alike; a blocking socket whose
// timeout ran out reports a wait, which the blocking helpers treat as a failure.
class CStream
{
public:
    enum EIo
    {
        IO_DONE,
        IO_WANT_READ,
        IO_WANT_WRITE,
        IO_EOF,
        IO_ERROR
    };

    CStream(int fd, SSL* ssl) : fd(fd), ssl(ssl) {}
    ~CStream();
    CStream(const CStream&) = delete;
    CStream& operator=(const CStream&) = delete;

    // Connects (blocking, with timeouts) and, with a context, runs the client handshake.
    static CStream* Open(const char* host, int port, SSL_CTX* tls, int timeoutSeconds, std::string* error);

    EIo TryRead(void* buffer, size_t length, size_t* got);
    // A TLS write that waited must be repeated with the same bytes (moving buffers are allowed).
    EIo TryWrite(const void* data, size_t length, size_t* put);
    bool WriteAll(const void* data, size_t length);
    bool ReadAll(void* buffer, size_t length);

    int fd;
    SSL* ssl;
};
