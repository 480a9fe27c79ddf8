// The few operating-system calls the workers need, behind one small door.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// Names the calling thread as debuggers and `top -H` show it (at most 15 characters on Linux),
// and as the log shows it.
void name_this_thread(const char* name);
// The name given by name_this_thread; "main" for a thread that was given none.
const char* this_thread_name();

// Sleeps at least `ms` milliseconds.
void sleep_ms(int ms);

// Makes short sleeps of the calling thread end close to their time: the flash busy polls sleep
// 1 ms hundreds of times per update. On Linux the thread's timer slack (50 us by default) goes
// to 1 us; on Windows the system timer goes from 15.6 ms to 1 ms for the process.
void use_fine_timers();

// The running program's file, absolute; empty when the system does not say.
std::filesystem::path this_program_file();
// Its name without the folder ("nimbrel", "NimbrelProgrammer.exe").
std::string this_program_name();
unsigned long this_process_id();

// Whether standard error is a terminal, where progress can be redrawn in place.
bool stderr_is_terminal();

}  // namespace platform
