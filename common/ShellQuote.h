// A command as a person pastes it into a shell: each word quoted so that the shell hands it to
// the program as it stands, whatever a folder's name holds (spaces, quotes, dollars, ampersands).
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The shells whose quoting the words are put in: POSIX sh (and bash, zsh), and Windows' Command
// Prompt together with the C runtime's splitting of the command line that the program gets.
enum class Shell { posix, cmd };
#if defined(_WIN32)
inline constexpr Shell kThisShell = Shell::cmd;
#else
inline constexpr Shell kThisShell = Shell::posix;
#endif

// `word` as one word of `shell`: as it stands where nothing in it means anything to the shell.
// POSIX: in single quotes, a quote in it as '\''. Command Prompt: in double quotes, with the
// backslashes before a quote doubled as the C runtime asks; a quote itself, which no Windows file
// name holds, as \". Command Prompt still expands %NAME% of a variable that is set, in quotes too.
std::string shell_quoted(std::string_view word, Shell shell = kThisShell);
// The words quoted and joined by spaces.
std::string shell_command(const std::vector<std::string>& words, Shell shell = kThisShell);
