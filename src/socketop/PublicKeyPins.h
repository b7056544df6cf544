#pragma once

#include <array>
#include <string>
#include <vector>

typedef struct x509_st X509;

// The SHA-256 digest of a certificate's SubjectPublicKeyInfo: what a pin names. It stays the
// same when the certificate is renewed with the same key, and changes when the key does.
using CKeyDigest = std::array<unsigned char, 32>;

// Pins as curl writes them, "sha256//" and the base64 of the digest (44 characters, one "="),
// separated by blanks or by ";" as curl's own list is. At least one; pins is replaced only on
// success.
bool ParsePublicKeyPins(const std::string& text, std::vector<CKeyDigest>& pins);
// Why ParsePublicKeyPins refuses the text, in words; empty when it accepts it.
std::string PublicKeyPinRefusal(const std::string& text);
// Whether the certificate's key is one of the pins; false when it cannot be encoded.
bool KeyMatchesPin(X509* certificate, const std::vector<CKeyDigest>& pins);
// "sha256//" and the base64 of a certificate's key digest; empty when it cannot be encoded.
std::string PublicKeyPin(X509* certificate);
