#include "socketop/SSLSocketOp.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "common/EscapedText.h"
#include "log/Logger.h"
#include "reactor/SocketUtils.h"

namespace
{

bool sslLibraryInitialized = false;

// The slot of each SSL object that points back at its transport, for the verify callback.
int TransportIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// What print writes into a memory BIO, control bytes escaped: certificates and CRLs are the
// peer's or the operator's text. Empty when print fails.
template <typename Print>
std::string PrintedText(Print print)
{
    BIO* memory = BIO_new(BIO_s_mem());
    if (memory == nullptr)
        return std::string();
    std::string text;
    if (print(memory))
    {
        char* data = nullptr;
        long length = BIO_get_mem_data(memory, &data);
        if (length > 0)
            text.assign(data, static_cast<size_t>(length));
    }
    BIO_free(memory);
    return EscapeControlBytes(text);
}

// A certificate name on one line (RFC 2253).
std::string NameText(const X509_NAME* name)
{
    return PrintedText(
        [name](BIO* memory) { return name != nullptr && X509_NAME_print_ex(memory, name, 0, XN_FLAG_RFC2253) >= 0; });
}

// The reason a CRL gives for revoking the current certificate ("Key Compromise"), or empty.
std::string RevocationReason(X509_STORE_CTX* store)
{
    X509_CRL* crl = X509_STORE_CTX_get0_current_crl(store);
    X509_REVOKED* entry = nullptr;
    if (crl == nullptr || X509_CRL_get0_by_cert(crl, &entry, X509_STORE_CTX_get_current_cert(store)) == 0)
        return std::string();
    int index = X509_REVOKED_get_ext_by_NID(entry, NID_crl_reason, -1);
    if (index < 0)
        return std::string();
    X509_EXTENSION* extension = X509_REVOKED_get_ext(entry, index);
    return PrintedText([extension](BIO* memory) { return X509V3_EXT_print(memory, extension, 0, 0) == 1; });
}

// OpenSSL's text for a failed check; a revocation with the CRL's reason when it gives one.
std::string VerifyErrorText(X509_STORE_CTX* store)
{
    int error = X509_STORE_CTX_get_error(store);
    std::string text = X509_verify_cert_error_string(error);
    std::string reason = error == X509_V_ERR_CERT_REVOKED ? RevocationReason(store) : std::string();
    return reason.empty() ? text : text + ": " + reason;
}

bool AddDerCertificate(SSL_CTX* context, const unsigned char* der, int derLength)
{
    const unsigned char* cursor = der;
    X509* certificate = d2i_X509(nullptr, &cursor, derLength);
    if (certificate == nullptr)
        return false;
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    bool added = store != nullptr && X509_STORE_add_cert(store, certificate) == 1;
    // The store takes its own reference to a certificate it adds.
    X509_free(certificate);
    return added;
}

}  // namespace

void InitSslLibrary()
{
    if (sslLibraryInitialized)
        return;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    sslLibraryInitialized = true;
}

std::string SslLibraryVersion()
{
    return OpenSSL_version(OPENSSL_VERSION);
}

std::string GetSslErrorQueueText()
{
    std::string text;
    while (unsigned long code = ERR_get_error())
    {
        char entry[250];
        ERR_error_string_n(code, entry, sizeof(entry));
        if (!text.empty())
            text += " >> ";
        text += entry;
    }
    return text;
}

void LogSslError(const char* message)
{
    g_Logger.Log(LOG_ERROR) << message << ": SSL error: \"" << GetSslErrorQueueText() << "\"";
}

