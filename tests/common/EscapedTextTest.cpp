/*
 * Checks EscapeControlBytes against a table of texts. Tab, line ends, other control bytes and
 * delete become backslash escapes, while printable ASCII and bytes above 0x7f pass through
 * unchanged.
 */
#include "common/EscapedText.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

struct EscapeRow
{
    const char* name;
    std::string text;
    std::string escaped;
};

void PrintTo(const EscapeRow& row, std::ostream* out)
{
    *out << row.name;
}

class EscapedText : public ::testing::TestWithParam<EscapeRow>
{
};

TEST_P(EscapedText, ControlBytesBecomeEscapesAndNothingElseChanges)
{
    EXPECT_EQ(EscapeControlBytes(GetParam().text), GetParam().escaped);
}

// Tab and line ends get letter escapes, and other control bytes and delete get \x with two
// lower-case hex digits. The NUL row is built with an explicit length of 3, since a literal that
// starts with NUL would otherwise give an empty string.
INSTANTIATE_TEST_SUITE_P(
    Texts, EscapedText,
    ::testing::Values(
        EscapeRow{"Empty", "", ""},
        EscapeRow{"PrintableUnchanged", "HTTP/1.1 407 Proxy \"Auth\" \\ ~ {}", "HTTP/1.1 407 Proxy \"Auth\" \\ ~ {}"},
        EscapeRow{"LineEnds", "a\r\nb\n", "a\\r\\nb\\n"},
        EscapeRow{"Tab", "a\tb", "a\\tb"},
        EscapeRow{"TerminalSequence", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        EscapeRow{"NulAndLowest", std::string("\0\x01\x1f", 3), "\\x00\\x01\\x1f"},
        EscapeRow{"Delete", "a\x7f", "a\\x7f"},
        EscapeRow{"Utf8Unchanged", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"},
        EscapeRow{"ForgedLogLine", "x\nDec-16 00:00:00 Info Remote Support Proxy shutting down",
                  "x\\nDec-16 00:00:00 Info Remote Support Proxy shutting down"}),
    [](const ::testing::TestParamInfo<EscapeRow>& info) { return std::string(info.param.name); });

}  // namespace
