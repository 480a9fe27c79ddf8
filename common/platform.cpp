#include "platform.h"

#include <chrono>
#include <thread>

#if defined(_WIN32)
#include <windows.h>

#include <string>
#else
#include <pthread.h>
#endif

namespace platform {

void name_this_thread(const char* name) {
#if defined(_WIN32)
    std::wstring wide(name, name + std::char_traits<char>::length(name));
    SetThreadDescription(GetCurrentThread(), wide.c_str());
#else
    pthread_setname_np(pthread_self(), name);
#endif
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace platform
