#include "flash.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "Escape.h"
#include "Log.h"
#include "WholeFile.h"
#include "backup.h"
#include "Sha256.h"
#include "ch341_wrapper.h"
#include "platform.h"
#include "protection.h"

int flash_status_reg1 = 1;
int pageNum = 0;

namespace {

// Opcodes of the common SPI NOR command set.
constexpr uint8_t kOpWriteEnable = 0x06;
constexpr uint8_t kOpWriteDisable = 0x04;
constexpr uint8_t kOpBlockErase64 = 0xD8;
constexpr uint8_t kOpSectorErase4 = 0x20;
constexpr uint8_t kOpReadStatus1 = 0x05;
constexpr uint8_t kOpPageProgram = 0x02;
constexpr uint8_t kOpRead = 0x03;
constexpr uint8_t kOpJedecId = 0x9F;

// Accepted JEDEC ids: Winbond W25Q80 and its 0x5E-manufacturer twin, both 1 MiB.
constexpr int kJedecW25Q80 = 0xEF4014;
constexpr int kJedecTwin = 0x5E6014;
// The JEDEC frame: the opcode, then three id bytes and two spare ones clocked by repeating it.
constexpr int kJedecFrameSize = 6;
// The target id read: opcode, address, then the id in byte 4 and eleven bytes nobody looks at.
constexpr int kTargetIdFrameSize = 16;
// A clip that found no accepted flash waits this long before probing again.
constexpr int kNoFlashPauseMs = 500;

// Flash layout: the image in the 64 KiB block at 0, the target id alone at the start of the
// 4 KiB sector after it.
constexpr int kPageSize = 256;
// Opcode and three address bytes come before the data of a program or read frame.
constexpr int kHeaderSize = 4;

// The slowest step waited on is the 64 KiB block erase: 0.15 s typical, 2 s at most on a
// W25Q80. Ten seconds leaves a wide margin yet still ends the wait on a flash that hangs.
constexpr int kDefaultBusyLimitMs = 10000;
constexpr int kBusyPollMs = 1;

std::atomic<int> busy_limit_ms{kDefaultBusyLimitMs};

// Why the current step of an update stopped, when a wait knows better than "the transfer failed".
// Like flash_status_reg1, the programmer worker's alone.
std::string step_cause;
// What the running operation is called in its failure's log line: an update, or a restore.
const char* operation_name = "update";

// Opcode and address, high byte first, into bytes 0 to 3.
void put_header(ch341_class& dev, uint8_t opcode, uint32_t address) {
    dev.iobuffer[0] = opcode;
    dev.iobuffer[1] = static_cast<uint8_t>(address >> 16);
    dev.iobuffer[2] = static_cast<uint8_t>(address >> 8);
    dev.iobuffer[3] = static_cast<uint8_t>(address);
}

// A read of `length` bytes from `address` on: the data arrive from byte 4 of the frame on.
// Bytes past the fifth go out as the buffer holds them; the flash ignores them while it sends.
int read_frame(ch341_class& dev, uint32_t address, int length) {
    put_header(dev, kOpRead, address);
    dev.iobuffer[kHeaderSize] = 0x00;
    return dev.framed_transfer(length);
}

// Progress before page p of a phase that starts at `base`: whole percent halved, plus one.
double progress(double base, int p) {
    const int q = 100 * p / pageNum;
    return base + q / 2.0 + 1;
}

// One 9F frame; the id is in bytes 1 to 3 of the reply.
int jedec_frame(ch341_class& dev) {
    std::fill_n(dev.iobuffer.begin(), kJedecFrameSize, kOpJedecId);
    return dev.framed_transfer(kJedecFrameSize);
}

int received_id(const ch341_class& dev) { return dev.iobuffer[1] << 16 | dev.iobuffer[2] << 8 | dev.iobuffer[3]; }

// An update or a restore begins: nothing done yet, its failures called by `name`.
void begin(ch341_class& dev, const char* name) {
    operation_name = name;
    dev.success.store(0, std::memory_order_relaxed);
    dev.percent.store(0, std::memory_order_relaxed);
    dev.failure_reason.set("");
    dev.outcome.store(FlashOutcome::succeeded, std::memory_order_relaxed);
}

// A moment before the first erase (`first_erase`: the last one) where an operation can still
// stop with the flash as it was.
int may_go_on(ch341_class& dev, bool first_erase) {
    if (!dev.may_go_on || dev.may_go_on(first_erase)) return 1;
    dev.stopped_before_erase.store(true, std::memory_order_relaxed);
    return flash_fail(dev, "stopped before the first erase; the flash was not touched", FlashOutcome::stopped);
}

// A read-back that differs from what was written: the first differing address with both bytes,
// and how many bytes differ in all.
std::string difference_text(size_t first, uint8_t wrote, uint8_t read, size_t count) {
    return format_text("read-back differs at 0x%06zX: wrote %02X, read %02X; %zu byte%s differ%s", first, wrote, read,
                       count, count == 1 ? "" : "s", count == 1 ? "s" : "");
}

// One step of the update: 0 with its reason logged when it did not go through. The step's name
// is made only then, so a page that goes through costs no allocation.
template <typename Name>
int step(ch341_class& dev, bool done, Name name) {
    if (done) return 1;
    std::string cause = std::move(step_cause);
    step_cause.clear();
    return flash_fail(dev, name() + ": " + (cause.empty() ? "the adapter reported a failed transfer" : cause));
}

// The target id at 0x010000 must read back as it was programmed.
int verify_target(ch341_class& dev) {
    if (step(dev, read_frame(dev, kTargetIdAddress, kHeaderSize + 1) == 1, [] { return std::string("target id read-back"); }) == 0)
        return 0;
    const uint8_t read = dev.iobuffer[kHeaderSize];
    const uint8_t written = dev.programmed[kTargetIdAddress];
    if (read == written) return 1;
    return flash_fail(dev, format_text("target id at 0x%06X reads %02X, wrote %02X", kTargetIdAddress, read, written));
}

// A clip that came loose since the last presence check reads FF (or 00) everywhere: its status
// registers then say that nothing is protected, and two reads of it agree. So before the backup
// and again right before the first erase the flash must still answer with an accepted id.
int still_answers(ch341_class& dev) {
    if (jedec_frame(dev) == 0) {
        return flash_fail(dev, "JEDEC id read: the adapter reported a failed transfer, so nothing was erased",
                          FlashOutcome::unreadable);
    }
    const int id = received_id(dev);
    if (accepted_jedec_id(id)) return 1;
    return flash_fail(dev,
                      format_text("no accepted flash answers (JEDEC id %06X): the clip is off or loose, so nothing was erased",
                                  static_cast<unsigned>(id)),
                      FlashOutcome::unreadable);
}

// The last looks before the first erase: the flash still there, its protection, a stop request.
int ready_to_erase(ch341_class& dev) { return still_answers(dev) && flash_check_writable(dev) && may_go_on(dev, true); }

void stage(ch341_class& dev, UpdateStage now) {
    dev.stage.store(now, std::memory_order_relaxed);
    dev.stage_done.store(0, std::memory_order_relaxed);
}

// What the update will erase, read twice and stored as a new backup file before anything is
// erased: a read that fails or differs, or a file that cannot be written, stops the update there.
int back_up(ch341_class& dev) {
    const FlashRead read = flash_read_twice(dev, kBackupSize, [&](int pass, size_t done) {
        if (done == 0) {
            stage(dev, pass == 1 ? UpdateStage::backup_read_1 : UpdateStage::backup_read_2);
            log_info("read %d/2: 0x000000-0x%06X (%d bytes)", pass, kBackupSize - 1, kBackupSize);
        }
        dev.stage_done.store(done, std::memory_order_relaxed);
        return may_go_on(dev, false) == 1;
    });
    if (read.end == ReadEnd::stopped) return 0;  // said by may_go_on
    if (read.end == ReadEnd::failed) {
        return flash_fail(dev,
                          format_text("what the update erases could not be read for a backup (read %d/2: %s), so nothing "
                                      "was erased",
                                      read.pass, read.reason.c_str()),
                          FlashOutcome::unreadable);
    }
    std::string reason;
    const auto path = store_backup(dev.jedec_id.load(std::memory_order_relaxed), dev.iIndex, read.bytes, reason);
    if (!path) return flash_fail(dev, "no backup could be stored, so nothing was erased: " + reason, FlashOutcome::no_backup);
    dev.backup_file.set(platform::utf8_of(*path));
    log_info("backup %s", platform::utf8_of(*path).c_str());
    return 1;
}

}  // namespace

