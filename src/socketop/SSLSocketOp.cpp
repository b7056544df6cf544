#include "socketop/SSLSocketOp.h"

#include <new>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "log/Logger.h"
#include "reactor/SocketUtils.h"
#include "socketop/HttpClient.h"

namespace
{

bool sslLibraryInitialized = false;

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

int VerifyCallback(int preverifyOk, X509_STORE_CTX*)
{
    return preverifyOk;
}

CSSLSocketOp::CFactory::CFactory() : context(nullptr) {}

CSSLSocketOp::CFactory::~CFactory()
{
    FreeContext();
}

bool CSSLSocketOp::CFactory::CreateContext()
{
    context = SSL_CTX_new(TLS_method());
    return context != nullptr;
}

void CSSLSocketOp::CFactory::FreeContext()
{
    if (context != nullptr)
        SSL_CTX_free(context);
    context = nullptr;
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
    {
        if (caFile != nullptr)
            SSL_CTX_set_verify(context, SSL_VERIFY_PEER, VerifyCallback);
        return true;
    }
    if (!AddDerCertificate(context, der, derLength))
        return FailCaCertificate();
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, VerifyCallback);
    return true;
}

bool CSSLSocketOp::CFactory::FailCaCertificate()
{
    LogSslError("Error reading CA certificate");
    FreeContext();
    return false;
}

ISocketOp* CSSLSocketOp::CFactory::Create()
{
    CSSLSocketOp* op = new (std::nothrow) CSSLSocketOp();
    if (op == nullptr)
        return nullptr;
    if (!op->CreateSsl(context))
    {
        delete op;
        return nullptr;
    }
    return op;
}

CSSLSocketOp::CSSLSocketOp()
    : ssl(nullptr),
      bio(nullptr),
      pendingOperation(OP_NONE),
      pendingBuffer(nullptr),
      pendingLength(0),
      tunnelDone(true),
      inputStarved(false),
      tunnelClient(nullptr)
{
}

CSSLSocketOp::~CSSLSocketOp()
{
    CloseSsl();
}

bool CSSLSocketOp::CreateSsl(SSL_CTX* context)
{
    ssl = SSL_new(context);
    if (ssl == nullptr)
        return false;
    // No descriptor yet; Attach hands the real one over with BIO_CLOSE.
    bio = BIO_new_socket(-1, BIO_NOCLOSE);
    if (bio == nullptr)
    {
        CloseSsl();
        return false;
    }
    SSL_set_bio(ssl, bio, bio);
    // OpenSSL may take from the socket everything that has arrived in one read instead of each
    // record's header and body in two, so a flight of handshake records or a stream of data
    // costs one system call per READ_AHEAD_SIZE bytes. Records it has taken but not decrypted
    // are reported by HasBufferedData like decrypted bytes.
    SSL_set_default_read_buffer_len(ssl, READ_AHEAD_SIZE);
    SSL_set_read_ahead(ssl, 1);
    return true;
}

void CSSLSocketOp::Attach(int fd, const CAddress* address)
{
    this->fd = fd;
    peer = *address;
    BIO_int_ctrl(bio, BIO_C_SET_FD, BIO_CLOSE, fd);
}

int CSSLSocketOp::AttachAccepted(int fd, const CAddress* peer, int* need)
{
    Attach(fd, peer);
    return Perform(OP_ACCEPT, nullptr, 0, need);
}

int CSSLSocketOp::AttachConnecting(int fd, const CAddress* target, int viaProxy, int* need)
{
    // peer is the final target even when the socket leads to the HTTP proxy.
    Attach(fd, target);
    if (viaProxy != 1)
    {
        tunnelDone = true;
        return Perform(OP_CONNECT, nullptr, 0, need);
    }
    tunnelDone = false;
    tunnelClient = StartTunnelClient(fd, *target);
    if (tunnelClient == nullptr)
    {
        *need = OP_NONE;
        return -1;
    }
    return Perform(OP_CONNECT, nullptr, 0, need);
}

int CSSLSocketOp::Read(void* buffer, int length, int* need)
{
    return Perform(OP_READ, buffer, length, need);
}

int CSSLSocketOp::Write(const void* data, int length, int* need)
{
    // Only ever passed back to SSL_write, which takes it as const again.
    return Perform(OP_WRITE, const_cast<void*>(data), length, need);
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
    *result = Perform(operation, pendingBuffer, pendingLength, need);
    return operation;
}

int CSSLSocketOp::GetReadSize()
{
    return SSL_READ_SIZE;
}

