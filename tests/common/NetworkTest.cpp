/*
 * Tests the network parser on single addresses and address/prefix forms: their canonical text, and
 * the addresses each network must and must not hold. Then tests blank-separated lists, where one
 * bad entry refuses the whole list. Each table row either parses and passes its membership checks
 * or is refused outright.
 */
#include "common/Network.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

struct NetworkRow
{
    const char* name;
    const char* text;
    bool valid;
    const char* canonical;           // NetworkText, when valid
    std::vector<const char*> inside;  // addresses the network holds
    std::vector<const char*> outside;
};

void PrintTo(const NetworkRow& row, std::ostream* out)
{
    *out << row.name;
}

// Records a test failure that names the text when a row's address is not numeric, then still
// returns a default address.
CAddress Address(const char* text)
{
    CAddress address;
    EXPECT_TRUE(ParseNumericAddress(text, 1234, address)) << text;
    return address;
}

class Networks : public ::testing::TestWithParam<NetworkRow>
{
};

TEST_P(Networks, ParseAndHoldTheirAddressesOnly)
{
    const NetworkRow& row = GetParam();
    CNetwork network;
    // ASSERT_EQ, so a refused row stops here and never reaches the canonical text or membership
    // checks.
    ASSERT_EQ(ParseNetwork(row.text, network), row.valid);
    if (!row.valid)
        return;
    EXPECT_EQ(NetworkText(network), row.canonical);
    for (const char* address : row.inside)
        EXPECT_TRUE(network.Contains(Address(address))) << address;
    for (const char* address : row.outside)
        EXPECT_FALSE(network.Contains(Address(address))) << address;
}

// A bare address becomes a /32 or /128 network. A network never holds an address of the other
// family, not even the IPv4-mapped form of its own address. Host bits past the prefix, prefixes
// above 32 or 128, an empty or signed prefix, names, short IPv4 forms, brackets and empty text are
// refused. A /33 fixes one bit of the third group, so 8000 through ffff are inside and 7fff is
// not.
INSTANTIATE_TEST_SUITE_P(
    Texts, Networks,
    ::testing::Values(
        NetworkRow{"SingleIPv4", "127.0.0.2", true, "127.0.0.2/32", {"127.0.0.2"}, {"127.0.0.3", "::ffff:127.0.0.2"}},
        NetworkRow{"IPv4Slash8", "10.0.0.0/8", true, "10.0.0.0/8", {"10.0.0.1", "10.255.255.255"},
                   {"11.0.0.0", "9.255.255.255"}},
        // A prefix that ends inside a byte: 192.168.0.0/23 holds .0.x and .1.x, not .2.x.
        NetworkRow{"IPv4OddPrefix", "192.168.0.0/23", true, "192.168.0.0/23", {"192.168.1.200"}, {"192.168.2.0"}},
        NetworkRow{"IPv4Everyone", "0.0.0.0/0", true, "0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"::1"}},
        NetworkRow{"SingleIPv6", "::1", true, "::1/128", {"::1"}, {"::2", "127.0.0.1"}},
        NetworkRow{"IPv6Slash64", "2001:db8:0:1::/64", true, "2001:db8:0:1::/64", {"2001:db8:0:1:ffff::9"},
                   {"2001:db8:0:2::1"}},
        NetworkRow{"IPv6Slash33", "2001:db8:8000::/33", true, "2001:db8:8000::/33", {"2001:db8:ffff::1"},
                   {"2001:db8:7fff::1"}},
        NetworkRow{"HostBitsSet", "10.0.0.1/8", false, "", {}, {}},
        NetworkRow{"IPv6HostBitsSet", "2001:db8::1/64", false, "", {}, {}},
        NetworkRow{"PrefixTooLong", "10.0.0.0/33", false, "", {}, {}},
        NetworkRow{"IPv6PrefixTooLong", "::/129", false, "", {}, {}},
        NetworkRow{"EmptyPrefix", "10.0.0.0/", false, "", {}, {}},
        NetworkRow{"SignedPrefix", "10.0.0.0/+8", false, "", {}, {}},
        NetworkRow{"Name", "localhost", false, "", {}, {}},
        NetworkRow{"ShortQuad", "10.1/16", false, "", {}, {}},
        NetworkRow{"Bracketed", "[::1]", false, "", {}, {}},
        NetworkRow{"Empty", "", false, "", {}, {}}),
    [](const ::testing::TestParamInfo<NetworkRow>& info) { return std::string(info.param.name); });

// Blanks and tabs, in any number and at either end, separate entries, and each entry is stored in
// its canonical form.
TEST(NetworkList, TakesBlankSeparatedNetworksAndRefusesTheWholeListForOneBadEntry)
{
    std::vector<CNetwork> networks;
    ASSERT_TRUE(ParseNetworkList(" 127.0.0.2\t10.0.0.0/8  ::1 ", networks));
    ASSERT_EQ(networks.size(), 3u);
    EXPECT_EQ(NetworkText(networks[0]), "127.0.0.2/32");
    EXPECT_EQ(NetworkText(networks[1]), "10.0.0.0/8");
    EXPECT_EQ(NetworkText(networks[2]), "::1/128");

    // One bad prefix refuses the whole list, even though its first entry is valid.
    EXPECT_FALSE(ParseNetworkList("127.0.0.2 10.0.0.0/33", networks));
    EXPECT_EQ(networks.size(), 3u) << "a refused list leaves the last one as it was";
    // A comma separates nothing, so this is one entry that is not a network.
    EXPECT_FALSE(ParseNetworkList("127.0.0.2,10.0.0.0/8", networks));
    // A list of blanks alone holds no network and is refused rather than taken as empty.
    EXPECT_FALSE(ParseNetworkList("   ", networks));
}

}  // namespace