std::optional<ImageFile> read_image_file(const std::string& path, std::string& error) {
    std::ifstream in(platform::path_from_utf8(path), std::ios::binary | std::ios::ate);
    if (!in) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    ImageFile image;
    const std::streamoff end = in.tellg();
    in.seekg(0);
    // One byte past the image area is enough to tell an image that does not fit.
    image.bytes.resize(static_cast<size_t>(kImageAreaSize) + 1);
    in.read(image.bytes.data(), static_cast<std::streamsize>(image.bytes.size()));
    if (in.bad() || end < 0) {
        error = "a read failed";
        return std::nullopt;
    }
    image.bytes.resize(static_cast<size_t>(in.gcount()));
    image.size = std::max<std::uintmax_t>(static_cast<std::uintmax_t>(end), image.bytes.size());
    return image;
}

std::string image_problem(const ImageFile& image, bool erased_allowed) {
    const std::string& bytes = image.bytes;
    if (bytes.empty()) return "is empty";
    if (image.size > static_cast<std::uintmax_t>(kImageAreaSize) || bytes.size() > static_cast<size_t>(kImageAreaSize))
        return format_text("has %ju bytes, more than the %d of the image area", std::max<std::uintmax_t>(image.size, bytes.size()),
                           kImageAreaSize);
    // Erased flash reads 0xFF: such an image would only erase the firmware there is.
    if (!erased_allowed && std::all_of(bytes.begin(), bytes.end(), [](char b) { return static_cast<unsigned char>(b) == 0xFF; }))
        return format_text("holds nothing but 0xFF (%zu byte%s): writing it would only erase the firmware", bytes.size(),
                           bytes.size() == 1 ? "" : "s");
    return {};
}

