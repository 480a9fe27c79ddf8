// A command as a person pastes it into a shell: each word quoted so that the shell hands it to
// the program as it stands, whatever a folder's name holds (spaces, quotes, dollars, ampersands).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

// `word` as one word of the platform's shell: as it stands where nothing in it means anything to
// the shell. Linux's is POSIX sh (and bash, zsh): in single quotes, a quote in it as '\''. Windows'
// is the Command Prompt together with the C runtime's splitting of the command line that the
// program gets: in double quotes, with the backslashes before a quote doubled as the C runtime
// asks; a quote itself, which no Windows file name holds, as \". Command Prompt still expands
// %NAME% of a variable that is set, in quotes too.
std::string shell_quoted(std::string_view word, Platform platform = kThisPlatform);
// The words quoted and joined by spaces.
std::string shell_command(const std::vector<std::string>& words, Platform platform = kThisPlatform);
