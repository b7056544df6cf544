// When the heap of a peak goes back: once, after the count of connections has fallen to half its
// peak and stayed there for the quiet time, and no timer at all at the peak or without
// connections. What the trim gives back is the daemon's memory test's to show.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>

#include "relay/HeapTrim.h"
#include "support/RelayFixture.h"

using namespace testsupport;

namespace
{

constexpr int64_t kQuietMs = 20;

class HeapTrimTest : public ::testing::Test
{
protected:
    // Tells the trim every count from the current one to target, one at a time, as connections
    // come or go one by one.
    void MoveTo(size_t target)
    {
        while (held != target)
        {
            held += held < target ? 1 : -1;
            trim.Track(held);
        }
    }

    bool RunUntil(const std::function<bool()>& done) { return driver.RunUntil(done, std::chrono::seconds(10)); }

    ReactorDriver driver;
    size_t held = 0;
    int asked = 0;  // how often the trim looked at the count
    CHeapTrim trim{driver.Reactor(), [this] { return ++asked, held; }, kQuietMs};
};

TEST_F(HeapTrimTest, BurstOfEndsGivesBackOnce)
{
    MoveTo(100);
    EXPECT_FALSE(trim.Waiting()) << "a timer at the peak";
    MoveTo(0);
    ASSERT_TRUE(RunUntil([&] { return trim.Trims() > 0; })) << "no trim after the last connection left";
    EXPECT_EQ(1u, trim.Trims());
    EXPECT_EQ(1, asked);
    EXPECT_FALSE(trim.Waiting()) << "a timer without connections";
}

TEST_F(HeapTrimTest, WaitsWhileAboveHalfThePeakAndSeesLaterEndsItIsNotTold)
{
    MoveTo(100);
    MoveTo(60);
    ASSERT_TRUE(RunUntil([&] { return asked >= 3; }));
    EXPECT_EQ(0u, trim.Trims()) << "gave back while 60 of a peak of 100 were held";
    EXPECT_TRUE(trim.Waiting());
    // Lingering sockets end without a word to the trim.
    held = 50;
    ASSERT_TRUE(RunUntil([&] { return trim.Trims() > 0; }));
    EXPECT_FALSE(trim.Waiting()) << "the peak starts again from the count at the trim";
    // Half of the new peak, and the next trim.
    MoveTo(25);
    ASSERT_TRUE(RunUntil([&] { return trim.Trims() > 1; }));
    EXPECT_EQ(2u, trim.Trims());
}

TEST_F(HeapTrimTest, ConnectionsBackAtThePeakTrimNothing)
{
    MoveTo(100);
    MoveTo(10);
    MoveTo(100);
    ASSERT_TRUE(RunUntil([&] { return asked > 0; }));
    EXPECT_EQ(0u, trim.Trims());
    EXPECT_FALSE(trim.Waiting()) << "a timer at the peak";
}

}  // namespace
