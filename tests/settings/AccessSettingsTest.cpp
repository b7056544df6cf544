// The access keys as the load reads them into the record the service and a reload are built from.

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ConfigFile.h"
#include "settings/DaemonSettings.h"
#include "support/SettingsRecord.h"
#include "support/TestSupport.h"

using testsupport::LogCapture;
using testsupport::TempDir;

namespace
{

const char kMandatory[] = "ListenInterface 127.0.0.1\nListenPort 0\nTargetAddress 127.0.0.1\nTargetPort 9\n";
const char kPin[] = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

TEST(AccessSettings, LoadIntoTheRecordWithTheCrlFileMadeAbsolute)
{
    LogCapture log;
    TempDir dir;
    // The file must open: the relative path is read from the folder the load runs in.
    char* started = getcwd(nullptr, 0);
    ASSERT_NE(started, nullptr);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    dir.Write("target.crl", "");
    CConfigFile config;
    ASSERT_TRUE(config.Load(dir.Write("proxy.conf", std::string(kMandatory) +
                                                        "AllowFrom 127.0.0.2 10.0.0.0/8 ::1\n"
                                                        "MaxConnectionsPerClient 2\n"
                                                        "TargetPublicKeyPin " + kPin + "\n"
                                                        "CRLFile target.crl\n")));
    CDaemonSettings settings;
    bool loaded = testsupport::LoadRecord(config, settings);
    ASSERT_EQ(chdir(started), 0);
    free(started);
    ASSERT_TRUE(loaded) << log.Raw();
    ASSERT_EQ(settings.allowFrom.size(), 3u);
    EXPECT_EQ(NetworkText(settings.allowFrom[1]), "10.0.0.0/8");
    EXPECT_EQ(settings.limits.maxConnectionsPerClient, 2u);
    EXPECT_EQ(settings.targetPublicKeyPins, kPin);
    // A reload in the background runs from "/": the file must still be the one meant at start.
    EXPECT_EQ(settings.crlFile, dir.Path() + "/target.crl");
    EXPECT_EQ(log.Raw(), "");
}

TEST(AccessSettings, ABadValueIsNamedAndRefusesTheFile)
{
    struct Row
    {
        std::string line;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"AllowFrom 10.0.0.0/8 300.1.1.1", "ERR  Invalid value for AllowFrom: \"10.0.0.0/8 300.1.1.1\" on line 5: "
                                           "\"300.1.1.1\" is not an IPv4 or IPv6 address, with an optional /prefix"},
        {"AllowFrom 192.168.1.1/24", "ERR  Invalid value for AllowFrom: \"192.168.1.1/24\" on line 5: \"192.168.1.1/24\" "
                                     "has address bits set past its prefix: the network is 192.168.1.0/24, a single "
                                     "address is written without a prefix"},
        {"MaxConnectionsPerClient many",
         "ERR  Invalid value for MaxConnectionsPerClient: \"many\" on line 5: not a whole number from 0 to 2147483647"},
        {"TargetPublicKeyPin sha256//abc", "ERR  Invalid value for TargetPublicKeyPin: \"sha256//abc\" on line 5: "
                                           "\"sha256//abc\" is not sha256// and 44 characters of base64 (a SHA-256 "
                                           "digest)"},
        {"TargetPublicKeyPin sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",
         "ERR  Invalid value for TargetPublicKeyPin: \"sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\" on line 5: "
         "\"sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\" does not end in exactly one \"=\", as the base64 of a "
         "SHA-256 digest does"},
        {"CRLFile", "ERR  Invalid value for CRLFile: \"\" on line 5: no value"},
        {"CRLFile /nonexistent/revoked.crl",
         "ERR  Invalid value for CRLFile: \"/nonexistent/revoked.crl\" on line 5: No such file or directory"},
    };
    for (const Row& row : rows)
    {
        LogCapture log;
        TempDir dir;
        CConfigFile config;
        ASSERT_TRUE(config.Load(dir.Write("proxy.conf", std::string(kMandatory) + row.line + "\n")));
        CDaemonSettings settings;
        EXPECT_FALSE(testsupport::LoadRecord(config, settings)) << row.line;
        EXPECT_EQ(log.Tagged(), std::vector<std::string>{row.message}) << row.line;
    }
}

}  // namespace
