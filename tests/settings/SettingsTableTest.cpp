/*
 * Tests the settings table row by row and as a whole: every row must appear in the example
 * configuration and the manual, take its default when absent, and read back that default when it
 * is written out. Flags are fed a fixed list of words, single keys are read alone as -s does, and
 * key lookup is checked for exact and unique matches. The helpers write real configuration files
 * into a temporary directory, take the mandatory keys' values from the example file so that any
 * extra line still loads, and render any row's field as text so that it can be compared with the
 * row's default string.
 */
#include "settings/SettingsTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "config/ConfigFile.h"
#include "settings/DaemonSettings.h"
#include "support/SettingsRecord.h"
#include "support/TestSupport.h"

using testsupport::LogCapture;
using testsupport::TempDir;

namespace
{

// Both paths are built from the source directory, so the tests check the shipped example file and
// manual page rather than copies.
const std::string kExample = std::string(ZELVAN_SOURCE_DIR) + "/etc/proxy.conf";
const std::string kManual = std::string(ZELVAN_SOURCE_DIR) + "/doc/zelvanproxy.8";

std::string ReadWhole(const std::string& path)
{
    // Streaming the whole buffer reads the file in one step, so the regex and find calls below see
    // every line.
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

CConfigFile LoadText(const std::string& contents)
{
    // The directory lives only for this call, so everything the tests use afterwards must already
    // have been taken in by Load.
    TempDir dir;
    CConfigFile config;
    EXPECT_TRUE(config.Load(dir.Write("proxy.conf", contents)));
    return config;
}

// A row's field as a file would write it, so that it can be held against the row's default.
std::string Show(const CSettingRow& row, CDaemonSettings settings)
{
    // A numeric field first looks for a choice whose value matches and shows its word. Otherwise a
    // bool shows as yes or no and a number as decimal. Any type not matched earlier is treated as
    // a list and shown by its size, for example "3 servers".
    return std::visit(
        [&row](auto* value) -> std::string {
            using T = std::remove_pointer_t<decltype(value)>;
            if constexpr (std::is_arithmetic_v<T>)
            {
                for (const CSettingChoice& choice : row.choices)
                    if (choice.value == static_cast<int>(*value))
                        return choice.word;
                if constexpr (std::is_same_v<T, bool>)
                    return *value ? "yes" : "no";
                else
                    return std::to_string(*value);
            }
            else if constexpr (std::is_same_v<T, std::string>)
                return *value;
            else if constexpr (std::is_same_v<T, CAddress>)
                return AddressToString(*value);
            else if constexpr (std::is_same_v<T, CHostEndpoint>)
                return value->name;
            else
                return std::to_string(value->size()) + " servers";
        },
        row.field(settings));
}

// The mandatory keys with the values of the example configuration: a real file that loads.
std::string MandatoryLines(const std::string& without = "")
{
    // The example is loaded again on each call; a null default marks a mandatory row, and any key
    // the example does not set is left out.
    CConfigFile example;
    EXPECT_TRUE(example.Load(kExample));
    std::string lines;
    for (const CSettingRow& row : SettingsTable())
    {
        std::string value;
        // Passing a key in without leaves out that one mandatory line, so its absence can be
        // tested while every other mandatory key stays present.
        if (row.defaultValue == nullptr && row.key != without &&
            example.GetString(row.key, value) == CConfigFile::CONFIG_OK)
            lines += std::string(row.key) + " " + value + "\n";
    }
    return lines;
}

// The row as the daemon reads it: main's rows by main, the others by the load.
bool Read(const CSettingRow& row, const std::string& contents, CDaemonSettings& settings)
{
    CConfigFile config = LoadText(contents);
    // ReadMainSettings gives no result, so a main-stage row always counts as read; only the load
    // can report a refusal.
    if (row.stage == ESettingStage::MAIN)
    {
        ReadMainSettings(config, settings);
        return true;
    }
    return testsupport::LoadRecord(config, settings);
}

class SettingsRows : public ::testing::TestWithParam<size_t>
{
protected:
    const CSettingRow& Row() const { return SettingsTable()[GetParam()]; }
};

TEST_P(SettingsRows, AreDocumentedInTheExampleAndTheManual)
{
    const std::string key = Row().key;
    // The optional leading # accepts a commented-out line, and the required space or tab after the
    // key keeps a key from matching a longer key that starts with it.
    EXPECT_TRUE(std::regex_search(ReadWhole(kExample), std::regex("(^|\n)#?" + key + "[ \t]")))
        << key << " has no line in " << kExample;
    EXPECT_NE(ReadWhole(kManual).find("\n.BI " + key + " "), std::string::npos) << key << " has no entry in " << kManual;
}

// Absent, a row takes its default, and the default is a value the row accepts when written out.
// A mandatory row has none, and its absence is named.
TEST_P(SettingsRows, TakeTheirDefaultWhenAbsent)
{
    const CSettingRow& row = Row();
    LogCapture log;
    CDaemonSettings settings;
    if (row.defaultValue == nullptr)
    {
        // Leaving out only this key must make the load fail and log exactly one error that names
        // it.
        EXPECT_FALSE(Read(row, MandatoryLines(row.key), settings));
        EXPECT_EQ(log.Tagged(), std::vector<std::string>{"ERR  Missing mandatory setting " + std::string(row.key)});
        return;
    }
    ASSERT_TRUE(Read(row, MandatoryLines(), settings)) << log.Raw();
    // An empty default means none, so the field must equal that of a default-constructed settings
    // object.
    if (*row.defaultValue == '\0')
    {
        EXPECT_EQ(Show(row, settings), Show(row, CDaemonSettings())) << "none: the field stays empty";
        EXPECT_EQ(log.Raw(), "");
        return;
    }
    EXPECT_EQ(Show(row, settings), row.defaultValue);
    CDaemonSettings written;
    // Writing the default out explicitly must load without a message and show the same text, which
    // proves the default is a value the row accepts.
    ASSERT_TRUE(Read(row, MandatoryLines() + row.key + " " + row.defaultValue + "\n", written)) << log.Raw();
    EXPECT_EQ(Show(row, written), row.defaultValue);
    EXPECT_EQ(log.Raw(), "");
}

// The range is half-open, covering indices 0 to size-1; each instance is named after its row's
// key.
INSTANTIATE_TEST_SUITE_P(Table, SettingsRows, ::testing::Range<size_t>(0, SettingsTable().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(SettingsTable()[info.param].key);
                         });

// main reads LogFile and DebugLog before the load, and never refuses either: the load refuses
// an invalid DebugLog afterwards (EveryFlagReadsTheSameWords).
TEST(SettingsTable, MainReadsLogFileAndDebugLogWithoutAWord)
{
    struct Row
    {
        const char* lines;
        const char* logFile;
        bool debugLog;
    };
    const Row rows[] = {
        {"", "/var/log/zelvanproxy.log", false},
        {"LogFile /tmp/proxy.log\nDebugLog on\n", "/tmp/proxy.log", true},
        {"DebugLog\n", "/var/log/zelvanproxy.log", true},
        {"DebugLog maybe\n", "/var/log/zelvanproxy.log", false},  // ignored, not refused
        {"DebugLog yes\r\n", "/var/log/zelvanproxy.log", false},
        {"LogFile\n", "", false},  // stays on standard output; the load refuses it
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.lines);
        LogCapture log;
        CDaemonSettings settings;
        // Starting from the opposite of the expected flag proves that main actually wrote the
        // field in every case.
        settings.debugLog = !row.debugLog;
        ReadMainSettings(LoadText(row.lines), settings);
        EXPECT_EQ(settings.logFile, row.logFile);
        EXPECT_EQ(settings.debugLog, row.debugLog);
        EXPECT_EQ(log.Raw(), "");
    }
}

// Every flag reads the same words: yes/on/true/1 and no/off/false/0 in any case, and alone on
// its line yes. Anything else is refused by the load, naming the key, main's DebugLog included.
TEST(SettingsTable, EveryFlagReadsTheSameWords)
{
    struct Word
    {
        const char* text;
        bool valid;
        bool on;
    };
    // An empty text means the key stands alone on its line, which counts as on.
    const Word words[] = {{"yes", true, true},   {"On", true, true},    {"TRUE", true, true},  {"1", true, true},
                          {"", true, true},      {"NO", true, false},   {"off", true, false},  {"False", true, false},
                          {"0", true, false},    {"maybe", false, false}, {"2", false, false}, {"yess", false, false},
                          {"enabled", false, false}};
    size_t flags = 0;
    for (const CSettingRow& row : SettingsTable())
    {
        if (row.kind != ESettingKind::FLAG)
            continue;
        ++flags;
        for (const Word& word : words)
        {
            const std::string key = row.key;
            SCOPED_TRACE(key + " '" + word.text + "'");
            LogCapture log;
            // The space is added only for a non-empty word, so "Key" alone is tested and not "Key
            // ".
            CConfigFile config = LoadText(MandatoryLines() + key + (*word.text != '\0' ? " " : "") + word.text + "\n");
            CDaemonSettings settings;
            // Main runs first, as in the daemon, so the load's verdict on DebugLog is also tested.
            ReadMainSettings(config, settings);
            EXPECT_EQ(testsupport::LoadRecord(config, settings), word.valid);
            if (!word.valid)
            {
                const std::string mandatory = MandatoryLines();
                const std::string line = std::to_string(std::count(mandatory.begin(), mandatory.end(), '\n') + 1);
                EXPECT_EQ(log.Tagged(),
                          std::vector<std::string>{"ERR  Invalid value for " + key + ": \"" + word.text +
                                                   "\" on line " + line +
                                                   ": neither yes, on, true or 1 nor no, off, false or 0"});
                continue;
            }
            EXPECT_EQ(Show(row, settings), word.on ? "yes" : "no");
            EXPECT_EQ(log.Raw(), "");
        }
    }
    // Without this check, a table with no flag rows would let the loop pass without testing
    // anything.
    EXPECT_NE(flags, 0u) << "the table has no flag";
}

// One key alone, as -s reads the status endpoint: no pairing, no message, the default when refused.
TEST(SettingsTable, OneKeyIsReadWithoutTheLoadsRules)
{
    struct Row
    {
        const char* lines;
        const char* key;
        bool read;
        const char* status;
        // A refused key resets the field to its default: the refused ConnectTimeout -5 row expects
        // 30.
        uint32_t connectTimeout;  // 0: the record's empty state, untouched
    };
    const Row rows[] = {
        {"StatusPort 8023\n", "StatusPort", true, "0.0.0.0:8023", 0},
        {"StatusInterface lo\n", "StatusInterface", true, "127.0.0.1:0", 0},
        {"StatusPort 80x\n", "StatusPort", false, "0.0.0.0:0", 0},
        {"", "StatusInterface", false, "0.0.0.0:0", 0},
        {"ConnectTimeout 5\n", "ConnectTimeout", true, "0.0.0.0:0", 5},
        {"ConnectTimeout -5\n", "ConnectTimeout", false, "0.0.0.0:0", 30},
        {"StatusPort 8023\n", "statusport", false, "0.0.0.0:0", 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::string(row.lines) + row.key);
        LogCapture log;
        CDaemonSettings settings;
        EXPECT_EQ(ReadSetting(LoadText(row.lines), row.key, settings), row.read);
        EXPECT_EQ(AddressToString(settings.statusAddress), row.status);
        EXPECT_EQ(settings.limits.connectTimeout, row.connectTimeout);
        // A single-key read never logs, even when it refuses a value.
        EXPECT_EQ(log.Raw(), "");
    }
}

TEST(SettingsTable, KeysAreFoundExactlyAndOnce)
{
    std::vector<std::string> seen;
    for (const CSettingRow& row : SettingsTable())
    {
        // Lookup must return the table's own row, not a copy, and each key may have only one row.
        EXPECT_EQ(FindSetting(row.key), &row);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), row.key), 0) << row.key << " has two rows";
        seen.push_back(row.key);
    }
    // A lowercase key and a trailing space must both miss, so lookup compares keys exactly.
    EXPECT_EQ(FindSetting("listenport"), nullptr);
    EXPECT_EQ(FindSetting("ListenPort "), nullptr);
}

}  // namespace
