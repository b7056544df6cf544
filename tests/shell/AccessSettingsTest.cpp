// The access keys as the load reads them into the record the service and a reload are built from.

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ConfigFile.h"
#include "shell/ProxySettings.h"
#include "support/TestSupport.h"

using testsupport::LogCapture;
using testsupport::TempDir;

namespace
{

// The four keys every load needs; each test appends its own lines after them, so any complaint
// comes from the lines under test.
const char kMandatory[] = "ListenInterface 127.0.0.1\nListenPort 0\nTargetAddress 127.0.0.1\nTargetPort 9\n";
const char kPin[] = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

TEST(AccessSettings, LoadIntoTheRecordWithTheCrlFileMadeAbsolute)
{
    LogCapture log;
    TempDir dir;
    CConfigFile config;
    ASSERT_TRUE(config.Load(dir.Write("proxy.conf", std::string(kMandatory) +
                                                        "AllowFrom 127.0.0.2 10.0.0.0/8 ::1\n"
                                                        "MaxConnectionsPerClient 2\n"
                                                        "TargetPublicKeyPin " + kPin + "\n"
                                                        "CRLFile target.crl\n")));
    CProxySettings settings;
    // The captured log is streamed on failure so the reason for a refusal is visible.
    ASSERT_TRUE(LoadProxySettings(config, settings)) << log.Raw();
    ASSERT_EQ(settings.allowFrom.size(), 3u);
    // Entries keep their order in the file, and a network prints in its prefix form.
    EXPECT_EQ(NetworkText(settings.allowFrom[1]), "10.0.0.0/8");
    EXPECT_EQ(settings.limits.maxConnectionsPerClient, 2u);
    EXPECT_EQ(settings.targetPublicKeyPins, kPin);
    // A reload in the background runs from "/": the file must still be the one meant at start.
    char* directory = getcwd(nullptr, 0);
    ASSERT_NE(directory, nullptr);
    // A relative CRLFile is joined to the working directory at load time, so "target.crl" becomes
    // "<cwd>/target.crl".
    EXPECT_EQ(settings.crlFile, std::string(directory) + "/target.crl");
    free(directory);
    // A file the load accepts logs nothing at all.
    EXPECT_EQ(log.Raw(), "");
}

TEST(AccessSettings, ABadValueIsNamedAndRefusesTheFile)
{
    struct Row
    {
        std::string line;
        std::string message;
    };
    // The message quotes the whole value, so the AllowFrom row names the good network along with
    // the bad address; an empty CRLFile adds ": no value".
    const std::vector<Row> rows = {
        {"AllowFrom 10.0.0.0/8 300.1.1.1", "ERR  Invalid value for AllowFrom: \"10.0.0.0/8 300.1.1.1\""},
        {"MaxConnectionsPerClient many", "ERR  Invalid value for MaxConnectionsPerClient: \"many\""},
        {"TargetPublicKeyPin sha256//abc", "ERR  Invalid value for TargetPublicKeyPin: \"sha256//abc\""},
        {"CRLFile", "ERR  Invalid value for CRLFile: \"\": no value"},
    };
    for (const Row& row : rows)
    {
        LogCapture log;
        TempDir dir;
        CConfigFile config;
        // Reading the file succeeds; the bad value is only found when the settings are loaded from
        // it.
        ASSERT_TRUE(config.Load(dir.Write("proxy.conf", std::string(kMandatory) + row.line + "\n")));
        CProxySettings settings;
        EXPECT_FALSE(LoadProxySettings(config, settings)) << row.line;
        // Exactly one tagged line is expected for each bad line, and nothing else.
        EXPECT_EQ(log.Tagged(), std::vector<std::string>{row.message}) << row.line;
    }
}

}  // namespace