int VerifyCallback(int preverifyOk, X509_STORE_CTX* store)
{
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* op = ssl == nullptr ? nullptr : static_cast<CSSLSocketOp*>(SSL_get_ex_data(ssl, TransportIndex()));
    if (op == nullptr)
        return preverifyOk;
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    // OpenSSL's verdict on a refused certificate stands; the transport keeps it for its error text.
    if (preverifyOk != 1)
    {
        op->NoteRefusedCertificate(VerifyErrorText(store), X509_STORE_CTX_get_error(store), certificate);
        return preverifyOk;
    }
    // The chain is good up to the target's own certificate (depth 0): its key must be pinned too.
    // A failure here is the chain check's failure, so the handshake counts it as one.
    if (X509_STORE_CTX_get_error_depth(store) != 0 || op->KeyIsPinned(certificate))
        return preverifyOk;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    op->NoteRefusedCertificate("public key matched no pin", X509_V_ERR_APPLICATION_VERIFICATION, certificate);
    return 0;
}

CSSLSocketOp::CFactory::CFactory() : context(nullptr) {}

CSSLSocketOp::CFactory::~CFactory()
{
    FreeContext();
}

bool CSSLSocketOp::CFactory::CreateContext()
{
    context = SSL_CTX_new(TLS_method());
    if (context == nullptr)
        return false;
    // Settings every connection has, set once here: SSL_new copies them into each SSL object.
    // OpenSSL may take from the socket everything that has arrived in one read instead of each
    // record's header and body in two, so a flight of handshake records or a stream of data
    // costs one system call per READ_AHEAD_SIZE bytes.
    SSL_CTX_set_default_read_buffer_len(context, READ_AHEAD_SIZE);
    SSL_CTX_set_read_ahead(context, 1);
    // A renegotiation would run a handshake inside a later write, which then waits for input
    // while the relay may be holding that input back for lack of room. A target that wants a
    // client certificate asks for it in the first handshake, so refusing loses nothing.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    return true;
}

void CSSLSocketOp::CFactory::FreeContext()
{
    if (context != nullptr)
    {
        // SSL objects may hold the context beyond this point; they must not reach the cache.
        CSessionCache::Detach(context);
        CVerifiedChains::Detach(context);
        SSL_CTX_free(context);
    }
    context = nullptr;
    sessions.reset();
    verifiedChains.reset();
}

bool CSSLSocketOp::CFactory::UseHostCertificate(const char* chainFile, const char* keyFile)
{
    if (!CreateContext())
        return false;
    if (SSL_CTX_use_certificate_chain_file(context, chainFile) != 1)
    {
        LogSslError("Error reading server certificate");
        FreeContext();
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(context, keyFile, SSL_FILETYPE_PEM) != 1)
    {
        LogSslError("Error reading server private key");
        FreeContext();
        return false;
    }
    return true;
}

bool CSSLSocketOp::CFactory::UseCaCertificate(const char* caFile, const unsigned char* der, int derLength)
{
    if (!CreateContext())
        return false;
    // A connection to the target that waits for bytes need not hold its empty record buffers
    // (about 34 KiB): OpenSSL frees them when they run empty and takes new ones for the next
    // record. Nothing sent or received changes.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    if (caFile != nullptr && SSL_CTX_load_verify_locations(context, caFile, nullptr) != 1)
        return FailCaCertificate();
    if (der == nullptr)
        return caFile == nullptr || VerifyTargets();
    if (!AddDerCertificate(context, der, derLength))
        return FailCaCertificate();
    return VerifyTargets();
}

bool CSSLSocketOp::CFactory::VerifyTargets()
{
    std::unique_ptr<CVerifiedChains> chains(new (std::nothrow) CVerifiedChains());
    if (chains == nullptr)
        return FailCaCertificate();
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, VerifyCallback);
    chains->Attach(context);
    verifiedChains = std::move(chains);
    return true;
}

bool CSSLSocketOp::CFactory::ReuseSessions()
{
    std::unique_ptr<CSessionCache> cache(new (std::nothrow) CSessionCache());
    if (context == nullptr || cache == nullptr || !cache->Attach(context))
    {
        LogSslError("Error setting up TLS session reuse");
        return false;
    }
    sessions = std::move(cache);
    return true;
}