bool accepted_jedec_id(int id) { return id == kJedecW25Q80 || id == kJedecTwin; }

std::string target_id_text(int id) { return id < 0 ? std::string("unknown") : format_text("0x%02X", id); }

int flash_read_id(ch341_class& dev) {
    jedec_frame(dev);
    return received_id(dev);
}

void flash_connect(ch341_class& dev) {
    if (dev.dev_connected.load(std::memory_order_relaxed) == 0) {
        dev.flash_connected.store(0, std::memory_order_relaxed);
        return;
    }
    const int id = flash_read_id(dev);
    const bool accepted = accepted_jedec_id(id);
    // Said when it changes: a refused clip is probed every 0.6 s.
    const int previous = dev.jedec_id.exchange(id, std::memory_order_relaxed);
    if (dev.flash_connected.load(std::memory_order_relaxed) == 0) {
        if (accepted) {
            dev.flash_connected.store(1, std::memory_order_relaxed);
            log_info("flash %06X found", static_cast<unsigned>(id));
        } else {
            if (id != previous) log_warn("flash id %06X not accepted (EF4014 or 5E6014 expected)", static_cast<unsigned>(id));
            platform::sleep_ms(kNoFlashPauseMs);
        }
    } else if (!accepted) {
        dev.flash_connected.store(0, std::memory_order_relaxed);
        log_warn("flash lost: id %06X", static_cast<unsigned>(id));
    }
}

int flash_read_vtx_id(ch341_class& dev) { return read_frame(dev, kTargetIdAddress, kTargetIdFrameSize); }

int flash_received_target_id(const ch341_class& dev) { return dev.iobuffer[kHeaderSize]; }

std::chrono::milliseconds flash_set_busy_limit(std::chrono::milliseconds limit) {
    return std::chrono::milliseconds(busy_limit_ms.exchange(static_cast<int>(limit.count()), std::memory_order_relaxed));
}

// Once the first erase has gone out, every failure leaves a flash that may differ.
int flash_fail(ch341_class& dev, const std::string& reason, FlashOutcome outcome) {
    log_error("%s failed: %s", operation_name, reason.c_str());
    dev.failure_reason.set(reason);
    dev.outcome.store(outcome, std::memory_order_relaxed);
    return 0;
}

int flash_send(ch341_class& dev, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), dev.iobuffer.begin());
    return dev.framed_transfer(static_cast<int>(bytes.size()));
}

