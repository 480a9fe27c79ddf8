// The window thread: it owns the application object, the window and every widget.
#include <QApplication>
#include <QCloseEvent>
#include <QWidget>

#include "Download.h"
#include "ch341_wrapper.h"
#include "close_signals.h"
#include "platform.h"
#include "ui.h"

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

}  // namespace

void on_closing() {
    ch341->command.store(kCommandExit, std::memory_order_release);
    PostDownloadCommand(kDownloadExit);
    // Queued, so that a request made before the event loop runs still ends it once it does.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

void UI_mainloop() {
    platform::name_this_thread("UI_mainloop");
    install_close_signals();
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
