/*
 * Serves each connection with OpenSSL on the thread LoopbackServer hands it. A failed SSL_accept
 * only counts in failedHandshakes; a successful one echoes every piece read while hashing and
 * counting it, then appends a Record under the lock. Finished copies the records under that lock,
 * and WaitForFinished polls that copy.
 */
#include "support/TlsEchoTarget.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/EchoStreams.h"
#include "support/TestSupport.h"

namespace testsupport
{

TlsEchoTarget::TlsEchoTarget(const ServerCertificate& certificate, const char* host, unsigned short wanted)
    : LoopbackServer(host, wanted), context(NewServerContext(certificate, "TLS echo target")), handshakes(0), failedHandshakes(0)
{
    // Runs after context is set in the initializer list, so no Serve call sees it unset.
    Start();
}

TlsEchoTarget::~TlsEchoTarget()
{
    Stop();
    SSL_CTX_free(context);
}

std::vector<TlsEchoTarget::Record> TlsEchoTarget::Finished() const
{
    std::lock_guard<std::mutex> guard(lock);
    return finished;
}

bool TlsEchoTarget::WaitForFinished(size_t count, std::chrono::milliseconds deadline) const
{
    return WaitFor([&] { return Finished().size() >= count; }, deadline);
}

bool TlsEchoTarget::HeldWhileIdle(SSL* ssl, int result) const
{
    // holdIdle is read at each timeout, so HoldIdleConnections also affects connections already
    // open; Stopping ends the hold so Stop is not kept waiting.
    return holdIdle && !Stopping() && SSL_get_error(ssl, result) == SSL_ERROR_WANT_READ;
}

void TlsEchoTarget::Serve(int fd)
{
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1)
    {
        ++failedHandshakes;
    }
    else
    {
        ++handshakes;
        Sha256 sum;
        size_t bytes = 0;
        char chunk[16384];
        int got;
        while ((got = SSL_read(ssl, chunk, sizeof(chunk))) > 0 || HeldWhileIdle(ssl, got))
        {
            // A held timeout read nothing, so it reads again.
            if (got <= 0)
                continue;
            sum.Update(chunk, static_cast<size_t>(got));
            bytes += static_cast<size_t>(got);
            // Blocking, without partial writes: returns once all of the piece is written.
            if (SSL_write(ssl, chunk, got) != got)
                break;
        }
        std::lock_guard<std::mutex> guard(lock);
        // Reached on end of stream, a read error or a short write; bytes counts what was read,
        // echoed or not.
        finished.push_back(Record{bytes, sum.HexDigest()});
    }
    SSL_free(ssl);
    // This thread's queue only; the daemon is another process.
    ERR_clear_error();
}

}  // namespace testsupport
