/*
 * Tests CConfigFile through real files written into a temporary folder. It checks how one line
 * splits into key and value, and how whole files fill the ordered map: the first occurrence of a
 * key wins and later ones are noted as repeats. It checks what open and read failures do to the
 * map, and how each typed reader converts or refuses a value. Outputs start from sentinel values,
 * so a refusal or a missing key must show as an output left as it was. Address readers are tried
 * with numeric forms and with names that go through the system resolver or the interface look-up.
 */
#include "config/ConfigFile.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/HostNames.h"
#include "support/TestSupport.h"

using testsupport::TempDir;

namespace
{

// A configuration loaded from a real file with these contents.
CConfigFile LoadText(const std::string& contents)
{
    TempDir dir;
    CConfigFile config;
    // EXPECT_TRUE rather than ASSERT, because gtest's fatal assertions cannot be used in a
    // function that returns a value; after a failed load the config is still returned and the
    // caller's checks fail.
    EXPECT_TRUE(config.Load(dir.Write("proxy.conf", contents)));
    return config;
}

// The map, one "'key' = 'value'" line per entry in the map's order.
std::string DumpOf(const CConfigFile& config)
{
    std::string listing;
    for (const auto& entry : config.Entries())
        listing += "'" + entry.first + "' = '" + entry.second.value + "'\n";
    return listing;
}

// What an address reader must leave as it was when it refuses a value.
CAddress Untouched()
{
    CAddress address;
    // Gives a fixed IPv4 address with port 0 that differs from a default CAddress, so a reader
    // that wrote anything, even zeros, is caught.
    inet_pton(AF_INET, "203.0.113.9", &address.address);
    return address;
}

const char* ResultName(CConfigFile::EResult result)
{
    // Turns results into names so that EXPECT_STREQ failures print both results readably; "?"
    // covers any value outside the three.
    switch (result)
    {
    case CConfigFile::CONFIG_OK: return "CONFIG_OK";
    case CConfigFile::CONFIG_INVALID: return "CONFIG_INVALID";
    case CConfigFile::CONFIG_MISSING: return "CONFIG_MISSING";
    }
    return "?";
}

// Name generator for every table: each row's name becomes the case suffix, so names must be unique
// and made of letters, digits and underscores.
template <typename Row>
std::string RowName(const ::testing::TestParamInfo<Row>& info)
{
    return info.param.name;
}

// ---------------------------------------------------------------------------------------------
// One line into key and value.

struct LineRow
{
    const char* name;
    std::string line;
    // Whether ParseConfigLine reports an entry; key and value are compared only then.
    bool entry;
    std::string key;
    std::string value;
};

// Keeps the names of parameterised tests (and of their ctest entries) readable and stable.
void PrintTo(const LineRow& row, std::ostream* out)
{
    *out << row.name;
}

class ConfigLines : public ::testing::TestWithParam<LineRow>
{
};

TEST_P(ConfigLines, SplitIntoKeyAndValue)
{
    const LineRow& row = GetParam();
    // key and value start as sentinels: a line that is no entry must leave both alone, and an
    // entry must overwrite both.
    std::string key = "untouched-key";
    std::string value = "untouched-value";
    ASSERT_EQ(ParseConfigLine(row.line, key, value), row.entry);
    EXPECT_EQ(key, row.entry ? row.key : "untouched-key");
    EXPECT_EQ(value, row.entry ? row.value : "untouched-value");
}

// Only space and tab count as blanks, and # starts a remark only in the first column. The key runs
// to the first blank and the value is the rest, with outer blanks cut but inner blanks, remarks,
// equals signs and a carriage return kept. A key alone gets an empty value, and a vertical tab is
// no blank, so Key\vvalue is one key.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigLines,
    ::testing::Values(
        LineRow{"Empty", "", false, "", ""},
        LineRow{"BlanksOnly", " \t \t", false, "", ""},
        LineRow{"CommentInFirstColumn", "#ListenPort 80", false, "", ""},
        LineRow{"HashAfterBlankIsAKey", " #ListenPort 80", true, "#ListenPort", "80"},
        LineRow{"KeyValue", "ListenPort 80", true, "ListenPort", "80"},
        LineRow{"MixedBlanksAroundEverything", " \t ListenPort \t \t8080\t  ", true, "ListenPort", "8080"},
        LineRow{"KeyAloneHasNoValue", "DebugLog", true, "DebugLog", ""},
        LineRow{"KeyAloneWithTrailingBlanks", "\tDebugLog \t ", true, "DebugLog", ""},
        LineRow{"LiteralOneIsKept", "ListenPort 1", true, "ListenPort", "1"},
        LineRow{"InnerBlanksKept", "TargetAddress two  words\tand tab ", true, "TargetAddress", "two  words\tand tab"},
        LineRow{"RemarkBelongsToValue", "ListenPort 80 # http", true, "ListenPort", "80 # http"},
        LineRow{"EqualsSignIsValue", "ListenPort = 80", true, "ListenPort", "= 80"},
        LineRow{"CarriageReturnKeptInValue", "ListenPort 80\r", true, "ListenPort", "80\r"},
        LineRow{"CarriageReturnKeptInLoneKey", "DebugLog\r", true, "DebugLog\r", ""},
        LineRow{"OtherWhiteSpaceIsNotABlank", "Key\vvalue", true, "Key\vvalue", ""}),
    RowName<LineRow>);

