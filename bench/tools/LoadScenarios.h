#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

// What one run of the load generator is asked to do; the command line fills it.
struct CLoadOptions
{
    std::string mode;
    std::string host = "127.0.0.1";
    int port = 0;
    SSL_CTX* tls = nullptr;      // set: talk TLS to the target directly, without a relay
    pid_t watch = 0;             // relay whose process tree's CPU time is sampled around the work
    uint64_t bytes = 1ull << 30;
    long count = 1000;
    int parallel = 1;
    int size = 64;
    double seconds = 60;         // every loop also ends when this much time has passed
    int ioTimeout = 10;          // seconds a blocked read or write may take before it counts as failed
};

// Each scenario prints one line of JSON on standard output and returns the exit status.
int RunUpload(const CLoadOptions& options);
int RunDownload(const CLoadOptions& options);
int RunEcho(const CLoadOptions& options);
int RunConnectionRate(const CLoadOptions& options);
// One session echoes --size bytes every millisecond while --count short connections are made
// one after another: CPU per connection, and p50 and p95 of the session's round trips.
int RunChurn(const CLoadOptions& options);
int RunIdle(const CLoadOptions& options);
int RunIntegrity(const CLoadOptions& options);
// --count clients connect at once, each sends the echo mode byte and --size bytes and waits for
// them to come back: how long each waited, a client never served counting the whole --seconds.
int RunBurst(const CLoadOptions& options);
