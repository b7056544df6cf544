// What an operator sees of the built daemon on its standard output: whatever it is given (a file
// opened for appending, a socket such as a journal's, a pipe of another user) receives the log
// as it is, and port values are read as written.

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/TestSupport.h"

using namespace testsupport;

namespace
{

const std::chrono::seconds kDeadline(30);

enum EOutput
{
    OUTPUT_APPENDED_FILE,   // echo keep > f; zelvanproxy ... >> f
    OUTPUT_SOCKET,          // a stream socket, as a service manager's journal gives
    OUTPUT_OTHER_USERS_PIPE // a pipe of root, the daemon started as nobody
};

struct OutputRow
{
    const char* name;
    EOutput output;
};

void PrintTo(const OutputRow& row, std::ostream* out)
{
    *out << row.name;
}

class DaemonStandardOutput : public ::testing::TestWithParam<OutputRow>
{
};

// A configuration file that cannot be read is reported on standard output, so the line shows
// whether the log reaches what the daemon was given.
TEST_P(DaemonStandardOutput, ReceivesTheLogAndKeepsWhatWasThere)
{
    EOutput output = GetParam().output;
    passwd* nobody = getpwnam("nobody");
    if (output == OUTPUT_OTHER_USERS_PIPE && (geteuid() != 0 || nobody == nullptr))
        GTEST_SKIP() << "needs root and a user nobody to start the daemon as another user";
    TempDir folder;
    chmod(folder.Path().c_str(), 0755);
    std::string missing = folder.File("no-such.conf");
    std::string appended = folder.Write("out.txt", "keep\n");

    int testEnd = -1;
    int daemonEnd = -1;
    int ends[2];
    if (output == OUTPUT_APPENDED_FILE)
        daemonEnd = open(appended.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    else if (output == OUTPUT_SOCKET && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0)
        testEnd = ends[0], daemonEnd = ends[1];
    else if (output == OUTPUT_OTHER_USERS_PIPE && pipe2(ends, O_CLOEXEC) == 0)
        testEnd = ends[0], daemonEnd = ends[1];
    ASSERT_GE(daemonEnd, 0);

    std::vector<std::string> argv{DaemonPath(), missing};
    if (output == OUTPUT_OTHER_USERS_PIPE)
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                                   "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"});
    ProcessOptions options;
    options.stdoutFd = daemonEnd;
    DaemonProcess process;
    bool started = process.Start(argv, options);
    close(daemonEnd);
    ASSERT_TRUE(started);
    ASSERT_TRUE(process.Wait(kDeadline));
    EXPECT_EQ(process.ExitStatus(), 1) << process.Stderr();

    std::string text = output == OUTPUT_APPENDED_FILE ? ReadFile(appended) : RecvUntilClose(testEnd);
    if (testEnd >= 0)
        close(testEnd);
    std::vector<std::string> lines = LogLines(text);
    std::vector<std::string> expected{"ERR  Could not read configuration file " + missing + ": " + strerror(ENOENT),
                                      ""};
    if (output == OUTPUT_APPENDED_FILE)
        expected.insert(expected.begin(), "keep");
    EXPECT_EQ(lines, expected) << text;
}

INSTANTIATE_TEST_SUITE_P(Outputs, DaemonStandardOutput,
                         ::testing::Values(OutputRow{"AppendedFile", OUTPUT_APPENDED_FILE},
                                           OutputRow{"Socket", OUTPUT_SOCKET},
                                           OutputRow{"OtherUsersPipe", OUTPUT_OTHER_USERS_PIPE}),
                         [](const ::testing::TestParamInfo<OutputRow>& info) { return std::string(info.param.name); });

struct SignedPort
{
    const char* name;
    const char* value;
    const char* printed;  // what -s prints with this StatusPort
};

void PrintTo(const SignedPort& row, std::ostream* out)
{
    *out << row.name;
}

class DaemonSignedPorts : public ::testing::TestWithParam<SignedPort>
{
};

// A minus sign makes a port invalid, wherever it is read: -s prints nothing for it, and the
// service refuses it with the usual message. A plus sign stays accepted.
TEST_P(DaemonSignedPorts, MinusIsInvalidPlusIsAccepted)
{
    const SignedPort& row = GetParam();
    TempDir folder;
    std::string status = folder.Write("status.conf", std::string("StatusInterface 127.0.0.1\nStatusPort ") +
                                                         row.value + "\n");
    ProcessResult printed = RunDaemon({"-s", status}, kDeadline);
    ASSERT_TRUE(printed.finished);
    EXPECT_EQ(printed.exitStatus, 0);
    EXPECT_EQ(printed.out, row.printed);

    if (row.printed[0] != '\0')
        return;
    std::string listen = folder.Write("listen.conf", std::string("ListenInterface 127.0.0.1\nListenPort ") +
                                                         row.value + "\nTargetAddress 127.0.0.1\nTargetPort 1\n");
    ProcessResult refused = RunDaemon({"-d", listen}, kDeadline);
    ASSERT_TRUE(refused.finished);
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(LogLines(refused.out), (std::vector<std::string>{"ERR  Invalid value for ListenPort: \"" +
                                                                   std::string(row.value) + "\" on line 2: not a port "
                                                                   "number from 0 to 65535",
                                                               "ERR  Invalid configuration file " + listen}))
        << refused.out;
}

INSTANTIATE_TEST_SUITE_P(
    Values, DaemonSignedPorts,
    ::testing::Values(SignedPort{"MinusWrapsToAPort", "-18446744073709509616", ""},
                      SignedPort{"MinusOne", "-1", ""}, SignedPort{"MinusZero", "-0", ""},
                      SignedPort{"Plus", "+42000", "127.0.0.1:42000\n"}),
    [](const ::testing::TestParamInfo<SignedPort>& info) { return std::string(info.param.name); });

}  // namespace