bool CSSLSocketOp::CFactory::UseTargetName(const std::string& name, bool verify)
{
    unsigned char ip[16];
    bool isAddress = inet_pton(AF_INET, name.c_str(), ip) == 1 || inet_pton(AF_INET6, name.c_str(), ip) == 1;
    // A literal address is never sent as SNI (RFC 6066, section 3).
    serverName = isAddress ? std::string() : name;
    targetName = name;
    if (!verify)
        return true;
    X509_VERIFY_PARAM* parameters = SSL_CTX_get0_param(context);
    bool set = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(parameters, name.c_str()) == 1
                         : X509_VERIFY_PARAM_set1_host(parameters, name.c_str(), name.size()) == 1;
    if (!set)
        LogSslError(("Error setting target name " + name).c_str());
    return set;
}

bool CSSLSocketOp::CFactory::UseClientCertificate(const char* chainFile, const char* keyFile)
{
    // A key that asks for a pass phrase fails instead of prompting on a terminal nobody watches.
    SSL_CTX_set_default_passwd_cb(context, [](char*, int, int, void*) { return 0; });
    if (SSL_CTX_use_certificate_chain_file(context, chainFile) != 1)
    {
        LogSslError(("Error reading client certificate " + std::string(chainFile)).c_str());
        return false;
    }
    // OpenSSL refuses a key that does not match the certificate loaded before it.
    if (SSL_CTX_use_PrivateKey_file(context, keyFile, SSL_FILETYPE_PEM) != 1)
    {
        LogSslError(("Error reading client key " + std::string(keyFile)).c_str());
        return false;
    }
    return true;
}

bool CSSLSocketOp::CFactory::SetMinimumVersion(int version)
{
    if (SSL_CTX_set_min_proto_version(context, version) == 1)
        return true;
    LogSslError("Error setting the lowest TLS version");
    return false;
}

bool CSSLSocketOp::CFactory::FailCaCertificate()
{
    LogSslError("Error reading CA certificate");
    FreeContext();
    return false;
}

bool CSSLSocketOp::CFactory::UsePublicKeyPins(const std::string& pins)
{
    if (ParsePublicKeyPins(pins, keyPins))
        return true;
    g_Logger.Log(LOG_ERROR) << "Invalid public key pins " << EscapeControlBytes(pins);
    return false;
}

bool CSSLSocketOp::CFactory::UseRevocationList(const char* file)
{
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    X509_LOOKUP* lookup = store != nullptr ? X509_STORE_add_lookup(store, X509_LOOKUP_file()) : nullptr;
    // The count of CRLs read; a file without one is no revocation list.
    if (lookup == nullptr || X509_load_crl_file(lookup, file, X509_FILETYPE_PEM) <= 0)
    {
        // The settings have checked that the file opens: what is left is its contents, which the
        // library's error chain describes only in its own terms.
        ERR_clear_error();
        g_Logger.Log(LOG_ERROR) << "Error reading CRL file " << EscapeControlBytes(file)
                                << ": no revocation list in PEM form (-----BEGIN X509 CRL-----) in it";
        return false;
    }
    // The CA at the root has no CRL above it; every certificate below it needs its issuer's.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    // Chains verified before the lists were read were not checked against them.
    if (verifiedChains != nullptr)
        verifiedChains->Clear();
    return true;
}

ISocketOp* CSSLSocketOp::CFactory::Create()
{
    CSSLSocketOp* op = new (std::nothrow) CSSLSocketOp();
    if (op == nullptr)
        return nullptr;
    if (!op->CreateSsl(context) ||
        (!serverName.empty() && SSL_set_tlsext_host_name(op->ssl, serverName.c_str()) != 1))
    {
        delete op;
        return nullptr;
    }
    op->sessionTarget.name = targetName;
    op->proxyCredentials = proxyCredentials;
    op->keyPins = &keyPins;
    op->factory = weak_from_this().lock();
    return op;
}

