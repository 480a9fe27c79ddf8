// What keeps a window update from writing what the operator did not mean: a local file refused
// in a box and not in silence, an image pinned to the bytes it had when it was loaded, the backup
// read before the first erase, and the way back after a failed update.
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>

#include "Readers.h"
#include "WindowFixture.h"
#include "ch341_wrapper.h"
#include "flash.h"

namespace fs = std::filesystem;

namespace {

constexpr char kHeader[] = "/* define VTX ID start */\n#if defined ALPHA_RACE\n#define VTX_ID 0x21\n#endif\n/* define VTX ID end */\n";
constexpr size_t kBackupSpan = 0x11000;  // the image area and the target id's sector

// Every byte of the flash differs from its neighbours and from 0xFF, so a backup that missed or
// moved a byte, or an erase that went too far, shows.
std::vector<uint8_t> flash_before() {
    std::vector<uint8_t> flash(1 << 20);
    for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>((i * 13 + i / 256) % 255);
    return flash;
}

std::vector<uint8_t> image_of(size_t size, uint8_t seed) {
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + seed);
    return image;
}

// The backup files, without the record beside each.
std::vector<fs::path> backups() {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("Data/Backup", error)) {
        if (entry.path().extension() == ".bin") found.push_back(entry.path());
    }
    return found;
}

// Every erase and program follows a write enable (06); the presence checks only read.
bool wrote_anything(const SimWorkdir& work) {
    const auto lines = work.trace();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return line.find("tx=06") != std::string::npos; });
}

class Safeguards : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        store_catalogue(kHeader, "[]");
        work->write_flash(flash_before());
    }

    void open_and_pick(const std::string& conf = "trace=1\n") {
        work->write_conf(conf);
        open_window();
        wait_present();
        pick(gui->target_combobox, "alpha_race");
    }

    // The file dialog answers `path`; the local load's box, when it opens one.
    QString load(const fs::path& path) {
        load_local(path);
        run_polls(1);
        return message();
    }

    std::string update_and_wait() {
        press(gui->update_btn);
        return wait_message(30000).toStdString();
    }
};

struct Refusal {
    const char* name;
    std::vector<uint8_t> bytes;  // written as the file; a folder is made instead when `folder`
    bool folder;
    const char* why;  // in the box's reason, after the file's path
};

void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

const Refusal kRefusals[] = {
    {"over_the_image_area", std::vector<uint8_t>(65537, 0x5A), false, "has 65537 bytes, more than the 65536 of the image area"},
    {"empty", {}, false, "is empty"},
    {"a_folder", {}, true, "cannot be read"},
    {"nothing_but_ff", std::vector<uint8_t>(65536, 0xFF), false,
     "holds nothing but 0xFF (65536 bytes): writing it would only erase the firmware"},
};

class LocalRefusal : public Safeguards, public ::testing::WithParamInterface<Refusal> {};

