#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "socketop/HttpTunnel.h"
#include "socketop/PublicKeyPins.h"
#include "socketop/SessionCache.h"
#include "socketop/SocketOp.h"
#include "socketop/VerifiedChains.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
typedef struct x509_store_ctx_st X509_STORE_CTX;
typedef struct x509_st X509;

// Loads OpenSSL's error strings once per process; later calls do nothing.
void InitSslLibrary();
// The library's own version line: "OpenSSL 3.0.15 3 Sep 2024".
std::string SslLibraryVersion();
// Drains this thread's OpenSSL error queue into one text, entries joined by " >> ".
std::string GetSslErrorQueueText();
// LOG_ERROR: message + ": SSL error: " + the quoted queue text.
void LogSslError(const char* message);
// Keeps OpenSSL's own verdict; a refusal is noted with the transport of the connection.
int VerifyCallback(int preverifyOk, X509_STORE_CTX* context);

// TLS over one socket, server side after AttachAccepted, client side after AttachConnecting,
// optionally behind an HTTP CONNECT tunnel. Created by CFactory and owned by whoever called
// Create; after an attach the descriptor belongs to the transport and is closed by Close or
// destruction.
//
// Full duplex: OpenSSL reads the socket itself, but everything it writes (records, handshake
// flights, alerts, tickets, key updates) goes into the transport's own output, which Flush
// sends. That output never refuses a byte, so OpenSSL never holds a half-written record and
// never asks to be called again with the same write: SSL_read is safe whatever waits on the
// output, and a Write that finds the output full simply waits for Flush. Write hands OpenSSL
// only as much as fits into OUTPUT_LIMIT, records and their overhead included, so the output
// stays within that bound except for what OpenSSL writes on its own.
class CSSLSocketOp : public ISocketOp
{
public:
    enum
    {
        SSL_READ_SIZE = 16384,
        // What one record may add to its payload, at most.
        RECORD_OVERHEAD = 320,
        // What one socket read may take (four full records).
        READ_AHEAD_SIZE = 4 * (SSL_READ_SIZE + RECORD_OVERHEAD),
        // Ciphertext kept for the socket before a Write waits for Flush: the records of one
        // full transfer buffer, sent in one system call.
        OUTPUT_LIMIT = 4 * (SSL_READ_SIZE + RECORD_OVERHEAD)
    };

    // Owns one SSL context, set up once with UseHostCertificate (a side that accepts TLS
    // clients) or UseCaCertificate (a side that connects to a TLS server) before Create. A
    // connecting side may then name its target, present a certificate of its own, raise the
    // lowest version it offers, give credentials for the HTTP proxy, and keep its targets'
    // sessions (ReuseSessions); the transports it creates then offer each target its last one.
    //
    // Held by a shared_ptr, the factory is shared with every transport it made, until that
    // transport closes: a reload may drop it while connections made from it, lingering ones
    // included, still need its context, session cache and key pins, and it goes with the last
    // of them. A factory held otherwise must outlive its transports.
    class CFactory : public ISocketOp::IFactory, public std::enable_shared_from_this<CFactory>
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
        // After UseCaCertificate: keep one session per target in memory, from now until the
        // context is freed. Logs its own failure.
        bool ReuseSessions();
        // The target's name, sent as SNI unless it is an IP address; with verify the target's
        // certificate must also be valid for that name or address. Logs its own failure.
        bool UseTargetName(const std::string& name, bool verify);
        // A certificate (the chain may follow the leaf) and its PEM key, presented when the
        // target asks for one. Read now; logs its own failure, naming the file.
        bool UseClientCertificate(const char* chainFile, const char* keyFile);
        // After UseCaCertificate: the target's own certificate must also carry one of these keys
        // (ParsePublicKeyPins). Logs its own failure.
        bool UsePublicKeyPins(const std::string& pins);
        // After UseCaCertificate: the PEM CRLs in file are read now, and every certificate of
        // the target's chain below the CA must be on none of them; a chain without a current CRL
        // of its issuer fails. Logs its own failure, naming the file.
        bool UseRevocationList(const char* file);
        // The lowest protocol version offered, as OpenSSL numbers them (TLS1_2_VERSION).
        bool SetMinimumVersion(int version);
        // The token of a Proxy-Authorization field for HTTP proxies (BasicProxyCredentials).
        void UseProxyCredentials(const std::string& credentials) { proxyCredentials = credentials; }
        ISocketOp* Create() override;

        SSL_CTX* context;  // owned; null until set up and after a failed set-up
        // Null unless ReuseSessions succeeded; the context points at it until FreeContext.
        std::unique_ptr<CSessionCache> sessions;
        std::string serverName;        // sent as SNI; empty: none
        std::string targetName;        // names every session kept, with the address
        std::string proxyCredentials;  // empty: the HTTP proxy is sent none
        std::vector<CKeyDigest> keyPins;  // empty: any key the chain check accepts
        // Null unless the context verifies its targets; the context points at it until FreeContext.
        std::unique_ptr<CVerifiedChains> verifiedChains;

