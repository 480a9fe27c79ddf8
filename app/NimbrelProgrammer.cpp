// Start-up and shutdown: the shared state is set up here before any thread exists, then the
// three threads start in order and this thread only waits for them.
#include <thread>

#include "ch341_wrapper.h"
#include "ui.h"

int main() {
    // Programmer side: the record, with the adapter library bound from ./dll/CH341DLL.DLL.
    ch341.emplace();

    std::thread programmer(ch341ThreadProc);
    std::thread window(UI_mainloop);
    programmer.join();
    window.join();
    return 0;
}
