// The serprog library's speed over the board model on a link like a Pico's full-speed USB CDC
// port (serprog_link_bps=1000000: a million bytes a second, both ways together) with the flash at
// datasheet timing, each figure against the link's floor: the bytes the update's or the read's
// SPI operations must move across the link (O_SPIOP's 7 bytes, what goes out, the ACK and what
// comes back) in that time, plus the flash's typical busy times.
// - through the library's exports, as a batched page loop drives them: each page one batch of
//   write enable, program and status read, then status reads until it is done; the 1 MiB read as
//   one batch of 4 KiB reads;
// - through nimbrel, whose page loop batches a page's transactions and sizes its status reads to
//   what the link moves in a page program's time.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BoardModel.h"
#include "HexBytes.h"
#include "RunProgram.h"
#include "SimAdapter.h"
#include "SimWorkdir.h"
#include "SpiFlash.h"

namespace {

constexpr double kLinkBytesPerSecond = 1e6;
constexpr size_t kPage = 256;
constexpr size_t kReadChunk = 4096;
constexpr uint32_t kImageBytes = 65536;
constexpr uint32_t kTargetAddress = 0x010000;
// O_SPIOP: the command byte, slen and rlen; the ACK.
constexpr double kOperationOverhead = 7 + 1;

// The link's bytes of one SPI operation.
double operation(double out, double in) { return kOperationOverhead + out + in; }
// A read of `bytes` in 4 KiB operations of a 03 header each.
double read_link_bytes(double bytes) { return bytes / kReadChunk * operation(4, 0) + bytes; }
// What must cross for the update as the programmer does it: the backup (what it erases, read
// twice), the erases (write enable, erase, the status read that finds it done), the target id
// and every page (write enable, program, the status read that finds it done), the read-back of
// the image and the target id.
double update_link_bytes() {
    const double backup = 2 * read_link_bytes(kImageBytes + kReadChunk);
    const double erases = 2 * (operation(1, 0) + operation(4, 0) + operation(1, 1));
    const double page = operation(1, 0) + operation(4 + kPage, 0) + operation(1, 1);
    const double target = operation(1, 0) + operation(5, 0) + operation(1, 1);
    const double read_back = read_link_bytes(kImageBytes) + operation(4, 1);
    return backup + erases + kImageBytes / kPage * page + target + read_back;
}
// The flash's typical times: a 64 KiB block erase, a 4 KiB sector erase and the pages.
double update_busy_seconds() {
    return flashmodel::kBlock64EraseSeconds + flashmodel::kSectorEraseSeconds +
           (kImageBytes / kPage + 1) * flashmodel::kPageProgramSeconds;
}

// The library's exports as a batched page loop drives them, its exchanges counted.
struct Exports {
    SimAdapter library{SERPROG_LIBRARY_FILE};
    long exchanges = 0;

