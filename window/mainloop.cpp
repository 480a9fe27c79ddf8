// The window thread: it owns the application object, the window and every widget.
#include <QApplication>
#include <QCloseEvent>
#include <QWidget>

#include "Download.h"
#include "ch341_wrapper.h"
#include "close_signals.h"
#include "platform.h"
#include "ui.h"

#if defined(_WIN32)
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace {

// The top-level window, whose close request goes to the handler registered on it.
class RootWindow : public QWidget {
public:
    void set_close_handler(void (*handler)()) { close_handler_ = handler; }

protected:
    void closeEvent(QCloseEvent* event) override {
        if (close_handler_ != nullptr) close_handler_();
        event->accept();
    }

private:
    void (*close_handler_)() = nullptr;
};

// The application, the window and its event loop; every Qt object is gone when it returns.
void run_window() {
    int argc = 1;
    char program_name[] = "NimbrelProgrammer";
    char* argv[] = {program_name, nullptr};
    QApplication application(argc, argv);
    // Only the close request of the main window ends the program, not the last message box.
    QApplication::setQuitOnLastWindowClosed(false);

    RootWindow master;
    MyGUI my_gui(&master);
    my_gui.update_connection_state();
    master.set_close_handler(on_closing);
    master.show();
    QApplication::exec();
}

}  // namespace

void request_workers_exit() {
    ch341->post_command(kCommandExit);
    PostDownloadCommand(kDownloadExit);
}

void on_closing() {
    request_workers_exit();
    // Queued, so that a request made before the event loop runs still ends it once it does.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

void UI_mainloop() {
    platform::name_this_thread("UI_mainloop");
    install_close_signals();
    run_window();
#if defined(_WIN32)
    // The mingw-w64 runtime (GCC 12's emulated thread-local storage over winpthreads) frees a
    // thread's thread_local storage before it runs their destructors. Qt keeps thread_locals with
    // destructors on this thread (its regular-expression JIT stack, the animation timers), so an
    // ordinary end of the thread reads freed memory and crashes the process at about every other
    // close. No Qt object is left and no lock is held here: the thread ends without that clean-up.
    TerminateThread(GetCurrentThread(), 0);
#endif
}
