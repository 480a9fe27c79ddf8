// Where the windows stand and how they are made: size, place, title, icon, modality.
#include <QApplication>
#include <QByteArray>
#include <QDialog>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QScreen>

#include "WindowFixture.h"
#include "icon32.h"

namespace {

struct Centring {
    QSize screen;
    QSize window;
    QPoint expected;
};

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
    ASSERT_TRUE(pixmap.loadFromData(QByteArray::fromBase64(QByteArray(icon32)), "PNG"));
    EXPECT_EQ(pixmap.size(), QSize(32, 32));
    EXPECT_TRUE(pixmap.hasAlphaChannel());
}

TEST_F(WindowTest, MainWindowIsFixedCentredAndTitled) {
    ASSERT_EQ(QGuiApplication::primaryScreen()->size(), QSize(1920, 1080));
    open_window();
    EXPECT_EQ(master->geometry(), QRect(735, 455, 450, 170));
    EXPECT_EQ(master->minimumSize(), QSize(450, 170));
    EXPECT_EQ(master->maximumSize(), QSize(450, 170));
    EXPECT_EQ(master->windowTitle(), QStringLiteral("Nimbrel Programmer v1.0.2"));
    EXPECT_FALSE(master->windowIcon().isNull());
    EXPECT_FALSE(QGuiApplication::windowIcon().isNull());
}

TEST_F(WindowTest, MessageBoxIsFixedCentredModalAndReturnsAtOnce) {
    open_window();
    gui->create_window(QStringLiteral("Refresh failed"));
    ASSERT_FALSE(gui->window.isNull());
    QDialog* box = gui->window;
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->geometry(), QRect(810, 490, 300, 100));
    EXPECT_EQ(box->minimumSize(), box->maximumSize());
    EXPECT_EQ(box->windowTitle(), QStringLiteral(" "));
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(QApplication::activeModalWidget(), box);
    EXPECT_EQ(message(), QStringLiteral("Refresh failed"));
    // The poll keeps running under the box: the counter still grows.
    const int before = gui->updateCnt;
    run_polls(2);
    EXPECT_GT(gui->updateCnt, before);
    press_ok();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace
