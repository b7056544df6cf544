/*
 * Generates P-256 keys and X.509 certificates with OpenSSL for tests: a self-signed CA, leaf
 * certificates and CRLs it signs, and a loader for a demo CA whose file paths come from build
 * macros. Each TestCa owns one key and one certificate, and Issue and IssueCrl use both to sign
 * new objects that they write as PEM into a TempDir. Serials come from one process-wide counter,
 * so certificates made in one run do not share a serial. Failures throw std::runtime_error, except
 * in PinOf, which returns an empty string.
 */
#include "support/TestCa.h"

#include <cstdio>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "socketop/PublicKeyPins.h"

namespace testsupport
{

namespace
{

// A fresh EC key on the P-256 curve, which the caller frees with EVP_PKEY_free; it throws rather
// than returning null.
EVP_PKEY* NewKey()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr)
        throw std::runtime_error("cannot generate a test key");
    return key;
}

// Builds an extension from OpenSSL's configuration-string form, with issuer and subject set in the
// context so values such as "hash" and "keyid" can be computed from the subject's or the issuer's
// key, and appends it at the end (-1).
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr || X509_add_ext(certificate, extension, -1) != 1)
        throw std::runtime_error(std::string("cannot add certificate extension ") + value);
    // X509_add_ext stored its own copy, so the local extension is freed.
    X509_EXTENSION_free(extension);
}

// Valid from an hour ago (clock skew between the test and OpenSSL's check) for a day.
X509* NewCertificate(EVP_PKEY* key, const std::string& commonName, long serial)
{
    X509* certificate = X509_new();
    // The version is zero-based, so 2 means X.509 v3, which the extensions added afterwards
    // require.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    // A length of -1 makes OpenSSL take the string's own length, and a location of -1 appends the
    // entry.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // The certificate has no issuer name or signature yet; Sign adds both.
    return certificate;
}

// Copies the issuer's subject into the issuer name, then signs with SHA-256; for the self-signed
// CA, issuer and certificate are the same object.
void Sign(X509* certificate, X509* issuer, EVP_PKEY* issuerKey)
{
    X509_set_issuer_name(certificate, X509_get_subject_name(issuer));
    if (X509_sign(certificate, issuerKey, EVP_sha256()) <= 0)
        throw std::runtime_error("cannot sign a test certificate");
}

// Writes first and then, when second is non-null, second; Issue passes the leaf and then its CA,
// so the file is a chain. The file is closed before any throw.
void WritePem(const std::string& path, X509* first, X509* second)
{
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr)
        throw std::runtime_error("cannot write " + path);
    bool written = PEM_write_X509(file, first) == 1 && (second == nullptr || PEM_write_X509(file, second) == 1);
    fclose(file);
    if (!written)
        throw std::runtime_error("cannot write " + path);
}

// Writes the private key unencrypted (no cipher, no passphrase), so a server can load it without a
// prompt.
void WriteKey(const std::string& path, EVP_PKEY* key)
{
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr)
        throw std::runtime_error("cannot write " + path);
    bool written = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    fclose(file);
    if (!written)
        throw std::runtime_error("cannot write " + path);
}

// The first call returns 1001 and each later call returns one more; the CA and its leaves share
// the counter.
long NextSerial()
{
    static long serial = 1000;
    return ++serial;
}

}  // namespace

// Reads only the first certificate. A missing file or an unparsable PEM gives a null certificate
// and so an empty pin, and X509_free ignores null.
std::string PinOf(const std::string& certificateFile)
{
    FILE* file = fopen(certificateFile.c_str(), "r");
    X509* certificate = file != nullptr ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file != nullptr)
        fclose(file);
    std::string pin = certificate != nullptr ? PublicKeyPin(certificate) : std::string();
    X509_free(certificate);
    return pin;
}

// The chain file is read leaf first, then CA, as Issue writes it. On any failure the context is
// freed and OpenSSL's error queue is cleared so a later check does not see the stale errors.
SSL_CTX* NewServerContext(const ServerCertificate& certificate, const std::string& who)
{
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, certificate.chainFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, certificate.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    {
        SSL_CTX_free(context);
        ERR_clear_error();
        throw std::runtime_error(who + " cannot load " + certificate.chainFile);
    }
    return context;
}

