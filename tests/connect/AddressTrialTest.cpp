#include "connect/AddressTrial.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reactor/SocketUtils.h"
#include "support/RelayFixture.h"
#include "support/StalledForwarder.h"
#include "support/TestSupport.h"

using testsupport::LogCapture;
using testsupport::ReactorDriver;

namespace
{

CAddress Loopback(unsigned short port)
{
    CAddress address;
    ParseNumericAddress("127.0.0.1", port, address);
    return address;
}

// Keeps the one report of a trial.
struct Owner : CAddressTrial::IOwner
{
    ~Owner()
    {
        if (fd >= 0)
            close(fd);
    }
    void OnTrialDone(CAddressTrial*, const CAddress& at, int connected) override
    {
        ++reports;
        address = at;
        fd = connected;
    }
    int reports = 0;
    CAddress address;
    int fd = -2;
};

}  // namespace

// Refused addresses are passed over with a warning each; the first that answers is handed over
// connected, and the last is left to the owner when none before it answers.
TEST(AddressTrial, GoesOnPastRefusedAddressesToTheFirstThatAnswers)
{
    struct Row
    {
        const char* name;
        bool listenerBeforeLast;
    };
    for (const Row& row : {Row{"a listener before the last", true}, Row{"only refusals before the last", false}})
    {
        SCOPED_TRACE(row.name);
        LogCapture log;
        ReactorDriver driver;
        testsupport::LoopbackListener listener;
        const unsigned short refused = testsupport::UnusedPort();
        std::vector<CAddress> addresses{Loopback(refused), Loopback(refused)};
        addresses.push_back(row.listenerBeforeLast ? Loopback(listener.port) : Loopback(refused));
        addresses.push_back(Loopback(testsupport::UnusedPort()));
        Owner owner;
        CAddressTrial trial(driver.Reactor(), &owner, addresses, -1);
        trial.Start();
        ASSERT_TRUE(driver.RunUntil([&] { return owner.reports > 0; }));
        EXPECT_EQ(1, owner.reports);
        EXPECT_EQ(2u + (row.listenerBeforeLast ? 0u : 1u), log.Count("\", trying the next address"));
        if (row.listenerBeforeLast)
        {
            EXPECT_EQ(AddressToString(addresses[2]), AddressToString(owner.address));
            EXPECT_GE(owner.fd, 0);
            EXPECT_EQ(0, GetSocketError(owner.fd));
            EXPECT_GE(listener.Accept(), 0) << "the connection is the listener's";
        }
        else
        {
            EXPECT_EQ(AddressToString(addresses[3]), AddressToString(owner.address));
            EXPECT_EQ(-1, owner.fd);
        }
    }
}

// An address that drops the connect in silence has its share of the time left, not all of it.
TEST(AddressTrial, SilentAddressTimesOutAtItsShareOfTheSetUpTime)
{
    LogCapture log;
    ReactorDriver driver;
    // The reactor's time is that of its last wait, here its start: the shares count from there.
    auto begin = std::chrono::steady_clock::now();
    testsupport::LoopbackListener target;
    testsupport::StalledForwarder silent(target.port);
    ASSERT_TRUE(silent.Stalled());
    std::vector<CAddress> addresses{Loopback(silent.Port()), Loopback(target.port), Loopback(target.port)};
    Owner owner;
    const int64_t setupMs = 3000;
    CAddressTrial trial(driver.Reactor(), &owner, addresses, driver.Reactor()->Now() + setupMs);
    trial.Start();
    ASSERT_TRUE(driver.RunUntil([&] { return owner.reports > 0; }));
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(AddressToString(addresses[1]), AddressToString(owner.address));
    EXPECT_GE(owner.fd, 0);
    EXPECT_EQ(1u, log.Count("Failed connecting to " + AddressToString(addresses[0]) +
                            ": \"Connection timed out\", trying the next address"));
    // A third of the set-up time: the silent address shares it with the two after it.
    EXPECT_GE(took, std::chrono::milliseconds(setupMs / 3 - 100));
    EXPECT_LT(took, std::chrono::milliseconds(setupMs / 2));
}
