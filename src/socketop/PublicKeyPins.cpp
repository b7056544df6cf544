/*
 * Reads public key pins, each "sha256//" followed by the base64 of a SHA-256 digest, and checks or
 * prints a certificate's pin. DecodePin checks the prefix, the length and the padding before it
 * decodes, and both the parser and the refusal text use it on each word of a list split at blanks,
 * tabs and ";". KeyDigest hashes the DER form of a certificate's public key. Matching a
 * certificate and printing its pin both start from that digest.
 */
#include "socketop/PublicKeyPins.h"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "common/Words.h"

namespace
{
const char PIN_PREFIX[] = "sha256//";
// The base64 of 32 bytes: 43 characters and one "=".
constexpr size_t PIN_BASE64_LENGTH = 44;

// why, when given, says in words what is wrong with a refused word.
bool DecodePin(const std::string& word, CKeyDigest& digest, std::string* why = nullptr)
{
    auto refuse = [why](const char* reason) {
        if (why != nullptr)
            *why = reason;
        return false;
    };
    // sizeof counts the closing NUL, so this is 8, the length of "sha256//".
    const size_t prefixLength = sizeof(PIN_PREFIX) - 1;
    if (word.compare(0, prefixLength, PIN_PREFIX) != 0)
        return refuse("does not begin with sha256//");
    // 8 + 44 gives 52 characters in all.
    if (word.size() != prefixLength + PIN_BASE64_LENGTH)
        return refuse("is not sha256// and 44 characters of base64 (a SHA-256 digest)");
    std::string base64 = word.substr(prefixLength);
    // EVP_DecodeBlock takes "==" as well and gives padding as zero bytes: exactly one "=" at
    // the end is what 32 bytes encode to.
    if (base64.back() != '=' || base64[PIN_BASE64_LENGTH - 2] == '=')
        return refuse("does not end in exactly one \"=\", as the base64 of a SHA-256 digest does");
    // 44 base64 characters decode to at most 33 bytes, so this buffer has room.
    unsigned char decoded[PIN_BASE64_LENGTH];
    int length = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(base64.data()),
                                 static_cast<int>(base64.size()));
    // The single "=" comes back as one zero byte, so a good digest decodes to 32 + 1 = 33 bytes; a
    // bad character makes EVP_DecodeBlock return -1.
    if (length != static_cast<int>(digest.size()) + 1)
        return refuse("is not valid base64 after sha256//");
    std::copy(decoded, decoded + digest.size(), digest.begin());
    return true;
}

bool KeyDigest(X509* certificate, CKeyDigest& digest)
{
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the encoding; it is freed once it has been hashed.
    int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
    if (length <= 0)
        return false;
    SHA256(der, static_cast<size_t>(length), digest.data());
    OPENSSL_free(der);
    return true;
}
}  // namespace

bool ParsePublicKeyPins(const std::string& text, std::vector<CKeyDigest>& pins)
{
    return ParseWordList(
        text, " \t;", [](const std::string& word, CKeyDigest& digest) { return DecodePin(word, digest); }, pins);
}

std::string PublicKeyPinRefusal(const std::string& text)
{
    return ListRefusal(text, " \t;", [](const std::string& word, std::string& why) {
        CKeyDigest digest;
        return DecodePin(word, digest, &why);
    });
}

bool KeyMatchesPin(X509* certificate, const std::vector<CKeyDigest>& pins)
{
    CKeyDigest digest;
    return KeyDigest(certificate, digest) && std::find(pins.begin(), pins.end(), digest) != pins.end();
}

std::string PublicKeyPin(X509* certificate)
{
    CKeyDigest digest;
    if (!KeyDigest(certificate, digest))
        return std::string();
    // EVP_EncodeBlock writes 44 characters for 32 bytes, plus a closing NUL.
    unsigned char encoded[PIN_BASE64_LENGTH + 1];
    EVP_EncodeBlock(encoded, digest.data(), static_cast<int>(digest.size()));
    return PIN_PREFIX + std::string(reinterpret_cast<char*>(encoded), PIN_BASE64_LENGTH);
}
