/*
 * Runs the load generator's scenarios, each reading CLoadOptions and printing one JSON line on
 * stdout, with a reason on stderr when it fails. Bulk scenarios open a CStream, send the 9-byte
 * mode header with StartMode and time the transfer, sampling the watched process tree's CPU
 * seconds before and after. Short-connection scenarios go through OpenWithEcho, and connrate and
 * churn share the threaded RunConnections. RunIntegrity drives one non-blocking stream with poll
 * against two identically seeded CByteStreams, while RunBurst drives raw non-blocking sockets
 * without CStream. Percentile expects a vector its caller has already sorted.
 */
#include "LoadScenarios.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchNet.h"
#include "ProcessTree.h"

namespace
{

constexpr size_t CHUNK = 256 * 1024;
constexpr double MIB = 1024.0 * 1024.0;

// Without a watched PID every CPU figure is 0.
double CpuNow(const CLoadOptions& options)
{
    return options.watch > 0 ? ProcessTreeCpuSeconds(options.watch) : 0.0;
}

CStream* Connect(const CLoadOptions& options, std::string* error)
{
    // A null options.tls gives a plain TCP connection.
    return CStream::Open(options.host.c_str(), options.port, options.tls, options.ioTimeout, error);
}

// The reason goes to stderr while stdout still gets one JSON line naming the scenario; returns
// exit status 1.
int Fail(const char* scenario, const std::string& why)
{
    fprintf(stderr, "bench_load %s: %s\n", scenario, why.c_str());
    printf("{\"error\": \"%s\"}\n", scenario);
    return 1;
}

// Nearest rank with rounding: for 10 samples and 0.99, 0.99 × 9 + 0.5 = 9.41 truncates to index 9,
// the largest; for 0.50, 4.5 + 0.5 gives index 5. Empty input yields 0, and the min keeps a
// fraction above 1 in range.
double Percentile(std::vector<double>& sorted, double fraction)
{
    if (sorted.empty())
        return 0;
    size_t index = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

// A reproducible byte stream for the integrity check: the echo mode byte, then xorshift64* output.
class CByteStream
{
public:
    explicit CByteStream(uint64_t seed) : state(seed) {}

    // position counts across calls, so only the stream's very first byte is MODE_ECHO and the
    // stream can open an echo connection as it stands; later bytes come from the cache eight at a
    // time, so the output depends only on the seed and the bytes drawn so far, not on how calls
    // split them.
    void Fill(uint8_t* out, size_t length)
    {
        for (size_t i = 0; i < length; ++i)
        {
            if (position++ == 0)
            {
                out[i] = MODE_ECHO;
                continue;
            }
            if (used == sizeof(cache))
                Refill();
            out[i] = cache[used++];
        }
    }

private:
    void Refill()
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        // The output is the shifted state times the constant; the state itself keeps only the
        // shifts.
        uint64_t value = state * 0x2545F4914F6CDD1Dull;
        // Low byte first, as PutLe64 writes.
        for (size_t i = 0; i < sizeof(cache); ++i)
            cache[i] = static_cast<uint8_t>(value >> (8 * i));
        used = 0;
    }

    uint64_t state;
    uint64_t position = 0;
    uint8_t cache[8] = {};
    // Starting full forces a Refill before the first byte after the mode byte.
    size_t used = sizeof(cache);
};

// Chains through hash, so hashing pieces in turn gives the same result as hashing them joined;
// RunIntegrity relies on this with differently split sends and reads.
uint64_t Fnv1a(uint64_t hash, const uint8_t* data, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        hash = (hash ^ data[i]) * 0x100000001b3ull;
    return hash;
}

constexpr uint64_t FNV_START = 0xcbf29ce484222325ull;

// Mode byte, then the count in 8 little-endian bytes, nine in all; false unless every byte is
// written.
bool StartMode(CStream* stream, uint8_t mode, uint64_t count)
{
    uint8_t header[MODE_HEADER_SIZE];
    header[0] = mode;
    PutLe64(header + 1, count);
    return stream->WriteAll(header, sizeof(header));
}

// Opens a connection and does one echo of the mode byte, as every short and idle connection does.
CStream* OpenWithEcho(const CLoadOptions& options, std::string* error)
{
    CStream* stream = Connect(options, error);
    if (stream == nullptr)
        return nullptr;
    uint8_t mode = MODE_ECHO;
    uint8_t answer = 0;
    // The target echoes the mode byte itself, so one byte back shows the connection reached echo
    // mode end to end.
    if (!stream->WriteAll(&mode, 1) || !stream->ReadAll(&answer, 1) || answer != MODE_ECHO)
    {
        *error = "no echo of the mode byte";
        delete stream;
        return nullptr;
    }
    return stream;
}

// The result line of a bulk transfer that began at start (wall clock) and cpuStart (relay CPU).
int PrintTransfer(const CLoadOptions& options, double start, double cpuStart)
{
    // mib_s uses options.bytes; both callers return here only after every byte has gone through.
    double seconds = NowSeconds() - start;
    double cpu = CpuNow(options) - cpuStart;
    printf("{\"bytes\": %llu, \"seconds\": %.6f, \"mib_s\": %.3f, \"cpu_s\": %.3f}\n",
           static_cast<unsigned long long>(options.bytes), seconds, static_cast<double>(options.bytes) / MIB / seconds,
           cpu);
    return 0;
}

}  // namespace

