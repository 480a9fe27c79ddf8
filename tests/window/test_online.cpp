// Everything that goes through the download worker against a local HTTPS server: the refresh
// and the online load of archives made by Info-ZIP zip and by python's zipfile.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <cstdlib>

#include "Download.h"
#include "Fetch.h"
#include "HttpsServer.h"
#include "Sha256.h"
#include "WindowFixture.h"
#include "ch341_wrapper.h"

namespace fs = std::filesystem;

namespace {

// zip_stored is the one model with an id; the other archives reach the VTX selector through the
// release list alone.
constexpr char kHeader[] =
    "/* define VTX ID start */\n#if defined ZIP_STORED\n#define VTX_ID 0x21\n#else\n#define VTX_ID 0x00\n"
    "#endif\n/* define VTX ID end */\n";

const char* const kArchives[] = {"zip_stored", "zip_deflated", "zip_subfolder", "py_stored", "py_deflated",
                                 "py_traversal_last", "py_unsafe_names", "py_all_unsafe", "not_a_zip", "missing",
                                 "py_empty_firmware"};

// Must produce the same bytes as the script puts into a member. The archive's name is part of the
// text, so a file left from another archive does not pass: zip_stored and fw.bin give 50 lines of
// 18 bytes, 900 in all.
std::string member_content(const std::string& archive, const std::string& name) {
    std::string text;
    for (int i = 0; i < 50; ++i) text += archive + ":" + name + "\n";
    return text;
}

// Release "t1" lists one archive per case, "missing" among them with no file behind it.
std::string release_list(const std::string& files) {
    std::string assets;
    for (const char* name : kArchives) {
        if (!assets.empty()) assets += ",";
        assets += R"({"browser_download_url": ")" + files + "/archives/" + name + R"(.zip"})";
    }
    return R"([{"tag_name": "t1", "assets": [)" + assets + "]}]";
}

// Runs each test against its own server, with archives and certificates in the working folder of
// that test. SetUp points the download code at the server and TearDown resets the endpoints;
// pick_archive brings a test up to the press that loads an archive.
class Online : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // The base class makes the working folder first, and the archives follow. The release list
        // holds the server's address, so it can be written only once the server has started.
        const fs::path root = work->path() / "served";
        const std::string make = std::string("python3 ") + MAKE_ARCHIVES_SCRIPT + " " + (root / "archives").string();
        ASSERT_EQ(std::system(make.c_str()), 0);
        server.emplace(root, work->path() / "certs");
        const std::string files = server->base() + "/files";
        write_text(root / kReleasesRequestPath, release_list(files));
        write_text(root / kCommonRequestPath, kHeader);
        SetDownloadEndpoints(files, files, server->ca_file());
    }
    void TearDown() override {
        // The base class joins the download worker, so no request is under way when the server
        // stops.
        WindowTest::TearDown();
        server.reset();
        SetDownloadEndpoints("", "", "");
    }

    // Refreshes the empty catalogue from the server and picks release t1 and the model.
    void pick_archive(const std::string& model) {
        open_window();
        start_download_worker();
        wait_present();
        press(gui->refresh_btn);
        ASSERT_EQ(wait_message().toStdString(), "Refresh success");
        press_ok();
        pick(gui->ver_combobox, "t1");
        pick(gui->target_combobox, model);
    }

    std::optional<HttpsServer> server;
};

TEST_F(Online, RefreshStoresBothFilesAndReloadsTheSelectors) {
    write_text("Data/Github/releases.json", R"([{"tag_name": "old", "assets": []}])");
    write_text("Data/Github/common", "/* define VTX ID start */\n#if defined OLD_BOARD\n#define VTX_ID 0x10\n#endif\n");
    open_window();
    start_download_worker();
    wait_present();
    // The download worker builds the first catalogue meanwhile; the second poll run shows it.
    ASSERT_TRUE(run_until([this] { return gui->ver_combobox->count() == 2; }));
    pick(gui->ver_combobox, "old");
    pick(gui->ver_combobox, 0);
    pick(gui->target_combobox, "old_board");
    load_local(make_image(work->path() / "fw.bin", 64));
    press(gui->refresh_btn);
    EXPECT_EQ(wait_message().toStdString(), "Refresh success");
    EXPECT_EQ(entries(gui->ver_combobox), (std::vector<std::string>{"Choose a Version", "t1"}));
    EXPECT_EQ(entries(gui->target_combobox), (std::vector<std::string>{"Choose a VTX", "zip_stored"}));
    EXPECT_EQ(gui->ver_combobox->currentIndex(), 0);
    EXPECT_EQ(gui->ver_index_select, 0);
    EXPECT_EQ(gui->downloadCommand, 0);
    // The new catalogue has no old_board: the firmware loaded for it is no longer loaded, so
    // "Update" cannot write it under a model the screen does not show.
    EXPECT_EQ(gui->vtx_index_select, 0);
    EXPECT_EQ(gui->fw_state->text(), QStringLiteral("FW:"));
    press_ok();
    run_polls(2);
    EXPECT_FALSE(gui->update_btn->isEnabled());
    EXPECT_FALSE(gui->load_fw_local_btn->isEnabled());
}