// The BIO beneath each SSL object: reads come from the socket, writes go into the transport's
// output and always succeed in full, so OpenSSL has no unfinished write to come back to.
class CSSLSocketOp::CSocketBio
{
public:
    static BIO_METHOD* Method()
    {
        // Made once and kept for the life of the process, shared by every SSL object.
        static BIO_METHOD* method = Create();
        return method;
    }

private:
    static BIO_METHOD* Create()
    {
        BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay socket");
        if (method == nullptr)
            return nullptr;
        BIO_meth_set_write(method, Write);
        BIO_meth_set_read(method, Read);
        BIO_meth_set_ctrl(method, Control);
        BIO_meth_set_create(method, [](BIO* bio) { BIO_set_init(bio, 1); return 1; });
        return method;
    }

    static int Write(BIO* bio, const char* bytes, int length)
    {
        CSSLSocketOp* op = static_cast<CSSLSocketOp*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        if (length <= 0)
            return 0;
        // Only an allocation failure refuses: that ends the connection like a broken socket.
        return op->output.Append(bytes, static_cast<size_t>(length)) ? length : -1;
    }

    static int Read(BIO* bio, char* into, int length)
    {
        CSSLSocketOp* op = static_cast<CSSLSocketOp*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        if (length <= 0)
            return 0;
        ssize_t count = read(op->fd, into, static_cast<size_t>(length));
        if (count > 0)
        {
            op->inputDrained = count < length;
            return static_cast<int>(count);
        }
        if (count == 0)
        {
            // As a socket BIO does: OpenSSL tells a bare end of stream from a retry by this flag.
            BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
            return 0;
        }
        int error = errno;
        op->inputDrained = true;
        if (error == EAGAIN || error == EINTR)
            BIO_set_retry_read(bio);
        else
            op->socketError = error;
        return -1;
    }

    static long Control(BIO* bio, int command, long, void*)
    {
        switch (command)
        {
        case BIO_CTRL_FLUSH:
            // The transport's owner flushes the output once per burst.
            return 1;
        case BIO_CTRL_EOF:
            return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
        case BIO_CTRL_WPENDING:
            return static_cast<long>(static_cast<CSSLSocketOp*>(BIO_get_data(bio))->output.Size());
        default:
            return 0;
        }
    }
};

CSSLSocketOp::COutput::~COutput()
{
    free(storage);
}

bool CSSLSocketOp::COutput::Reserve(size_t total)
{
    if (capacity - head >= total)
        return true;
    // Move the pending run to the front, then grow when that is not enough. An empty output
    // has no storage at all, and memmove must not be given a null pointer.
    if (head > 0)
    {
        memmove(storage, storage + head, tail - head);
        tail -= head;
        head = 0;
    }
    if (capacity >= total)
        return true;
    // Whole pages, and no more than asked: a handshake flight or a small record takes a small
    // block, a burst the one block Write reserved for it, so nothing is copied while it grows.
    size_t wanted = (total + PAGE - 1) / PAGE * PAGE;
    void* grown = realloc(storage, wanted);
    if (grown == nullptr)
        return false;
    storage = static_cast<unsigned char*>(grown);
    capacity = wanted;
    return true;
}

bool CSSLSocketOp::COutput::Append(const void* bytes, size_t length)
{
    if (!Reserve(Size() + length))
        return false;
    memcpy(storage + tail, bytes, length);
    tail += length;
    return true;
}

void CSSLSocketOp::COutput::Consume(size_t length)
{
    head += length;
    if (head < tail)
        return;
    free(storage);
    storage = nullptr;
    capacity = head = tail = 0;
}

CSSLSocketOp::CSSLSocketOp()
    : ssl(nullptr),
      bio(nullptr),
      pendingOperation(OP_NONE),
      inputDrained(false),
      socketError(0),
      reachedPeer(false),
      tunnelled(false),
      peerRefusedCertificate(false),
      keyPins(nullptr)
{
}

