// What the poll does when a command of the window completes: the auto-detect match, the end of
// an update, a failed refresh; and the close request by signal.
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <csignal>

#include "Download.h"
#include "Fetch.h"
#include "Readers.h"
#include "WindowFixture.h"
#include "ch341_wrapper.h"
#include "close_signals.h"

namespace {

constexpr int kTargetIdAddress = 0x010000;

std::vector<uint8_t> erased_flash_with_id(int id) {
    std::vector<uint8_t> flash(1 << 20, 0xFF);
    flash[kTargetIdAddress] = static_cast<uint8_t>(id);
    return flash;
}

// Header order differs from the sorted selector order: gamma_pro comes first in the id map,
// beta_lite later, and both carry 0x50.
constexpr char kHeader[] =
    "/* define VTX ID start */\n#if defined GAMMA_PRO\n#define VTX_ID 0x50\n#elif defined ALPHA_RACE\n"
    "#define VTX_ID 0x21\n#elif defined BETA_LITE\n#define VTX_ID 0x50\n#elif defined DELTA_MINI\n"
    "#define VTX_ID 0x33\n#endif\n/* define VTX ID end */\n";
constexpr char kReleases[] = R"([{"tag_name": "v1", "assets": [
    {"browser_download_url": "https://x/v1/alpha_race.zip"}, {"browser_download_url": "https://x/v1/beta_lite.zip"}]}])";

struct DetectCase {
    const char* name;
    int stored_id;
    const char* release;  // picked before "Auto detect"; nullptr keeps the header list
    const char* shown;    // the VTX selector's entry afterwards
    int index;            // vtx_index_select afterwards
    const char* why;      // the reason the box gives when no model is selected; nullptr: no box
};

void PrintTo(const DetectCase& c, std::ostream* out) { *out << c.name; }

// Before each detection the operator has picked alpha_race (position 1 in both lists). When no
// model has the id read, that pick goes: shown, its firmware would go out with the id read.
const DetectCase kDetects[] = {
    {"no_model_has_the_id", 0x77, nullptr, "Choose a VTX", 0, "no model of the VTX header has target id 0x77"},
    {"one_hit", 0x33, nullptr, "delta_mini", 3, nullptr},
    {"two_hits_the_later_in_the_id_map_wins", 0x50, nullptr, "beta_lite", 2, nullptr},
    {"hit_not_among_the_entries", 0x33, "v1", "Choose a VTX", 0,
     "target id 0x33 is model delta_mini, which the VTX selector does not list for the release picked"},
    {"erased_flash", 0xFF, nullptr, "Choose a VTX", 0, "no model of the VTX header has target id 0xFF (an erased flash reads FF)"},
};

class AutoDetect : public WindowTest, public ::testing::WithParamInterface<DetectCase> {};