// A release list the service answers with 304 to its stored ETag is a refresh like any other.
TEST_F(Online, AnUnchangedReleaseListIsARefreshSuccess) {
    const std::string files = server->base() + "/files";
    // Only the release list goes through the path that answers with an ETag; the header is served
    // plainly.
    SetDownloadEndpoints(server->base() + "/etag/t1/files", files, server->ca_file());
    open_window();
    start_download_worker();
    wait_present();
    for (int refresh = 0; refresh < 2; ++refresh) {
        // The first round has no stored list to compare. The second must leave it byte for byte as
        // it was.
        const std::vector<uint8_t> before = refresh == 0 ? std::vector<uint8_t>() : read_file("Data/Github/releases.json");
        press(gui->refresh_btn);
        EXPECT_EQ(wait_message().toStdString(), "Refresh success");
        press_ok();
        EXPECT_EQ(entries(gui->ver_combobox), (std::vector<std::string>{"Choose a Version", "t1"}));
        if (refresh == 1) {
            EXPECT_EQ(read_file("Data/Github/releases.json"), before);
        }
    }
    // Success and equal bytes would also follow from a full second download, so the log has to
    // show the 304.
    EXPECT_NE(work->log_text().find("not modified since the stored copy (HTTP 304)"), std::string::npos);
}

// 0x21 is unknown until the refresh, since this test stores no catalogue of its own.
TEST_F(Online, AutoDetectUsesTheRefreshedIdMap) {
    // The flash is laid out before pick_archive opens the window and starts the programmer worker.
    work->write_flash([] {
        std::vector<uint8_t> flash(1 << 20, 0xFF);
        flash[0x010000] = 0x21;
        return flash;
    }());
    pick_archive("zip_stored");
    pick(gui->ver_combobox, 0);
    press(gui->auto_btn);
    ASSERT_TRUE(run_until([this] { return gui->ch341Command == 0; }));
    EXPECT_EQ(gui->target_combobox->currentText(), QStringLiteral("zip_stored"));
    EXPECT_EQ(gui->vtx_index_select, 1);
}

// An empty image would only erase the firmware there is: the load fails and keeps the earlier path.
TEST_F(Online, AnEmptyFirmwareLoadsNothing) {
    pick_archive("py_empty_firmware");
    // A marker value: if the failed load wrote a path, this one would be lost.
    ch341->fw_path.set("earlier.bin");
    press(gui->load_fw_online_btn);
    EXPECT_EQ(wait_message().toStdString(), "Load firmware(online) failed");
    EXPECT_NE(message_reason().toStdString().find("its firmware fw.bin is empty"), std::string::npos)
        << message_reason().toStdString();
    EXPECT_EQ(ch341->fw_path.get(), "earlier.bin");
    EXPECT_EQ(gui->fw_state->text(), QStringLiteral("FW:"));
}

// The catalogue the refresh stores still has the release and the model: both are picked again
// and the firmware loaded for them stays loaded.
TEST_F(Online, ARefreshThatKeepsThePicksKeepsTheFirmware) {
    pick_archive("zip_stored");
    press(gui->load_fw_online_btn);
    ASSERT_EQ(wait_message().toStdString(), "Load firmware(online) success");
    press_ok();
    press(gui->refresh_btn);
    EXPECT_EQ(wait_message().toStdString(), "Refresh success");
    EXPECT_EQ(gui->ver_combobox->currentText(), QStringLiteral("t1"));
    EXPECT_EQ(gui->target_combobox->currentText(), QStringLiteral("zip_stored"));
    EXPECT_EQ(gui->ver_index_select, 1);
    EXPECT_EQ(gui->vtx_index_select, gui->target_combobox->findText(QStringLiteral("zip_stored")));
    EXPECT_EQ(ch341->vtx_id.load(), 0x21);
    EXPECT_EQ(gui->fw_state->text(), QStringLiteral("FW:Online"));
    press_ok();
    run_polls(2);
    EXPECT_TRUE(gui->update_btn->isEnabled());
    EXPECT_TRUE(gui->load_fw_online_btn->isEnabled());
}