CSSLSocketOp::~CSSLSocketOp()
{
    CloseSsl();
}

bool CSSLSocketOp::CreateSsl(SSL_CTX* context)
{
    BIO_METHOD* method = CSocketBio::Method();
    if (method == nullptr)
        return false;
    ssl = SSL_new(context);
    if (ssl == nullptr)
        return false;
    bio = BIO_new(method);
    if (bio == nullptr)
    {
        CloseSsl();
        return false;
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl, bio, bio);
    if (TransportIndex() < 0 || SSL_set_ex_data(ssl, TransportIndex(), this) != 1)
    {
        CloseSsl();
        return false;
    }
    return true;
}

void CSSLSocketOp::Attach(int fd, const CAddress* address)
{
    this->fd = fd;
    peer = *address;
}

int CSSLSocketOp::AttachAccepted(int fd, const CAddress* peer, int* need)
{
    Attach(fd, peer);
    return Handshake(OP_ACCEPT, need);
}

int CSSLSocketOp::AttachConnecting(int fd, const CAddress* target, int viaProxy, int* need)
{
    // peer is the final target even when the socket leads to the HTTP proxy, and the one whose
    // session is offered.
    Attach(fd, target);
    sessionTarget.address = peer;
    CSessionCache::Offer(ssl, &sessionTarget);
    tunnelled = viaProxy == 1;
    if (tunnelled && !tunnel.Start(fd, *target, proxyCredentials))
    {
        *need = OP_NONE;
        return -1;
    }
    return Handshake(OP_CONNECT, need);
}

int CSSLSocketOp::Read(void* buffer, int length, int* need)
{
    ERR_clear_error();
    int result = SSL_read(ssl, buffer, length);
    if (result > 0)
    {
        *need = SSL_has_pending(ssl) || !inputDrained ? OP_NONE : OP_READ;
        return result;
    }
    int sslError = SSL_get_error(ssl, result);
    *need = OP_NONE;
    if (result < 0 && sslError == SSL_ERROR_WANT_READ)
        *need = OP_READ;
    else if (result < 0 && sslError == SSL_ERROR_WANT_WRITE)
        *need = OP_WRITE;
    // OpenSSL reports a fatal alert from the peer (a TLS 1.3 target refusing the client's
    // certificate after the handshake) or a broken record as 0, like an end of stream. Only a
    // stream cut without close_notify is that end here; the rest fails with its reason.
    if (result == 0 && sslError == SSL_ERROR_SSL &&
        ERR_GET_REASON(ERR_peek_last_error()) != SSL_R_UNEXPECTED_EOF_WHILE_READING)
        result = -1;
    if (result < 0 && *need == OP_NONE)
        NotePeerAlert();
    // Only a failure keeps its queue entries, for GetErrorText; anything else left there would
    // be reported later as the reason of some other connection's failure.
    if (result == 0 || *need != OP_NONE)
        ERR_clear_error();
    return result;
}

void CSSLSocketOp::NotePeerAlert()
{
    unsigned long error = ERR_peek_last_error();
    if (ERR_GET_LIB(error) != ERR_LIB_SSL || ERR_GET_REASON(error) <= SSL_AD_REASON_OFFSET)
        return;
    switch (ERR_GET_REASON(error) - SSL_AD_REASON_OFFSET)
    {
    case SSL_AD_CERTIFICATE_REQUIRED:
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
        peerRefusedCertificate = true;
        break;
    default:
        break;
    }
}

int CSSLSocketOp::Write(const void* data, int length, int* need)
{
    if (!connectPreamble.empty())
        return WriteBehindPreamble(data, length, need);
    return WriteRecords(data, length, need);
}