// Refused as before (nothing loaded), and now said: a box with the reason, and a log line.
TEST_P(LocalRefusal, SaysWhyInABoxAndLoadsNothing) {
    const Refusal& r = GetParam();
    open_and_pick();
    const fs::path path = work->path() / "candidate.bin";
    if (r.folder) {
        fs::create_directory(path);
    } else {
        write_file(path, r.bytes);
    }
    EXPECT_EQ(load(path).toStdString(), "Load firmware(local) failed");
    const std::string reason = message_shown_reason().toStdString();
    EXPECT_EQ(reason.rfind(path.string() + " " + r.why, 0), 0u) << reason;
    EXPECT_NE(work->log_text().find("Load firmware(local) failed: " + reason), std::string::npos);
    press_ok();
    run_polls(2);
    EXPECT_EQ(gui->fw_state->text(), QStringLiteral("FW:"));
    EXPECT_FALSE(gui->update_btn->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(Files, LocalRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& row) { return std::string(row.param.name); });

TEST_F(Safeguards, ACancelledDialogOpensNoBox) {
    open_and_pick();
    EXPECT_TRUE(load(fs::path()).isEmpty());
    EXPECT_EQ(gui->fw_state->text(), QStringLiteral("FW:"));
}

// The file is replaced between "Load Firmware(Local)" and "Update": the bytes loaded, not the
// bytes there now, are the only ones that may go out, so nothing goes out.
TEST_F(Safeguards, AFileChangedAfterItWasLoadedIsNotWritten) {
    open_and_pick();
    const fs::path path = work->path() / "fw.bin";
    write_file(path, image_of(40000, 1));
    EXPECT_TRUE(load(path).isEmpty());
    ASSERT_EQ(gui->fw_state->text(), QStringLiteral("FW:Local"));
    write_file(path, image_of(65536, 9));
    work->clear_trace();
    EXPECT_EQ(update_and_wait(), "Update failed");
    EXPECT_NE(message_shown_reason().indexOf(QStringLiteral("it changed after it was chosen")), -1)
        << message_shown_reason().toStdString();
    EXPECT_FALSE(restore_offered()) << "nothing was touched, yet a restore is offered";
    EXPECT_EQ(work->flash(), flash_before());
    EXPECT_FALSE(wrote_anything(*work)) << "a flash command went out";
}

// Before the first erase the update reads what it will erase twice and stores it; the file holds
// the flash as it was, byte for byte, and the log names it.
TEST_F(Safeguards, EveryUpdateStoresABackupOfWhatItErases) {
    open_and_pick();
    const auto image = image_of(3000, 3);
    write_file(work->path() / "fw.bin", image);
    load(work->path() / "fw.bin");
    EXPECT_EQ(update_and_wait(), "Update success");
    const auto stored = backups();
    ASSERT_EQ(stored.size(), 1u);
    const auto before = flash_before();
    EXPECT_TRUE(read_file(stored[0]) == std::vector<uint8_t>(before.begin(), before.begin() + kBackupSpan));
    EXPECT_NE(work->log_text().find("backup " + fs::absolute(stored[0]).lexically_normal().string()), std::string::npos);
    const auto after = work->flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin()));
}

