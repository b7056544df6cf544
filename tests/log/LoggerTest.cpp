/*
 * Checks the global logger's output, one line per message made of a local-time stamp, a blank, a
 * four-character level tag, a blank and the text. Stamp and StampedBetween compare a logged stamp
 * with the seconds around the call instead of parsing it. RunWithStdoutIn isolates tests that must
 * see what the logger writes to standard output. Parameterised suites cover every level tag,
 * including out-of-range levels, and fallback paths of several lengths around the message buffer's
 * limit.
 */
#include "log/Logger.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/Address.h"
#include "support/TestSupport.h"

using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::SplitLines;
using testsupport::TempDir;

namespace
{

// "%b-%d %T" gives 3 + 1 + 2 + 1 + 8 = 15 characters with a three-letter month abbreviation.
const size_t kStampLength = 15;  // "Mar-07 09:05:33"

std::string Stamp(time_t when)
{
    // The 20-byte buffer fits the 15-character stamp and its terminating NUL.
    struct tm local;
    char text[20];
    localtime_r(&when, &local);
    strftime(text, sizeof(text), "%b-%d %T", &local);
    return text;
}

// True when stamp is the local time of one of the seconds in [from, to].
bool StampedBetween(const std::string& stamp, time_t from, time_t to)
{
    // The clock may tick while the line is logged, so every second from before to after the call
    // is formatted and compared; a line logged across a tick matches either second.
    for (time_t second = from; second <= to; ++second)
        if (Stamp(second) == stamp)
            return true;
    return false;
}

// Runs body in a forked child whose standard output is the file at path, opened for appending
// as a shell's ">>" would. The child reaches its own copy of g_Logger, so the test process's
// standard output and log are never touched. Returns the child's exit status.
int RunWithStdoutIn(const std::string& path, const std::function<int()>& body)
{
    // Flushing first keeps buffered stdio output from being written twice, once by each process.
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0)
    {
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        // Exit code 100 marks a failed redirection, distinct from the 0 or 1 a body returns.
        if (fd < 0 || dup2(fd, 1) < 0)
            _exit(100);
        close(fd);
        // _exit hands back the body's result; only its low eight bits reach the parent.
        _exit(body());
    }
    int status = 0;
    // A failed fork or wait, or a child ended by a signal, all give -1.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// name labels the test case, level is passed to Log and tag is the text expected for that level.
struct LevelRow
{
    const char* name;
    int level;
    const char* tag;
};

// Keeps the names of parameterised tests (and of their ctest entries) readable and stable.
void PrintTo(const LevelRow& row, std::ostream* out)
{
    *out << row.name;
}

class LoggerLevels : public ::testing::TestWithParam<LevelRow>
{
};

TEST_P(LoggerLevels, LineIsStampBlankTagBlankText)
{
    const LevelRow& row = GetParam();
    EXPECT_STREQ(CLogger::GetLevelTag(row.level), row.tag);

    LogCapture log(true);
    time_t before = time(nullptr);
    g_Logger.Log(row.level) << "text with  two blanks";
    time_t after = time(nullptr);

    std::vector<std::string> lines = SplitLines(log.Raw());
    ASSERT_EQ(lines.size(), 1u) << log.Raw();
    const std::string& line = lines[0];
    // The tag is 4 characters and "text with  two blanks" is 21 (4+1+4+2+3+1+6), so the line is
    // 15+1+4+1+21 = 42 without its line feed.
    ASSERT_EQ(line.size(), kStampLength + 1 + 4 + 1 + 21) << line;
    EXPECT_TRUE(StampedBetween(line.substr(0, kStampLength), before, after)) << line;
    EXPECT_EQ(line.substr(kStampLength), std::string(" ") + row.tag + " text with  two blanks");
}

// Levels 7 and -1 both fall outside the known levels and share the tag "?...".
INSTANTIATE_TEST_SUITE_P(Levels, LoggerLevels,
                         ::testing::Values(LevelRow{"Error", LOG_ERROR, "ERR "}, LevelRow{"Warn", LOG_WARN, "Warn"},
                                           LevelRow{"Info", LOG_INFO, "Info"}, LevelRow{"Debug", LOG_DEBUG, "...."},
                                           LevelRow{"Seven", 7, "?..."}, LevelRow{"MinusOne", -1, "?..."}),
                         [](const ::testing::TestParamInfo<LevelRow>& info) { return std::string(info.param.name); });

TEST(Logger, ErrorLineHasTwoBlanksAfterItsTag)
{
    LogCapture log;
    g_Logger.Log(LOG_ERROR) << "Could not read configuration file " << "/x";
    std::string raw = log.Raw();
    // The tag "ERR " carries its own trailing blank, so the separator makes two.
    EXPECT_EQ(raw.substr(kStampLength), " ERR  Could not read configuration file /x\n");
}

// Counts how often it is formatted into a stream.
struct FormatCounter
{
    // A pointer, so the count lands in the test's variable although each FormatCounter is a
    // temporary.
    int* calls;
};

std::ostream& operator<<(std::ostream& out, const FormatCounter& counter)
{
    ++*counter.calls;
    return out << "formatted";
}

TEST(Logger, DebugSwitchFiltersOnlyDebugLinesAndSkipsTheirFormatting)
{
    int calls = 0;
    {
        LogCapture log(false);
        g_Logger.Log(LOG_DEBUG) << "hidden " << FormatCounter{&calls};
        g_Logger.Write(LOG_DEBUG, "hidden too");
        g_Logger.Log(LOG_INFO) << "shown " << FormatCounter{&calls};
        g_Logger.Log(7) << "odd level shown";
        EXPECT_EQ(log.Tagged(), (std::vector<std::string>{"Info shown formatted", "?... odd level shown"}));
        // One call means the two hidden debug insertions were never formatted, while level 7 is
        // not treated as debug and is shown.
        EXPECT_EQ(calls, 1);
    }
    {
        LogCapture log(true);
        g_Logger.Log(LOG_DEBUG) << "visible " << FormatCounter{&calls};
        EXPECT_EQ(log.Tagged(), (std::vector<std::string>{".... visible formatted"}));
        EXPECT_EQ(calls, 2);
        g_Logger.SetDebug(false);
        g_Logger.Log(LOG_DEBUG) << "hidden again " << FormatCounter{&calls};
        EXPECT_EQ(log.Tagged().size(), 1u);
        EXPECT_EQ(calls, 2);
    }
}

TEST(Logger, InsertedPiecesFormLineAndLineFeedsSpreadIt)
{
    LogCapture log;
    in_addr loopback;
    inet_pton(AF_INET, "127.0.0.1", &loopback);
    g_Logger.Log(LOG_INFO) << "New connection from " << AddressToString(CAddress(loopback, 40000)) << " #" << 12;
    // The trailing line feed leaves an empty line; the embedded one in the next message starts an
    // unstamped continuation line.
    g_Logger.Log(LOG_ERROR) << "Failed to daemonize" << ": " << "No such device" << "\n";
    g_Logger.Log(LOG_WARN) << "first\nsecond";
    EXPECT_EQ(log.Tagged(), (std::vector<std::string>{"Info New connection from 127.0.0.1:40000 #12",
                                                      "ERR  Failed to daemonize: No such device", "",
                                                      "Warn first", "second"}));
}

TEST(Logger, EmptyMessageStillWritesStampAndTag)
{
    LogCapture log;
    g_Logger.Log(LOG_INFO);
    std::vector<std::string> lines = SplitLines(log.Raw());
    ASSERT_EQ(lines.size(), 1u);
    // 6 is the blank, the tag "Info" and the blank before the empty text.
    EXPECT_EQ(lines[0].size(), kStampLength + 6);
    EXPECT_EQ(lines[0].substr(kStampLength), " Info ");
}

TEST(Logger, OpenAppendsToAnExistingFile)
{
    TempDir dir;
    std::string path = dir.Write("old.log", "Jan-01 00:00:00 Info earlier run\n");
    {
        LogCapture restore;  // puts g_Logger back on standard output when the test ends
        ASSERT_TRUE(g_Logger.Open(path.c_str()));
        g_Logger.Log(LOG_INFO) << "this run";
        // Opening the same path a second time appends rather than truncating.
        ASSERT_TRUE(g_Logger.Open(path.c_str()));  // reopening appends too
        g_Logger.Log(LOG_WARN) << "reopened";
    }
    std::vector<std::string> lines = SplitLines(ReadFile(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Jan-01 00:00:00 Info earlier run");
    EXPECT_EQ(lines[1].substr(kStampLength), " Info this run");
    EXPECT_EQ(lines[2].substr(kStampLength), " Warn reopened");
}

struct FallbackRow
{
    const char* name;
    size_t pathLength;
};

void PrintTo(const FallbackRow& row, std::ostream* out)
{
    *out << row.name;
}

class LoggerFallback : public ::testing::TestWithParam<FallbackRow>
{
};

TEST_P(LoggerFallback, UnopenablePathFallsBackToStandardOutput)
{
    TempDir dir;
    std::string path = dir.File("no-such-folder/");
    // The prefix "Can't write log to " has 19 characters and ", using standard output instead" 31,
    // so a 69-character path makes the message exactly 119. A 70-character path loses its last
    // character of the suffix.
    path += std::string(GetParam().pathLength - path.size(), 'p');
    std::string out = dir.Write("stdout.txt", "left over from before\n");

    int status = RunWithStdoutIn(out, [&path] {
        bool opened = g_Logger.Open(path.c_str());
        g_Logger.Log(LOG_INFO) << "still logging";
        // Status 0 therefore means Open returned false yet logging continued.
        return opened ? 1 : 0;
    });
    ASSERT_EQ(status, 0) << "Open must report the fallback";

    std::string full = "Can't write log to " + path + ", using standard output instead";
    // The message buffer holds 119 characters; the system's reason follows, then an empty line.
    std::string expected = full.substr(0, 119) + ": " + strerror(ENOENT);
    // Standard output opened for appending keeps what it held and gets the lines after it.
    std::vector<std::string> lines = SplitLines(ReadFile(out));
    // The lines are the earlier content, the error, an empty line and the info line.
    ASSERT_EQ(lines.size(), 4u) << ReadFile(out);
    EXPECT_EQ(lines[0], "left over from before");
    EXPECT_EQ(lines[1].substr(kStampLength), " ERR  " + expected);
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3].substr(kStampLength), " Info still logging");
}

INSTANTIATE_TEST_SUITE_P(Paths, LoggerFallback,
                         ::testing::Values(FallbackRow{"Short", 60}, FallbackRow{"FitsExactly", 69},
                                           FallbackRow{"OneTooLong", 70},
                                           FallbackRow{"CutAt119", 400}),
                         [](const ::testing::TestParamInfo<FallbackRow>& info) { return std::string(info.param.name); });

}  // namespace