int RunUpload(const CLoadOptions& options)
{
    std::string error;
    std::unique_ptr<CStream> stream(Connect(options, &error));
    if (!stream)
        return Fail("upload", error);
    std::vector<uint8_t> chunk(CHUNK, 0xa5);
    // CPU and clock are sampled before the header is sent, so the relay's handling of it is
    // counted.
    double cpuStart = CpuNow(options);
    double start = NowSeconds();
    if (!StartMode(stream.get(), MODE_SINK, options.bytes))
        return Fail("upload", "header not sent");
    // The limit is checked between chunks only; a single stuck write is bounded by the socket
    // timeout instead.
    for (uint64_t left = options.bytes; left > 0;)
    {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(left, CHUNK));
        if (!stream->WriteAll(chunk.data(), piece))
            return Fail("upload", "write failed");
        left -= piece;
        if (NowSeconds() - start > options.seconds)
            return Fail("upload", "time limit reached");
    }
    uint8_t ack = 0;
    // Timing ends when the target confirms it swallowed every byte, not when the last write
    // returned, which may only have filled buffers.
    if (!stream->ReadAll(&ack, 1) || ack != SINK_DONE)
        return Fail("upload", "no acknowledgement from the target");
    return PrintTransfer(options, start, cpuStart);
}

int RunDownload(const CLoadOptions& options)
{
    std::string error;
    std::unique_ptr<CStream> stream(Connect(options, &error));
    if (!stream)
        return Fail("download", error);
    std::vector<uint8_t> chunk(CHUNK);
    double cpuStart = CpuNow(options);
    double start = NowSeconds();
    if (!StartMode(stream.get(), MODE_SOURCE, options.bytes))
        return Fail("download", "header not sent");
    for (uint64_t left = options.bytes; left > 0;)
    {
        size_t got = 0;
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, CHUNK));
        // Asks for at most left bytes, so left never underflows; on this blocking socket a wait
        // means the receive timeout ran out.
        if (stream->TryRead(chunk.data(), want, &got) != CStream::IO_DONE)
            return Fail("download", "read failed");
        left -= got;
        if (NowSeconds() - start > options.seconds)
            return Fail("download", "time limit reached");
    }
    return PrintTransfer(options, start, cpuStart);
}

int RunEcho(const CLoadOptions& options)
{
    std::string error;
    std::unique_ptr<CStream> stream(OpenWithEcho(options, &error));
    if (!stream)
        return Fail("echo", error);
    std::vector<uint8_t> message(static_cast<size_t>(options.size), 'x');
    std::vector<uint8_t> answer(message.size());
    // The first 200 round trips run but are not sampled, so samples holds at most --count entries.
    const int warmUp = 200;
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(options.count));
    double start = NowSeconds();
    for (long i = 0; i < warmUp + options.count; ++i)
    {
        double before = NowSeconds();
        if (!stream->WriteAll(message.data(), message.size()) || !stream->ReadAll(answer.data(), answer.size()))
            return Fail("echo", "round trip failed");
        if (answer != message)
            return Fail("echo", "echo differs from what was sent");
        if (i >= warmUp)
            samples.push_back((NowSeconds() - before) * 1e6);
        // The limit can stop the run early, and count in the output then reports how many were
        // sampled.
        if (NowSeconds() - start > options.seconds)
            break;
    }
    std::sort(samples.begin(), samples.end());
    printf("{\"count\": %zu, \"p50_us\": %.2f, \"p99_us\": %.2f, \"max_us\": %.2f}\n", samples.size(),
           Percentile(samples, 0.50), Percentile(samples, 0.99), samples.empty() ? 0.0 : samples.back());
    return 0;
}

