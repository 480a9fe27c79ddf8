// A loadable library that exports only one of the four adapter functions: what a wrong or
// damaged file at ./dll/CH341DLL.DLL can look like to the loader.
#include "ch341_api.h"

intptr_t CH341_CALL CH341OpenDevice(uint32_t) { return 1; }
