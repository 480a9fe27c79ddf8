// Where the windows stand and how they are made: size, place, title, icon, input grab.
#include <QByteArray>
#include <QDialog>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include "Download.h"
#include "WindowFixture.h"
#include "icon32.h"

namespace {

struct Centring {
    QSize screen;
    QSize window;
    QPoint expected;
};

// Half the free space on each axis, rounded down: (1365 - 450) / 2 = 457.5 gives x 457, and (769 -
// 100) / 2 = 334.5 gives y 334.
TEST(CentredPosition, DropsTheFraction) {
    const Centring cases[] = {
        {{1920, 1080}, {450, 170}, {735, 455}},
        {{1920, 1080}, {300, 100}, {810, 490}},
        {{1365, 768}, {450, 170}, {457, 299}},
        {{1366, 769}, {300, 100}, {533, 334}},
    };
    for (const Centring& c : cases) {
        EXPECT_EQ(centred_position(c.screen, c.window), c.expected)
            << c.screen.width() << "x" << c.screen.height() << " screen";
    }
}

TEST(Icon, IsA32By32PngWithAlpha) {
    QPixmap pixmap;
    // icon32 holds base64 text, so it is decoded before the PNG loader sees it.
    ASSERT_TRUE(pixmap.loadFromData(QByteArray::fromBase64(QByteArray(icon32)), "PNG"));
    EXPECT_EQ(pixmap.size(), QSize(32, 32));
    EXPECT_TRUE(pixmap.hasAlphaChannel());
}

TEST_F(WindowTest, MainWindowIsFixedCentredAndTitled) {
    ASSERT_EQ(QGuiApplication::primaryScreen()->size(), QSize(1920, 1080));
    open_window();
    // (1920 - 450) / 2 = 735 and (1080 - 170) / 2 = 455. Equal minimum and maximum sizes are what
    // makes the window fixed.
    EXPECT_EQ(master->geometry(), QRect(735, 455, 450, 170));
    EXPECT_EQ(master->minimumSize(), QSize(450, 170));
    EXPECT_EQ(master->maximumSize(), QSize(450, 170));
    EXPECT_EQ(master->windowTitle(), QStringLiteral("Nimbrel Programmer v" NIMBREL_VERSION));
    EXPECT_FALSE(master->windowIcon().isNull());
    EXPECT_FALSE(QGuiApplication::windowIcon().isNull());
}

TEST_F(WindowTest, MessageBoxIsFixedCentredGrabsInputAndReturnsAtOnce) {
    open_window();
    wait_present();
    // The checks below run while the box is open, which they could not if create_window waited for
    // an answer.
    gui->create_window(QStringLiteral("Refresh failed"));
    ASSERT_FALSE(gui->window.isNull());
    QDialog* box = gui->window;
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->geometry(), QRect(810, 490, 300, 100));
    EXPECT_EQ(box->minimumSize(), box->maximumSize());
    EXPECT_EQ(box->windowTitle(), QStringLiteral(" "));
    EXPECT_EQ(message(), QStringLiteral("Refresh failed"));
    // A click on "Refresh" through the window system, as the operator's mouse makes it.
    const auto click_refresh = [this] {
        // QTest sends the click to the native window, where a modal box can block it;
        // button->click() would reach the handler regardless.
        QTest::mouseClick(master->windowHandle(), Qt::LeftButton, {},
                          gui->refresh_btn->mapTo(master.get(), gui->refresh_btn->rect().center()));
    };
    // A disabled button would leave the mailbox idle too, and the check after the click would
    // prove nothing.
    ASSERT_TRUE(gui->refresh_btn->isEnabled());
    click_refresh();
    EXPECT_EQ(downloadCommand.load(), kDownloadIdle) << "the main window took a click under the box";
    // The poll keeps running under the box: the counter still grows.
    const int before = gui->updateCnt;
    run_polls(2);
    EXPECT_GT(gui->updateCnt, before);
    press_ok();
    click_refresh();
    // No download worker runs in this test, so the request stays in the mailbox to be read.
    EXPECT_EQ(downloadCommand.load(), kDownloadRefresh) << "the grab outlived the box";
}

}  // namespace