namespace
{

// What a run of short connections measured: the time of each, in ms, and its failures.
struct CConnectionRun
{
    // Sorted ascending by RunConnections before it returns.
    std::vector<double> samples;
    // Connections that failed in OpenWithEcho, across all workers.
    long failed = 0;
    std::string firstError;
    double seconds = 0;
    double cpu = 0;
};

// --count short connections, --parallel at a time, each one echo of the mode byte; the relay's
// CPU time is sampled around them.
CConnectionRun RunConnections(const CLoadOptions& options)
{
    CConnectionRun run;
    std::atomic<long> started{0};
    std::atomic<long> failed{0};
    std::mutex samplesLock;
    double cpuStart = CpuNow(options);
    double start = NowSeconds();
    auto worker = [&] {
        std::vector<double> mine;
        // Each attempt takes a ticket first, so at most --count attempts start in all; started
        // ends above --count by up to one per worker, which nothing reads.
        while (started.fetch_add(1) < options.count && NowSeconds() - start < options.seconds)
        {
            double before = NowSeconds();
            std::string error;
            CStream* stream = OpenWithEcho(options, &error);
            if (stream == nullptr)
            {
                // The lock guards firstError, so only the first failure's message is kept.
                std::lock_guard<std::mutex> guard(samplesLock);
                if (run.firstError.empty())
                    run.firstError = error;
                // Give up early on a relay that refuses everything instead of spinning.
                if (failed.fetch_add(1) >= 20)
                    break;
                continue;
            }
            delete stream;
            // Measured after the delete, so each sample covers connect, any handshake, the
            // one-byte echo and the close.
            mine.push_back((NowSeconds() - before) * 1e3);
        }
        std::lock_guard<std::mutex> guard(samplesLock);
        // Samples are merged under the lock once per worker rather than once per connection.
        run.samples.insert(run.samples.end(), mine.begin(), mine.end());
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < options.parallel; ++i)
        threads.emplace_back(worker);
    for (std::thread& thread : threads)
        thread.join();
    run.seconds = NowSeconds() - start;
    // Taken after every worker has joined, so it spans all the connections.
    run.cpu = CpuNow(options) - cpuStart;
    run.failed = failed.load();
    std::sort(run.samples.begin(), run.samples.end());
    if (!run.firstError.empty())
        fprintf(stderr, "bench_load %s: %ld failed, first: %s\n", options.mode.c_str(), run.failed,
                run.firstError.c_str());
    return run;
}

}  // namespace

int RunConnectionRate(const CLoadOptions& options)
{
    CConnectionRun run = RunConnections(options);
    printf("{\"conns\": %zu, \"errors\": %ld, \"seconds\": %.6f, \"per_s\": %.2f, \"cpu_s\": %.3f, "
           "\"p50_ms\": %.3f, \"p99_ms\": %.3f}\n",
           run.samples.size(), run.failed, run.seconds, static_cast<double>(run.samples.size()) / run.seconds,
           run.cpu, Percentile(run.samples, 0.50), Percentile(run.samples, 0.99));
    // The JSON line is printed even when connections failed; the exit status then is 1.
    return run.failed > 0 ? 1 : 0;
}

