// The window's construction: the main window, its controls at their fixed places, and the
// message box.
#include "ui.h"

#include <QApplication>
#include <QByteArray>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

#include "Catalogue.h"
#include "icon32.h"
#include "widgets.h"

namespace {

constexpr QSize kRootSize{450, 170};
constexpr QSize kMessageBoxSize{300, 100};
constexpr char kBackground[] = "#303030";
constexpr int kMessageMargin = 10;  // px around the message text and around "ok"
constexpr int kReasonSpacing = 4;   // px between the message text and its reason below it

// Needs the application object to exist, and a primary screen. The size is that of the whole
// screen, task bar included.
QSize screen_size() { return QGuiApplication::primaryScreen()->size(); }

// QLabel wraps at spaces only, so a word wider than the line (a SHA-256 digest, a long path) would
// run past both edges of the box. Such a word gets a zero-width space between its characters,
// where the label may break it; a word that fits stays whole.
QString breakable(const QString& text, const QFontMetrics& metrics, int width) {
    QStringList words = text.split(QLatin1Char(' '));
    for (QString& word : words) {
        if (metrics.horizontalAdvance(word) <= width) continue;
        QString broken;
        for (qsizetype i = 0; i < word.size(); ++i) {
            broken += word[i];
            // Never inside a character of two code units, nor before a mark that belongs to it.
            if (i + 1 < word.size() && !word[i].isHighSurrogate() && !word[i + 1].isMark()) broken += QChar(0x200B);
        }
        word = broken;
    }
    return words.join(QLatin1Char(' '));
}

// The Base64 text is decoded to PNG bytes in memory. If they did not decode, the pixmap would stay
// null and the icon empty, with no error raised.
QIcon window_icon() {
    QPixmap pixmap;
    pixmap.loadFromData(QByteArray::fromBase64(QByteArray(icon32)), "PNG");
    return QIcon(pixmap);
}

// The parent owns the button and deletes it; `place` is in the parent's coordinates.
QPushButton* make_button(QWidget* parent, const char* text, QRect place) {
    auto* button = new QPushButton(QString::fromLatin1(text), parent);
    button->setGeometry(place);
    return button;
}

QLabel* make_indicator(QWidget* parent, const char* text, QRect place) {
    auto* label = new QLabel(QString::fromLatin1(text), parent);
    label->setAlignment(Qt::AlignCenter);
    label->setGeometry(place);
    set_indicator_lit(label, false);
    return label;
}

// The message box's input grab: while the box is shown, mouse and keyboard input aimed at the
// main window is dropped. Qt's own modality would do that too, but it also swallows the window
// manager's close request to the main window, and closing must end the program at any time.
class InputGrab : public QObject {
public:
    // Being a child of the box, the grab is destroyed with it, and Qt then drops the filter. It is
    // installed on the application because input goes to the individual controls, not to the main
    // window alone.
    InputGrab(QWidget* box, QWidget* blocked) : QObject(box), box_(box), blocked_(blocked) {
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    // True drops the event. A closed box is hidden before it is deleted, so the visibility test
    // gives input back at once. The box has the main window as parent but is a window itself, so
    // its "ok" has a different window() and still works.
    bool eventFilter(QObject* target, QEvent* event) override {
        if (!is_input(event->type()) || !box_->isVisible()) return false;
        const auto* widget = qobject_cast<QWidget*>(target);
        return widget != nullptr && widget->window() == blocked_;
    }

private:
    // A list of what is blocked: an event type missing here, such as Close, Paint or Timer,
    // reaches the main window.
    static bool is_input(QEvent::Type type) {
        switch (type) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::MouseMove:
            case QEvent::Wheel:
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::ShortcutOverride:
            case QEvent::ContextMenu:
            case QEvent::TouchBegin:
            case QEvent::TouchUpdate:
            case QEvent::TouchEnd:
                return true;
            default:
                return false;
        }
    }

    QWidget* box_;
    QWidget* blocked_;
};

}  // namespace

// The dialog runs an event loop of its own, so polls go on while the caller waits and can reset
// the selections before the path is returned.
std::function<QString(QWidget* parent)> choose_firmware_file = [](QWidget* parent) {
    // Qt's own dialog, the same on every platform (no title, filter or start folder).
    return QFileDialog::getOpenFileName(parent, QString(), QString(), QString(), nullptr,
                                        QFileDialog::DontUseNativeDialog);
};

