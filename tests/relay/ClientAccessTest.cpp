// Who may connect: the allowed networks, the count per client group (an IPv4 address, an IPv6
// /64) with places given back when a client goes, and refusal lines that a scan cannot flood.

#include "relay/ClientAccess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/RelayFixture.h"
#include "support/TestSupport.h"

using testsupport::LogCapture;
using testsupport::ReactorDriver;

namespace
{

CAddress Client(const char* text, uint16_t port = 40000)
{
    CAddress address;
    EXPECT_TRUE(ParseNumericAddress(text, port, address)) << text;
    return address;
}

std::vector<CNetwork> Networks(const char* text)
{
    std::vector<CNetwork> networks;
    EXPECT_TRUE(ParseNetworkList(text, networks)) << text;
    return networks;
}

struct AdmitRow
{
    const char* name;
    const char* allowFrom;  // "" : everyone
    const char* client;
    int expected;
};

void PrintTo(const AdmitRow& row, std::ostream* out)
{
    *out << row.name;
}

class AllowedNetworks : public ::testing::TestWithParam<AdmitRow>
{
};

TEST_P(AllowedNetworks, AdmitOnlyTheirClients)
{
    ReactorDriver driver;
    CClientAccess access(driver.Reactor());
    if (*GetParam().allowFrom != '\0')
        access.Allow(Networks(GetParam().allowFrom));
    CClientAccess::CSlot slot;
    EXPECT_EQ(access.Admit(Client(GetParam().client), 0, slot), GetParam().expected);
    EXPECT_EQ(access.OpenInGroup(Client(GetParam().client)),
              GetParam().expected == CClientAccess::REFUSE_NONE ? 1u : 0u);
}

const char kList[] = "127.0.0.2 10.0.0.0/8 ::1";

INSTANTIATE_TEST_SUITE_P(
    Clients, AllowedNetworks,
    ::testing::Values(AdmitRow{"EveryoneWithoutAList", "", "192.0.2.1", CClientAccess::REFUSE_NONE},
                      AdmitRow{"ListedAddress", kList, "127.0.0.2", CClientAccess::REFUSE_NONE},
                      AdmitRow{"InsideANetwork", kList, "10.20.30.40", CClientAccess::REFUSE_NONE},
                      AdmitRow{"ListedIPv6", kList, "::1", CClientAccess::REFUSE_NONE},
                      AdmitRow{"NeighbourAddress", kList, "127.0.0.3", CClientAccess::REFUSE_NOT_ALLOWED},
                      AdmitRow{"OtherIPv6", kList, "::2", CClientAccess::REFUSE_NOT_ALLOWED},
                      AdmitRow{"IPv4MappedIsNotIPv4", kList, "::ffff:127.0.0.2", CClientAccess::REFUSE_NOT_ALLOWED}),
    [](const ::testing::TestParamInfo<AdmitRow>& info) { return std::string(info.param.name); });

TEST(ClientLimit, CountsEachGroupAndGivesPlacesBackWhenClientsGo)
{
    ReactorDriver driver;
    CClientAccess access(driver.Reactor());
    const uint32_t limit = 2;
    auto first = std::make_unique<CClientAccess::CSlot>();
    CClientAccess::CSlot second;
    CClientAccess::CSlot third;
    ASSERT_EQ(access.Admit(Client("192.0.2.1", 1), limit, *first), CClientAccess::REFUSE_NONE);
    ASSERT_EQ(access.Admit(Client("192.0.2.1", 2), limit, second), CClientAccess::REFUSE_NONE);
    EXPECT_EQ(access.Admit(Client("192.0.2.1", 3), limit, third), CClientAccess::REFUSE_PER_CLIENT_LIMIT)
        << "the port does not matter, the address does";
    EXPECT_EQ(access.Admit(Client("192.0.2.2"), limit, third), CClientAccess::REFUSE_NONE)
        << "another address is served";

    // A place moves with its client and is given back once, when the client goes.
    CClientAccess::CSlot moved(std::move(*first));
    first.reset();
    EXPECT_EQ(access.OpenInGroup(Client("192.0.2.1")), 2u);
    moved = CClientAccess::CSlot();
    EXPECT_EQ(access.OpenInGroup(Client("192.0.2.1")), 1u);
    CClientAccess::CSlot again;
    EXPECT_EQ(access.Admit(Client("192.0.2.1", 4), limit, again), CClientAccess::REFUSE_NONE)
        << "a freed place is taken again";

    // Without a limit the groups are still counted, for a limit a reload may set.
    CClientAccess::CSlot unlimited[3];
    for (CClientAccess::CSlot& slot : unlimited)
        EXPECT_EQ(access.Admit(Client("192.0.2.9"), 0, slot), CClientAccess::REFUSE_NONE);
    EXPECT_EQ(access.OpenInGroup(Client("192.0.2.9")), 3u);
}

TEST(ClientLimit, GroupsIPv6ClientsByTheirSlash64)
{
    ReactorDriver driver;
    CClientAccess access(driver.Reactor());
    CClientAccess::CSlot a;
    CClientAccess::CSlot b;
    CClientAccess::CSlot c;
    ASSERT_EQ(access.Admit(Client("2001:db8:0:1::10"), 1, a), CClientAccess::REFUSE_NONE);
    EXPECT_EQ(access.Admit(Client("2001:db8:0:1:abcd::99"), 1, b), CClientAccess::REFUSE_PER_CLIENT_LIMIT)
        << "a new address in the same /64 is the same client";
    EXPECT_EQ(access.Admit(Client("2001:db8:0:2::10"), 1, c), CClientAccess::REFUSE_NONE);
}

TEST(RefusalLog, WritesOneLineThenCountsTheRestOfTheSecond)
{
    LogCapture log;
    ReactorDriver driver;
    {
        CClientAccess access(driver.Reactor());
        for (int i = 0; i < 50; ++i)
            access.LogRefusal(Client("127.0.0.3", static_cast<uint16_t>(40000 + i)), CClientAccess::REFUSE_NOT_ALLOWED, 0);
        EXPECT_EQ(log.Count("Refused connection from"), 1u);
        EXPECT_TRUE(log.Contains("Refused connection from 127.0.0.3:40000: not in AllowFrom")) << log.Raw();

        ASSERT_TRUE(driver.RunUntil([&] { return log.Contains("not logged one by one"); }, std::chrono::seconds(3)))
            << log.Raw();
        EXPECT_TRUE(log.Contains("Refused connections not logged one by one: 49")) << log.Raw();

        // The quiet second is over: the next refusal has its own line again.
        access.LogRefusal(Client("127.0.0.4"), CClientAccess::REFUSE_PER_CLIENT_LIMIT, 2);
        EXPECT_TRUE(log.Contains("Refused connection from 127.0.0.4:40000: MaxConnectionsPerClient of 2 reached"))
            << log.Raw();
        access.LogRefusal(Client("127.0.0.4", 40001), CClientAccess::REFUSE_PER_CLIENT_LIMIT, 2);
    }
    // Going away, the access says what it has not shown yet.
    EXPECT_TRUE(log.Contains("Refused connections not logged one by one: 1")) << log.Raw();
    EXPECT_EQ(log.Count("Refused connection from"), 2u) << log.Raw();
}

}  // namespace