int CSSLSocketOp::WriteBehindPreamble(const void* data, int length, int* need)
{
    // One SSL_write, so that the preamble and the first bytes share the stream's first record.
    size_t preamble = connectPreamble.size();
    std::string first = connectPreamble;
    if (length > 0)
        first.append(static_cast<const char*>(data), static_cast<size_t>(length));
    int taken = WriteRecords(first.data(), static_cast<int>(first.size()), need);
    if (taken < 0)
        return -1;
    connectPreamble.erase(0, std::min(static_cast<size_t>(taken), preamble));
    if (static_cast<size_t>(taken) > preamble || (length == 0 && connectPreamble.empty()))
        return taken - static_cast<int>(preamble);
    // Nothing of the caller's was taken: the write waits for the output to leave.
    *need = OP_WRITE;
    return -1;
}

bool CSSLSocketOp::PreambleWaits() const
{
    return !connectPreamble.empty() && ssl != nullptr && SSL_is_init_finished(ssl) == 1;
}

int CSSLSocketOp::WriteRecords(const void* data, int length, int* need)
{
    int fits = PayloadThatFits(OUTPUT_LIMIT - static_cast<int>(std::min<size_t>(output.Size(), OUTPUT_LIMIT)));
    if (fits == 0)
    {
        *need = OP_WRITE;
        return -1;
    }
    int payload = std::min(length, fits);
    // Room for every record of the burst at once; should it fail, the output's own growth
    // reports the shortage.
    int records = (payload + SSL_READ_SIZE - 1) / SSL_READ_SIZE;
    output.Reserve(output.Size() + static_cast<size_t>(payload + records * RECORD_OVERHEAD));
    ERR_clear_error();
    int result = SSL_write(ssl, data, payload);
    if (result > 0)
    {
        *need = OP_NONE;
        return result;
    }
    // The output takes every byte, so only a handshake inside the write can make it wait, and
    // then for input.
    int sslError = SSL_get_error(ssl, result);
    *need = sslError == SSL_ERROR_WANT_READ ? OP_READ : sslError == SSL_ERROR_WANT_WRITE ? OP_WRITE : OP_NONE;
    if (*need != OP_NONE)
        ERR_clear_error();
    return -1;
}

int CSSLSocketOp::PayloadThatFits(int room)
{
    const int recordSpace = SSL_READ_SIZE + RECORD_OVERHEAD;
    int rest = room % recordSpace;
    return room / recordSpace * SSL_READ_SIZE + (rest > RECORD_OVERHEAD ? rest - RECORD_OVERHEAD : 0);
}

int CSSLSocketOp::Flush(int* need)
{
    // A preamble no write has carried yet goes alone, once the handshake is done.
    if (PreambleWaits() && WriteBehindPreamble(nullptr, 0, need) < 0 && *need == OP_NONE)
        return -1;
    *need = OP_NONE;
    if (output.Size() == 0)
        return 0;
    ssize_t count = write(fd, output.Data(), output.Size());
    if (count < 0)
    {
        int error = errno;
        if (error != EAGAIN && error != EINTR)
        {
            socketError = error;
            return -1;
        }
        count = 0;
    }
    output.Consume(static_cast<size_t>(count));
    reachedPeer = reachedPeer || count > 0;
    if (output.Size() != 0)
        *need = OP_WRITE;
    return static_cast<int>(count);
}

bool CSSLSocketOp::EndOutput()
{
    // Once only, and only on a connection whose handshake is done: a close_notify before that
    // would be a protocol error. Bytes of the alert go into the output, as every record does.
    if (ssl == nullptr || pendingOperation != OP_NONE || (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) != 0)
        return true;
    // The stream's end comes after its preamble.
    int need = OP_NONE;
    if (PreambleWaits() && WriteBehindPreamble(nullptr, 0, &need) < 0 && need == OP_NONE)
        return false;
    ERR_clear_error();
    int result = SSL_shutdown(ssl);
    // Neither an answer nor a failure here concerns the relay: the alert is out or the
    // connection is broken, which the next read or flush reports.
    ERR_clear_error();
    return result >= 0;
}

