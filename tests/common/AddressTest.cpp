/*
 * Tests the address helpers: strict numeric parsing with a port, the text form, the round trip
 * through the kernel's socket address, the way IPv4-mapped IPv6 peers come back as IPv4, and the
 * order in which a target's addresses are tried.
 */
#include "common/Address.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

struct TextRow
{
    const char* name;
    std::string configured;  // a numeric address as a configuration gives it
    uint16_t port;
    std::string text;        // AddressToString
};

// Makes gtest print a case by its row name rather than as raw bytes.
void PrintTo(const TextRow& row, std::ostream* out)
{
    *out << row.name;
}

class AddressText : public ::testing::TestWithParam<TextRow>
{
};

// The text form round-trips through the socket address the kernel gets, and IPv4 reads as it
// always has.
TEST_P(AddressText, WritesIPv4AsItWasAndIPv6BracketedInItsShortestForm)
{
    CAddress address;
    ASSERT_TRUE(ParseNumericAddress(GetParam().configured, GetParam().port, address));
    EXPECT_EQ(AddressToString(address), GetParam().text);
    sockaddr_storage socketAddress;
    ToSockAddr(address, socketAddress);
    CAddress back;
    // ToSockAddr and then FromSockAddr must give back an equal CAddress, so the text form and the
    // socket form cannot disagree.
    ASSERT_TRUE(FromSockAddr(reinterpret_cast<const sockaddr*>(&socketAddress), back));
    EXPECT_EQ(back, address);
}

// In 2001:0:0:1:0:0:0:1 only the longer run of zero groups, three against two, is compressed. A
// configured address that already has brackets gets no second pair.
INSTANTIATE_TEST_SUITE_P(
    Addresses, AddressText,
    ::testing::Values(TextRow{"IPv4", "10.1.2.3", 443, "10.1.2.3:443"},
                      TextRow{"IPv4NoPort", "0.0.0.0", 0, "0.0.0.0:0"},
                      TextRow{"IPv6Loopback", "::1", 7100, "[::1]:7100"},
                      TextRow{"IPv6Any", "::", 0, "[::]:0"},
                      TextRow{"IPv6ZerosCompressedAndLowerCase", "2001:DB8:0:0:0:0:0:1", 443, "[2001:db8::1]:443"},
                      TextRow{"IPv6LongestRunCompressed", "2001:0:0:1:0:0:0:1", 1, "[2001:0:0:1::1]:1"},
                      TextRow{"IPv6Bracketed", "[2001:db8::2]", 8443, "[2001:db8::2]:8443"}),
    [](const ::testing::TestParamInfo<TextRow>& info) { return std::string(info.param.name); });

TEST(Address, ParsesOnlyStrictNumericForms)
{
    CAddress address;
    // Every text must be refused except the last, which parses as an IPv6 address whose final
    // group is 443 rather than as a port; the ternary flips the expectation for that one entry.
    for (const char* text : {"127.1", "host.example", "[::1", "::1]", "1.2.3.4.5", "", "2001:db8::1:443"})
        EXPECT_TRUE(std::string(text) == "2001:db8::1:443" ? ParseNumericAddress(text, 0, address)
                                                            : !ParseNumericAddress(text, 0, address))
            << text;
}

TEST(Address, ClientOfAListenerOnEveryAddressShowsAsIPv4)
{
    // This is the form a listener on every address reports for an IPv4 client: an IPv4-mapped IPv6
    // address with the port in network order.
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(40000);
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
    CAddress address;
    ASSERT_TRUE(FromSockAddr(reinterpret_cast<const sockaddr*>(&mapped), address));
    EXPECT_FALSE(address.IsIPv6());
    EXPECT_EQ(AddressToString(address), "127.0.0.1:40000");
}

std::vector<std::string> Texts(const std::vector<CAddress>& addresses)
{
    std::vector<std::string> texts;
    for (const CAddress& address : addresses)
        texts.push_back(AddressToString(address));
    return texts;
}

CAddress Numeric(const char* text)
{
    CAddress address;
    // The parse result is ignored, so a bad literal would give a default CAddress; each caller
    // passes a valid one.
    ParseNumericAddress(text, 443, address);
    return address;
}

TEST(Address, ConnectingAlternatesFamiliesFromIPv4AndDropsRepeats)
{
    std::vector<CAddress> given = {Numeric("2001:db8::1"), Numeric("2001:db8::2"), Numeric("2001:db8::3"),
                                   Numeric("192.0.2.1"),   Numeric("192.0.2.2"),   Numeric("2001:db8::1")};
    // Three IPv6 addresses, then two IPv4, then a repeat of the first. The order starts with IPv4
    // and alternates while both families last, then appends the leftover IPv6 address, and the
    // later duplicate is dropped.
    EXPECT_EQ(Texts(OrderForConnecting(given)),
              (std::vector<std::string>{"192.0.2.1:443", "[2001:db8::1]:443", "192.0.2.2:443", "[2001:db8::2]:443",
                                        "[2001:db8::3]:443"}));
    EXPECT_EQ(Texts(OrderForConnecting({Numeric("::1")})), std::vector<std::string>{"[::1]:443"});
    EXPECT_TRUE(OrderForConnecting({}).empty());
}

}  // namespace