    private:
        bool FailCaCertificate();
        bool VerifyTargets();
    };

    CSSLSocketOp();
    ~CSSLSocketOp() override;

    int AttachAccepted(int fd, const CAddress* peer, int* need) override;
    int AttachConnecting(int fd, const CAddress* target, int viaProxy, int* need) override;
    int Read(void* buffer, int length, int* need) override;
    int Write(const void* data, int length, int* need) override;
    int Flush(int* need) override;
    bool HasPendingOutput() const override;
    bool EndOutput() override;
    int Drain(int* need) override;
    bool EndAwaitsAnswer() const override;
    int PendingOperation() override;
    int Resume(int* result, int* need) override;
    int GetReadSize() override;
    bool HasBufferedData() override;
    std::string GetErrorText() override;
    void Close() override;
    int GetFailureStage(int* proxyStatus) override;
    int GetHandshakeKind() override;

    // The memory the output holds now: none once everything has been sent.
    size_t OutputStorage() const;

    // Why a certificate was not accepted, and its names, for GetErrorText.
    void NoteRefusedCertificate(const std::string& reason, int verifyError, X509* certificate);
    // True without pins; else whether the certificate's key is one of them.
    bool KeyIsPinned(X509* certificate) const;

    // How much payload one SSL_write may take when room bytes of output are free.
    static int PayloadThatFits(int room);

private:
    // Ciphertext waiting for the socket: one contiguous run [head, tail) of storage. Grows for
    // whatever OpenSSL writes and gives its storage back when it runs empty, so an idle
    // connection holds none.
    class COutput
    {
    public:
        COutput() = default;
        ~COutput();
        COutput(const COutput&) = delete;
        COutput& operator=(const COutput&) = delete;

        static constexpr size_t PAGE = 4096;

        // Room for total pending bytes in all; false when the storage cannot grow.
        bool Reserve(size_t total);
        bool Append(const void* bytes, size_t length);
        void Consume(size_t length);
        const unsigned char* Data() const { return storage + head; }
        size_t Size() const { return tail - head; }
        size_t Capacity() const { return capacity; }

    private:
        unsigned char* storage = nullptr;  // owned, malloc'd
        size_t capacity = 0;
        size_t head = 0;
        size_t tail = 0;
    };

    class CSocketBio;

    bool CreateSsl(SSL_CTX* context);
    void Attach(int fd, const CAddress* address);
    // One step of a pending attach: what an earlier step wrote leaves first, then the tunnel
    // or the handshake goes on, and what it wrote is sent at once. A finished handshake
    // leaves its last flight in the output, to go out with the first bytes after it.
    int Handshake(int operation, int* need);
    int HandshakeStep(int operation, int* sslError);
    // After a failed call, before the error queue is read: whether the peer's alert refused
    // our certificate (or sent none when one was required).
    void NotePeerAlert();
    // Logs the connection, and whether it resumed an earlier session.
    void FinishHandshake();
    // The preamble (SendOnConnect), held from the end of the connect until the first write,
    // whose bytes follow it in the same record as they would in one write: alone when a flush
    // or the stream's end comes first. The bytes of the caller's it took, or -1 with need.
    int WriteBehindPreamble(const void* data, int length, int* need);
    // The handshake is done and the preamble has not gone into the output yet.
    bool PreambleWaits() const;
    // Write without a preamble.
    int WriteRecords(const void* data, int length, int* need);
    void CloseSsl();

    SSL* ssl;  // owned; owns bio
    BIO* bio;  // reads the socket, writes into output
    COutput output;
    int pendingOperation;  // OP_CONNECT or OP_ACCEPT while an attach waits, else OP_NONE
    // The last socket read took less than it asked for: the kernel had nothing more then.
    bool inputDrained;
    // errno of the last failed socket call, which may have consumed the socket's own error.
    int socketError;
    // The socket has taken bytes of ours: its connect had finished.
    bool reachedPeer;
    // The socket leads to an HTTP proxy, whose tunnel comes before the handshake.
    bool tunnelled;
    // The peer's alert refused the certificate we presented, or the lack of one: a failure of
    // the set-up even where it arrives after our side of the handshake has finished (TLS 1.3).
    bool peerRefusedCertificate;
    // Opening only on a connecting side whose socket leads to an HTTP proxy.
    CHttpTunnel tunnel;
    std::string proxyCredentials;  // copied from the factory, for the tunnel
    // The factory this transport came from while it is open, when a shared_ptr holds it (see
    // CFactory); null otherwise, the factory then outliving the transport by its owner's care.
    std::shared_ptr<const CFactory> factory;
    const std::vector<CKeyDigest>* keyPins;  // the factory's
    // The peer and the name of a connecting side, which its session is kept under.
    CSessionTarget sessionTarget;
    // Empty, or the verify result and the subject and issuer of the certificate it refused.
    std::string refusedCertificate;
};