// On a 1920 x 1080 screen the 450 x 170 window goes to (1470 / 2, 910 / 2) = (735, 455). A window
// larger than the screen gets negative coordinates and overhangs both sides equally.
QPoint centred_position(QSize screen, QSize window) {
    return {(screen.width() - window.width()) / 2, (screen.height() - window.height()) / 2};
}

// Every control must exist before the first poll run, which uses them without null checks. The
// timer is therefore only prepared here; the first call of update_connection_state starts it.
MyGUI::MyGUI(QWidget* master_window) : master(master_window) {
    poll_timer = new QTimer(this);
    poll_timer->setSingleShot(true);
    connect(poll_timer, &QTimer::timeout, this, &MyGUI::update_connection_state);
    create_root_window();
    create_version_combobox();
    // activated reports only the user's choice, not setCurrentIndex. Code that moves a selector,
    // like presence_reset and auto_detect_match, must therefore set the index fields itself.
    connect(ver_combobox, &QComboBox::activated, this, &MyGUI::switch_version_callback);
    create_target_combobox();
    connect(target_combobox, &QComboBox::activated, this, &MyGUI::switch_vtx_callback);
    create_refresh_btn();
    create_auto_detect_btn();
    create_load_firmnware_online_btn();
    create_load_firmnware_local_btn();
    create_update_button();
    create_fw_state();
    create_prog_state();
    create_vtx_state();
    create_progressbar();
}

void MyGUI::create_root_window() {
    master->setWindowTitle(QStringLiteral("Nimbrel Programmer v") + QLatin1String(version));
    master->setFixedSize(kRootSize);
    master->setGeometry(QRect(centred_position(screen_size(), kRootSize), kRootSize));
    QPalette palette = master->palette();
    palette.setColor(QPalette::Window, QColor(QLatin1String(kBackground)));
    master->setPalette(palette);
    master->setAutoFillBackground(true);
    // Every tool tip of the window, the message box's too, in the system's tool tip colours. The
    // vista style takes a tip's text colour from the visual theme instead, which under wine is
    // light grey on the system's white.
    const QPalette tips = QToolTip::palette();
    master->setStyleSheet(QStringLiteral("QToolTip { color: %1; background-color: %2; border: 1px solid %1; }")
                              .arg(tips.color(QPalette::ToolTipText).name(), tips.color(QPalette::ToolTipBase).name()));
    const QIcon icon = window_icon();
    master->setWindowIcon(icon);
    QApplication::setWindowIcon(icon);
}

void MyGUI::create_version_combobox() {
    ver_combobox = new QComboBox(master);
    ver_combobox->setGeometry(20, 20, 200, 24);
    // Whatever the catalogue holds at this moment; the second poll run fills both selectors again.
    set_entries(ver_combobox, CopyVersionList());
}

void MyGUI::create_target_combobox() {
    target_combobox = new QComboBox(master);
    target_combobox->setGeometry(20, 50, 200, 24);
    // 0 matches the initial ver_index_select.
    set_entries(target_combobox, CopyVtxList(0));
}

void MyGUI::create_refresh_btn() {
    refresh_btn = make_button(master, "Refresh", {240, 20, 80, 24});
    connect(refresh_btn, &QPushButton::clicked, this, &MyGUI::refresh_btn_callback);
}

void MyGUI::create_auto_detect_btn() {
    auto_btn = make_button(master, "Auto detect", {240, 50, 80, 24});
    connect(auto_btn, &QPushButton::clicked, this, &MyGUI::auto_detect_btn_callback);
}

void MyGUI::create_load_firmnware_online_btn() {
    load_fw_online_btn = make_button(master, "Load Firmware(Online)", {20, 100, 150, 24});
    connect(load_fw_online_btn, &QPushButton::clicked, this, &MyGUI::load_firmware_online_callback);
}

void MyGUI::create_load_firmnware_local_btn() {
    load_fw_local_btn = make_button(master, "Load Firmware(Local)", {180, 100, 150, 24});
    connect(load_fw_local_btn, &QPushButton::clicked, this, &MyGUI::load_firmware_local_callback);
}