int flash_write_enable(ch341_class& dev) { return flash_send(dev, {kOpWriteEnable}); }

int flash_write_disable(ch341_class& dev) { return flash_send(dev, {kOpWriteDisable}); }

int flash_erase_block64(ch341_class& dev) { return flash_send(dev, {kOpBlockErase64, 0x00, 0x00, 0x00}); }

int flash_earse_section(ch341_class& dev, uint32_t addr) {
    put_header(dev, kOpSectorErase4, addr);
    return dev.framed_transfer(kHeaderSize);
}

int flash_read_status(ch341_class& dev) {
    const int done = flash_send(dev, {kOpReadStatus1, 0x00});
    flash_status_reg1 = dev.iobuffer[1];
    return done;
}

int flash_wait_busy(ch341_class& dev) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(busy_limit_ms.load(std::memory_order_relaxed));
    if (flash_read_status(dev) == 0) return 0;
    while ((flash_status_reg1 & kStatusBusy) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            step_cause = format_text("the flash stayed busy for %lld ms (status %02X)", static_cast<long long>(waited.count()),
                                     flash_status_reg1);
            log_error("busy wait ran out: %s", step_cause.c_str());
            return 0;
        }
        if (flash_read_status(dev) == 0) return 0;
        platform::sleep_ms(kBusyPollMs);
    }
    return 1;
}

int flash_write_page(ch341_class& dev, uint32_t baseAddress, int len, std::span<const int> firmware) {
    put_header(dev, kOpPageProgram, baseAddress);
    for (int i = 0; i < len; ++i) {
        const auto index = static_cast<size_t>(i);
        const int element = index < firmware.size() ? firmware[index] : 0xFF;
        const auto byte = static_cast<uint8_t>(element >= 0 && element <= 0xFF ? element : 0xFF);
        dev.iobuffer[kHeaderSize + index] = byte;
        dev.write_crc = (dev.write_crc + byte) % 65536;
        const size_t address = baseAddress + index;
        if (address < dev.programmed.size()) dev.programmed[address] = byte;
    }
    return dev.framed_transfer(kHeaderSize + len);
}

int flash_read_data(ch341_class& dev, uint32_t address, std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), 0xFF);
    for (size_t done = 0; done < out.size();) {
        const size_t length = std::min(kReadFrameSize, out.size() - done);
        if (read_frame(dev, address + static_cast<uint32_t>(done), kHeaderSize + static_cast<int>(length)) == 0) return 0;
        std::copy_n(dev.iobuffer.begin() + kHeaderSize, length, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += length;
    }
    return 1;
}

int flash_restore(ch341_class& dev, std::span<const uint8_t> backup) {
    begin(dev, "restore");
    if (backup.size() != static_cast<size_t>(kBackupSize))
        return flash_fail(dev, format_text("a backup holds %d bytes, not %zu", kBackupSize, backup.size()), FlashOutcome::refused);
    if (ready_to_erase(dev) == 0 || flash_erase(dev) == 0) return 0;
    // flash_write_page takes the update's image elements.
    const std::vector<int> elements(backup.begin(), backup.end());
    const std::span<const int> whole(elements);
    // The bar: the pages in its first half, the read-back in its second.
    const auto share = [](size_t done) { return 50.0 * static_cast<double>(done) / kBackupSize; };
    for (size_t address = 0; address < whole.size(); address += kPageSize) {
        dev.percent.store(share(address), std::memory_order_relaxed);
        const auto page = whole.subspan(address, kPageSize);
        // An erased page already reads 0xFF: programming it would only cost time.
        if (std::all_of(page.begin(), page.end(), [](int byte) { return byte == 0xFF; })) continue;
        if (step(dev,
                 flash_write_enable(dev) && flash_write_page(dev, static_cast<uint32_t>(address), kPageSize, page) &&
                     flash_write_disable(dev) && flash_wait_busy(dev),
                 [&] { return format_text("restore of page %zu at 0x%06zX", address / kPageSize, address); }) == 0)
            return 0;
    }
    const FlashRead read = flash_read_once(dev, backup.size(), [&](int, size_t done) {
        dev.percent.store(50 + share(done), std::memory_order_relaxed);
        return true;
    });
    if (read.end != ReadEnd::whole) return flash_fail(dev, "restore read-back: " + read.reason);
    const std::vector<uint8_t>& read_back = read.bytes;
    const auto [differs, expected] = std::mismatch(read_back.begin(), read_back.end(), backup.begin());
    if (differs == read_back.end()) return 1;
    const auto count = std::transform_reduce(read_back.begin(), read_back.end(), backup.begin(), size_t{0}, std::plus<>(),
                                             std::not_equal_to<>());
    return flash_fail(dev, "restore " + difference_text(static_cast<size_t>(differs - read_back.begin()), *expected, *differs, count));
}

