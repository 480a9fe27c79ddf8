#include "ShellQuote.h"

namespace {

// Letters that no shell of the two reads as anything but themselves, anywhere in a word.
bool plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '/' || c == ':' || c == '+' || c == '@' || c == ',';
}

bool needs_quotes(std::string_view word, Platform platform) {
    if (word.empty()) return true;
    for (const char c : word) {
        // A backslash is a path's separator to Command Prompt, an escape to sh.
        if (!plain(c) && !(platform == Platform::windows && c == '\\') && static_cast<unsigned char>(c) < 0x80) return true;
        // Letters outside ASCII mean nothing to either shell, but sh's locale decides what they are.
        if (platform == Platform::linux && static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
}

std::string posix_quoted(std::string_view word) {
    std::string quoted = "'";
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The C runtime's rule: backslashes are taken as they are, except in a run before a quote, where
// each pair gives one; so a run before a quote, the closing one included, is doubled.
std::string cmd_quoted(std::string_view word) {
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (const char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, '\\');
    return quoted + "\"";
}

}  // namespace

std::string shell_quoted(std::string_view word, Platform platform) {
    if (!needs_quotes(word, platform)) return std::string(word);
    return platform == Platform::linux ? posix_quoted(word) : cmd_quoted(word);
}

std::string shell_command(const std::vector<std::string>& words, Platform platform) {
    std::string command;
    for (const std::string& word : words) {
        if (!command.empty()) command += ' ';
        command += shell_quoted(word, platform);
    }
    return command;
}
