#pragma once

// Throwaway certificate authorities for TLS tests: a fresh CA made at run time, or the build's
// demo CA (whose certificate is the one compiled into the daemon), issuing server certificates
// into a TempDir. Nothing here is ever written outside the folders the caller passes.

#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;
typedef struct ssl_ctx_st SSL_CTX;

namespace testsupport
{

// PEM files a TLS server loads: its certificate followed by the issuing CA, and its key.
struct ServerCertificate
{
    std::string chainFile;
    std::string keyFile;
};

// What a certificate is issued for: its subject's common name, its subjectAltName entries in
// OpenSSL's configuration form, and its extended key usage.
struct CertificateRequest
{
    std::string commonName = "127.0.0.1";
    std::string altNames = "IP:127.0.0.1";
    std::string usage = "serverAuth";
};

// A TLS server context that presents this certificate with its chain and key, for the tests'
// own servers; the caller frees it. Throws, naming `who`, when the files cannot be loaded.
SSL_CTX* NewServerContext(const ServerCertificate& certificate, const std::string& who);

// The pin (PublicKeyPin) of the first certificate in a PEM file; empty when it cannot be read.
std::string PinOf(const std::string& certificateFile);

class TestCa
{
public:
    // A new self-signed CA, unrelated to anything else; its certificate is written to
    // <folder>/<name>-ca.pem.
    TestCa(const TempDir& folder, const std::string& name);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // True when the build generated a demo CA (no deployment CA was given at configure time).
    static bool HasDemoCa();
    // Why tests that need the demo CA skip when it is missing.
    static const char* NoDemoCaReason();
    // The build's demo CA, loaded from the build tree; only valid when HasDemoCa().
    static std::unique_ptr<TestCa> LoadDemoCa();

    // A certificate for CN=commonName with subjectAltName IP:127.0.0.1, signed by this CA;
    // files <folder>/<name>.pem and <folder>/<name>.key.
    ServerCertificate Issue(const TempDir& folder, const std::string& name,
                            const std::string& commonName = "127.0.0.1") const;
    // The same, for any names and usage (a client certificate: usage "clientAuth").
    ServerCertificate Issue(const TempDir& folder, const std::string& name, const CertificateRequest& request) const;

    // A CRL of this CA in PEM form, current from an hour ago for a day, that revokes the first
    // certificate of each of these PEM files for reason keyCompromise (none: an empty CRL);
    // written to <folder>/<name>.crl, whose path is returned.
    std::string IssueCrl(const TempDir& folder, const std::string& name,
                         const std::vector<std::string>& revokedFiles) const;

    const std::string& CertificateFile() const { return certificateFile; }
    std::vector<unsigned char> CertificateDer() const;

private:
    TestCa(EVP_PKEY* key, X509* certificate, const std::string& certificateFile);

    EVP_PKEY* key;            // owned
    X509* certificate;        // owned
    std::string certificateFile;
};

}  // namespace testsupport

// Skips the current test, with the reason shown, when the build has no demo CA to sign with.
#define REQUIRE_DEMO_CA()                                                   \
    do                                                                      \
    {                                                                       \
        if (!::testsupport::TestCa::HasDemoCa())                            \
            GTEST_SKIP() << ::testsupport::TestCa::NoDemoCaReason();        \
    } while (0)
