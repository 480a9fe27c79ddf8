// The SPI clock of a CH347 over its chip model, whose clip carries the bus only up to clip_mhz:
// the program starts at the adapter's fastest clock and steps down until what it reads holds, for
// the id, the backup's two reads and the read-back alike; a write fault still fails; a clock that
// --spi-clock fixed never moves; a clip taken off lets the next one start at the top again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libraries.h"
#include "backup.h"
#include "ch341_wrapper.h"
#include "flash.h"
#include "spi_clock.h"
#include "test_update_support.h"
#include "update.h"

namespace {

constexpr long long kTop = 60'000'000;

struct ClockCase {
    const char* name;
    std::string conf;
    double fixed_mhz;   // --spi-clock, 0 for none
    int success;        // how the update ends
    long long at_most;  // the clock it ends at, at most
    long long at_least;
    const char* reason;  // in the failure, when it fails
};

void PrintTo(const ClockCase& row, std::ostream* out) { *out << row.name; }

const ClockCase kClockCases[] = {
    // 60 and 30 MHz miss bits on this clip, 15 MHz does not.
    {"clip_to_20_mhz", "clip_mhz=20\n", 0, 1, 15'000'000, 15'000'000, ""},
    {"clip_to_3_mhz", "clip_mhz=3\n", 0, 1, 1'875'000, 1'875'000, ""},
    // A byte that will not program reads alike twice at the clock the clip carries: a write fault.
    // Its read-back there differs as a clip's would, so the clock goes one rung further first.
    {"clip_to_20_mhz_and_a_weak_bit", "clip_mhz=20\nweak_bit=100\n", 0, 0, 15'000'000, 7'500'000,
     "read-back differs at 0x000100"},
    // Fixed, the clock stays where --spi-clock put it, and a clip that garbles what it reads there
    // fails the update instead of stepping.
    {"fixed_above_the_clip", "clip_mhz=20\n", 60, 0, kTop, kTop, ""},
    {"fixed_within_the_clip", "clip_mhz=20\n", 15, 1, 15'000'000, 15'000'000, ""},
};

class Clock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(Clock, StepsDownToWhatTheClipCarries) {
    const ClockCase& row = GetParam();
    LibraryFolder folder(kCh347Usb);
    folder.work.write_flash(flash_before());
    folder.work.write_conf(row.conf);
    std::vector<uint8_t> image(4096);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 3 + 1);
    image[0x100] = 0x00;  // even: a weak bit 0 there cannot be programmed
    write_file("fw.bin", image);
    AdapterChoice choice;
    choice.spi_clock_mhz = row.fixed_mhz;
    auto dev = open_programmer(choice);
    dev->backup_before_update = true;
    for (int tick = 0; tick < 3 && dev->flash_connected.load() == 0; ++tick) flash_connect(*dev);
    if (row.fixed_mhz == 0) {
        ASSERT_EQ(dev->flash_connected.load(), 1) << "no accepted id at any clock";
    }
    dev->fw_path.set("fw.bin");
    dev->vtx_id = 0x21;
    flash_update(*dev);
    EXPECT_EQ(dev->success.load(), row.success) << dev->failure_reason.get();
    if (row.success == 0 && *row.reason != '\0') {
        EXPECT_NE(dev->failure_reason.get().find(row.reason), std::string::npos) << dev->failure_reason.get();
    }
    const long long clock = dev->spi_clock_hz.load();
    EXPECT_LE(clock, row.at_most);
    EXPECT_GE(clock, row.at_least);
    const std::string log = folder.work.log_text();
    if (row.fixed_mhz == 0) {
        EXPECT_NE(log.find("SPI clock 60 MHz -> 30 MHz: "), std::string::npos) << log;
    } else {
        EXPECT_EQ(log.find(" MHz -> "), std::string::npos) << "a fixed clock stepped:\n" << log;
    }
    if (row.success == 1) {
        const auto flash = folder.work.flash();
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << "the flash does not hold the image";
    }
}

INSTANTIATE_TEST_SUITE_P(Ch347, Clock, ::testing::ValuesIn(kClockCases),
                         [](const ::testing::TestParamInfo<ClockCase>& row) { return std::string(row.param.name); });

// A clock stepped down for one clip goes back to the top once the clip comes off: the next board
// may carry it.
TEST(ClockOfTheNextClip, StartsAtTheTopAgain) {
    LibraryFolder folder(kCh347Usb);
    folder.work.write_conf("clip_mhz=20\n");
    auto dev = open_programmer();
    for (int tick = 0; tick < 3 && dev->flash_connected.load() == 0; ++tick) flash_connect(*dev);
    ASSERT_EQ(dev->flash_connected.load(), 1);
    // Two reads that agree come only at a clock the clip carries.
    ASSERT_EQ(flash_read_twice(*dev, kBackupSize, nullptr).end, ReadEnd::whole);
    ASSERT_LT(dev->spi_clock_hz.load(), kTop);
    folder.work.write_conf("flash=0\n");
    flash_connect(*dev);
    EXPECT_EQ(dev->flash_connected.load(), 0);
    EXPECT_EQ(dev->spi_clock_hz.load(), kTop);
    folder.work.write_conf("");
    flash_connect(*dev);
    EXPECT_EQ(dev->flash_connected.load(), 1);
    EXPECT_EQ(dev->spi_clock_hz.load(), kTop) << "a clip that carries the top clock was stepped down";
}

}  // namespace