    bool run(std::vector<uint8_t>& bytes, const std::vector<uint32_t>& lengths) {
        ++exchanges;
        return library.batch(bytes, lengths) == 1;
    }
    // Status reads until the flash is done.
    bool wait() {
        for (;;) {
            std::vector<uint8_t> status = {0x05, 0x00};
            ++exchanges;
            if (library.stream(status) != 1) return false;
            if ((status[1] & 1) == 0) return true;
        }
    }
    // Write enable, `command` and a status read in one batch, then the wait.
    bool write(const std::vector<uint8_t>& command) {
        std::vector<uint8_t> bytes = {0x06};
        bytes.insert(bytes.end(), command.begin(), command.end());
        bytes.insert(bytes.end(), {0x05, 0x00});
        return run(bytes, {1, static_cast<uint32_t>(command.size()), 2}) && ((bytes.back() & 1) == 0 || wait());
    }
    // `length` bytes from `address` on, as one batch of 4 KiB reads.
    bool read(uint32_t address, size_t length, std::vector<uint8_t>& data) {
        std::vector<uint8_t> bytes;
        std::vector<uint32_t> lengths;
        for (size_t done = 0; done < length; done += kReadChunk) {
            const uint32_t at = address + static_cast<uint32_t>(done);
            const size_t chunk = std::min(kReadChunk, length - done);
            const std::vector<uint8_t> frame = addressed_frame(0x03, at, 4 + chunk);
            bytes.insert(bytes.end(), frame.begin(), frame.end());
            lengths.push_back(static_cast<uint32_t>(4 + chunk));
        }
        if (!run(bytes, lengths)) return false;
        data.clear();
        for (size_t at = 0, k = 0; k < lengths.size(); at += lengths[k++]) data.insert(data.end(), bytes.begin() + at + 4, bytes.begin() + at + lengths[k]);
        return true;
    }
};

std::vector<uint8_t> image() {
    std::vector<uint8_t> bytes(kImageBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return bytes;
}

// The update through the exports, as the programmer's procedure with a batched page loop.
bool batched_update(Exports& board, const std::vector<uint8_t>& firmware, long& page_exchanges) {
    std::vector<uint8_t> backup;
    for (int pass = 0; pass < 2; ++pass) {
        if (!board.read(0, kImageBytes + kReadChunk, backup)) return false;
    }
    if (!board.write({0xD8, 0x00, 0x00, 0x00}) || !board.write({0x20, 0x01, 0x00, 0x00}) ||
        !board.write({0x02, 0x01, 0x00, 0x00, 0x21}))
        return false;
    const long before = board.exchanges;
    for (uint32_t at = 0; at < kImageBytes; at += kPage) {
        std::vector<uint8_t> program = addressed_frame(0x02, at, 4);
        program.insert(program.end(), firmware.begin() + at, firmware.begin() + at + kPage);
        if (!board.write(program)) return false;
    }
    page_exchanges = board.exchanges - before;
    std::vector<uint8_t> read_back;
    std::vector<uint8_t> target;
    return board.read(0, kImageBytes, read_back) && read_back == firmware && board.read(kTargetAddress, 1, target) &&
           target == std::vector<uint8_t>{0x21};
}

void print_figure(const char* what, double wall, double floor, const char* target) {
    std::printf("  %-40s %7.3f s, floor %7.3f s, %.2f x floor (target %s)\n", what, wall, floor, wall / floor, target);
}

// SPI operations per page in the model's trace of one nimbrel update.
double operations_per_page(const SimWorkdir& work) {
    size_t operations = 0;
    bool pages = false;
    for (const std::string& line : work.trace()) {
        if (line.starts_with("O_SPIOP out=0200")) pages = true;
        if (pages && line.starts_with("O_SPIOP out=03")) break;
        if (pages && line.starts_with("O_SPIOP")) ++operations;
    }
    return static_cast<double>(operations) / (kImageBytes / kPage);
}

}  // namespace

int main() {
    const SimWorkdir work(/*with_library=*/false);
    work.write_conf("timing=datasheet\nserprog_link_bps=1000000\n");
    const BoardModel model(work.state_dir());
    const std::string port = model.port().string();
    const auto firmware = image();
    write_file("fw.bin", firmware);

    // The library lets go of the port before nimbrel opens it.
    auto board = std::make_unique<Exports>();
    if (!board->library.loaded() || board->library.configure("port=" + port + "\n") != 1 || board->library.open() != 1) {
        std::fprintf(stderr, "bench_serprog: the library did not open the model board\n");
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    long page_exchanges = 0;
    const bool updated = batched_update(*board, firmware, page_exchanges);
    const double update = seconds_since(start);
    const long update_exchanges = board->exchanges;
    start = std::chrono::steady_clock::now();
    std::vector<uint8_t> all;
    const bool read = board->read(0, 1 << 20, all) && all.size() == (1u << 20);
    const double read_all = seconds_since(start);
    board.reset();

    const double update_floor = update_link_bytes() / kLinkBytesPerSecond + update_busy_seconds();
    const double read_floor = read_link_bytes(1 << 20) / kLinkBytesPerSecond;
    std::printf("model serprog board (Pico), link 1 MB/s both ways, timing=datasheet\n");
    std::printf("through the exports, a batched page loop:\n");
    std::printf("  update of 65536 bytes: %s, %ld exchanges, %.2f a page: the batch, then %.2f status reads while busy\n",
                updated ? "success" : "FAILED", update_exchanges, static_cast<double>(page_exchanges) / (kImageBytes / kPage),
                static_cast<double>(page_exchanges) / (kImageBytes / kPage) - 1);
    print_figure("update", update, update_floor, "1.3 x");
    print_figure("1 MiB read in one batch", read_all, read_floor, "1.1 x");

    const std::vector<std::string> library = {"--library", "serprog", "--port", port};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), library.begin(), library.end());
        return args;
    };
    const double nimbrel_update = time_program(NIMBREL_PATH, with({"update", "fw.bin", "--target-id", "0x21", "--no-backup"}));
    const double nimbrel_read = time_program(NIMBREL_PATH, with({"read", "all.bin", "--all", "--force"}));
    work.write_conf("timing=datasheet\nserprog_link_bps=1000000\ntrace=1\n");
    work.clear_trace();
    time_program(NIMBREL_PATH, with({"update", "fw.bin", "--target-id", "0x21", "--no-backup"}));
    std::printf("through nimbrel, its pages in batches:\n");
    std::printf("  update: %.2f SPI operations a page\n", operations_per_page(work));
    if (nimbrel_update < 0 || nimbrel_read < 0) {
        std::printf("  nimbrel FAILED\n");
        return 1;
    }
    // nimbrel's update without its backup: the floor less the backup's reads; its read --all reads twice.
    const double backup = 2 * read_link_bytes(kImageBytes + kReadChunk) / kLinkBytesPerSecond;
    print_figure("nimbrel update --no-backup", nimbrel_update, update_floor - backup, "1.3 x");
    print_figure("nimbrel read --all (1 MiB twice)", nimbrel_read, 2 * read_floor, "1.1 x");
    return updated && read ? 0 : 1;
}
