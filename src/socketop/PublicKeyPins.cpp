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

bool DecodePin(const std::string& word, CKeyDigest& digest)
{
    const size_t prefixLength = sizeof(PIN_PREFIX) - 1;
    if (word.compare(0, prefixLength, PIN_PREFIX) != 0 || word.size() != prefixLength + PIN_BASE64_LENGTH)
        return false;
    std::string base64 = word.substr(prefixLength);
    // EVP_DecodeBlock takes "==" as well and gives padding as zero bytes: exactly one "=" at
    // the end is what 32 bytes encode to.
    if (base64.back() != '=' || base64[PIN_BASE64_LENGTH - 2] == '=')
        return false;
    unsigned char decoded[PIN_BASE64_LENGTH];
    int length = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(base64.data()),
                                 static_cast<int>(base64.size()));
    if (length != static_cast<int>(digest.size()) + 1)
        return false;
    std::copy(decoded, decoded + digest.size(), digest.begin());
    return true;
}

bool KeyDigest(X509* certificate, CKeyDigest& digest)
{
    unsigned char* der = nullptr;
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
    return ParseWordList(text, " \t;", DecodePin, pins);
}

bool IsPublicKeyPinList(const std::string& text)
{
    std::vector<CKeyDigest> pins;
    return ParsePublicKeyPins(text, pins);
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
    unsigned char encoded[PIN_BASE64_LENGTH + 1];
    EVP_EncodeBlock(encoded, digest.data(), static_cast<int>(digest.size()));
    return PIN_PREFIX + std::string(reinterpret_cast<char*>(encoded), PIN_BASE64_LENGTH);
}
