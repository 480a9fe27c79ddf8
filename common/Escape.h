// Text that comes from outside the program (server answers, release tags, asset addresses,
// archive member names, model names of the VTX header) as it may be logged or printed: a line
// break in it must not start a forged line of the log, and an escape sequence must not drive the
// terminal it is echoed to.
#pragma once

#include <string>
#include <string_view>

// `text` with every control character (U+0000-U+001F, U+007F, U+0080-U+009F) and every byte that
// is not part of well-formed UTF-8 written as \xNN, one per byte; all else as it stands, so the
// result is well-formed UTF-8 and escaping it again changes nothing.
std::string escaped(std::string_view text);

// Whether `text` holds a control character, as escaped() counts them.
bool has_control_character(std::string_view text);