// ---------------------------------------------------------------------------------------------
// Whole files.

struct FileRow
{
    const char* name;
    std::string contents;
    std::string dump;  // the map afterwards, as DumpOf lists it
};

void PrintTo(const FileRow& row, std::ostream* out)
{
    *out << row.name;
}

class ConfigFiles : public ::testing::TestWithParam<FileRow>
{
};

TEST_P(ConfigFiles, LoadIntoOrderedMap)
{
    // Each row loads into a fresh config, so the dump shows exactly what that one file put into
    // the map.
    EXPECT_EQ(DumpOf(LoadText(GetParam().contents)), GetParam().dump);
}

// A later key alone does not displace an earlier value. A last line without a line feed still
// counts. Windows line ends leave the carriage return in keys and values. A byte order mark is
// skipped only at the very start of the file. Keys differing only in case are separate entries.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigFiles,
    ::testing::Values(
        FileRow{"Empty", "", ""},
        FileRow{"CommentsAndBlankLines", "# a remark\n\n  \t\nUser daemon\n", "'User' = 'daemon'\n"},
        FileRow{"FirstOccurrenceWins", "ListenPort 80\nListenPort 81\nListenPort\n", "'ListenPort' = '80'\n"},
        FileRow{"UnterminatedLastLineTaken", "User a\nLogger /bin/x", "'Logger' = '/bin/x'\n'User' = 'a'\n"},
        FileRow{"OnlyAnUnterminatedLine", "User a", "'User' = 'a'\n"},
        FileRow{"UnterminatedKeyAlone", "User a\nDebugLog", "'DebugLog' = ''\n'User' = 'a'\n"},
        FileRow{"LineFeedsOnly", "\n\n", ""},
        FileRow{"WindowsLineEnds", "ListenPort 80\r\nDebugLog\r\n", "'DebugLog\r' = ''\n'ListenPort' = '80\r'\n"},
        FileRow{"ByteOrderMarkSkipped", "\xEF\xBB\xBFListenPort 80\n", "'ListenPort' = '80'\n"},
        FileRow{"ByteOrderMarkOnlyAtTheStart", "User a\n\xEF\xBB\xBFListenPort 80\n",
                "'User' = 'a'\n'\xEF\xBB\xBFListenPort' = '80'\n"},
        FileRow{"KeysAreCaseSensitive", "listenport 1\nListenPort 2\n", "'ListenPort' = '2'\n'listenport' = '1'\n"},
        // Byte order of unsigned bytes: upper case first, a prefix before its extensions, and a
        // byte above 0x7f after every ASCII letter.
        FileRow{"DumpInByteOrder", "b 1\n\xc3\xa9 2\nListenPort 3\nListen 4\nB 5\na 6\n",
                "'B' = '5'\n'Listen' = '4'\n'ListenPort' = '3'\n'a' = '6'\n'b' = '1'\n'\xc3\xa9' = '2'\n"}),
    RowName<FileRow>);

