// Key pins as curl writes them: the form is checked strictly, and a certificate matches the pin
// of its own key only.

#include "socketop/PublicKeyPins.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/TestCa.h"
#include "support/TestSupport.h"

using testsupport::TempDir;
using testsupport::TestCa;

namespace
{
// 32 bytes of 0x00 and of 0xff.
const std::string kZeros = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kOnes = "sha256////////////////////////////////////////////8=";

// One pin list and what parsing it must give: whether it is accepted and how many pins it yields.
struct PinRow
{
    const char* name;
    std::string text;
    bool valid;
    size_t count;
};

// Lets gtest print a row by its name instead of dumping its bytes.
void PrintTo(const PinRow& row, std::ostream* out)
{
    *out << row.name;
}

class PinLists : public ::testing::TestWithParam<PinRow>
{
};

TEST_P(PinLists, AreReadOnlyInCurlsForm)
{
    std::vector<CKeyDigest> pins;
    // Parsing and the refusal text must agree: the refusal is empty exactly when the list parses,
    // and a rejected list leaves no pins in the vector, even the valid one in OneGoodOneBad.
    EXPECT_EQ(ParsePublicKeyPins(GetParam().text, pins), GetParam().valid);
    EXPECT_EQ(PublicKeyPinRefusal(GetParam().text).empty(), GetParam().valid);
    EXPECT_EQ(pins.size(), GetParam().count);
}

// A 32-byte digest is 44 base64 characters with one "=" after "sha256//"; Short has 42 characters
// plus "=", TwoPaddings 42 plus "==" (31 bytes), HexInstead 64 hex characters, so each has the
// wrong length or form.
INSTANTIATE_TEST_SUITE_P(
    Texts, PinLists,
    ::testing::Values(PinRow{"One", kZeros, true, 1}, PinRow{"TwoByBlanks", kZeros + "  \t" + kOnes, true, 2},
                      PinRow{"TwoBySemicolon", kZeros + ";" + kOnes, true, 2},
                      PinRow{"OtherDigest", "sha1//AAAAAAAAAAAAAAAAAAAAAAAAAAA=", false, 0},
                      PinRow{"NoPrefix", kZeros.substr(8), false, 0},
                      PinRow{"Short", kZeros.substr(0, kZeros.size() - 2) + "=", false, 0},
                      PinRow{"TwoPaddings", kZeros.substr(0, kZeros.size() - 2) + "==", false, 0},
                      PinRow{"NotBase64", "sha256//AAAAAAAAAAAAAAAAAAAAAAAA*AAAAAAAAAAAAAAAAAA=", false, 0},
                      PinRow{"HexInstead", "sha256//" + std::string(64, 'a'), false, 0},
                      PinRow{"OneGoodOneBad", kZeros + " sha256//x", false, 0}, PinRow{"Empty", "", false, 0}),
    [](const ::testing::TestParamInfo<PinRow>& info) { return std::string(info.param.name); });

// Reads the first PEM certificate of the file, or null if the file cannot be opened or holds none;
// the caller frees it with X509_free.
X509* ReadCertificate(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return nullptr;
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    return certificate;
}

TEST(PublicKeyPins, ACertificateMatchesThePinOfItsOwnKeyOnly)
{
    TempDir folder;
    TestCa ca(folder, "pins");
    X509* first = ReadCertificate(ca.Issue(folder, "first").chainFile);
    X509* second = ReadCertificate(ca.Issue(folder, "second").chainFile);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    std::string firstPin = PublicKeyPin(first);
    // 52 characters: the 8 of "sha256//" plus 44 of base64 for a 32-byte digest.
    ASSERT_EQ(firstPin.size(), 52u) << firstPin;

    std::vector<CKeyDigest> pins;
    ASSERT_TRUE(ParsePublicKeyPins(firstPin, pins)) << "a pin the daemon writes reads back";
    EXPECT_TRUE(KeyMatchesPin(first, pins));
    EXPECT_FALSE(KeyMatchesPin(second, pins));
    // Parsing into the same vector replaces its contents: afterwards the first certificate no
    // longer matches.
    ASSERT_TRUE(ParsePublicKeyPins(kZeros + " " + PublicKeyPin(second), pins));
    EXPECT_TRUE(KeyMatchesPin(second, pins)) << "any pin of the list will do";
    EXPECT_FALSE(KeyMatchesPin(first, pins));
    X509_free(first);
    X509_free(second);
}

}  // namespace

namespace
{
// The pin as the manual tells an operator to compute it, with the openssl command line.
std::string PinByCommandLine(const std::string& certificateFile)
{
    // Extracts the public key, converts it to DER (the SubjectPublicKeyInfo), hashes it with
    // SHA-256 and encodes the raw digest in base64.
    std::string command = "openssl x509 -in '" + certificateFile +
                          "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | "
                          "openssl base64";
    FILE* pipe = popen(command.c_str(), "r");
    // On popen failure the empty string makes the comparison in the test fail.
    if (pipe == nullptr)
        return std::string();
    std::string output;
    char buffer[256];
    size_t length = 0;
    while ((length = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, length);
    pclose(pipe);
    // base64 ends its output with a newline, which is no part of the pin.
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return "sha256//" + output;
}

TEST(PublicKeyPins, AreTheDigestOfTheSubjectPublicKeyInfoAsTheManualComputesIt)
{
    TempDir folder;
    TestCa ca(folder, "manual");
    std::string file = ca.Issue(folder, "target").chainFile;
    X509* certificate = ReadCertificate(file);
    ASSERT_NE(certificate, nullptr);
    // The daemon's pin must equal the one the command-line recipe gives for the same certificate.
    EXPECT_EQ(PublicKeyPin(certificate), PinByCommandLine(file));
    X509_free(certificate);
}
}  // namespace