TEST_P(AutoDetect, SelectsTheModelOfTheStoredId) {
    const DetectCase& c = GetParam();
    store_catalogue(kHeader, kReleases);
    work->write_flash(erased_flash_with_id(c.stored_id));
    open_window();
    wait_present();
    if (c.release != nullptr) pick(gui->ver_combobox, c.release);
    pick(gui->target_combobox, "alpha_race");
    const int picked_version = gui->ver_index_select;
    const auto list = entries(gui->target_combobox);

    press(gui->auto_btn);
    EXPECT_EQ(ch341->command.load(), kCommandReadTargetId);
    ASSERT_TRUE(run_until([this] { return gui->ch341Command == 0; }));
    EXPECT_EQ(ch341->vtx_id.load(), c.stored_id);
    EXPECT_EQ(gui->target_combobox->currentText().toStdString(), c.shown);
    EXPECT_EQ(gui->vtx_index_select, c.index);
    EXPECT_EQ(gui->vtx_name_select, c.shown);
    EXPECT_EQ(gui->ver_index_select, picked_version);
    EXPECT_EQ(entries(gui->target_combobox), list);
    EXPECT_EQ(gui->fw_state->text(), QStringLiteral("FW:"));
    run_polls(2);
    if (c.why == nullptr) {
        EXPECT_TRUE(gui->window.isNull()) << "a model was selected, yet a box opened";
        return;
    }
    EXPECT_EQ(message().toStdString(), "Auto detect found no model");
    EXPECT_EQ(message_shown_reason().toStdString(), c.why);
    EXPECT_NE(work->log_text().find(std::string("auto detect: ") + c.why), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Ids, AutoDetect, ::testing::ValuesIn(kDetects),
                         [](const ::testing::TestParamInfo<DetectCase>& row) { return std::string(row.param.name); });

struct UpdateCase {
    const char* name;
    const char* conf;
    const char* result;
    const char* reason;  // the start of the result's tool tip
};

void PrintTo(const UpdateCase& c, std::ostream* out) { *out << c.name; }

const UpdateCase kUpdates[] = {
    {"clean", "", "Update success", ""},
    // Reads of two neighbouring bytes come back swapped: the sums agree, the bytes do not.
    {"swapped_read", "swap_read=10\n", "Update failed", "read-back differs at 0x000010: wrote 73, read 7A; 2 bytes differ"},
    // Image byte 0x21 is 0xEA: its bit 0 must be programmed, and this flash cannot.
    {"weak_bit", "weak_bit=21\n", "Update failed", "read-back differs at 0x000021: wrote EA, read EB; 1 byte differs"},
};

class UpdateEnd : public WindowTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateEnd, ShowsTheResultAndItsReason) {
    const UpdateCase& c = GetParam();
    write_text("Data/Github/common", kHeader);
    InstallCatalogue(BuildCatalogue());
    work->write_conf(c.conf);
    open_window();
    wait_present();
    pick(gui->target_combobox, "delta_mini");
    std::vector<uint8_t> image(3000);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
    write_file(work->path() / "fw.bin", image);
    load_local(work->path() / "fw.bin");
    press(gui->update_btn);
    EXPECT_EQ(ch341->command.load(), kCommandUpdate);
    EXPECT_EQ(wait_message().toStdString(), c.result);
    const bool succeeded = std::string(c.result) == "Update success";
    EXPECT_TRUE(succeeded ? message_reason().isEmpty() : message_reason().startsWith(QString::fromLatin1(c.reason)))
        << message_reason().toStdString();
    EXPECT_EQ(message_shown_reason(), message_reason()) << "the reason is said in the box itself";
    if (!succeeded) {
        EXPECT_NE(message_shown_reason().indexOf(QStringLiteral("; the backup of the flash as it was is ")), -1)
            << "the box names the backup for a restore after it is closed";
    }
    // The bar is full only for a flash that holds what was written; a failure that touched the
    // flash offers the backup made before it.
    EXPECT_EQ(gui->progressbar->value(), succeeded ? 100 : 0);
    EXPECT_EQ(restore_offered(), !succeeded);
    EXPECT_EQ(gui->ch341Command, 0);
    if (succeeded) {
        const std::vector<uint8_t> flash = work->flash();
        ASSERT_EQ(flash.size(), 1u << 20);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
        EXPECT_EQ(flash[kTargetIdAddress], 0x33);
    }
    // The firmware stays loaded, so "Update" can be pressed again once "ok" is pressed.
    press_ok();
    run_polls(2);
    EXPECT_EQ(gui->fw_state->text(), QStringLiteral("FW:Local"));
    EXPECT_TRUE(gui->update_btn->isEnabled());
    EXPECT_EQ(gui->progressbar->value(), succeeded ? 100 : 0) << "the bar keeps its value until the next command";
}

INSTANTIATE_TEST_SUITE_P(Faults, UpdateEnd, ::testing::ValuesIn(kUpdates),
                         [](const ::testing::TestParamInfo<UpdateCase>& row) { return std::string(row.param.name); });

TEST_F(WindowTest, ProgressFollowsTheUpdateWhileItRuns) {
    // Every adapter call takes 20 ms: a 16 KiB update, its pages and reads in batches, then lasts
    // a few seconds.
    work->write_conf("usb_latency_us=20000\n");
    write_text("Data/Github/common", kHeader);
    InstallCatalogue(BuildCatalogue());
    open_window();
    wait_present();
    pick(gui->target_combobox, "alpha_race");
    load_local(make_image(work->path() / "fw.bin", 16384));
    press(gui->update_btn);
    ASSERT_TRUE(run_until([this] { return gui->progressbar->value() > 0 && gui->progressbar->value() < 100; }, 10000));
    EXPECT_EQ(snapshot(), (Snapshot{false, false, false, false, false, false, false, kGreen, kGreen}));
    EXPECT_EQ(wait_message(30000).toStdString(), "Update success");
    EXPECT_EQ(gui->progressbar->value(), 100);
}

TEST_F(WindowTest, FailedRefreshKeepsTheCatalogueAndPicksAgain) {
    SetDownloadEndpoints("https://127.0.0.1:1", "https://127.0.0.1:1", "");
    write_text("Data/Github/common", kHeader);
    write_text("Data/Github/releases.json", kReleases);
    open_window();
    start_download_worker();
    wait_present();
    ASSERT_TRUE(run_until([this] { return gui->ver_combobox->count() == 2; }));
    pick(gui->ver_combobox, "v1");
    pick(gui->target_combobox, "beta_lite");
    press(gui->refresh_btn);
    run_polls(1);
    EXPECT_EQ(snapshot(), (Snapshot{false, false, false, false, false, false, false, kGreen, kGreen}));
    EXPECT_EQ(wait_message().toStdString(), "Refresh failed");
    EXPECT_EQ(entries(gui->ver_combobox), (std::vector<std::string>{"Choose a Version", "v1"}));
    // The catalogue the failed refresh left still has both picks: they are picked again.
    EXPECT_EQ(entries(gui->target_combobox), (std::vector<std::string>{"Choose a VTX", "alpha_race", "beta_lite"}));
    EXPECT_EQ(gui->ver_combobox->currentText().toStdString(), "v1");
    EXPECT_EQ(gui->target_combobox->currentText().toStdString(), "beta_lite");
    EXPECT_EQ(gui->ver_index_select, 1);
    EXPECT_EQ(gui->vtx_index_select, 2);
    EXPECT_EQ(ch341->vtx_id.load(), 0x50);
    SetDownloadEndpoints("", "", "");
}