int RunChurn(const CLoadOptions& options)
{
    std::string error;
    // The session is open and echoing before any client starts.
    std::unique_ptr<CStream> session(OpenWithEcho(options, &error));
    if (!session)
        return Fail("churn", error);
    std::atomic<bool> done{false};
    CConnectionRun run;
    std::thread clients([&] {
        // run is written on this thread and read only after join; done ends the echo loop below.
        run = RunConnections(options);
        done = true;
    });
    // One small round trip every millisecond: often enough to meet every client's start, seldom
    // enough that the session's own share of the relay's CPU stays small beside the clients'.
    std::vector<uint8_t> message(static_cast<size_t>(options.size), 'x');
    std::vector<uint8_t> answer(message.size());
    std::vector<double> echoes;
    bool echoed = true;
    while (!done && echoed)
    {
        double before = NowSeconds();
        echoed = session->WriteAll(message.data(), message.size()) && session->ReadAll(answer.data(), answer.size()) &&
                 answer == message;
        // A failed round trip still adds its time before the loop ends on it.
        echoes.push_back((NowSeconds() - before) * 1e6);
        // The sleep comes after each round trip, so the period is one millisecond plus the round
        // trip's own time.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    clients.join();
    if (!echoed)
        return Fail("churn", "the open session's echo failed");
    std::sort(echoes.begin(), echoes.end());
    printf("{\"conns\": %zu, \"errors\": %ld, \"seconds\": %.6f, \"cpu_s\": %.3f, \"echoes\": %zu, "
           "\"echo_p50_us\": %.2f, \"echo_p95_us\": %.2f}\n",
           run.samples.size(), run.failed, run.seconds, run.cpu, echoes.size(), Percentile(echoes, 0.50),
           Percentile(echoes, 0.95));
    return run.failed > 0 ? 1 : 0;
}

int RunIdle(const CLoadOptions& options)
{
    // One slot per ticket, so threads fill distinct elements without a lock, and failed attempts
    // leave their slot null.
    std::vector<std::unique_ptr<CStream>> streams(static_cast<size_t>(options.count));
    std::atomic<long> next{0};
    std::atomic<long> failed{0};
    double start = NowSeconds();
    auto worker = [&] {
        for (long i; (i = next.fetch_add(1)) < options.count && NowSeconds() - start < options.seconds;)
        {
            std::string error;
            streams[static_cast<size_t>(i)].reset(OpenWithEcho(options, &error));
            // Only the first failure's message is printed.
            if (!streams[static_cast<size_t>(i)] && failed.fetch_add(1) == 0)
                fprintf(stderr, "bench_load idle: %s\n", error.c_str());
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < options.parallel; ++i)
        threads.emplace_back(worker);
    for (std::thread& thread : threads)
        thread.join();
    long held = std::count_if(streams.begin(), streams.end(), [](const auto& s) { return s != nullptr; });
    printf("{\"ready\": %ld, \"errors\": %ld, \"seconds\": %.3f}\n", held, failed.load(), NowSeconds() - start);
    fflush(stdout);
    // Held until the suite has measured the relay and says so with a line, or until the time limit.
    pollfd input{STDIN_FILENO, POLLIN, 0};
    // Returns once input is readable or after --seconds, in milliseconds; neither the result nor
    // the line itself is read.
    poll(&input, 1, static_cast<int>(options.seconds * 1000));
    // Destroying the streams closes every held connection.
    streams.clear();
    printf("{\"closed\": %ld}\n", held);
    // Exit status 1 when any of --count connections could not be opened.
    return held == options.count ? 0 : 1;
}

int RunIntegrity(const CLoadOptions& options)
{
    std::string error;
    std::unique_ptr<CStream> stream(Connect(options, &error));
    // The handshake in Connect ran blocking; only the transfer is non-blocking.
    if (!stream || !SetNonBlocking(stream->fd))
        return Fail("integrity", error);
    // Same seed: expected regenerates exactly what outgoing produced, so each received byte is
    // compared with the byte sent at that position however reads split them, and the first byte,
    // MODE_ECHO, opens echo mode.
    CByteStream outgoing(0x9e3779b97f4a7c15ull);
    CByteStream expected(0x9e3779b97f4a7c15ull);
    CByteStream sizes(0xd1b54a32d192ed03ull);
    // sendBuffer holds the largest piece, 65536 bytes.
    std::vector<uint8_t> sendBuffer(65536), receiveBuffer(CHUNK), expectBuffer(CHUNK);
    size_t sendLength = 0;
    size_t sendDone = 0;  // of the current piece
    uint64_t sent = 0, received = 0;
    uint64_t sentHash = FNV_START, receivedHash = FNV_START;
    // These keep the readiness TLS last asked for, which may be the opposite direction during
    // renegotiation or key updates.
    uint32_t sendWait = POLLOUT;
    uint32_t receiveWait = POLLIN;
    double start = NowSeconds();
    while (received < options.bytes)
    {
        if (NowSeconds() - start > options.seconds)
            return Fail("integrity", "time limit reached");
        if (sent < options.bytes && sendDone == sendLength)
        {
            // Pieces of 1 to 65536 bytes, so that every relay sees odd sizes and boundaries.
            uint8_t random[2];
            sizes.Fill(random, 2);
            // Two random bytes give 1 to 65536: 0x00 0x00 gives 1 and 0xff 0xff gives 65536, cut
            // to what is left of --bytes.
            sendLength = std::min<uint64_t>(options.bytes - sent, 1u + (random[0] | (random[1] << 8)));
            outgoing.Fill(sendBuffer.data(), sendLength);
            sentHash = Fnv1a(sentHash, sendBuffer.data(), sendLength);
            sendDone = 0;
        }
        // POLLOUT is dropped once everything is sent, so poll does not return at once for a socket
        // that is always writable.
        pollfd ready{stream->fd, static_cast<short>((sent < options.bytes ? sendWait : 0) | receiveWait), 0};
        // Nothing ready within ioTimeout seconds in either direction ends the run as stalled.
        if (poll(&ready, 1, options.ioTimeout * 1000) <= 0)
            return Fail("integrity", "stalled");
        if (sent < options.bytes)
        {
            size_t put = 0;
            // sendDone advances only by put, so a write that waited is retried from the same
            // offset with the same bytes, as TLS requires.
            CStream::EIo io = stream->TryWrite(sendBuffer.data() + sendDone, sendLength - sendDone, &put);
            if (io == CStream::IO_ERROR || io == CStream::IO_EOF)
                return Fail("integrity", "write failed");
            sendWait = io == CStream::IO_WANT_READ ? POLLIN : POLLOUT;
            sendDone += put;
            sent += put;
        }
        // Reads until a wait, so no decrypted bytes stay buffered inside OpenSSL where poll cannot
        // see them.
        for (;;)
        {
            size_t got = 0;
            CStream::EIo io = stream->TryRead(receiveBuffer.data(), receiveBuffer.size(), &got);
            if (io == CStream::IO_WANT_READ || io == CStream::IO_WANT_WRITE)
            {
                receiveWait = io == CStream::IO_WANT_WRITE ? POLLOUT : POLLIN;
                break;
            }
            if (io != CStream::IO_DONE)
                return Fail("integrity", "stream ended after " + std::to_string(received) + " bytes");
            // The expected stream is drawn in the same sizes as the reads, keeping both streams at
            // the same position.
            expected.Fill(expectBuffer.data(), got);
            for (size_t i = 0; i < got; ++i)
            {
                if (receiveBuffer[i] != expectBuffer[i])
                    return Fail("integrity", "first difference at byte " + std::to_string(received + i));
            }
            receivedHash = Fnv1a(receivedHash, receiveBuffer.data(), got);
            received += got;
        }
    }
    double seconds = NowSeconds() - start;
    bool ok = received == sent && receivedHash == sentHash;
    printf("{\"ok\": %s, \"bytes\": %llu, \"sent_fnv\": \"%016llx\", \"received_fnv\": \"%016llx\", "
           "\"mib_s\": %.3f}\n",
           ok ? "true" : "false", static_cast<unsigned long long>(received), static_cast<unsigned long long>(sentHash),
           static_cast<unsigned long long>(receivedHash), 2.0 * static_cast<double>(received) / MIB / seconds);
    return ok ? 0 : 1;
}

namespace
{
// One client of a burst: connecting, then its mode byte and probe sent, then waiting for them
// to come back.
struct CBurstClient
{
    int fd = -1;
    // Bytes of the request written so far; the request is done once this reaches its size.
    size_t sent = 0;
    // Echoed bytes counted so far; their contents are not compared.
    size_t received = 0;
    double doneAt = -1;  // seconds after the burst began; -1 while not served
};

// Non-blocking connect: EINPROGRESS is the usual result and keeps the descriptor; any other
// immediate error closes it and gives -1, as does a failed socket.
int StartConnect(const CLoadOptions& options)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options.port));
    inet_pton(AF_INET, options.host.c_str(), &address.sin_addr);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 && errno != EINPROGRESS)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// Moves one client on after poll reported revents; false when it failed.