// Members are initialised in declaration order, so key exists before the body uses it to make and
// sign the certificate.
TestCa::TestCa(const TempDir& folder, const std::string& name)
    : key(NewKey()), certificate(nullptr), certificateFile(folder.File(name + "-ca.pem"))
{
    certificate = NewCertificate(key, name + " test CA", NextSerial());
    AddExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The subject key identifier is what each leaf's authorityKeyIdentifier "keyid" copies in
    // Issue.
    AddExtension(certificate, certificate, NID_subject_key_identifier, "hash");
    // Self-signed: the CA is its own issuer and signs with its own key.
    Sign(certificate, certificate, key);
    WritePem(certificateFile, certificate, nullptr);
}

// Takes ownership of an already loaded key and certificate; only LoadDemoCa calls it.
TestCa::TestCa(EVP_PKEY* key, X509* certificate, const std::string& certificateFile)
    : key(key), certificate(certificate), certificateFile(certificateFile)
{
}

// Copying is deleted, so each key and certificate pair is freed exactly once.
TestCa::~TestCa()
{
    X509_free(certificate);
    EVP_PKEY_free(key);
}

// Decided at compile time: both demo CA macros must be defined.
bool TestCa::HasDemoCa()
{
#if defined(ZELVAN_DEMO_CA_KEY) && defined(ZELVAN_DEMO_CA_PEM)
    return true;
#else
    return false;
#endif
}

const char* TestCa::NoDemoCaReason()
{
    return "this build compiles in a deployment CA (ZELVAN_CA_CERT) whose key the tests do not have, "
           "so no target certificate can be signed for it";
}

// Reads the key and the certificate from the paths in the build macros. If either cannot be read,
// it frees whichever was read and throws; without the macros it throws with NoDemoCaReason's text.
std::unique_ptr<TestCa> TestCa::LoadDemoCa()
{
#if defined(ZELVAN_DEMO_CA_KEY) && defined(ZELVAN_DEMO_CA_PEM)
    FILE* file = fopen(ZELVAN_DEMO_CA_KEY, "r");
    EVP_PKEY* demoKey = file != nullptr ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
    if (file != nullptr)
        fclose(file);
    file = fopen(ZELVAN_DEMO_CA_PEM, "r");
    X509* demoCertificate = file != nullptr ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file != nullptr)
        fclose(file);
    if (demoKey == nullptr || demoCertificate == nullptr)
    {
        EVP_PKEY_free(demoKey);
        X509_free(demoCertificate);
        throw std::runtime_error("cannot load the build's demo CA");
    }
    return std::unique_ptr<TestCa>(new TestCa(demoKey, demoCertificate, ZELVAN_DEMO_CA_PEM));
#else
    throw std::runtime_error(NoDemoCaReason());
#endif
}

ServerCertificate TestCa::Issue(const TempDir& folder, const std::string& name, const std::string& commonName) const
{
    CertificateRequest request;
    request.commonName = commonName;
    return Issue(folder, name, request);
}

// The leaf gets CA:FALSE, the request's extended key usage and subjectAltName, and an authority
// key identifier from this CA. It is signed with the CA's key, and the leaf followed by the CA
// goes to <name>.pem while the unencrypted key goes to <name>.key.
ServerCertificate TestCa::Issue(const TempDir& folder, const std::string& name, const CertificateRequest& request) const
{
    EVP_PKEY* serverKey = NewKey();
    X509* server = NewCertificate(serverKey, request.commonName, NextSerial());
    AddExtension(server, certificate, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(server, certificate, NID_ext_key_usage, request.usage.c_str());
    AddExtension(server, certificate, NID_subject_alt_name, request.altNames.c_str());
    AddExtension(server, certificate, NID_authority_key_identifier, "keyid");
    Sign(server, certificate, key);
    ServerCertificate files{folder.File(name + ".pem"), folder.File(name + ".key")};
    WritePem(files.chainFile, server, certificate);
    WriteKey(files.keyFile, serverKey);
    X509_free(server);
    EVP_PKEY_free(serverKey);
    return files;
}

namespace
{
// Like PinOf's read, but it throws instead of returning null.
X509* ReadFirstCertificate(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "r");
    X509* read = file != nullptr ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file != nullptr)
        fclose(file);
    if (read == nullptr)
        throw std::runtime_error("cannot read the certificate " + path);
    return read;
}