// What ends the bar's full after an update that succeeded: a later failure, or the clip taken
// off that board. Until then it stays full.
enum class Event { refresh_fails, local_file_refused, clip_pulled_off };

struct BarEnd {
    const char* name;
    Event event;
    const char* box;  // the box the event opens; nullptr for none
};

void PrintTo(const BarEnd& c, std::ostream* out) { *out << c.name; }

class BarAfterAnUpdate : public WindowTest, public ::testing::WithParamInterface<BarEnd> {};

const BarEnd kBarEnds[] = {
    {"refresh_failed", Event::refresh_fails, "Refresh failed"},
    {"local_file_refused", Event::local_file_refused, "Load firmware(local) failed"},
    {"clip_pulled_off", Event::clip_pulled_off, nullptr},
};

TEST_P(BarAfterAnUpdate, GoesBackToZero) {
    SetDownloadEndpoints("https://127.0.0.1:1", "https://127.0.0.1:1", "");
    write_text("Data/Github/common", kHeader);
    InstallCatalogue(BuildCatalogue());
    start_download_worker();
    open_window();
    wait_present();
    pick(gui->target_combobox, "alpha_race");
    load_local(make_image(work->path() / "fw.bin", 3000));
    press(gui->update_btn);
    ASSERT_EQ(wait_message(30000).toStdString(), "Update success");
    press_ok();
    run_polls(2);
    ASSERT_EQ(gui->progressbar->value(), 100) << "a completed update shows 100 until something else happens";
    switch (GetParam().event) {
        case Event::refresh_fails: press(gui->refresh_btn); break;
        case Event::local_file_refused: load_local(make_image(work->path() / "empty.bin", 0)); break;
        case Event::clip_pulled_off: work->write_conf("flash=0\n"); break;
    }
    if (GetParam().box != nullptr) {
        EXPECT_EQ(wait_message().toStdString(), GetParam().box);
    } else {
        EXPECT_TRUE(run_until([this] { return colour_of(gui->vtx_state) == kGrey; }));
    }
    run_polls(1);
    EXPECT_EQ(gui->progressbar->value(), 0);
    SetDownloadEndpoints("", "", "");
}

INSTANTIATE_TEST_SUITE_P(Events, BarAfterAnUpdate, ::testing::ValuesIn(kBarEnds),
                         [](const ::testing::TestParamInfo<BarEnd>& row) { return std::string(row.param.name); });

// A damaged stored release list gives no release: a box says so at the start, with the file and
// the way out, the log says the same, and the VTX header's models stay under "Choose a Version"
// for a local file.
struct Damage {
    const char* name;
    std::string releases;  // the stored releases.json
};

void PrintTo(const Damage& c, std::ostream* out) { *out << c.name; }

class DamagedReleaseList : public WindowTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedReleaseList, IsSaidInABox) {
    write_text("Data/Github/common", kHeader);
    write_text("Data/Github/releases.json", GetParam().releases);
    start_download_worker();
    // The box follows the worker's first catalogue, which the window takes at its second poll.
    ASSERT_TRUE(run_until([] { return !storedCatalogueDamage.get().empty(); }));
    open_window();
    EXPECT_EQ(wait_message().toStdString(), "Stored catalogue damaged");
    const std::string damage = "the stored release list ./Data/Github/releases.json is damaged (no JSON array of "
                               "releases), so no release is listed; Refresh (nimbrel releases --refresh) fetches it again";
    EXPECT_EQ(message_shown_reason().toStdString(), damage + ", or remove the file");
    EXPECT_NE(work->log_text().find(" ERROR " + damage + "\n"), std::string::npos) << work->log_text();
    press_ok();
    wait_present();
    ASSERT_TRUE(run_until([this] { return gui->target_combobox->count() == 5; }));
    EXPECT_EQ(entries(gui->ver_combobox), std::vector<std::string>{"Choose a Version"});
}

const Damage kDamages[] = {
    {"not_json", "{not json"},
    {"nested_100000_deep", std::string(100000, '[') + std::string(100000, ']')},
};

INSTANTIATE_TEST_SUITE_P(Lists, DamagedReleaseList, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& row) { return std::string(row.param.name); });

TEST_F(WindowTest, StopSignalsCloseLikeTheWindowAndAClosedPipeDoesNot) {
    install_close_signals();
    for (const int stop : {SIGTERM, SIGHUP, SIGQUIT, SIGINT}) {
        SCOPED_TRACE(stop);
        open_window();
        // A write to a closed pipe on standard error would end the process without the handlers.
        std::raise(SIGPIPE);
        run_polls(2);
        EXPECT_EQ(ch341->command.load(), kCommandIdle);
        std::raise(stop);
        ASSERT_TRUE(run_until([] { return ch341->command.load() == kCommandExit; }, 2000));
        EXPECT_EQ(downloadCommand.load(), kDownloadExit);
        TearDown();
        SetUp();
    }
}

}  // namespace
