// While the loop runs, the log lines of one batch leave in one write at its end; before and after
// the loop, and across a fork, every line is written at once.

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "log/Logger.h"
#include "reactor/NetworkReactor.h"
#include "support/TestSupport.h"

namespace
{

using testsupport::ReadFile;
using testsupport::TempDir;

// The sanitizers' runtime makes write calls of its own (it probes memory through a pipe when it
// checks an object's type), so under it a count of this process's writes is bounded from below only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool ONLY_OUR_WRITES = false;
#else
constexpr bool ONLY_OUR_WRITES = true;
#endif

// Write calls this process has made so far.
uint64_t WriteCalls()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "syscw:")
            return value;
    return 0;
}

// Runs body in a forked child whose log is appended to path, so that neither the test's log nor
// its write count is touched. The child's exit status, -1 when it did not exit.
int InChild(const std::string& path, const std::function<int()>& body)
{
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0)
    {
        g_Logger.Open(path.c_str());
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

size_t Count(const std::string& text, const std::string& fragment)
{
    size_t count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++count;
    return count;
}

// Failures a child reports through its exit status; a count of writes is below them.
enum
{
    HELD_LINE_WRITTEN = 200,  // a line of the batch was in the file before the batch ended
    LINES_MISSING,            // lines of the batch were not in the file by the next batch
    LINE_NOT_AT_ONCE,         // a line logged outside the loop was not in the file at once
    SET_UP_FAILED
};

// Logs its lines in the batch of its one event, and one more in work posted after it (as pairs
// are deleted after the batch, logging as they go); then looks at the file in the batch of a
// deadline that follows a wait, and stops the loop.
class BatchLogger : public CNetworkReactor::ISocketHandler
{
public:
    BatchLogger(CNetworkReactor* reactor, std::string path, int lines, size_t length)
        : ISocketHandler(reactor),
          path(std::move(path)),
          lines(lines),
          text(length, 'x'),
          posted(reactor, [] { g_Logger.Log(LOG_INFO) << "from the posted work"; })
    {
    }

    void OnEvents(uint32_t) override
    {
        for (int i = 0; i < lines; ++i)
            g_Logger.Log(LOG_INFO) << "line " << i << " " << text;
        // One line at least is still held: the last (the write count shows the rest).
        if (Count(ReadFile(path), "line " + std::to_string(lines - 1) + " ") != 0)
            outcome = HELD_LINE_WRITTEN;
        reactor->SetDeadline(this, reactor->Now() + 20);
        posted.Post();
    }

    void OnDeadline() override
    {
        std::string log = ReadFile(path);
        if (outcome == 0 && (Count(log, text + "\n") != static_cast<size_t>(lines) || Count(log, "posted work") != 1))
            outcome = LINES_MISSING;
        reactor->Stop();
    }

    int outcome = 0;

private:
    std::string path;
    int lines;
    std::string text;
    CPostedTask posted;
};

bool LoggedAtOnce(const std::string& path, const char* line)
{
    g_Logger.Log(LOG_INFO) << line;
    return Count(ReadFile(path), line) == 1;
}

// The child's body: start-up line, one batch of lines, a line after the loop. The number of
// writes the loop made, or one of the failures above.
int LogOneBatch(const std::string& path, int lines, size_t length)
{
    CNetworkReactor reactor;
    int ends[2];
    if (!reactor.Init() || socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0 || write(ends[0], "!", 1) != 1)
        return SET_UP_FAILED;
    if (!LoggedAtOnce(path, "before the loop"))
        return LINE_NOT_AT_ONCE;
    BatchLogger logger(&reactor, path, lines, length);
    if (!reactor.Add(ends[1], EPOLLIN | EPOLLONESHOT, &logger))
        return SET_UP_FAILED;
    uint64_t before = WriteCalls();
    reactor.Run();
    uint64_t writes = WriteCalls() - before;
    if (logger.outcome != 0)
        return logger.outcome;
    if (!LoggedAtOnce(path, "after the loop"))
        return LINE_NOT_AT_ONCE;
    // Below the failure codes, which a count under the sanitizers could otherwise reach.
    return static_cast<int>(std::min<uint64_t>(writes, HELD_LINE_WRITTEN - 1));
}

struct BatchRow
{
    const char* name;
    int lines;
    size_t length;  // of each line's own text
};

void PrintTo(const BatchRow& row, std::ostream* out)
{
    *out << row.name;
}

class LogBatch : public ::testing::TestWithParam<BatchRow>
{
};

TEST_P(LogBatch, LinesOfOneBatchLeaveInWritesOfWholeLinesAtItsEnd)
{
    const BatchRow& row = GetParam();
    TempDir dir;
    std::string path = dir.File("log");
    int writes = InChild(path, [&] { return LogOneBatch(path, row.lines, row.length); });
    ASSERT_GE(writes, 1);
    ASSERT_LT(writes, static_cast<int>(HELD_LINE_WRITTEN)) << "failure " << writes;

    std::string log = ReadFile(path);
    size_t batchBytes = log.size() - log.find('\n') - 1;
    batchBytes -= log.size() - log.rfind('\n', log.size() - 2) - 1;  // the line after the loop
    size_t lineBytes = batchBytes / static_cast<size_t>(row.lines);
    // Every write is as full as whole lines let it be, and none is longer than a pipe takes whole.
    size_t fewest = (batchBytes + CLogger::HOLD_LIMIT - 1) / CLogger::HOLD_LIMIT;
    // Lines differ by the digits of their number, a few bytes.
    size_t most = batchBytes / (CLogger::HOLD_LIMIT - lineBytes - 3) + 1;
    EXPECT_GE(static_cast<size_t>(writes), fewest);
    if (ONLY_OUR_WRITES)
    {
        EXPECT_LE(static_cast<size_t>(writes), most) << lineBytes << " bytes a line";
    }
    EXPECT_EQ(static_cast<size_t>(row.lines), Count(log, std::string(row.length, 'x') + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Batches, LogBatch,
                         ::testing::Values(BatchRow{"OneLine", 1, 10}, BatchRow{"AConnectionsLines", 6, 60},
                                           BatchRow{"ABusyBatch", 40, 80},
                                           BatchRow{"MoreThanOneWriteTakes", 400, 100}),
                         [](const ::testing::TestParamInfo<BatchRow>& info) { return std::string(info.param.name); });

// Forks inside a batch: the child logs and exits, the parent logs once it has gone.
class ForkingLogger : public CNetworkReactor::ISocketHandler
{
public:
    using ISocketHandler::ISocketHandler;

    void OnEvents(uint32_t) override
    {
        g_Logger.Log(LOG_INFO) << "before the fork";
        pid_t child = fork();
        if (child == 0)
        {
            g_Logger.Log(LOG_INFO) << "in the child";
            _exit(0);
        }
        waitpid(child, nullptr, 0);
        g_Logger.Log(LOG_INFO) << "after the fork";
        reactor->Stop();
    }
};

TEST(LogBatchAcrossFork, HeldLinesAreWrittenOnceBeforeTheForkAndTheChildWritesAtOnce)
{
    TempDir dir;
    std::string path = dir.File("log");
    int status = InChild(path, [] {
        CNetworkReactor reactor;
        int ends[2];
        if (!reactor.Init() || socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0 || write(ends[0], "!", 1) != 1)
            return static_cast<int>(SET_UP_FAILED);
        ForkingLogger logger(&reactor);
        if (!reactor.Add(ends[1], EPOLLIN, &logger))
            return static_cast<int>(SET_UP_FAILED);
        reactor.Run();
        return 0;
    });
    ASSERT_EQ(0, status);
    std::string log = ReadFile(path);
    EXPECT_EQ(1u, Count(log, "Info before the fork\n")) << log;
    EXPECT_EQ(1u, Count(log, "Info in the child\n")) << log;
    EXPECT_LT(log.find("before the fork"), log.find("in the child")) << log;
    EXPECT_LT(log.find("in the child"), log.find("after the fork")) << log;
}

}  // namespace