// ./Data/Temp/ is shared with the command line's download: a firmware unpacked there anew after
// the window loaded its own is not what the window may write.
TEST_F(Online, AFirmwareReplacedAfterItsLoadIsNotWritten) {
    const std::vector<uint8_t> before(1 << 20, 0x3C);
    work->write_flash(before);
    pick_archive("zip_stored");
    press(gui->load_fw_online_btn);
    ASSERT_EQ(wait_message().toStdString(), "Load firmware(online) success");
    press_ok();
    write_text("Data/Temp/fw.bin", "another firmware");
    press(gui->update_btn);
    EXPECT_EQ(wait_message(30000).toStdString(), "Update failed");
    EXPECT_NE(message_shown_reason().indexOf(QStringLiteral("it changed after it was chosen")), -1)
        << message_shown_reason().toStdString();
    EXPECT_FALSE(restore_offered());
    EXPECT_TRUE(work->flash() == before);
}

// written and from run in parallel: from[i] is the member's name in the archive and written[i] the
// file it becomes, as sub\win.bin becomes sub/win.bin. Both empty means that the load must fail.
struct LoadCase {
    const char* archive;
    std::vector<std::string> written;  // relative to ./Data/Temp/, in archive order, with the name they came from
    std::vector<std::string> from;
};

void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.archive; }

const LoadCase kLoads[] = {
    {"zip_stored", {"fw.bin"}, {"fw.bin"}},
    {"zip_deflated", {"notes.txt", "fw.bin"}, {"notes.txt", "fw.bin"}},
    {"zip_subfolder", {"images/vtx.bin"}, {"images/vtx.bin"}},
    {"py_stored", {"readme.txt", "fw.bin"}, {"readme.txt", "fw.bin"}},
    {"py_deflated", {"a.bin", "b.bin", "fw.bin"}, {"a.bin", "b.bin", "fw.bin"}},
    {"py_traversal_last", {"fw.bin"}, {"fw.bin"}},
    {"py_unsafe_names", {"sub/win.bin"}, {"sub\\win.bin"}},
    {"py_all_unsafe", {}, {}},
    {"not_a_zip", {}, {}},
    {"missing", {}, {}},  // the 404 page is downloaded, and is no archive
};

class OnlineLoad : public Online, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(OnlineLoad, WritesTheSafeMembersAndLoadsTheLast) {
    const LoadCase& c = GetParam();
    pick_archive(c.archive);
    ch341->fw_path.set("earlier.bin");
    press(gui->load_fw_online_btn);
    const bool loads = !c.written.empty();
    EXPECT_EQ(wait_message().toStdString(), loads ? "Load firmware(online) success" : "Load firmware(online) failed");
    EXPECT_EQ(gui->downloadCommand, 0);
    for (std::size_t i = 0; i < c.written.size(); ++i) {
        EXPECT_EQ(file_text(fs::path("Data/Temp") / c.written[i]), member_content(c.archive, c.from[i])) << c.written[i];
    }
    // Exactly those: no other member got through under some other name.
    std::vector<std::string> unpacked;
    for (const auto& entry : fs::recursive_directory_iterator("Data/Temp")) {
        const std::string name = fs::relative(entry.path(), "Data/Temp").generic_string();
        if (entry.is_regular_file() && name != "fw.zip") unpacked.push_back(name);
    }
    std::vector<std::string> expected = c.written;
    std::sort(unpacked.begin(), unpacked.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(unpacked, expected);
    EXPECT_EQ(ch341->fw_path.get(), loads ? "./Data/Temp/" + c.written.back() : "earlier.bin");
    if (loads) {
        EXPECT_EQ(ch341->fw_sha256.get(), Sha256::of(member_content(c.archive, c.from.back())))
            << "the update is not pinned to the bytes unpacked";
    }
    EXPECT_EQ(gui->fw_state->text(), loads ? QStringLiteral("FW:Online") : QStringLiteral("FW:"));
    EXPECT_EQ(colour_of(gui->fw_state), loads ? kGreen : kGrey);
    // Nothing lands outside the transit folder, whatever the names said.
    for (const char* outside : {"Data/escape.bin", "Data/up.bin", "up2.bin", "Data/up2.bin", "/abs.bin", "/b.bin", "Data/a.bin"}) {
        EXPECT_FALSE(fs::exists(outside)) << outside;
    }
    press_ok();
    run_polls(2);
    EXPECT_EQ(gui->update_btn->isEnabled(), loads);
}

// The archive name becomes part of the test's name, so a new row needs a name of its own made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Archives, OnlineLoad, ::testing::ValuesIn(kLoads),
                         [](const ::testing::TestParamInfo<LoadCase>& row) { return std::string(row.param.archive); });

}  // namespace
