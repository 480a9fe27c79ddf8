// The online load through the real window and workers, against a local HTTPS server: the time
// from "Load Firmware(Online)" to the firmware loaded for a 64 KiB image in a 1 MiB archive, and
// the longest stall of the window's event loop while a 60 MiB archive is fetched, checked and
// unpacked. Target: no stall over 50 ms.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "Catalogue.h"
#include "Download.h"
#include "Fetch.h"
#include "HttpsServer.h"
#include "Log.h"
#include "Readers.h"
#include "SimWorkdir.h"
#include "Sha256.h"
#include "WholeFile.h"
#include "ch341_wrapper.h"
#include "ui.h"

namespace fs = std::filesystem;

namespace {

constexpr char kHeader[] =
    "/* define VTX ID start */\n#if defined SMALL\n#define VTX_ID 0x21\n#elif defined LARGE\n#define VTX_ID 0x22\n"
    "#endif\n/* define VTX ID end */\n";

// small.zip: 960 KiB of noise, then the 64 KiB image (the last member is the firmware);
// large.zip: four members of 15 MiB of noise, stored, then the 64 KiB image: 60 MiB in all, and
// a firmware the window takes (one past the image area would be refused at its load).
constexpr char kMakeArchives[] = R"(
import os, sys, zipfile
out = sys.argv[1]
with zipfile.ZipFile(os.path.join(out, "small.zip"), "w", zipfile.ZIP_STORED) as z:
    z.writestr("padding.bin", os.urandom(960 * 1024))
    z.writestr("small.bin", os.urandom(64 * 1024))
with zipfile.ZipFile(os.path.join(out, "large.zip"), "w", zipfile.ZIP_STORED) as z:
    for i in range(4):
        z.writestr(f"part{i}.bin", os.urandom(15 * 1024 * 1024))
    z.writestr("large.bin", os.urandom(64 * 1024))
)";

std::string asset(const std::string& base, const fs::path& archive) {
    const std::string sha = Sha256::of(*ReadWholeFile(archive.string()));
    return R"({"browser_download_url": ")" + base + "/archives/" + archive.filename().string() +
           R"(", "digest": "sha256:)" + sha + R"("})";
}

struct Load {
    bool loaded = false;
    double seconds = 0;
    double longest_stall_ms = 0;
};

// Picks release t1 and `model`, presses "Load Firmware(Online)" and runs the event loop until the
// firmware is loaded, watching the gaps between 1 ms timer ticks.
Load load(MyGUI& gui, const std::string& model) {
    gui.ver_combobox->setCurrentIndex(1);
    gui.switch_version_callback(1);
    const int position = gui.target_combobox->findText(QString::fromStdString(model));
    gui.target_combobox->setCurrentIndex(position);
    gui.switch_vtx_callback(position);

    Load result;
    QElapsedTimer since_tick;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        result.longest_stall_ms = std::max(result.longest_stall_ms, static_cast<double>(since_tick.nsecsElapsed()) / 1e6);
        since_tick.restart();
    });
    const auto start = std::chrono::steady_clock::now();
    gui.load_firmware_online_callback();
    since_tick.start();
    ticker.start(1);
    while (gui.downloadCommand != 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.loaded = gui.fw_loaded;
    ticker.stop();
    if (gui.window) gui.window->close();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    SimWorkdir work;
    const fs::path served = work.path() / "served";
    fs::create_directories(served / "archives");
    const std::string make = "python3 -c '" + std::string(kMakeArchives) + "' " + (served / "archives").string();
    if (std::system(make.c_str()) != 0) return 2;
    HttpsServer server(served, work.path() / "certs");
    const std::string base = server.base() + "/files";
    const std::string releases = R"([{"tag_name": "t1", "assets": [)" + asset(base, served / "archives/small.zip") + "," +
                                 asset(base, served / "archives/large.zip") + "]}]";
    write_file(work.path() / "Data/Github/releases.json", {releases.begin(), releases.end()});
    write_file(work.path() / "Data/Github/common", {kHeader, kHeader + sizeof kHeader - 1});
    fs::create_directories(work.path() / "Data/Temp");
    SetDownloadEndpoints(base, base, server.ca_file());
    log_echo(false);

    ch341.emplace();
    std::thread programmer(ch341ThreadProc);
    std::thread download(DownloadThreadProc);
    QWidget master;
    MyGUI gui(&master);
    gui.update_connection_state();
    master.show();
    // The poll needs adapter and flash present, or it clears the picks; and the first catalogue.
    while (ch341->flash_connected.load() != 1 || CopyVersionList().size() < 2) {
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    QApplication::processEvents(QEventLoop::AllEvents, 200);
    gui.update_connection_state();

    const Load small = load(gui, "small");
    const Load large = load(gui, "large");
    std::printf("online load, digest checked, through the window and both workers:\n");
    std::printf("  64 KiB image in a 1 MiB archive: %s in %.0f ms\n", small.loaded ? "loaded" : "FAILED", small.seconds * 1000);
    std::printf("  60 MiB archive: %s in %.0f ms; longest stall of the window's event loop %.1f ms   [target: under 50 ms: %s]\n",
                large.loaded ? "loaded" : "FAILED", large.seconds * 1000, large.longest_stall_ms,
                large.longest_stall_ms < 50 ? "met" : "MISSED");

    ch341->command.store(kCommandExit);
    PostDownloadCommand(kDownloadExit);
    programmer.join();
    download.join();
    ch341.reset();
    return small.loaded && large.loaded ? 0 : 1;
}
