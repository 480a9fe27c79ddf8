// Words quoted for a shell: what sh hands the program is the word as it was, and Command
// Prompt's quoting follows the C runtime's rules for backslashes before a quote.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ShellQuote.h"

namespace {

struct QuoteCase {
    const char* word;
    const char* posix;
    const char* cmd;
};

const QuoteCase kQuotes[] = {
    {"/srv/bench/Data/Backup/20270102T034849.404Z-EF4014.bin", "/srv/bench/Data/Backup/20270102T034849.404Z-EF4014.bin",
     "/srv/bench/Data/Backup/20270102T034849.404Z-EF4014.bin"},
    {"", "''", "\"\""},
    {"my bench", "'my bench'", "\"my bench\""},
    {"it's", "'it'\\''s'", "\"it's\""},
    {"C:\\Users\\op\\Data\\x.bin", "'C:\\Users\\op\\Data\\x.bin'", "C:\\Users\\op\\Data\\x.bin"},
    // The closing quote follows the backslash: the C runtime would read \" as a quote of the word.
    {"C:\\my bench\\", "'C:\\my bench\\'", "\"C:\\my bench\\\\\""},
    {"a\"b", "'a\"b'", "\"a\\\"b\""},
    {"R&D (1)", "'R&D (1)'", "\"R&D (1)\""},
    {"$HOME", "'$HOME'", "\"$HOME\""},
    {"100%", "'100%'", "\"100%\""},
    {"Пётр", "'Пётр'", "Пётр"},
};

class Quote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quote, ForEachShell) {
    const QuoteCase& c = GetParam();
    EXPECT_EQ(shell_quoted(c.word, Platform::linux), c.posix);
    EXPECT_EQ(shell_quoted(c.word, Platform::windows), c.cmd);
}

INSTANTIATE_TEST_SUITE_P(Words, Quote, ::testing::ValuesIn(kQuotes));

// What sh (popen's) makes of the words as quoted: each word it hands on, one a line.
std::string words_through_sh(const std::vector<std::string>& words) {
    const std::string command = "printf '%s\\n' " + shell_command(words, Platform::linux);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[256];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, got);
    return out;
}

TEST(Quote, ShHandsOnEachWordAsItWas) {
    std::vector<std::string> words;
    std::string expected;
    for (const QuoteCase& c : kQuotes) {
        words.emplace_back(c.word);
        expected += std::string(c.word) + "\n";
    }
    words.emplace_back("`date` ; exit 3 | & * ? [a] ~ # !");
    expected += words.back() + "\n";
    EXPECT_EQ(words_through_sh(words), expected);
}

}  // namespace
