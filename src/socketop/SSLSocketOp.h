#pragma once

#include <string>

#include "socketop/SocketOp.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
typedef struct x509_store_ctx_st X509_STORE_CTX;

class CHttpClient;

// Loads OpenSSL's error strings once per process; later calls do nothing.
void InitSslLibrary();
// Drains this thread's OpenSSL error queue into one text, entries joined by " >> ".
std::string GetSslErrorQueueText();
// LOG_ERROR: message + ": SSL error: " + the quoted queue text.
void LogSslError(const char* message);
// Keeps OpenSSL's own verdict.
int VerifyCallback(int preverifyOk, X509_STORE_CTX* context);

// TLS over one socket, server side after AttachAccepted, client side after AttachConnecting,
// optionally behind an HTTP CONNECT tunnel. Created by CFactory and owned by whoever called
// Create; after an attach the descriptor belongs to the SSL object and is closed when the SSL
// object is freed (Close or destruction).
class CSSLSocketOp : public ISocketOp
{
public:
    enum
    {
        SSL_READ_SIZE = 16384,
        // What one socket read may take (four full records).
        READ_AHEAD_SIZE = 4 * (SSL_READ_SIZE + 320)
    };

    // Owns one SSL context, set up once with UseHostCertificate (a side that accepts TLS
    // clients) or UseCaCertificate (a side that connects to a TLS server) before Create.
    class CFactory : public ISocketOp::IFactory
    {
    public:
        CFactory();
        ~CFactory() override;
        CFactory(const CFactory&) = delete;
        CFactory& operator=(const CFactory&) = delete;

        bool CreateContext();
        void FreeContext();
        bool UseHostCertificate(const char* chainFile, const char* keyFile);
        // Either or both of a PEM file and DER bytes; with neither the context verifies nothing.
        bool UseCaCertificate(const char* caFile, const unsigned char* der, int derLength);
        ISocketOp* Create() override;

        SSL_CTX* context;  // owned; null until set up and after a failed set-up

    private:
        bool FailCaCertificate();
    };

    CSSLSocketOp();
    ~CSSLSocketOp() override;

    int AttachAccepted(int fd, const CAddress* peer, int* need) override;
    int AttachConnecting(int fd, const CAddress* target, int viaProxy, int* need) override;
    int Read(void* buffer, int length, int* need) override;
    int Write(const void* data, int length, int* need) override;
    int PendingOperation() override;
    int Resume(int* result, int* need) override;
    int GetReadSize() override;
    bool HasBufferedData() override;
    std::string GetErrorText() override;
    void Close() override;

private:
    bool CreateSsl(SSL_CTX* context);
    void Attach(int fd, const CAddress* address);
    // Runs operation once; a want-read or want-write records it with its buffer for Resume.
    int Perform(int operation, void* buffer, int length, int* need);
    int ConnectStep(int* sslError);
    int AcceptStep(int* sslError);
    // Logs the connection and lets later reads take several records at once.
    void FinishHandshake();
    void CloseSsl();

    SSL* ssl;  // owned; frees bio, which closes fd once attached
    BIO* bio;  // owned by ssl
    int pendingOperation;
    // Not owned: the caller keeps it valid and unchanged until Resume finishes the operation,
    // because OpenSSL requires a retried SSL_read or SSL_write to pass the same buffer.
    void* pendingBuffer;
    int pendingLength;
    bool tunnelDone;
    // The last call that reads from the socket (handshake, read, peek) ended wanting more
    // input: whatever raw bytes OpenSSL holds then are an incomplete record.
    bool inputStarved;
    // Owned. Lives while the tunnel is being opened, and after it failed so that
    // GetErrorText can report why.
    CHttpClient* tunnelClient;
};
