/*
 * Runs the checksummed echo streams. Each stream's PatternSource generates the next chunk on
 * demand, and Send pushes it out without blocking. Receive hands whatever arrives to the stream's
 * PatternSink, which checks it against the same seed's pattern and sums it. Run drives all streams
 * from one poll loop, asks for POLLOUT only while bytes remain to send, and closes each socket
 * once its stream is done. Connect must come before Run, since Run polls each stream's descriptor.
 */
#include "support/EchoStreams.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>

#include "support/TestSupport.h"

namespace testsupport
{

namespace
{

const size_t CHUNK_SIZE = 65536;

// Two lower-case digits per byte, high nibble first: the byte 0x3c becomes "3c".
std::string Hex(const unsigned char* bytes, unsigned length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i)
    {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

}  // namespace

Sha256::Sha256() : context(EVP_MD_CTX_new())
{
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("cannot start a SHA-256 sum");
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(context);
}

// The moved-from sum keeps a null context, which its destructor frees as a no-op.
Sha256::Sha256(Sha256&& other) noexcept : context(other.context)
{
    other.context = nullptr;
}

Sha256& Sha256::operator=(Sha256&& other) noexcept
{
    // Swapping hands this object's old context to `other`, whose destructor then frees it.
    std::swap(context, other.context);
    return *this;
}

void Sha256::Update(const void* data, size_t length)
{
    if (EVP_DigestUpdate(context, data, length) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::HexDigest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1)
        throw std::runtime_error("SHA-256 final failed");
    return Hex(digest, length);
}

// wordUsed starts at 8, so the first Fill draws a fresh word before handing out any byte.
PatternStream::PatternStream(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1), word(0), wordUsed(8) {}

void PatternStream::Fill(char* data, size_t length)
{
    for (size_t i = 0; i < length; ++i)
    {
        if (wordUsed == 8)
        {
            // xorshift64*: fast, and no period shows at the lengths a test sends.
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            word = state * 0x2545F4914F6CDD1Dull;
            wordUsed = 0;
        }
        // Bytes leave the word lowest first: wordUsed 0 gives bits 0 to 7, and wordUsed 7 gives
        // bits 56 to 63. The state carries over between calls, so any split of Fill calls gives
        // the same sequence.
        data[i] = static_cast<char>(word >> (8 * wordUsed++));
    }
}

void PatternSource::Next(char* data, size_t length)
{
    pattern.Fill(data, length);
    sum.Update(data, length);
    produced += length;
}

bool PatternSink::Take(const char* data, size_t count)
{
    if (!failure.empty())
        return false;
    // Written as a subtraction so it cannot overflow. With length 10 and 8 received, a count of 3
    // fails here before any byte is compared.
    if (count > length - received)
    {
        failure = "more than the " + std::to_string(length) + " bytes expected arrived";
        return false;
    }
    // The expected bytes are generated in pieces of this buffer's size, so a take of any count
    // needs no larger buffer.
    char pattern[4096];
    for (size_t done = 0; done < count;)
    {
        size_t piece = std::min(sizeof(pattern), count - done);
        expected.Fill(pattern, piece);
        if (memcmp(pattern, data + done, piece) != 0)
        {
            // memcmp found a difference in this piece, so this scan stops inside it; the offset
            // reported counts from the stream's start.
            size_t at = 0;
            while (pattern[at] == data[done + at])
                ++at;
            failure = "wrong byte at offset " + std::to_string(received + done + at);
            return false;
        }
        done += piece;
    }
    // Only bytes that all matched are summed, and only then counted.
    sum.Update(data, count);
    received += count;
    return true;
}

EchoStream::EchoStream(size_t length, uint64_t seed) : length(length), outgoing(seed), incoming(seed, length) {}

EchoStreamRunner::~EchoStreamRunner()
{
    for (EchoStream& stream : streams)
        Close(stream);
}

void EchoStreamRunner::Close(EchoStream& stream)
{
    if (stream.fd >= 0)
        close(stream.fd);
    stream.fd = -1;
}

bool EchoStreamRunner::Connect(unsigned short port, size_t count)
{
    for (; count > 0 && connected < streams.size(); --count)
    {
        // connected advances even when this connection fails, so a later call starts after the
        // failed stream.
        EchoStream& stream = streams[connected++];
        stream.fd = ConnectLoopback(port);
        if (stream.fd < 0)
        {
            stream.failure = "cannot connect to the relay on port " + std::to_string(port);
            return false;
        }
        // Non-blocking from here on, so a full or empty socket never holds up the other streams in
        // Run.
        fcntl(stream.fd, F_SETFL, fcntl(stream.fd, F_GETFL) | O_NONBLOCK);
    }
    return true;
}

void EchoStreamRunner::Send(EchoStream& stream)
{
    // A new chunk is generated only once the previous one has gone out entirely; at the start both
    // sizes are zero. With a length of 100000, the chunks are 65536 and then 34464 bytes.
    if (stream.chunkOffset == stream.chunk.size())
    {
        size_t next = std::min(CHUNK_SIZE, stream.length - stream.sent);
        stream.chunk.resize(next);
        stream.outgoing.Next(stream.chunk.data(), next);
        stream.chunkOffset = 0;
    }
    ssize_t count = send(stream.fd, stream.chunk.data() + stream.chunkOffset, stream.chunk.size() - stream.chunkOffset,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
    // A full socket or an interrupted call is not a failure; poll reports the stream again.
    if (count < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (count <= 0)
    {
        stream.failure = "send failed after " + std::to_string(stream.sent) + " bytes: " + strerror(errno);
        return;
    }
    stream.chunkOffset += static_cast<size_t>(count);
    stream.sent += static_cast<size_t>(count);
    // The outgoing sum is final once the last byte has gone, and Run then stops asking for
    // POLLOUT.
    if (stream.sent == stream.length)
        stream.sentDigest = stream.outgoing.Digest();
}

void EchoStreamRunner::Receive(EchoStream& stream)
{
    char data[CHUNK_SIZE];
    ssize_t count = recv(stream.fd, data, sizeof(data), MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    // Run polls only streams that are not done, so an end of stream here means bytes were still
    // missing.
    if (count <= 0)
    {
        stream.failure = (count == 0 ? std::string("end of stream") : std::string("receive failed: ") + strerror(errno)) +
                         " after " + std::to_string(stream.Received()) + " of " + std::to_string(stream.length) +
                         " bytes";
        return;
    }
    if (!stream.incoming.Take(data, static_cast<size_t>(count)))
        stream.failure = stream.incoming.Failure();
}

void EchoStreamRunner::Run(std::chrono::milliseconds deadline, const std::atomic<bool>* stop)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    // With a stop flag, the poll wakes at least every 100 ms to check it; otherwise a wake each
    // second only re-checks the deadline.
    const long wakeMs = stop != nullptr ? 100 : 1000;
    for (;;)
    {
        if (stop != nullptr && *stop)
            return;
        std::vector<pollfd> waiting;
        std::vector<EchoStream*> running;
        for (EchoStream& stream : streams)
        {
            // A stream that became done during the last pass is closed at the start of the next
            // one.
            if (stream.Done())
            {
                Close(stream);
                continue;
            }
            short events = POLLIN;
            if (stream.sent < stream.length)
                events |= POLLOUT;
            waiting.push_back(pollfd{stream.fd, events, 0});
            running.push_back(&stream);
        }
        if (running.empty())
            return;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Every stream still running fails at once. The next pass finds them all done, closes them
        // and returns.
        if (left.count() <= 0)
        {
            for (EchoStream* stream : running)
                stream->failure = "deadline passed with " + std::to_string(stream->sent) + " bytes sent and " +
                                  std::to_string(stream->Received()) + " of " + std::to_string(stream->length) +
                                  " received";
            continue;
        }
        // The revents were built as zero, so an interrupted poll makes the pass below do nothing
        // before stop and deadline are checked again.
        if (poll(waiting.data(), waiting.size(), static_cast<int>(std::min<long>(left.count(), wakeMs))) < 0 &&
            errno != EINTR)
            throw std::runtime_error("poll failed");
        for (size_t i = 0; i < running.size(); ++i)
        {
            if (waiting[i].revents & POLLOUT)
                Send(*running[i]);
            // A failed send skips the read. POLLHUP and POLLERR go to Receive so that recv reports
            // the end or the error.
            if (running[i]->failure.empty() && (waiting[i].revents & (POLLIN | POLLHUP | POLLERR)))
                Receive(*running[i]);
        }
    }
}

std::string DescribeFailures(const std::vector<EchoStream>& streams)
{
    std::string text;
    // Streams are numbered by their place in the vector; those with no failure are left out.
    for (size_t i = 0; i < streams.size(); ++i)
        if (!streams[i].Failure().empty())
            text += "stream " + std::to_string(i) + " (" + std::to_string(streams[i].Length()) +
                    " bytes): " + streams[i].Failure() + "\n";
    return text;
}

}  // namespace testsupport