TEST(ConfigFile, LoadAddsToTheMapAndEarlierKeysWin)
{
    TempDir dir;
    CConfigFile config;
    ASSERT_TRUE(config.Load(dir.Write("first.conf", "User alice\n")));
    ASSERT_TRUE(config.Load(dir.Write("second.conf", "User bob\nLogger /bin/true\n")));
    // A second Load adds to the map instead of replacing it: User keeps alice from the first file
    // and Logger comes from the second.
    EXPECT_EQ(DumpOf(config), "'Logger' = '/bin/true'\n'User' = 'alice'\n");
}

TEST(ConfigFile, UnopenableFileLeavesTheMapAloneAndSaysWhy)
{
    TempDir dir;
    CConfigFile config;
    ASSERT_TRUE(config.Load(dir.Write("good.conf", "User alice\n")));
    int error = 0;
    // Opening fails with ENOENT before anything is read, so the earlier map survives and the error
    // comes back through the optional out-parameter.
    EXPECT_FALSE(config.Load(dir.File("absent.conf"), &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(DumpOf(config), "'User' = 'alice'\n");
}

TEST(ConfigFile, ReadErrorEmptiesTheMapAndSaysWhy)
{
    // A folder opens for reading but every read of it fails: an input error, not an end of file.
    TempDir dir;
    CConfigFile config;
    ASSERT_TRUE(config.Load(dir.Write("good.conf", "User alice\n")));
    int error = 0;
    // Unlike a failed open, a failure while reading empties the map, even of entries from an
    // earlier load, with EISDIR as the error.
    EXPECT_FALSE(config.Load(dir.Path(), &error));
    EXPECT_EQ(error, EISDIR);
    EXPECT_EQ(DumpOf(config), "");
    EXPECT_FALSE(config.HasValue("User"));
}

TEST(ConfigFile, EntriesKnowTheirLine)
{
    CConfigFile config = LoadText("# remark\n\nUser alice\nUser bob\n  Logger /bin/true");
    ASSERT_EQ(config.Entries().size(), 2u);
    EXPECT_EQ(config.Entries().at("User").line, 3) << "the first occurrence wins, with its line";
    EXPECT_EQ(config.Entries().at("Logger").line, 5) << "the unterminated last line counts";
}

TEST(ConfigFile, RepeatedKeysAreNotedWithTheirLines)
{
    CConfigFile config = LoadText("ListenPort 80\nUser a\n\nListenPort 81\nUser b\nListenPort\n");
    using Repeat = std::pair<std::string, int>;
    EXPECT_EQ(config.Repeats(), (std::vector<Repeat>{{"ListenPort", 4}, {"User", 5}, {"ListenPort", 6}}));
    EXPECT_EQ(config.Entries().at("ListenPort").value, "80");
    config.Clear();
    // Clear empties the list of repeats along with the map.
    EXPECT_TRUE(config.Repeats().empty());
}

TEST(ConfigFile, FindHasValueAndClear)
{
    CConfigFile config = LoadText("User alice\nDebugLog\n");
    ASSERT_NE(config.Find("User"), nullptr);
    EXPECT_EQ(*config.Find("User"), "alice");
    // Lookups are exact, so the lower-case key misses; HasValue is true for a key whose value is
    // empty.
    EXPECT_EQ(config.Find("user"), nullptr);
    EXPECT_TRUE(config.HasValue("DebugLog"));
    EXPECT_FALSE(config.HasValue("Debug"));
    config.Clear();
    EXPECT_FALSE(config.HasValue("User"));
    EXPECT_EQ(config.Find("User"), nullptr);
}

TEST(ConfigFile, CopiesAreIndependent)
{
    TempDir dir;
    CConfigFile original = LoadText("User alice\n");
    // Both the copy constructor and assignment are checked: loading into or clearing either object
    // must not reach the other's map.
    CConfigFile copy = original;
    ASSERT_TRUE(copy.Load(dir.Write("more.conf", "Logger /bin/true\n")));
    EXPECT_FALSE(original.HasValue("Logger"));
    copy.Clear();
    EXPECT_EQ(DumpOf(original), "'User' = 'alice'\n");
    CConfigFile assigned;
    assigned = original;
    original.Clear();
    EXPECT_EQ(DumpOf(assigned), "'User' = 'alice'\n");
}

// ---------------------------------------------------------------------------------------------
// Typed readers. Each row is one value written after the key in a real file.

struct PortRow
{
    const char* name;
    std::string value;
    CConfigFile::EResult result;
    uint16_t port;
};

void PrintTo(const PortRow& row, std::ostream* out)
{
    *out << row.name;
}

class ConfigPorts : public ::testing::TestWithParam<PortRow>
{
};

TEST_P(ConfigPorts, ConvertWholeDecimalNumbersUpTo65535)
{
    const PortRow& row = GetParam();
    CConfigFile config = LoadText("Port " + row.value + "\n");
    // 4242 lies inside the range, so a refused value that still wrote would show; 65535 is the
    // upper bound passed to GetNumber.
    uint32_t port = 4242;
    EXPECT_STREQ(ResultName(config.GetNumber("Port", 65535, port)), ResultName(row.result));
    EXPECT_EQ(port, row.result == CConfigFile::CONFIG_OK ? row.port : 4242);
}

// Whole decimal text from 0 to 65535 is accepted, with a leading plus or leading zeros. Any minus
// sign is refused, even on zero or with a magnitude that wraps to a small port. Also refused:
// hexadecimal, trailing text, a carriage return, a NUL inside, a sign alone, an empty value, and
// values near the largest unsigned long or beyond it.
INSTANTIATE_TEST_SUITE_P(
    Ports, ConfigPorts,
    ::testing::Values(
        PortRow{"Plain", "80", CConfigFile::CONFIG_OK, 80},
        PortRow{"LeadingPlus", "+80", CConfigFile::CONFIG_OK, 80},
        PortRow{"Zero", "0", CConfigFile::CONFIG_OK, 0},
        PortRow{"Highest", "65535", CConfigFile::CONFIG_OK, 65535},
        PortRow{"LeadingZeros", "00443", CConfigFile::CONFIG_OK, 443},
        // Not a blank for the line parser, but white space that strtoul skips.
        PortRow{"LeadingWhiteSpace", "\v 80", CConfigFile::CONFIG_OK, 80},
        PortRow{"OneAboveHighest", "65536", CConfigFile::CONFIG_INVALID, 0},
        PortRow{"MinusOne", "-1", CConfigFile::CONFIG_INVALID, 0},
        PortRow{"MinusAPort", "-65535", CConfigFile::CONFIG_INVALID, 0},
        PortRow{"MinusZero", "-0", CConfigFile::CONFIG_INVALID, 0},
        PortRow{"MinusWrapsToAPort", "-18446744073709509616", CConfigFile::CONFIG_INVALID, 0},
        PortRow{"WhiteSpaceThenMinus", "\v -80", CConfigFile::CONFIG_INVALID, 0},
        PortRow{"TrailingLetter", "80x", CConfigFile::CONFIG_INVALID, 0},
        PortRow{"Hexadecimal", "0x50", CConfigFile::CONFIG_INVALID, 0},
        PortRow{"Remark", "80 # http", CConfigFile::CONFIG_INVALID, 0},
        PortRow{"CarriageReturn", "80\r", CConfigFile::CONFIG_INVALID, 0},
        PortRow{"EqualsSign", "= 80", CConfigFile::CONFIG_INVALID, 0},
        PortRow{"SignAlone", "+", CConfigFile::CONFIG_INVALID, 0},
        PortRow{"Word", "http", CConfigFile::CONFIG_INVALID, 0},
        PortRow{"LargestUnsignedLong", "18446744073709551615", CConfigFile::CONFIG_INVALID, 0},
        PortRow{"BelowLargestUnsignedLong", "18446744073709551614", CConfigFile::CONFIG_INVALID, 0},
        PortRow{"Overflow", "123456789012345678901234567890", CConfigFile::CONFIG_INVALID, 0},
        PortRow{"WrapsToAPortModulo2To64", "18446744073709551696", CConfigFile::CONFIG_INVALID, 0},
        PortRow{"NulInside", std::string("80\0" "1", 4), CConfigFile::CONFIG_INVALID, 0},
        PortRow{"One", "1", CConfigFile::CONFIG_OK, 1},
        PortRow{"NoValue", "", CConfigFile::CONFIG_INVALID, 0}),
    RowName<PortRow>);

// A key alone is no number and no address (never port 1 or 0.0.0.1), while a written 1 still is.
TEST(ConfigFile, KeyAloneIsNeitherAPortNorAnAddress)
{
    CConfigFile config = LoadText("ListenPort\nTargetAddress\nListenInterface\nUser\nStatusPort 1\n");
    uint32_t port = 4242;
    CAddress address;
    std::vector<CAddress> addresses;
    std::string reason;
    EXPECT_EQ(config.GetNumber("ListenPort", 65535, port), CConfigFile::CONFIG_INVALID);
    EXPECT_EQ(port, 4242u);
    // The host reader reports the empty value through reason as the text no value.
    EXPECT_EQ(config.GetHostEndpoints("TargetAddress", true, addresses, &reason), CConfigFile::CONFIG_INVALID);
    EXPECT_EQ(reason, "no value");
    EXPECT_EQ(config.GetInterfaceEndpoint("ListenInterface", address), CConfigFile::CONFIG_INVALID);
    // The interface reader leaves address at its default after refusing.
    EXPECT_EQ(address, CAddress());
    std::string user = "untouched";
    // Unlike the number and address readers, GetString accepts the empty value and overwrites user
    // with it.
    EXPECT_EQ(config.GetString("User", user), CConfigFile::CONFIG_OK);
    EXPECT_EQ(user, "");
    // A written 1 reads as 1, so the refusal above comes from the missing value, not from any
    // special meaning of 1.
    EXPECT_EQ(config.GetNumber("StatusPort", 65535, port), CConfigFile::CONFIG_OK);
    EXPECT_EQ(port, 1u);
}

struct BoolRow
{
    const char* name;
    std::string value;
    CConfigFile::EResult result;
    bool on;
};

void PrintTo(const BoolRow& row, std::ostream* out)
{
    *out << row.name;
}

class ConfigBools : public ::testing::TestWithParam<BoolRow>
{
};

TEST_P(ConfigBools, AcceptEightWordsInAnyCase)
{
    const BoolRow& row = GetParam();
    CConfigFile config = LoadText("Flag " + row.value + "\n");
    // From both starting values, so that a write and a missing write both show.
    for (bool initial : {false, true})
    {
        bool value = initial;
        EXPECT_STREQ(ResultName(config.GetBool("Flag", value)), ResultName(row.result));
        EXPECT_EQ(value, row.result == CConfigFile::CONFIG_OK ? row.on : initial) << "starting from " << initial;
    }
}

// Accepted: yes, on, true and 1 as true, and no, off, false and 0 as false, in any letter case.
// Refused: prefixes, extra words, a carriage return, 01 and other digits. An empty value reads as
// true.
INSTANTIATE_TEST_SUITE_P(
    Bools, ConfigBools,
    ::testing::Values(
        BoolRow{"yes", "yes", CConfigFile::CONFIG_OK, true},
        BoolRow{"YES", "YES", CConfigFile::CONFIG_OK, true},
        BoolRow{"On", "On", CConfigFile::CONFIG_OK, true},
        BoolRow{"oN", "oN", CConfigFile::CONFIG_OK, true},
        BoolRow{"one", "1", CConfigFile::CONFIG_OK, true},
        BoolRow{"no", "no", CConfigFile::CONFIG_OK, false},
        BoolRow{"No", "No", CConfigFile::CONFIG_OK, false},
        BoolRow{"OFF", "OFF", CConfigFile::CONFIG_OK, false},
        BoolRow{"oFf", "oFf", CConfigFile::CONFIG_OK, false},
        BoolRow{"zero", "0", CConfigFile::CONFIG_OK, false},
        BoolRow{"true", "true", CConfigFile::CONFIG_OK, true},
        BoolRow{"TRUE", "TRUE", CConfigFile::CONFIG_OK, true},
        BoolRow{"false", "false", CConfigFile::CONFIG_OK, false},
        BoolRow{"False", "False", CConfigFile::CONFIG_OK, false},
        BoolRow{"tru", "tru", CConfigFile::CONFIG_INVALID, false},
        BoolRow{"two", "2", CConfigFile::CONFIG_INVALID, false},
        BoolRow{"zeroOne", "01", CConfigFile::CONFIG_INVALID, false},
        BoolRow{"prefix", "ye", CConfigFile::CONFIG_INVALID, false},
        BoolRow{"longer", "yes please", CConfigFile::CONFIG_INVALID, false},
        BoolRow{"carriageReturn", "yes\r", CConfigFile::CONFIG_INVALID, false},
        BoolRow{"maybe", "maybe", CConfigFile::CONFIG_INVALID, false},
        BoolRow{"noValueMeansYes", "", CConfigFile::CONFIG_OK, true}),
    RowName<BoolRow>);

TEST(ConfigFile, KeyAloneReadsAsTrue)
{
    bool value = false;
    // The same rule as the empty-value row, through a key alone on its line and a starting value
    // of false.
    EXPECT_EQ(LoadText("DebugLog\n").GetBool("DebugLog", value), CConfigFile::CONFIG_OK);
    EXPECT_TRUE(value);
}

struct AddressRow
{
    const char* name;
    std::string value;
    CConfigFile::EResult result;
    const char* address;  // dotted quad on CONFIG_OK
};

void PrintTo(const AddressRow& row, std::ostream* out)
{
    *out << row.name;
}

// 40 characters: far beyond the 16 bytes of an interface request.
const std::string kLongInterfaceName(40, 'e');

class InterfaceAddresses : public ::testing::TestWithParam<AddressRow>
{
};

TEST_P(InterfaceAddresses, AcceptAnyInetAtonFormOrALocalInterface)
{
    const AddressRow& row = GetParam();
    CConfigFile config = LoadText("ListenInterface " + row.value + "\n");
    CAddress address = Untouched();
    EXPECT_STREQ(ResultName(config.GetInterfaceEndpoint("ListenInterface", address)), ResultName(row.result));
    // The interface reader yields port 0, so the expectation appends :0; on refusal the text must
    // still be the untouched address.
    EXPECT_EQ(AddressToString(address), std::string(row.result == CConfigFile::CONFIG_OK ? row.address : "203.0.113.9") + ":0");
}

// Any form inet_aton takes is accepted, including two parts, one number, hexadecimal and octal
// parts. Other text is looked up as a local interface name, case-sensitive, so lo gives the
// loopback address. Refused: a part above 255, unknown or overlong interface names, a host name, a
// NUL inside, and an empty value.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, InterfaceAddresses,
    ::testing::Values(
        AddressRow{"Wildcard", "0.0.0.0", CConfigFile::CONFIG_OK, "0.0.0.0"},
        AddressRow{"DottedQuad", "192.0.2.7", CConfigFile::CONFIG_OK, "192.0.2.7"},
        AddressRow{"TwoParts", "127.1", CConfigFile::CONFIG_OK, "127.0.0.1"},
        AddressRow{"Hexadecimal", "0x7f000001", CConfigFile::CONFIG_OK, "127.0.0.1"},
        AddressRow{"OneNumber", "2130706433", CConfigFile::CONFIG_OK, "127.0.0.1"},
        AddressRow{"OctalPart", "0177.0.0.01", CConfigFile::CONFIG_OK, "127.0.0.1"},
        AddressRow{"LoopbackInterface", "lo", CConfigFile::CONFIG_OK, "127.0.0.1"},
        AddressRow{"PartTooLarge", "256.0.0.1", CConfigFile::CONFIG_INVALID, nullptr},
        AddressRow{"UnknownInterface", "nosuchif0", CConfigFile::CONFIG_INVALID, nullptr},
        AddressRow{"InterfaceNameWrongCase", "LO", CConfigFile::CONFIG_INVALID, nullptr},
        AddressRow{"LongInterfaceName", kLongInterfaceName, CConfigFile::CONFIG_INVALID, nullptr},
        AddressRow{"HostNameIsNoInterface", testsupport::kLocalHostName, CConfigFile::CONFIG_INVALID, nullptr},
        AddressRow{"NulInside", std::string("lo\0x", 4), CConfigFile::CONFIG_INVALID, nullptr},
        AddressRow{"NoValue", "", CConfigFile::CONFIG_INVALID, nullptr}),
    RowName<AddressRow>);

class HostAddresses : public ::testing::TestWithParam<AddressRow>
{
};

TEST_P(HostAddresses, AcceptAStrictDottedQuadOrAResolvableName)
{
    const AddressRow& row = GetParam();
    CConfigFile config = LoadText("TargetAddress " + row.value + "\n");
    // Starts with one sentinel entry: a refusal must leave it there, and an accepted value must
    // replace the list with at least one address.
    std::vector<CAddress> addresses{Untouched()};
    EXPECT_STREQ(ResultName(config.GetHostEndpoints("TargetAddress", true, addresses)), ResultName(row.result));
    ASSERT_FALSE(addresses.empty());
    // The first address is the one tried first, IPv4 before IPv6.
    EXPECT_EQ(AddressToString(addresses.front()),
              std::string(row.result == CConfigFile::CONFIG_OK ? row.address : "203.0.113.9") + ":0");
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostAddresses,
    ::testing::Values(
        AddressRow{"DottedQuad", "192.0.2.7", CConfigFile::CONFIG_OK, "192.0.2.7"},
        AddressRow{"Loopback", "127.0.0.1", CConfigFile::CONFIG_OK, "127.0.0.1"},
        // Not a strict dotted quad: the resolver's own numeric parsing turns it into an address.
        AddressRow{"ShortFormViaResolver", "127.1", CConfigFile::CONFIG_OK, "127.0.0.1"},
        AddressRow{"NameFromHostsFile", testsupport::kLocalHostName, CConfigFile::CONFIG_OK, "127.0.0.1"},
        AddressRow{"Unresolvable", testsupport::kUnresolvableHost, CConfigFile::CONFIG_INVALID, nullptr},
        AddressRow{"NulInside", std::string("127.0.0.1\0x", 11), CConfigFile::CONFIG_INVALID, nullptr},
        AddressRow{"NoValue", "", CConfigFile::CONFIG_INVALID, nullptr}),
    RowName<AddressRow>);

// A refused name carries the resolver's or the system's own text.
TEST(ConfigFile, RefusedAddressesSayWhy)
{
    CConfigFile config = LoadText(std::string("TargetAddress ") + testsupport::kUnresolvableHost +
                                  "\nListenInterface nosuchif0\n");
    CAddress address;
    std::vector<CAddress> addresses;
    std::string reason;
    EXPECT_EQ(config.GetHostEndpoints("TargetAddress", true, addresses, &reason), CConfigFile::CONFIG_INVALID);
    EXPECT_FALSE(reason.empty());
    // Ruling out Success shows that the reason comes from the resolver's error and not from a zero
    // error code.
    EXPECT_EQ(reason.find("Success"), std::string::npos) << reason;
    reason.clear();
    EXPECT_EQ(config.GetInterfaceEndpoint("ListenInterface", address, &reason), CConfigFile::CONFIG_INVALID);
    // The interface reader gives the system's text for ENODEV when no interface has the name.
    EXPECT_EQ(reason, strerror(ENODEV));
}

TEST(ConfigFile, StrictParsingComesBeforeTheResolver)
{
    // Both paths agree on a short form; the strict one refuses it, the resolver accepts it.
    in_addr strict;
    // inet_pton returns 0 for text that is no valid address of the family, here a short form with
    // two parts.
    EXPECT_EQ(inet_pton(AF_INET, "127.1", &strict), 0);
    std::vector<CAddress> resolved;
    // Given the same text, the resolver turns it into 127.0.0.1.
    ASSERT_TRUE(LookupHostAddresses("127.1", resolved));
    EXPECT_EQ(AddressToString(resolved.front()), "127.0.0.1:0");
    EXPECT_FALSE(LookupHostAddresses(testsupport::kUnresolvableHost, resolved));
}

TEST(ConfigFile, InterfaceLookupsCloseTheirSocket)
{
    int before = testsupport::CountOpenFds();
    in_addr address{};
    // Twenty rounds of a success, an unknown name, an overlong name and an empty name, so a socket
    // left open on any path would raise the count by twenty.
    for (int i = 0; i < 20; ++i)
    {
        EXPECT_TRUE(LookupInterfaceAddress("lo", address));
        EXPECT_FALSE(LookupInterfaceAddress("nosuchif0", address));
        EXPECT_FALSE(LookupInterfaceAddress(kLongInterfaceName, address));
        EXPECT_FALSE(LookupInterfaceAddress("", address));
    }
    EXPECT_EQ(testsupport::CountOpenFds(), before);
}

TEST(ConfigFile, EveryReaderReportsAMissingKeyWithoutWriting)
{
    // Only the lower-case key is in the map, so ListenPort is missing: every reader must return
    // CONFIG_MISSING and leave its output exactly as it was, the vector included.
    CConfigFile config = LoadText("listenport 80\n");
    std::string text = "kept";
    bool flag = true;
    uint32_t port = 7;
    CAddress address = Untouched();
    std::vector<CAddress> addresses{Untouched()};
    EXPECT_EQ(config.GetString("ListenPort", text), CConfigFile::CONFIG_MISSING);
    EXPECT_EQ(config.GetBool("ListenPort", flag), CConfigFile::CONFIG_MISSING);
    EXPECT_EQ(config.GetNumber("ListenPort", 65535, port), CConfigFile::CONFIG_MISSING);
    EXPECT_EQ(config.GetInterfaceEndpoint("ListenPort", address), CConfigFile::CONFIG_MISSING);
    EXPECT_EQ(config.GetHostEndpoints("ListenPort", true, addresses), CConfigFile::CONFIG_MISSING);
    EXPECT_EQ(text, "kept");
    EXPECT_TRUE(flag);
    EXPECT_EQ(port, 7u);
    EXPECT_EQ(address, Untouched());
    EXPECT_EQ(addresses, std::vector<CAddress>{Untouched()});
}

TEST(ConfigFile, StringReaderCopiesAnyValue)
{
    // GetString returns the value verbatim: quotes, inner blanks and a leading equals sign are not
    // interpreted.
    CConfigFile config = LoadText("Logger /usr/bin/notify --all \"x y\"\nListenPort = 80\n");
    std::string text;
    EXPECT_EQ(config.GetString("Logger", text), CConfigFile::CONFIG_OK);
    EXPECT_EQ(text, "/usr/bin/notify --all \"x y\"");
    EXPECT_EQ(config.GetString("ListenPort", text), CConfigFile::CONFIG_OK);
    EXPECT_EQ(text, "= 80");
}

}  // namespace