int flash_restore_backup(ch341_class& dev, std::span<const uint8_t> backup, const std::string& name) {
    log_info("restore: erasing, programming and verifying 0x000000-0x%06X from %s", kBackupSize - 1, name.c_str());
    if (flash_restore(dev, backup) == 0) return 0;
    dev.success.store(1, std::memory_order_relaxed);
    log_info("Restore success");
    return 1;
}

void flash_restore_file(ch341_class& dev) {
    const std::string path = dev.restore_file.get();
    const auto text = ReadWholeFile(platform::path_from_utf8(path));
    std::string reason = format_text("cannot read the backup %s", path.c_str());
    const auto span = text ? backup_span(*text, reason) : std::nullopt;
    if (span) {
        flash_restore_backup(dev, *span, path);
        return;
    }
    begin(dev, "restore");
    flash_fail(dev, reason, FlashOutcome::refused);
}

std::string flash_erase_text() { return format_text("64 KiB block at 0x000000, 4 KiB sector at 0x%06X", kTargetIdAddress); }

int flash_erase(ch341_class& dev) {
    return step(dev, flash_write_enable(dev) && flash_erase_block64(dev) && flash_wait_busy(dev) && flash_write_disable(dev),
                [] { return std::string("64 KiB block erase at 0x000000"); }) &&
           step(dev,
                flash_write_enable(dev) && flash_earse_section(dev, kTargetIdAddress) && flash_wait_busy(dev) &&
                    flash_write_disable(dev),
                [] { return format_text("4 KiB sector erase at 0x%06X", kTargetIdAddress); });
}

int flash_write_target(ch341_class& dev, std::span<const int> target) {
    // Disabled before the wait, as for the image pages: the latch clears when the program ends anyway.
    return step(dev,
                flash_write_enable(dev) && flash_write_page(dev, kTargetIdAddress, 1, target) && flash_write_disable(dev) &&
                    flash_wait_busy(dev),
                [&] {
                    return format_text("target id %s at 0x%06X", target_id_text(target.empty() ? -1 : target[0]).c_str(),
                                       kTargetIdAddress);
                });
}

int flash_write_file(ch341_class& dev) {
    pageNum = (dev.fw_full_size + kPageSize - 1) >> 8;
    dev.percent.store(0, std::memory_order_relaxed);
    dev.write_crc = 0;  // the target id's byte does not belong to the image's sum
    const std::span<const int> whole(dev.image);
    for (int p = 0; p < pageNum; ++p) {
        dev.percent.store(progress(0, p), std::memory_order_relaxed);
        const auto address = static_cast<uint32_t>(p * kPageSize);
        const auto rest = whole.subspan(std::min<size_t>(address, whole.size()));
        if (step(dev,
                 flash_write_enable(dev) && flash_write_page(dev, address, kPageSize, rest) && flash_write_disable(dev) &&
                     flash_wait_busy(dev),
                 [&] { return format_text("page %d at 0x%06X", p, address); }) == 0)
            return 0;
    }
    return 1;
}