// A backup that cannot be made stops the update before anything is erased; nothing is offered
// to restore, since nothing changed.
TEST_F(Safeguards, AnUpdateWithoutItsBackupTouchesNothing) {
    struct Row {
        const char* name;
        const char* fault;  // transfers the fault adapter fails
        bool backup_folder_is_a_file;
        const char* why;
    };
    const Row rows[] = {
        {"the first backup frame fails", "03000000/4100/1", false, "could not be read for a backup"},
        {"the backup cannot be stored", "", true, "no backup could be stored"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        use_fault_adapter(row.fault);
        if (row.backup_folder_is_a_file) write_file("Data/Backup", {0x00});
        open_and_pick();
        write_file(work->path() / "fw.bin", image_of(3000, 5));
        load(work->path() / "fw.bin");
        work->clear_trace();
        EXPECT_EQ(update_and_wait(), "Update failed");
        EXPECT_NE(message_shown_reason().indexOf(QString::fromLatin1(row.why)), -1) << message_shown_reason().toStdString();
        EXPECT_FALSE(restore_offered());
        EXPECT_FALSE(wrote_anything(*work));
        EXPECT_EQ(work->flash(), flash_before());
        TearDown();
        SetUp();
    }
}

// A bit that will not program fails the update after the erase. "Restore" writes the backup back
// on the programmer worker: a second failure while the clip is still bad, then, once the bit
// programs again, the flash as it was before the update.
TEST_F(Safeguards, RestoreWritesTheBackupBackAfterAFailedUpdate) {
    // 0x000100 holds 0x0E before the update and 0x00 in the image: a bit 0 stuck at 1 fails
    // both the update's read-back and a restore's.
    open_and_pick("trace=1\nweak_bit=100\n");
    write_file(work->path() / "fw.bin", image_of(3000, 0));
    load(work->path() / "fw.bin");
    EXPECT_EQ(update_and_wait(), "Update failed");
    EXPECT_EQ(gui->progressbar->value(), 0);
    ASSERT_TRUE(restore_offered());

    press_restore();
    EXPECT_EQ(ch341->command.load(), kCommandRestore);
    EXPECT_EQ(wait_message(30000).toStdString(), "Restore failed");
    EXPECT_NE(message_shown_reason().indexOf(QStringLiteral("restore read-back differs at 0x000100")), -1)
        << message_shown_reason().toStdString();
    EXPECT_EQ(gui->progressbar->value(), 0);
    ASSERT_TRUE(restore_offered()) << "the flash is still not as it was: the way back stays";

    work->write_conf("trace=1\n");
    press_restore();
    ASSERT_TRUE(run_until([this] { return gui->progressbar->value() > 0 || !gui->window.isNull(); }, 10000));
    EXPECT_EQ(wait_message(30000).toStdString(), "Restore success");
    EXPECT_EQ(gui->progressbar->value(), 100);
    EXPECT_EQ(work->flash(), flash_before());
    EXPECT_EQ(backups().size(), 1u) << "a restore makes no backup of its own";
    press_ok();
    run_polls(2);
    EXPECT_EQ(gui->fw_state->text(), QStringLiteral("FW:Local")) << "the firmware stays loaded for another try";
}

// "Restore" may be pressed only while the adapter and the flash answer; once either went away the
// clip may sit on another board, and the offer is withdrawn for good. The box still names the
// backup and the nimbrel restore command that writes it back.
TEST_F(Safeguards, RestoreIsWithdrawnOnceTheClipCameOff) {
    open_and_pick("trace=1\nweak_bit=100\n");
    write_file(work->path() / "fw.bin", image_of(3000, 0));
    load(work->path() / "fw.bin");
    EXPECT_EQ(update_and_wait(), "Update failed");
    ASSERT_TRUE(restore_offered());
    EXPECT_TRUE(restore_button()->isEnabled());
    const auto stored = backups();
    ASSERT_EQ(stored.size(), 1u);
    const std::string path = fs::absolute(stored[0]).lexically_normal().string();
    EXPECT_NE(message_shown_reason().indexOf(QString::fromStdString(": nimbrel restore " + path + " --adapter 0 writes it back")), -1)
        << message_shown_reason().toStdString();

    work->write_conf("flash=0\n");
    ASSERT_TRUE(run_until([this] { return !restore_button()->isEnabled(); }));
    work->write_conf("trace=1\n");
    wait_present();
    run_polls(3);
    ASSERT_TRUE(restore_offered());
    EXPECT_FALSE(restore_button()->isEnabled()) << "the offer came back for what may be another board";
}

// Each command's bar starts from 0: until the second update reports its own progress, the bar
// does not show where the first one ended.
TEST_F(Safeguards, TheBarStartsFromZeroForEachUpdate) {
    open_and_pick();
    write_file(work->path() / "fw.bin", image_of(3000, 7));
    load(work->path() / "fw.bin");
    EXPECT_EQ(update_and_wait(), "Update success");
    ASSERT_EQ(gui->progressbar->value(), 100);
    press_ok();
    // Slow adapter calls stretch the worker's tick past a poll period: the poll sees the command
    // before the worker takes it.
    work->write_conf("usb_latency_us=40000\n");
    run_polls(2);
    press(gui->update_btn);
    run_polls(1);
    EXPECT_EQ(gui->progressbar->value(), 0) << "the bar shows where the last update ended";
    work->write_conf("");
    EXPECT_EQ(wait_message(60000).toStdString(), "Update success");
}

}  // namespace

// A pick that comes right after "Update" (a wheel turned on the model selector before the next
// poll) must not change the target id that update writes: the selectors are grey at the press,
// and a pick that reached the selector all the same puts it back.
TEST_F(Safeguards, APickRightAfterUpdateChangesNothingOfIt) {
    store_catalogue(std::string(kHeader).replace(std::string(kHeader).find("#endif"), 6,
                                                 "#elif defined BETA_LITE\n#define VTX_ID 0x50\n#endif"),
                    "[]");
    open_and_pick("timing=datasheet\n");
    const auto image = image_of(4096, 3);
    write_file(work->path() / "fw.bin", image);
    load(work->path() / "fw.bin");
    press(gui->update_btn);
    EXPECT_FALSE(gui->target_combobox->isEnabled()) << "the model can still be picked after the press";
    EXPECT_FALSE(gui->ver_combobox->isEnabled());
    const int beta = gui->target_combobox->findText(QStringLiteral("beta_lite"));
    ASSERT_GT(beta, 0);
    // What a wheel event that was already queued would do.
    gui->target_combobox->setCurrentIndex(beta);
    emit gui->target_combobox->activated(beta);
    EXPECT_EQ(gui->target_combobox->currentText(), QStringLiteral("alpha_race"));
    EXPECT_EQ(wait_message(30000), QStringLiteral("Update success"));
    EXPECT_EQ(work->flash()[0x010000], 0x21) << "the late pick's id was written";
    EXPECT_EQ(gui->vtx_name_select, "alpha_race");
}