int CSSLSocketOp::Drain(int* need)
{
    static char scratch[SSL_READ_SIZE];
    ERR_clear_error();
    int result = SSL_read(ssl, scratch, sizeof(scratch));
    int sslError = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, result);
    // A ticket or key update is taken in without a byte for the caller: a wait like any other.
    *need = sslError == SSL_ERROR_WANT_READ ? OP_READ : sslError == SSL_ERROR_WANT_WRITE ? OP_WRITE : OP_NONE;
    ERR_clear_error();
    if (result <= 0 && *need == OP_NONE)
        return sslError == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    return result > 0 ? result : -1;
}

bool CSSLSocketOp::EndAwaitsAnswer() const
{
    return ssl != nullptr && SSL_get_shutdown(ssl) == SSL_SENT_SHUTDOWN;
}

bool CSSLSocketOp::HasPendingOutput() const
{
    return output.Size() != 0 || PreambleWaits();
}

size_t CSSLSocketOp::OutputStorage() const
{
    return output.Capacity();
}

int CSSLSocketOp::PendingOperation()
{
    return pendingOperation;
}

int CSSLSocketOp::Resume(int* result, int* need)
{
    int operation = pendingOperation;
    if (operation == OP_NONE)
        return OP_NONE;
    *result = Handshake(operation, need);
    return operation;
}

int CSSLSocketOp::GetReadSize()
{
    return SSL_READ_SIZE;
}

bool CSSLSocketOp::HasBufferedData()
{
    // Decrypted bytes, and records read ahead but not decrypted yet, are invisible to the
    // reactor. A partial record counts too: reading it costs one read that finds the socket empty.
    return ssl != nullptr && SSL_has_pending(ssl) == 1;
}

int CSSLSocketOp::Handshake(int operation, int* need)
{
    pendingOperation = OP_NONE;
    if (Flush(need) < 0)
        return -1;
    if (*need == OP_WRITE)
    {
        // The peer answers nothing before it has the whole flight.
        pendingOperation = operation;
        return -1;
    }
    // Once the tunnel stands, the ClientHello goes out in the same call that read the proxy's answer.
    if (tunnel.IsOpening() && tunnel.Step(need) < 0)
    {
        if (*need != OP_NONE)
            pendingOperation = operation;
        return -1;
    }
    int sslError = SSL_ERROR_NONE;
    int result = HandshakeStep(operation, &sslError);
    if (result > 0)
    {
        *need = OP_NONE;
        return result;
    }
    bool waits = result < 0 && (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE);
    // Only a failure keeps its queue entries, for GetErrorText.
    if (waits)
        ERR_clear_error();
    if (!waits)
        NotePeerAlert();
    // A handshake that returns 0 was shut down before it finished: a failure, not a connection
    // that may carry data (and must not be counted as established).
    if (!waits || Flush(need) < 0)
    {
        *need = OP_NONE;
        return -1;
    }
    pendingOperation = operation;
    if (*need != OP_WRITE)
        *need = sslError == SSL_ERROR_WANT_READ ? OP_READ : OP_WRITE;
    return -1;
}

int CSSLSocketOp::HandshakeStep(int operation, int* sslError)
{
    ERR_clear_error();
    int result = operation == OP_CONNECT ? SSL_connect(ssl) : SSL_accept(ssl);
    *sslError = SSL_get_error(ssl, result);
    if (result == 1)
        FinishHandshake();
    return result;
}

void CSSLSocketOp::FinishHandshake()
{
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    g_Logger.Log(LOG_INFO) << "SSL connection with " << AddressToString(peer) << " using "
                           << SSL_CIPHER_get_name(cipher) << " (" << SSL_CIPHER_get_bits(cipher, nullptr) << " bits)";
    if (SSL_session_reused(ssl) == 1)
        g_Logger.Log(LOG_DEBUG) << "SSL session with " << AddressToString(peer) << " resumed";
}

