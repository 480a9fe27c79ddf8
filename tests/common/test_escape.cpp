// Outside text as the log and the terminal get it: control characters and broken UTF-8 as \xNN.
#include <gtest/gtest.h>

#include <string>

#include "Escape.h"

namespace {

struct Row {
    std::string text;
    std::string shown;
    bool control;  // holds a control character
};

TEST(Escaped, WritesControlCharactersAndBrokenUtf8AsHexBytes) {
    const Row rows[] = {
        {"v2.2.1 alpha_race", "v2.2.1 alpha_race", false},
        {"a\nb\r\tc", "a\\x0Ab\\x0D\\x09c", true},
        {std::string("nul\0!", 5), "nul\\x00!", true},
        {"\x1b[2J\x7f", "\\x1B[2J\\x7F", true},
        // Kept: a backslash, and UTF-8 of two, three and four bytes.
        {"sub\\win.bin", "sub\\win.bin", false},
        {"\xC3\xA9 \xE2\x86\x90 \xF0\x9F\x9A\x81", "\xC3\xA9 \xE2\x86\x90 \xF0\x9F\x9A\x81", false},
        // C1 controls in their UTF-8 form: U+009B is the terminal's CSI. U+00A0 is none.
        {"\xC2\x9B" "31m \xC2\xA0", "\\xC2\\x9B" "31m \xC2\xA0", true},
        {"\xC2\xA0", "\xC2\xA0", false},
        // Not UTF-8: a lone byte, a cut sequence, an overlong form, a surrogate, past U+10FFFF.
        {"\xFF", "\\xFF", false},
        {"x\xE2\x86", "x\\xE2\\x86", false},
        {"\xC0\xAF", "\\xC0\\xAF", false},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80", false},
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(escaped(row.text), row.shown) << row.text;
        EXPECT_EQ(escaped(row.shown), row.shown) << "escaped twice: " << row.shown;
        EXPECT_EQ(has_control_character(row.text), row.control) << row.text;
    }
}

}  // namespace
