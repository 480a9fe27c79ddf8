// The window icon: a 32 x 32 RGBA PNG kept as Base64 text, so the program needs no file beside it.
#pragma once

extern const char* const icon32;