std::string CSSLSocketOp::GetErrorText()
{
    if (tunnel.IsOpening())
        return tunnel.GetErrorText();
    // A failed write or read may have taken the socket's error already: report what it saw.
    // Without one (an alert, a certificate refused) the socket part is left out.
    int error = SocketErrorOr(fd, socketError);
    std::string text = "Error during SSL communication: ";
    if (error != 0)
        text += "Socket error: \"" + SocketErrorText(error) + "\", ";
    text += "SSL error: \"" + GetSslErrorQueueText() + "\"";
    if (!refusedCertificate.empty())
        text += ", certificate rejected: " + refusedCertificate;
    return text;
}

bool CSSLSocketOp::KeyIsPinned(X509* certificate) const
{
    return keyPins == nullptr || keyPins->empty() || KeyMatchesPin(certificate, *keyPins);
}

void CSSLSocketOp::NoteRefusedCertificate(const std::string& reason, int verifyError, X509* certificate)
{
    refusedCertificate = "\"" + reason + "\"";
    // A name that does not match says which name it was checked against.
    if (verifyError == X509_V_ERR_HOSTNAME_MISMATCH || verifyError == X509_V_ERR_IP_ADDRESS_MISMATCH)
        refusedCertificate += ", name checked \"" + EscapeControlBytes(sessionTarget.name) + "\"";
    if (certificate != nullptr)
        refusedCertificate += ", subject \"" + NameText(X509_get_subject_name(certificate)) + "\", issuer \"" +
                              NameText(X509_get_issuer_name(certificate)) + "\"";
}

int CSSLSocketOp::GetFailureStage(int* proxyStatus)
{
    if (tunnel.IsOpening())
        return tunnel.GetFailureStage(proxyStatus);
    *proxyStatus = -1;
    if (peerRefusedCertificate)
        return STAGE_VERIFY;
    if (ssl == nullptr)
        return STAGE_OTHER;
    // Through a proxy the tunnel stood, so the way to the target was open: whatever fails
    // after the proxy's answer belongs to the handshake, whether or not our first bytes had
    // left before the failure showed.
    if (!reachedPeer && !tunnelled)
        return STAGE_TARGET_CONNECT;
    return SSL_get_verify_result(ssl) != X509_V_OK ? STAGE_VERIFY : STAGE_HANDSHAKE;
}

int CSSLSocketOp::GetHandshakeKind()
{
    if (ssl == nullptr || !SSL_is_init_finished(ssl))
        return HANDSHAKE_NONE;
    return SSL_session_reused(ssl) == 1 ? HANDSHAKE_RESUMED : HANDSHAKE_FULL;
}

void CSSLSocketOp::Close()
{
    CloseSsl();
}

void CSSLSocketOp::CloseSsl()
{
    if (ssl != nullptr)
    {
        g_Logger.Log(LOG_DEBUG) << "Closing SSL in state " << SSL_state_string_long(ssl);
        // No SSL_shutdown: no close_notify is sent. OpenSSL is told the end was orderly all the
        // same, or it would take the missing alert for a broken session and spoil the one the
        // cache keeps (since TLS 1.1 a session outlives a connection closed that way). A fatal
        // alert either way has spoilt the session already. Freeing ssl frees bio.
        SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_SENT_SHUTDOWN);
        SSL_free(ssl);
        ssl = nullptr;
        bio = nullptr;
        // The owner has asked for the failure text before closing; what is left belongs to
        // this connection and must not be reported as another one's reason.
        ERR_clear_error();
        // The attached descriptor belongs to the transport from Attach on.
        if (fd >= 0)
            close(fd);
    }
    output.Consume(output.Size());
    tunnel.Release();
    // After SSL_free: the factory's session cache may take a session up to the last call.
    factory.reset();
}
