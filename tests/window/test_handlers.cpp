// The operator's actions: picks, the local file, the requests written into the mailboxes.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "Download.h"
#include "Readers.h"
#include "WindowFixture.h"
#include "ch341_wrapper.h"

namespace {

// Two releases; the first lists more archives than the header has models, with the header's
// third model (gamma_pro, id 0x2A) at position 4 of its VTX list.
constexpr char kHeader[] =
    "/* define VTX ID start */\n#if defined ALPHA_RACE\n#define VTX_ID 0x21\n#elif defined BETA_LITE\n"
    "#define VTX_ID 0x50\n#elif defined GAMMA_PRO\n#define VTX_ID 0x2A\n#else\n#define VTX_ID 0x00\n#endif\n"
    "/* define VTX ID end */\n";
// A model's position depends on the list: alpha_race is entry 1 under v2 and entry 2 under v1,
// gamma_pro is entry 4 under v2 and entry 3 in the header list. Only the alpha_race archive of v1
// carries a digest.
constexpr char kReleases[] = R"([
  {"tag_name": "v2", "assets": [
    {"browser_download_url": "https://x/v2/alpha_race.zip"},
    {"browser_download_url": "https://x/v2/extra_board.zip"},
    {"browser_download_url": "https://x/v2/beta_lite.zip"},
    {"browser_download_url": "https://x/v2/gamma_pro.zip"}]},
  {"tag_name": "v1", "assets": [
    {"browser_download_url": "https://x/v1/beta_lite.zip"},
    {"browser_download_url": "https://x/v1/alpha_race.zip",
     "digest": "sha256:9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"}]}
])";

// Starts each test with a stored catalogue, an open window and enabled selectors. No download
// worker runs, so a request for it stays in its mailbox where the test can read it.
class Handlers : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // The base SetUp makes the working folder and installs an empty catalogue, so it comes
        // first; this catalogue must be in before the window's first poll.
        store_catalogue(kHeader, kReleases);
        open_window();
        wait_present();
    }
};

// Releases keep the order of the JSON text. The #else branch with id 0x00 adds no model.
TEST_F(Handlers, SelectorsStartWithTheCatalogue) {
    EXPECT_EQ(entries(gui->ver_combobox), (std::vector<std::string>{"Choose a Version", "v2", "v1"}));
    EXPECT_EQ(entries(gui->target_combobox),
              (std::vector<std::string>{"Choose a VTX", "alpha_race", "beta_lite", "gamma_pro"}));
}

TEST_F(Handlers, ModelPickSetsTheTargetIdByNameWhateverItsPosition) {
    pick(gui->ver_combobox, "v2");
    struct Case {
        const char* model;
        int expected_id;
    };
    // extra_board is in no header: its id is unknown, never the id of the model picked before it.
    const Case cases[] = {{"alpha_race", 0x21}, {"extra_board", -1}, {"gamma_pro", 0x2A}, {"beta_lite", 0x50}};
    for (const Case& c : cases) {
        pick(gui->target_combobox, c.model);
        EXPECT_EQ(ch341->vtx_id.load(), c.expected_id) << c.model;
        EXPECT_EQ(gui->vtx_name_select, c.model);
        EXPECT_EQ(ch341->target_model.get(), c.model);
        EXPECT_EQ(gui->vtx_index_select, gui->target_combobox->findText(QString::fromLatin1(c.model)));
    }
    pick(gui->target_combobox, 0);  // "Choose a VTX": the pick is cleared, the id stays
    EXPECT_EQ(gui->vtx_index_select, 0);
    EXPECT_EQ(ch341->vtx_id.load(), 0x50);
}

// The pick survives as a name, not as a position: v1 lists alpha_race second, the selector shows
// its first entry again, and the archive link still follows the name. A release pick also drops
// the loaded firmware, so the update button is disabled until a new load.
TEST_F(Handlers, ReleasePickKeepsTheModelPickAndAsksForItsArchive) {
    pick(gui->ver_combobox, "v2");
    pick(gui->target_combobox, "alpha_race");
    load_local(make_image(work->path() / "fw.bin", 10));
    pick(gui->ver_combobox, "v1");
    EXPECT_EQ(entries(gui->target_combobox), (std::vector<std::string>{"Choose a VTX", "beta_lite", "alpha_race"}));
    EXPECT_EQ(gui->target_combobox->currentIndex(), 0);
    EXPECT_EQ(gui->vtx_name_select, "alpha_race");
    EXPECT_EQ(ch341->vtx_id.load(), 0x21);
    EXPECT_EQ(gui->fw_state->text(), QStringLiteral("FW:"));
    run_polls(2);
    ASSERT_TRUE(gui->load_fw_online_btn->isEnabled());
    EXPECT_FALSE(gui->update_btn->isEnabled());

    press(gui->load_fw_online_btn);  // no download worker runs: the request stays in the mailbox
    EXPECT_EQ(downloadLink.get(), "https://x/v1/alpha_race.zip");
    // The digest keeps the quotes of its JSON text.
    EXPECT_EQ(downloadDigest.get(), R"("sha256:9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08")");
    EXPECT_EQ(localTemp.get(), "./Data/Temp/fw.zip");
    EXPECT_EQ(downloadCommand.load(), kDownloadArchive);
    EXPECT_EQ(gui->downloadCommand, kDownloadArchive);
}