int flash_read_file(ch341_class& dev) {
    dev.percent.store(50, std::memory_order_relaxed);
    dev.read_crc = 0;
    Sha256 digest;
    const auto image_size = static_cast<size_t>(dev.fw_full_size);
    size_t differing = 0;
    size_t first_difference = 0;
    uint8_t first_read = 0;
    for (int p = 0; p < pageNum; ++p) {
        dev.percent.store(progress(50, p), std::memory_order_relaxed);
        const auto address = static_cast<size_t>(p * kPageSize);
        if (step(dev, read_frame(dev, static_cast<uint32_t>(address), kHeaderSize + kPageSize) == 1,
                 [&] { return format_text("read-back of page %d at 0x%06zX", p, address); }) == 0)
            return 0;
        const uint8_t* page = dev.iobuffer.data() + kHeaderSize;
        if (address < image_size) digest.update(page, std::min<size_t>(kPageSize, image_size - address));
        // A mismatch does not stop the read-back: the sum still covers every page.
        for (size_t i = 0; i < kPageSize; ++i) {
            dev.read_crc = (dev.read_crc + page[i]) % 65536;
            if (page[i] == dev.programmed[address + i]) continue;
            if (differing++ == 0) {
                first_difference = address + i;
                first_read = page[i];
            }
        }
    }
    dev.read_back_sha256.set(digest.hex_digest());
    if (differing == 0) return 1;
    return flash_fail(dev, difference_text(first_difference, dev.programmed[first_difference], first_read, differing));
}

void flash_update(ch341_class& dev) {
    begin(dev, "update");
    dev.read_back_sha256.set("");
    dev.backup_file.set("");
    stage(dev, UpdateStage::checking);
    const std::string path = dev.fw_path.get();
    const int target[] = {dev.vtx_id.load(std::memory_order_relaxed)};
    log_info("update: image '%s', target id %s", path.c_str(), target_id_text(target[0]).c_str());
    // The flash holds one byte for it; anything else would go out as 0xFF, another model's id.
    if (target[0] < 0) {
        const std::string model = dev.target_model.get();
        flash_fail(dev,
                   model.empty() ? std::string("the target id is unknown: pick a model that the VTX header lists")
                                 : "no target id is known for " + escaped(model),
                   FlashOutcome::refused);
        return;
    }
    if (target[0] > 0xFF) {
        flash_fail(dev, format_text("target id %s is more than one byte", target_id_text(target[0]).c_str()), FlashOutcome::refused);
        return;
    }
    std::string error;
    const auto image = read_image_file(path, error);
    if (!image) {
        flash_fail(dev, format_text("image '%s' cannot be read: %s", path.c_str(), error.c_str()), FlashOutcome::refused);
        return;
    }
    // Whether an erased image may go is for the front end to decide when it loads one.
    if (const std::string problem = image_problem(*image, true); !problem.empty()) {
        flash_fail(dev, format_text("image '%s' %s", path.c_str(), problem.c_str()), FlashOutcome::refused);
        return;
    }
    const std::string& bytes = image->bytes;
    if (const std::string expected = dev.fw_sha256.get(); !expected.empty()) {
        const std::string actual = Sha256::of(bytes);
        if (actual != expected) {
            flash_fail(dev,
                       format_text("image '%s' has SHA-256 %s, not %s: it changed after it was chosen", path.c_str(),
                                   actual.c_str(), expected.c_str()),
                       FlashOutcome::refused);
            return;
        }
    }
    dev.fw_full_size = static_cast<int>(bytes.size());
    dev.image.resize(bytes.size());
    std::transform(bytes.begin(), bytes.end(), dev.image.begin(),
                   [](char b) { return static_cast<int>(static_cast<unsigned char>(b)); });

    // A protected flash ignores erases and programs without a word: told before anything is read,
    // and again right before the first erase.
    if (dev.backup_before_update.load(std::memory_order_relaxed)) {
        if (!(still_answers(dev) && flash_check_writable(dev) && back_up(dev))) return;
    }
    if (ready_to_erase(dev) == 0) return;
    stage(dev, UpdateStage::erasing);
    if (!(flash_erase(dev) && flash_write_target(dev, target) && (stage(dev, UpdateStage::writing), flash_write_file(dev)) &&
          (stage(dev, UpdateStage::verifying), flash_read_file(dev)) && verify_target(dev))) {
        flash_log_status_after_failure(dev);
        return;
    }
    if (dev.write_crc != dev.read_crc) {
        flash_fail(dev, format_text("sums differ: wrote %04X, read %04X", dev.write_crc, dev.read_crc));
        return;
    }
    dev.success.store(1, std::memory_order_relaxed);
    log_info("update succeeded: %d bytes in %d pages, sum %04X, read back SHA-256 %s", dev.fw_full_size, pageNum,
             dev.read_crc, dev.read_back_sha256.get().c_str());
}
