// The few operating-system calls the workers need, behind one small door.
#pragma once

namespace platform {

// Names the calling thread as debuggers and `top -H` show it (at most 15 characters on Linux).
void name_this_thread(const char* name);

// Sleeps at least `ms` milliseconds.
void sleep_ms(int ms);

}  // namespace platform