// extra_board is entry 2 under v2, and entry 2 under v1 is alpha_race, so a lookup by position
// would ask for the wrong archive. The local file loaded first shows that a refused request leaves
// the firmware state alone.
TEST_F(Handlers, OnlineRequestWithoutAnArchiveIssuesNothing) {
    pick(gui->ver_combobox, "v1");
    pick(gui->target_combobox, "beta_lite");
    pick(gui->ver_combobox, "v2");
    pick(gui->target_combobox, "extra_board");
    pick(gui->ver_combobox, "v1");  // v1 has no extra_board archive
    load_local(make_image(work->path() / "fw.bin", 10));
    run_polls(2);
    press(gui->load_fw_online_btn);
    EXPECT_EQ(downloadCommand.load(), kDownloadIdle);
    EXPECT_EQ(gui->downloadCommand, 0);
    EXPECT_EQ(gui->fw_state->text(), QStringLiteral("FW:Local"));
}

TEST_F(Handlers, HeaderListUnderChooseAVersionAllowsOnlyTheLocalLoad) {
    pick(gui->ver_combobox, "v2");
    pick(gui->ver_combobox, 0);
    EXPECT_EQ(entries(gui->target_combobox),
              (std::vector<std::string>{"Choose a VTX", "alpha_race", "beta_lite", "gamma_pro"}));
    pick(gui->target_combobox, "gamma_pro");
    EXPECT_EQ(ch341->vtx_id.load(), 0x2A);
    // An online load needs a release as well as a model; for the local load the model is enough.
    run_polls(2);
    EXPECT_TRUE(gui->load_fw_local_btn->isEnabled());
    EXPECT_FALSE(gui->load_fw_online_btn->isEnabled());
}

// 65536 bytes is the largest size accepted and one byte more is refused, as are an empty and an
// absent file. A refused file also drops the firmware loaded before it, while fw_path keeps its
// last value.
TEST_F(Handlers, LocalFileIsTakenByItsSizeAlone) {
    pick(gui->target_combobox, "alpha_race");
    run_polls(1);
    struct Case {
        const char* name;
        std::optional<std::size_t> size;  // nothing: the dialog answers a path that is no file
        bool accepted;
    };
    const Case cases[] = {
        {"full.bin", 65536, true}, {"empty.bin", 0, false}, {"too_big.bin", 65537, false}, {"missing.bin", {}, false},
    };
    for (const Case& c : cases) {
        const std::filesystem::path path = work->path() / c.name;
        if (c.size) make_image(path, *c.size);
        // Read anew for each row, because the accepted first file changes it.
        const std::string before = ch341->fw_path.get();
        load_local(path);
        EXPECT_EQ(gui->fw_state->text(), c.accepted ? QStringLiteral("FW:Local") : QStringLiteral("FW:")) << c.name;
        EXPECT_EQ(colour_of(gui->fw_state), c.accepted ? kGreen : kGrey) << c.name;
        EXPECT_EQ(ch341->fw_path.get(), c.accepted ? path.string() : before) << c.name;
    }
}

TEST_F(Handlers, CancelledDialogDropsTheLoadedFirmwareButKeepsItsPath) {
    pick(gui->target_combobox, "alpha_race");
    const std::filesystem::path path = make_image(work->path() / "fw.bin", 100);
    load_local(path);
    run_polls(2);
    ASSERT_TRUE(gui->update_btn->isEnabled());
    // An empty string is the dialog's answer when the operator cancels.
    choose_firmware_file = [](QWidget*) { return QString(); };
    press(gui->load_fw_local_btn);
    EXPECT_EQ(gui->fw_state->text(), QStringLiteral("FW:"));
    // The update button follows the loaded state and not this path, which stays set after the
    // cancel.
    EXPECT_EQ(ch341->fw_path.get(), path.string());
    run_polls(2);
    EXPECT_FALSE(gui->update_btn->isEnabled());
}

// The picks are cleared at the press itself, so they differ from the selector text until a worker
// answers, which none does here.
TEST_F(Handlers, RefreshClearsThePicksButKeepsTheFirmware) {
    pick(gui->ver_combobox, "v2");
    pick(gui->target_combobox, "beta_lite");
    load_local(make_image(work->path() / "fw.bin", 100));
    press(gui->refresh_btn);
    EXPECT_EQ(downloadCommand.load(), kDownloadRefresh);
    EXPECT_EQ(gui->downloadCommand, kDownloadRefresh);
    EXPECT_EQ(gui->ver_index_select, 0);
    EXPECT_EQ(gui->vtx_index_select, 0);
    EXPECT_EQ(gui->fw_state->text(), QStringLiteral("FW:Local"));
    EXPECT_EQ(ch341->vtx_id.load(), 0x50);
    // The selectors keep what they show until the refresh completes.
    EXPECT_EQ(gui->target_combobox->currentText(), QStringLiteral("beta_lite"));
}

}  // namespace
