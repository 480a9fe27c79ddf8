// The poll's rules: which controls the operator can use and what the indicators show, for the
// presence of adapter and flash, a command outstanding, the picks and the firmware state.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "Readers.h"
#include "WindowFixture.h"
#include "ch341_wrapper.h"

namespace {

// NoAdapter turns both indicators grey, while NoFlash leaves PROG green and greys only VTX; either
// one disables all seven controls.
enum class Presence { Both, NoAdapter, NoFlash };
// Each busy state comes from a real button press whose command is kept from completing, so the
// poll sees an outstanding command for as long as the row needs it.
enum class Busy { None, Download, Programmer };
// A model alone is enough for the local load button; the online button needs a release as well.
enum class Picks { None, Model, ReleaseAndModel };

// One row is one full window state and the snapshot it must give. The initialisers are positional,
// so the field order here must match kRows.
struct Row {
    const char* name;
    Presence presence;
    Busy busy;
    Picks picks;
    bool firmware;  // a local file loaded
    Snapshot expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Row's namespace; failures
// then show the row's name instead of its raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// Columns of `expected`: ver, target, refresh, auto, online, local, update, PROG, VTX.
const Row kRows[] = {
    {"present, nothing picked", Presence::Both, Busy::None, Picks::None, false,
     {true, true, true, true, false, false, false, kGreen, kGreen}},
    {"present, model picked", Presence::Both, Busy::None, Picks::Model, false,
     {true, true, true, true, false, true, false, kGreen, kGreen}},
    {"present, release and model picked", Presence::Both, Busy::None, Picks::ReleaseAndModel, false,
     {true, true, true, true, true, true, false, kGreen, kGreen}},
    {"present, firmware loaded", Presence::Both, Busy::None, Picks::ReleaseAndModel, true,
     {true, true, true, true, true, true, true, kGreen, kGreen}},
    {"download outstanding", Presence::Both, Busy::Download, Picks::ReleaseAndModel, true,
     {false, false, false, false, false, false, false, kGreen, kGreen}},
    {"update outstanding", Presence::Both, Busy::Programmer, Picks::ReleaseAndModel, true,
     {false, false, false, false, false, false, false, kGreen, kGreen}},
    {"adapter missing", Presence::NoAdapter, Busy::None, Picks::ReleaseAndModel, true,
     {false, false, false, false, false, false, false, kGrey, kGrey}},
    {"flash missing", Presence::NoFlash, Busy::None, Picks::ReleaseAndModel, true,
     {false, false, false, false, false, false, false, kGreen, kGrey}},
};

class PollRules : public WindowTest, public ::testing::WithParamInterface<Row> {};

// The order matters: picks and firmware go in while the controls are enabled, then a command is
// made outstanding, and presence is taken away last.
TEST_P(PollRules, ControlsAndIndicators) {
    const Row& row = GetParam();
    write_text("Data/Github/common", "/* define VTX ID start */\n#if defined ALPHA_RACE\n#define VTX_ID 0x21\n"
                                     "#endif\n/* define VTX ID end */\n");
    write_text("Data/Github/releases.json",
               R"([{"tag_name": "v1", "assets": [{"browser_download_url": "https://x/v1/alpha_race.zip"}]}])");
    InstallCatalogue(BuildCatalogue());
    open_window();
    wait_present();

    // The version goes first because the model list depends on it.
    if (row.picks == Picks::ReleaseAndModel) pick(gui->ver_combobox, "v1");
    if (row.picks != Picks::None) pick(gui->target_combobox, "alpha_race");
    if (row.firmware) load_local(make_image(work->path() / "fw.bin", 300));
    // Lets the poll enable the buttons pressed below: a click on a disabled QPushButton does
    // nothing.
    run_polls(2);

    switch (row.busy) {
        case Busy::None: break;
        case Busy::Download: press(gui->refresh_btn); break;  // no download worker runs to take it
        case Busy::Programmer:
            // Written before the press, so that the erase cannot finish first.
            work->write_conf("stuck_busy=1\n");  // the first erase never ends while this holds
            press(gui->update_btn);
            break;
    }
    switch (row.presence) {
        case Presence::Both: break;
        case Presence::NoAdapter:
            work->write_conf("adapter=0\n");
            // The new conf shows only once the presence state changes, so the test waits for that
            // before it counts polls.
            ASSERT_TRUE(run_until([] { return ch341->dev_connected.load() == 0; }));
            break;
        case Presence::NoFlash:
            work->write_conf("flash=0\n");
            ASSERT_TRUE(run_until([] { return ch341->flash_connected.load() == 0; }));
            break;
    }
    run_polls(3);
    EXPECT_EQ(snapshot(), row.expected);
}

std::string RowName(const ::testing::TestParamInfo<Row>& row) {
    std::string name;
    // GoogleTest wants unique names without spaces or punctuation: "present, model picked" becomes
    // "present__model_picked". The cast is needed because isalnum is undefined for negative char
    // values.
    for (const char* c = row.param.name; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, PollRules, ::testing::ValuesIn(kRows), RowName);

TEST_F(WindowTest, PresenceResetClearsPicksAndFirmwareAndKeepsTheReleaseList) {
    // The header has two models but v1 ships only beta_lite, so the two model lists can be told
    // apart.
    write_text("Data/Github/common", "/* define VTX ID start */\n#if defined ALPHA_RACE\n#define VTX_ID 0x21\n"
                                     "#elif defined BETA_LITE\n#define VTX_ID 0x50\n#endif\n/* define VTX ID end */\n");
    write_text("Data/Github/releases.json",
               R"([{"tag_name": "v1", "assets": [{"browser_download_url": "https://x/v1/beta_lite.zip"}]}])");
    InstallCatalogue(BuildCatalogue());
    open_window();
    wait_present();
    pick(gui->ver_combobox, "v1");
    pick(gui->target_combobox, "beta_lite");
    load_local(make_image(work->path() / "fw.bin", 300));
    run_polls(2);
    // Without this starting state, the cleared values below would prove nothing.
    ASSERT_TRUE(gui->update_btn->isEnabled());

    work->write_conf("flash=0\n");
    ASSERT_TRUE(run_until([] { return ch341->flash_connected.load() == 0; }));
    run_polls(2);
    EXPECT_EQ(gui->ver_combobox->currentIndex(), 0);
    EXPECT_EQ(gui->target_combobox->currentIndex(), 0);
    // alpha_race is absent, which shows that v1's list stayed although the version box is back at
    // index 0.
    EXPECT_EQ(entries(gui->target_combobox), (std::vector<std::string>{"Choose a VTX", "beta_lite"}));
    EXPECT_EQ(gui->ver_index_select, 0);
    EXPECT_EQ(gui->vtx_index_select, 0);
    EXPECT_EQ(gui->fw_state->text(), QStringLiteral("FW:"));
    EXPECT_EQ(colour_of(gui->fw_state), kGrey);

    // Back again: a model of the kept list can be picked under "Choose a Version".
    work->write_conf("");
    wait_present();
    pick(gui->target_combobox, "beta_lite");
    run_polls(2);
    EXPECT_TRUE(gui->load_fw_local_btn->isEnabled());
    // No release is picked, and the reset dropped the firmware, so online and update both stay
    // off.
    EXPECT_FALSE(gui->load_fw_online_btn->isEnabled());
    EXPECT_FALSE(gui->update_btn->isEnabled());
}

class NoLibrary : public WindowTest {
protected:
    // Set in the constructor because GoogleTest runs it before SetUp().
    NoLibrary() { with_library = false; }
};

TEST_F(NoLibrary, EverythingStaysDisabledAndGrey) {
    // No wait_present() here, since without a library presence never comes.
    open_window();
    run_polls(3);
    EXPECT_EQ(snapshot(), (Snapshot{false, false, false, false, false, false, false, kGrey, kGrey}));
}

}  // namespace