bool CSSLSocketOp::HasBufferedData()
{
    // Decrypted bytes inside the SSL object are invisible to the reactor.
    if (ssl == nullptr)
        return false;
    if (SSL_pending(ssl) != 0)
        return true;
    // So are whole records that read-ahead took from the socket but nothing has decrypted yet.
    // After a call that wanted more input, what is held is an incomplete record, and the socket
    // reports the rest. Otherwise the peek decrypts what is there; it waits for nothing. A peek
    // that fails for another reason says yes, so that the next Read meets the same state and
    // reports it (a closed stream, an alert).
    // Nor is anything peeked while an operation waits to be resumed: it must meet the SSL
    // object as it left it.
    if (inputStarved || pendingOperation != OP_NONE || !SSL_has_pending(ssl))
        return false;
    unsigned char first;
    ERR_clear_error();
    int result = SSL_peek(ssl, &first, 1);
    if (result > 0)
        return true;
    inputStarved = SSL_get_error(ssl, result) == SSL_ERROR_WANT_READ;
    ERR_clear_error();
    return !inputStarved;
}

int CSSLSocketOp::Perform(int operation, void* buffer, int length, int* need)
{
    int result = -1;
    int sslError = SSL_ERROR_NONE;
    switch (operation)
    {
    case OP_READ:
        ERR_clear_error();
        result = SSL_read(ssl, buffer, length);
        sslError = SSL_get_error(ssl, result);
        break;
    case OP_WRITE:
        ERR_clear_error();
        result = SSL_write(ssl, buffer, length);
        sslError = SSL_get_error(ssl, result);
        break;
    case OP_CONNECT:
        result = ConnectStep(&sslError);
        break;
    case OP_ACCEPT:
        result = AcceptStep(&sslError);
        break;
    }
    // A handshake that returns 0 was shut down before it finished: a failure, not a connection
    // that may carry data (and must not be counted as established).
    if (result == 0 && (operation == OP_CONNECT || operation == OP_ACCEPT))
        result = -1;
    if (operation != OP_WRITE)
        inputStarved = result < 0 && sslError == SSL_ERROR_WANT_READ;
    if (result < 0 && (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE))
    {
        pendingOperation = operation;
        pendingBuffer = buffer;
        pendingLength = length;
        *need = sslError == SSL_ERROR_WANT_READ ? OP_READ : OP_WRITE;
    }
    else
    {
        pendingOperation = OP_NONE;
        pendingBuffer = nullptr;
        pendingLength = 0;
        *need = OP_NONE;
    }
    // Only a failure keeps its queue entries, for GetErrorText; anything else left there would
    // be reported later as the reason of some other connection's failure.
    if (result >= 0 || *need != OP_NONE)
        ERR_clear_error();
    return result;
}

int CSSLSocketOp::ConnectStep(int* sslError)
{
    if (!tunnelDone)
    {
        switch (tunnelClient->Step())
        {
        case CHttpClient::STEP_WANT_READ:
            *sslError = SSL_ERROR_WANT_READ;
            return -1;
        case CHttpClient::STEP_WANT_WRITE:
            *sslError = SSL_ERROR_WANT_WRITE;
            return -1;
        case CHttpClient::STEP_FAILED:
            // The client stays so that GetErrorText can report the tunnel's failure.
            *sslError = SSL_ERROR_NONE;
            return -1;
        case CHttpClient::STEP_DONE:
            // The ClientHello goes out in the same call that read the proxy's answer.
            delete tunnelClient;
            tunnelClient = nullptr;
            tunnelDone = true;
            break;
        }
    }
    ERR_clear_error();
    int result = SSL_connect(ssl);
    *sslError = SSL_get_error(ssl, result);
    if (result == 1)
        FinishHandshake();
    return result;
}

int CSSLSocketOp::AcceptStep(int* sslError)
{
    ERR_clear_error();
    int result = SSL_accept(ssl);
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
    // Before TLS 1.3 a renegotiation can run inside a write, which nothing follows with a
    // read; reading exactly one record at a time keeps whatever comes after it in the socket.
    if (SSL_version(ssl) < TLS1_3_VERSION)
        SSL_set_read_ahead(ssl, 0);
}

std::string CSSLSocketOp::GetErrorText()
{
    if (tunnelDone)
        return "Error during SSL communication: Socket error: \"" + GetSocketErrorText(fd) + "\", SSL error: \"" +
               GetSslErrorQueueText() + "\"";
    if (tunnelClient == nullptr)
        return "Error connecting to HTTP proxy: internal error";
    return "Error connecting to HTTP proxy: " + tunnelClient->GetErrorText();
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
        // No SSL_shutdown: no close_notify is sent. Freeing ssl frees bio, which closes fd.
        SSL_free(ssl);
        ssl = nullptr;
        bio = nullptr;
        // The owner has asked for the failure text before closing; what is left belongs to
        // this connection and must not be reported as another one's reason.
        ERR_clear_error();
    }
    delete tunnelClient;
    tunnelClient = nullptr;
}