bool AdvanceBurstClient(CBurstClient& client, const std::vector<uint8_t>& request, short revents, double now)
{
    // An error or hangup on the socket ends the client as failed.
    if (revents & (POLLERR | POLLHUP))
        return false;
    if ((revents & POLLOUT) && client.sent < request.size())
    {
        ssize_t put = send(client.fd, request.data() + client.sent, request.size() - client.sent, MSG_NOSIGNAL);
        // EAGAIN leaves sent unchanged, so the next POLLOUT resends from the same offset.
        if (put < 0 && errno != EAGAIN)
            return false;
        client.sent += put > 0 ? static_cast<size_t>(put) : 0;
    }
    if (revents & POLLIN)
    {
        uint8_t answer[256];
        ssize_t got = recv(client.fd, answer, sizeof(answer), 0);
        if (got == 0 || (got < 0 && errno != EAGAIN))
            return false;
        client.received += got > 0 ? static_cast<size_t>(got) : 0;
        // Served once as many bytes came back as were sent; doneAt is seconds since the burst
        // began.
        if (client.received >= request.size())
            client.doneAt = now;
    }
    return true;
}
}  // namespace

int RunBurst(const CLoadOptions& options)
{
    // Clients here use raw sockets, which cannot speak TLS.
    if (options.tls != nullptr)
        return Fail("burst", "plain TCP only");
    // The mode byte and --size probe bytes; the target echoes all of them, so size + 1 bytes must
    // come back.
    std::vector<uint8_t> request(static_cast<size_t>(options.size) + 1, 'b');
    request[0] = MODE_ECHO;
    std::vector<CBurstClient> clients(static_cast<size_t>(options.count));
    double start = NowSeconds();
    for (CBurstClient& client : clients)
        client.fd = StartConnect(options);
    long failed = 0;
    long open = 0;
    for (CBurstClient& client : clients)
        client.fd < 0 ? ++failed : ++open;
    std::vector<pollfd> waiting;
    std::vector<CBurstClient*> owners;
    while (open > 0 && NowSeconds() - start < options.seconds)
    {
        waiting.clear();
        owners.clear();
        for (CBurstClient& client : clients)
        {
            if (client.fd < 0)
                continue;
            // POLLOUT also reports when the non-blocking connect completes; after the request is
            // out only POLLIN is wanted.
            short events = client.sent < request.size() ? POLLOUT : POLLIN;
            waiting.push_back(pollfd{client.fd, events, 0});
            owners.push_back(&client);
        }
        // The 100 ms cap lets the time limit be checked when nothing is ready; the list is rebuilt
        // each pass from the clients still open.
        if (poll(waiting.data(), waiting.size(), 100) <= 0)
            continue;
        // Read once per pass, so every client served in the same pass gets the same time.
        double now = NowSeconds() - start;
        for (size_t i = 0; i < waiting.size(); ++i)
        {
            CBurstClient& client = *owners[i];
            if (waiting[i].revents == 0)
                continue;
            bool alive = AdvanceBurstClient(client, request, waiting[i].revents, now);
            // A live client still waiting stays open; a served one is closed without counting as
            // an error.
            if (alive && client.doneAt < 0)
                continue;
            failed += alive ? 0 : 1;
            close(client.fd);
            client.fd = -1;
            --open;
        }
    }
    // A client never served counts with the whole time limit, so the percentiles cannot look
    // better for a relay that leaves clients behind.
    std::vector<double> samples;
    long served = 0;
    for (CBurstClient& client : clients)
    {
        if (client.fd >= 0)
            close(client.fd);
        served += client.doneAt >= 0 ? 1 : 0;
        samples.push_back((client.doneAt >= 0 ? client.doneAt : options.seconds) * 1e3);
    }
    std::sort(samples.begin(), samples.end());
    printf("{\"clients\": %ld, \"served\": %ld, \"errors\": %ld, \"p50_ms\": %.3f, \"p99_ms\": %.3f, "
           "\"max_ms\": %.3f}\n",
           options.count, served, failed, Percentile(samples, 0.50), Percentile(samples, 0.99), samples.back());
    // Returns 0 whatever the errors; the JSON line carries them.
    return 0;
}