// Builds one entry from the certificate's serial, the revocation date `when` and reason
// keyCompromise. The chain stops at the first failing step. add1_ext encodes its own copy, so the
// reason is freed in any case. Only a successful add0 gives the entry to the CRL, so on failure it
// is freed here.
void Revoke(X509_CRL* crl, const std::string& certificateFile, const ASN1_TIME* when)
{
    X509* revoked = ReadFirstCertificate(certificateFile);
    X509_REVOKED* entry = X509_REVOKED_new();
    ASN1_ENUMERATED* reason = ASN1_ENUMERATED_new();
    bool made = entry != nullptr && reason != nullptr &&
                X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(revoked)) == 1 &&
                X509_REVOKED_set_revocationDate(entry, const_cast<ASN1_TIME*>(when)) == 1 &&
                ASN1_ENUMERATED_set(reason, CRL_REASON_KEY_COMPROMISE) == 1 &&
                X509_REVOKED_add1_ext_i2d(entry, NID_crl_reason, reason, 0, 0) == 1 && X509_CRL_add0_revoked(crl, entry) == 1;
    ASN1_ENUMERATED_free(reason);
    X509_free(revoked);
    if (!made)
    {
        X509_REVOKED_free(entry);
        throw std::runtime_error("cannot revoke " + certificateFile);
    }
}
}  // namespace

// The CRL version is zero-based, so 1 means v2. lastUpdate also serves as every entry's revocation
// date. A throw from Revoke becomes made=false, so the times and the CRL are freed before the
// single throw at the end.
std::string TestCa::IssueCrl(const TempDir& folder, const std::string& name,
                             const std::vector<std::string>& revokedFiles) const
{
    X509_CRL* crl = X509_CRL_new();
    // With null, X509_gmtime_adj allocates a new time, which is freed below.
    ASN1_TIME* lastUpdate = X509_gmtime_adj(nullptr, -3600);
    ASN1_TIME* nextUpdate = X509_gmtime_adj(nullptr, 24 * 3600);
    bool made = crl != nullptr && lastUpdate != nullptr && nextUpdate != nullptr && X509_CRL_set_version(crl, 1) == 1 &&
                X509_CRL_set_issuer_name(crl, X509_get_subject_name(certificate)) == 1 &&
                X509_CRL_set1_lastUpdate(crl, lastUpdate) == 1 && X509_CRL_set1_nextUpdate(crl, nextUpdate) == 1;
    try
    {
        for (const std::string& file : revokedFiles)
            if (made)
                Revoke(crl, file, lastUpdate);
    }
    catch (...)
    {
        made = false;
    }
    // Entries are sorted by serial before signing, because the signature covers the encoded order.
    made = made && X509_CRL_sort(crl) == 1 && X509_CRL_sign(crl, key, EVP_sha256()) > 0;
    std::string path = folder.File(name + ".crl");
    // The file is opened only when everything before it succeeded.
    FILE* out = made ? fopen(path.c_str(), "w") : nullptr;
    made = out != nullptr && PEM_write_X509_CRL(out, crl) == 1;
    if (out != nullptr)
        fclose(out);
    ASN1_TIME_free(lastUpdate);
    ASN1_TIME_free(nextUpdate);
    X509_CRL_free(crl);
    if (!made)
        throw std::runtime_error("cannot write the test CRL " + path);
    return path;
}

// With der set to null, i2d_X509 allocates the buffer itself; the bytes are copied into the vector
// and the buffer is released with OPENSSL_free.
std::vector<unsigned char> TestCa::CertificateDer() const
{
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate, &der);
    if (length <= 0)
        throw std::runtime_error("cannot encode the CA certificate");
    std::vector<unsigned char> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

}  // namespace testsupport
