// A daemon stopped and continued again and again (SIGSTOP, SIGCONT) while streams run through
// it sees its clock jump inside a batch, as on a loaded host or a paused machine. Its drain
// still ends at the limit with status 0, an idle limit shorter than the pauses still leaves the
// relay to its clients, the next client is served, and SIGINT is answered within a second of
// the last pause.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/DaemonFixture.h"
#include "support/EchoStreams.h"
#include "support/ProcessProbe.h"
#include "support/TestCa.h"
#include "support/TlsEchoTarget.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace
{

const size_t kStreams = 3;
// Never reached: the streams run at full speed until the daemon ends them or the test stops them.
const size_t kEndless = size_t(1) << 40;
const auto kStreamDeadline = std::chrono::seconds(180);
// The loop reads its signal pipe in every batch, and no batch outlasts the pause before it.
const auto kSignalAnswer = std::chrono::seconds(1);
const auto kQuietWindow = milliseconds(1000);
const auto kSeenStopped = std::chrono::seconds(10);

struct Pauses
{
    int count;
    milliseconds stopped;
    milliseconds running;  // between two pauses
};

bool Ended(pid_t pid)
{
    char state = ProcessState(pid);
    return state == 'Z' || state == 'X' || state == 0;
}

bool StoppedOrNot(pid_t pid, bool stopped)
{
    bool seen = false;
    WaitFor([&] { return (seen = (ProcessState(pid) == 'T') == stopped) || Ended(pid); }, kSeenStopped);
    return seen;
}

// Stops the process, keeps it stopped for `stopped` once /proc shows it so, sends `whileStopped`
// (unless 0), and continues it; returns once it runs again. The times are the pause itself.
::testing::AssertionResult PauseOnce(DaemonProcess& process, milliseconds stopped, int whileStopped = 0)
{
    if (!process.Signal(SIGSTOP) || !StoppedOrNot(process.Pid(), true))
        return ::testing::AssertionFailure() << "the daemon did not stop on SIGSTOP";
    std::this_thread::sleep_for(stopped);
    if (whileStopped != 0 && !process.Signal(whileStopped))
        return ::testing::AssertionFailure() << "the stopped daemon could not be signalled";
    if (!process.Signal(SIGCONT) || !StoppedOrNot(process.Pid(), false))
        return ::testing::AssertionFailure() << "the daemon did not go on after SIGCONT";
    return ::testing::AssertionSuccess();
}

// With `untilEnded` the sequence stops without a failure once the process has ended; `done`
// counts the pauses that were made.
::testing::AssertionResult PauseRepeatedly(DaemonProcess& process, const Pauses& pauses, bool untilEnded = false,
                                           int* done = nullptr)
{
    for (int i = 0; i < pauses.count; ++i)
    {
        ::testing::AssertionResult paused = PauseOnce(process, pauses.stopped);
        if (!paused && untilEnded && Ended(process.Pid()))
            return ::testing::AssertionSuccess();
        if (!paused)
            return paused << " (pause " << i + 1 << " of " << pauses.count << ")";
        if (done != nullptr)
            ++*done;
        std::this_thread::sleep_for(pauses.running);
    }
    return ::testing::AssertionSuccess();
}

// Streams at full speed through the daemon, moved by a thread of their own until Halt; their
// sockets stay open until the object goes.
class BackgroundStreams
{
public:
    explicit BackgroundStreams(unsigned short port) : runner(streams)
    {
        for (size_t i = 0; i < kStreams; ++i)
            streams.emplace_back(kEndless, 40 + i);
        connected = runner.Connect(port);
        if (connected)
            mover = std::thread([this] { runner.Run(kStreamDeadline, &halt); });
    }
    ~BackgroundStreams() { Halt(); }
    BackgroundStreams(const BackgroundStreams&) = delete;
    BackgroundStreams& operator=(const BackgroundStreams&) = delete;

    bool Connected() const { return connected; }
    // Stops moving the bytes; what each stream saw is stable from here on.
    const std::vector<EchoStream>& Halt()
    {
        halt = true;
        if (mover.joinable())
            mover.join();
        return streams;
    }

private:
    std::vector<EchoStream> streams;
    EchoStreamRunner runner;
    std::atomic<bool> halt{false};
    bool connected = false;
    std::thread mover;
};

// Each stream moved bytes and none came back changed; a stream that ended did so as `ending`
// says (null: none may have ended), and with `mustEnd` every one did.
::testing::AssertionResult StreamsWentOn(const std::vector<EchoStream>& streams, const char* ending,
                                         bool mustEnd = false)
{
    for (size_t i = 0; i < streams.size(); ++i)
    {
        const std::string& failure = streams[i].Failure();
        bool endedAsExpected = failure.empty() ? !mustEnd : ending != nullptr && failure.rfind(ending, 0) == 0;
        if (streams[i].Received() == 0 || !endedAsExpected)
            return ::testing::AssertionFailure() << "stream " << i << " received " << streams[i].Received()
                                                 << " bytes and ended with \"" << failure << "\", expected \""
                                                 << (ending != nullptr ? ending : "") << "\"\n"
                                                 << DescribeFailures(streams);
    }
    return ::testing::AssertionSuccess();
}

class PausedDaemon : public ::testing::Test
{
protected:
    void SetUp() override
    {
        REQUIRE_DEMO_CA();
        target = std::make_unique<TlsEchoTarget>(TestCa::LoadDemoCa()->Issue(certificates, "target"));
    }

    ::testing::AssertionResult StartWithStreams(const std::string& extraLines)
    {
        ::testing::AssertionResult started = daemon.Start(DaemonConfig(target->Port(), extraLines));
        if (!started)
            return started;
        streams = std::make_unique<BackgroundStreams>(daemon.ListenPort());
        if (!streams->Connected())
            return ::testing::AssertionFailure() << "the streams cannot connect to the daemon";
        StatusReport report = daemon.WaitForStatus([](const StatusReport& seen) { return seen.open == kStreams; });
        if (report.open != kStreams)
            return ::testing::AssertionFailure() << "the streams' pairs never all opened:\n" << report.raw;
        return ::testing::AssertionSuccess();
    }

    TempDir certificates;
    std::unique_ptr<TlsEchoTarget> target;
    DaemonFixture daemon;
    std::unique_ptr<BackgroundStreams> streams;
};

// The drain's checks come due inside batches that a pause stretched; the limit still ends
// every stream in order and the process with status 0.
TEST_F(PausedDaemon, DrainEndsAtItsLimitWithStatusZero)
{
    const int limitS = 4;
    // A pause and the run after it last 200 ms, longer on a loaded host: most of the 20 that
    // fit in the limit.
    const int kPausesWithinTheLimit = 12;
    // The drain waits at most this long after its limit for the peers to take the pairs' last
    // bytes; the margin is for a loaded host.
    const auto exitBound = std::chrono::seconds(limitS + 30 + 10);
    ASSERT_TRUE(StartWithStreams("DrainTimeout " + std::to_string(limitS) + "\n"));

    Clock::time_point signalled = Clock::now();
    ASSERT_TRUE(daemon.Process().Signal(SIGTERM));
    ASSERT_TRUE(daemon.WaitForLog("Draining 3 connections for at most 4 s")) << daemon.Log();
    // 25 pauses of 150 ms straddle the limit; those after the daemon's end are not made.
    int paused = 0;
    ASSERT_TRUE(PauseRepeatedly(daemon.Process(), Pauses{25, milliseconds(150), milliseconds(50)}, true, &paused));
    EXPECT_GE(paused, kPausesWithinTheLimit);
    ASSERT_TRUE(daemon.WaitForExit(
        "SIGTERM", std::chrono::duration_cast<milliseconds>(signalled + exitBound - Clock::now())));
    auto lasted = Clock::now() - signalled;
    EXPECT_GE(lasted, milliseconds(limitS * 1000 - 100)) << "the drain ended before its limit";

    std::string log = daemon.Log();
    EXPECT_EQ(CountLinesWith(log, "Ending the 3 connections still open after 4 s"), 1u) << log;
    EXPECT_EQ(CountLinesWith(log, "at the end of the drain"), kStreams) << log;
    EXPECT_TRUE(StreamsWentOn(streams->Halt(), "end of stream", true));
}

struct PauseRow
{
    const char* name;
    const char* lines;
    Pauses pauses;
    bool signalWhileStopped;  // SIGINT during the last pause rather than right after it
    // How a stream may end before SIGINT, or null: a pause longer than the idle limit may end
    // a pair in order as idle.
    const char* streamsMayEnd;
};

void PrintTo(const PauseRow& row, std::ostream* out)
{
    *out << row.name;
}

class PausedDaemonStops : public PausedDaemon, public ::testing::WithParamInterface<PauseRow>
{
};

TEST_P(PausedDaemonStops, ServesTheNextClientAndAnswersSigintWithinASecond)
{
    const PauseRow& row = GetParam();
    ASSERT_TRUE(StartWithStreams(row.lines));
    ASSERT_TRUE(PauseRepeatedly(daemon.Process(), row.pauses));

    // The next client, beside the streams.
    std::vector<EchoStream> next;
    next.emplace_back(size_t(1) << 20, 7);
    EchoStreamRunner nextRunner(next);
    ASSERT_TRUE(nextRunner.Connect(daemon.ListenPort())) << DescribeFailures(next);
    nextRunner.Run(std::chrono::seconds(30));
    EXPECT_EQ(DescribeFailures(next), "");
    EXPECT_TRUE(StreamsWentOn(streams->Halt(), row.streamsMayEnd)) << daemon.Log();
    // Nothing moves now: a loop that kept firing deadlines would burn the window's CPU (at
    // least half of it beside a busy loop on each core).
    double cpuBefore = CpuSeconds(daemon.Pid());
    std::this_thread::sleep_for(kQuietWindow);
    double quietCpu = CpuSeconds(daemon.Pid()) - cpuBefore;
    EXPECT_LT(quietCpu, 0.3) << "CPU seconds in " << kQuietWindow.count() << " ms with nothing to relay";

    // One more pause, with the pairs open and their bytes held up by clients that stopped.
    ASSERT_TRUE(PauseOnce(daemon.Process(), row.pauses.stopped, row.signalWhileStopped ? SIGINT : 0));
    Clock::time_point asked = Clock::now();
    if (!row.signalWhileStopped)
    {
        ASSERT_TRUE(daemon.Process().Signal(SIGINT));
    }
    ASSERT_TRUE(daemon.WaitForExit("SIGINT"));
    auto answered = std::chrono::duration_cast<milliseconds>(Clock::now() - asked);
    EXPECT_LT(answered, kSignalAnswer) << "SIGINT answered after " << answered.count() << " ms";
    RecordProperty("sigint_answer_ms", static_cast<int>(answered.count()));
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, PausedDaemonStops,
    ::testing::Values(PauseRow{"IdleLimitShorterThanSixPauses", "IdleTimeout 1\n",
                               Pauses{6, milliseconds(1300), milliseconds(200)}, false, "end of stream"},
                      PauseRow{"SigintAfterTheLastOf25", "", Pauses{25, milliseconds(150), milliseconds(50)}, false, nullptr},
                      PauseRow{"SigintDuringTheLastOf25", "", Pauses{25, milliseconds(150), milliseconds(50)}, true, nullptr}),
    [](const ::testing::TestParamInfo<PauseRow>& info) { return std::string(info.param.name); });

}  // namespace