void MyGUI::create_update_button() {
    update_btn = make_button(master, "Update", {340, 100, 70, 24});
    // No firmware is loaded yet. From here on the poll sets this state, from busy() and fw_loaded.
    update_btn->setEnabled(false);
    connect(update_btn, &QPushButton::clicked, this, &MyGUI::update_callback);
}

// The three indicators adjoin: this one spans x 300 to 374, "VTX" 374 to 402 and "PROG" 402 to
// 440. Widening one means moving its neighbours.
void MyGUI::create_fw_state() { fw_state = make_indicator(master, "FW:", {300, 140, 74, 20}); }

void MyGUI::create_prog_state() { prog_state = make_indicator(master, "PROG", {402, 140, 38, 20}); }

void MyGUI::create_vtx_state() { vtx_state = make_indicator(master, "VTX", {374, 140, 28, 20}); }

void MyGUI::create_progressbar() {
    progressbar = new QProgressBar(master);
    progressbar->setGeometry(10, 140, 280, 20);
    // The poll clamps the worker's percentage to this range, so 100.5 shows as 100.
    progressbar->setRange(0, 100);
    progressbar->setValue(0);
    progressbar->setTextVisible(false);
}

// Callers store the firmware path first, since fw_loaded lets the next poll run enable "Update".
void MyGUI::set_firmware_loaded(const char* text) {
    fw_loaded = true;
    fw_state->setText(QString::fromLatin1(text));
    set_indicator_lit(fw_state, true);
}

// The path stored for the programmer is left as it is; clearing fw_loaded is what makes the poll
// disable "Update".
void MyGUI::reset_fw_state() {
    fw_loaded = false;
    fw_state->setText(QStringLiteral("FW:"));
    set_indicator_lit(fw_state, false);
}

void MyGUI::create_window(const QString& text, const std::string& reason, const std::string& restore_from) {
    auto* box = new QDialog(master);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral(" "));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(kMessageMargin, kMessageMargin, kMessageMargin, kMessageMargin);
    // 10 px below the text and 10 px above "ok", as around the text.
    layout->setSpacing(2 * kMessageMargin);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(kReasonSpacing);
    auto* label = new QLabel(text, box);
    texts->addWidget(label, 0, Qt::AlignHCenter | Qt::AlignTop);
    if (!reason.empty()) {
        const QString why = QString::fromStdString(reason);
        set_tool_tip(label, why);
        // Below the fixed text, in plain words: what the log says of the failure.
        auto* reason_label = new QLabel(box);
        reason_label->setText(breakable(why, reason_label->fontMetrics(), kMessageBoxSize.width() - 2 * kMessageMargin));
        reason_label->setObjectName(QStringLiteral("reason"));
        reason_label->setTextFormat(Qt::PlainText);
        reason_label->setWordWrap(true);
        reason_label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        texts->addWidget(reason_label);
    }
    layout->addLayout(texts);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* ok = new QPushButton(QStringLiteral("ok"), box);
    buttons->addWidget(ok);
    connect(ok, &QPushButton::clicked, this, [this, box] { ok_callback(box); });
    if (!restore_from.empty()) {
        auto* restore = new QPushButton(QStringLiteral("Restore"), box);
        restore_btn = restore;
        buttons->addWidget(restore);
        connect(restore, &QPushButton::clicked, this, [this, box, restore_from] {
            ok_callback(box);
            restore_callback(restore_from);
        });
    }
    buttons->addStretch(1);
    layout->addLayout(buttons);
    // The box is taller than text and button: the room left goes below "ok", not between them.
    layout->addStretch(1);
    // The main window takes no input until "ok", while timers keep running.
    new InputGrab(box, master);
    // A reason may need more lines than the box has: it grows taller, never narrower.
    const QSize size(kMessageBoxSize.width(),
                     std::max(kMessageBoxSize.height(), layout->totalHeightForWidth(kMessageBoxSize.width())));
    box->setFixedSize(size);
    box->setGeometry(QRect(centred_position(screen_size(), size), size));
    window = box;
    box->show();
}

void MyGUI::create_failure_window(const QString& text, const std::string& reason) {
    // Left full from an earlier update, the bar would say beside this box that the flash holds
    // what was written.
    progressbar->setValue(0);
    create_window(text, reason);
}

// Closing also deletes the box, through WA_DeleteOnClose, once control is back in the event loop.
void MyGUI::ok_callback(QDialog* box) { box->close(); }
