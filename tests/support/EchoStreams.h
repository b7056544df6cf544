#pragma once

// Checksummed byte streams for end-to-end relay tests: every stream sends its own deterministic
// bytes through the relay to an echo peer and reads them back, all streams at once from one
// poll loop, so that both directions of every connection carry data at the same time. What was
// sent is summed with SHA-256 for comparison with what the far end saw; what comes back is
// compared byte by byte with a second copy of the pattern, so a fault names its first offset.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <string>
#include <vector>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace testsupport
{

// SHA-256 of a stream fed in pieces.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(const void* data, size_t length);
    // Lower-case hex of the digest; the sum cannot be fed afterwards.
    std::string HexDigest();

private:
    EVP_MD_CTX* context;  // owned
};

// Deterministic bytes that differ per seed, made piece by piece: a stream of any length needs
// no memory of its own, and two generators with one seed give the same bytes.
class PatternStream
{
public:
    explicit PatternStream(uint64_t seed);
    void Fill(char* data, size_t length);

private:
    uint64_t state;
    uint64_t word;       // the current eight bytes
    unsigned wordUsed;   // how many of them were handed out
};

// One side's outgoing pattern: the bytes of a seed, piece by piece, summed on their way out.
class PatternSource
{
public:
    explicit PatternSource(uint64_t seed) : pattern(seed) {}
    void Next(char* data, size_t length);
    size_t Produced() const { return produced; }
    // SHA-256 of everything produced so far; Next may not be called afterwards.
    std::string Digest() { return sum.HexDigest(); }

private:
    PatternStream pattern;
    Sha256 sum;
    size_t produced = 0;
};

// The receiving end of a PatternSource: takes the bytes as they arrive, checks each against the
// pattern of the same seed and sums them. The first fault is kept with its offset; nothing is
// taken after it.
class PatternSink
{
public:
    // `length`: how many bytes may arrive at most.
    PatternSink(uint64_t seed, size_t length) : expected(seed), length(length) {}
    // False when these bytes, or earlier ones, are not what the pattern holds at their offset.
    bool Take(const char* data, size_t count);
    size_t Received() const { return received; }
    const std::string& Failure() const { return failure; }
    // SHA-256 of everything taken; Take may not be called afterwards.
    std::string Digest() { return sum.HexDigest(); }

private:
    PatternStream expected;
    Sha256 sum;
    size_t length;
    size_t received = 0;
    std::string failure;
};

class EchoStream
{
public:
    EchoStream(size_t length, uint64_t seed);

    size_t Length() const { return length; }
    size_t Sent() const { return sent; }
    size_t Received() const { return incoming.Received(); }
    // Set once all bytes were sent: the SHA-256 of everything sent.
    const std::string& SentDigest() const { return sentDigest; }
    // Empty when every byte came back unchanged; otherwise what went wrong and where.
    const std::string& Failure() const { return failure; }
    bool Done() const { return incoming.Received() == length || !failure.empty(); }

private:
    friend class EchoStreamRunner;

    size_t length;
    PatternSource outgoing;
    PatternSink incoming;
    std::string sentDigest;
    std::vector<char> chunk;  // generated but not yet sent
    size_t chunkOffset = 0;
    size_t sent = 0;
    std::string failure;
    int fd = -1;
};

// Connects every stream to 127.0.0.1:port, then moves all of them at once until each has got
// back all its bytes, failed, or the deadline passed (which fails the streams still running).
// A stream keeps its sending direction open until it has read everything: the relay treats a
// half-close as the client being gone. Each socket is closed when its stream is done.
class EchoStreamRunner
{
public:
    explicit EchoStreamRunner(std::vector<EchoStream>& streams) : streams(streams) {}
    ~EchoStreamRunner();
    EchoStreamRunner(const EchoStreamRunner&) = delete;
    EchoStreamRunner& operator=(const EchoStreamRunner&) = delete;

    // Connects the next `count` streams not yet connected (all of them by default); false (with
    // the reason in the stream's Failure) when a connection fails.
    bool Connect(unsigned short port, size_t count = SIZE_MAX);
    size_t Connected() const { return connected; }
    // With `stop`: also returns once it is set (checked at least every 100 ms), leaving the
    // streams still running unfailed; their sockets close with the runner.
    void Run(std::chrono::milliseconds deadline, const std::atomic<bool>* stop = nullptr);

private:
    void Send(EchoStream& stream);
    void Receive(EchoStream& stream);
    static void Close(EchoStream& stream);

    std::vector<EchoStream>& streams;
    size_t connected = 0;
};

// The failures of all streams, one per line, or empty when every stream came back whole.
std::string DescribeFailures(const std::vector<EchoStream>& streams);

}  // namespace testsupport
