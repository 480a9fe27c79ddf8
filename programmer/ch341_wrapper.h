// The programmer record: binding of the adapter library, the transfer buffer, presence flags,
// the programmer mailbox and the update's results; and the programmer worker that owns them.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "AdapterChoice.h"
#include "AdapterLock.h"
#include "SharedText.h"
#include "flash.h"
#include "image.h"
#include "operation.h"

// The entry points of a bound adapter library; the library stays loaded for good.
struct AdapterLibrary;

class ch341_class {
public:
    static constexpr int kBufferSize = 65536 + 8;
    // Binds the working folder's library (working_folder_library) and drives adapter 0.
    ch341_class();
    // Binds the library `choice` names (the working folder's when it names none), hands it the
    // choice's settings and drives adapter choice.index (the options --library, --adapter, --port,
    // --baud and --spi-clock). Settings the library does not take leave it unbound, dll_error
    // saying why.
    explicit ch341_class(const AdapterChoice& choice);
    ~ch341_class();
    ch341_class(const ch341_class&) = delete;
    ch341_class& operator=(const ch341_class&) = delete;

    // Who writes what. "Worker" is the programmer worker (thread "ch341"), "window" the window
    // thread (or the command line in its place). Fields marked worker-only are touched by no
    // other thread once the worker runs; the rest are atomics or a SharedText.
    //
    // The mailbox `command` orders every hand-over: the window stores a code with release after
    // writing its arguments (vtx_id, fw_path), the worker loads it with acquire; the worker
    // clears it by a compare-and-set with release after storing its results (vtx_id, success,
    // percent), the window's poll loads it with acquire. So the arguments and results themselves
    // are relaxed atomics: the mailbox, not their own order, makes them safe to read.
    //
    // The adapter library: bound by the constructor; while none is, the worker's presence check
    // looks for one again every second (dev_connect), so that one put in place while the program
    // runs is taken. Only the worker (or the command line in its place) calls through `dll`; the
    // window learns of the library from dll_path and dll_error alone.
    std::shared_ptr<const AdapterLibrary> dll;  // worker-only; empty while none is bound
    SharedText dll_path;   // worker: the file bound or looked for, as it was named
    SharedText dll_error;  // worker: why no library is bound ("" once one is)
    // The library is the working folder's, whose name may change while it is looked for
    // (working_folder_library), not a file that was named.
    bool library_of_working_folder() const { return choice.library.empty(); }
    std::chrono::steady_clock::time_point next_library_look{};  // worker-only
    std::atomic<int> dev_connected{0};    // worker; the window only shows it
    AdapterChoice choice;   // constructor: what the front end chose
    std::array<uint8_t, kBufferSize> iobuffer{};  // worker-only
    int ilength = 0;                              // worker-only
    int iIndex = 0;                               // constructor: the adapter's index in its library
    std::atomic<int> flash_connected{0};  // worker; the window only shows it
    // Wakes the worker's pause when a command is posted; the lock orders the post before the test.
    std::mutex wake_lock;
    std::condition_variable wake;
    std::atomic<int> command{0};  // programmer mailbox: 0 idle, 1 read target id, 2 update, 3 restore,
                                  // 255 exit; the window writes them, the worker only clears to 0
    std::atomic<int> vtx_id{0};   // window (a model picked) while idle; worker after command 1
    SharedText fw_path;           // window while idle; the update reads it
    int fw_full_size = 0;         // worker-only
    std::atomic<double> percent{0};  // worker; the poll reads it while an update runs
    int write_crc = 0;               // worker-only
    int read_crc = 0;                // worker-only
    std::atomic<int> success{0};     // worker; read after the mailbox is seen cleared
    // Worker, for the window's tool tips: the adapter's chip version while present (0 when
    // absent), the JEDEC id the last presence probe received (-1 before the first).
    std::atomic<int> chip_version{0};
    std::atomic<int> jedec_id{-1};
    // Worker: why the last update failed, in the words of the log ("" after a success); read
    // after the mailbox is seen cleared.
    SharedText failure_reason;
    // Worker: how the last update or restore ended; read after the mailbox is seen cleared.
    std::atomic<FlashOutcome> outcome{FlashOutcome::succeeded};
    // Worker: the SHA-256 of the image bytes the last successful update read back ("" else);
    // read after the mailbox is seen cleared.
    SharedText read_back_sha256;

    // Worker: this process's hold on the adapter, taken by the first presence check that finds
    // one at iIndex and kept for the life of the record (unless iIndex comes to name another
    // adapter). While another process holds it, the adapter counts as absent and lock_holder says
    // who has it; while the lock cannot be opened, lock_error says why (else both "").
    std::unique_ptr<AdapterLock> adapter_lock;
    SharedText lock_holder;
    SharedText lock_error;
    // Worker: the name of the lock held, the adapter's key in every process ("" while none is
    // held), by which the records of its backups and updates name it.
    SharedText adapter_key;
    // Worker: what the library said of the adapter at iIndex when it was last looked for (""
    // where it does not say): its kind, its USB place or serial port, and the name it gives itself.
    SharedText adapter_kind;
    SharedText adapter_port;
    // Worker: the SPI clock the adapter runs at, in Hz, as its library last said (0 where it does
    // not say); whether --spi-clock fixed it, so that no read that disagrees steps it down
    // (spi_clock.h).
    std::atomic<long long> spi_clock_hz{0};
    bool spi_clock_fixed() const { return choice.spi_clock_mhz > 0; }
    // Worker-only: the clock a step down found no rung below (0 while none did), and whether the
    // clock was stepped down since the adapter was opened or a clip was last taken off.
    long long spi_clock_floor_hz = 0;
    bool spi_clock_stepped = false;
    // Worker-only: the exchanges with the adapter so far (a transfer, or a batch of them).
    long exchanges = 0;
    SharedText adapter_given_name;
    // Window or command line while idle, like fw_path: the SHA-256 (lower-case hex) the image must
    // have; "" when it is not checked. The update reads the image once and compares before it
    // touches the flash, so a file changed after it was chosen is never written.
    SharedText fw_sha256;

    // Window or command line while idle, like fw_path: the model whose target id vtx_id is, for
    // the reason of an update refused for want of one ("" when the id came otherwise).
    SharedText target_model;
    // Window or command line while idle: whether an update first stores a backup of what it
    // erases (the command line's --no-backup clears it). Worker: the backup the last update
    // stored, "" when it stored none; read after the mailbox is seen cleared.
    std::atomic<bool> backup_before_update{true};
    SharedText backup_file;
    // Worker: the SHA-256 of that backup, as its record keeps it.
    SharedText backup_sha256;
    // Window while idle: the backup file that mailbox code 3 writes back.
    SharedText restore_file;
    // Worker: where the running update is, and how many bytes of a backup read have come.
    std::atomic<UpdateStage> stage{UpdateStage::checking};
    std::atomic<size_t> stage_done{0};

    // Set by a front end while idle, like fw_path: asked between the backup's reads and right
    // before the first erase of an update or a restore (`first_erase` true), when set; false stops
    // the operation there, failed with the flash untouched, and sets stopped_before_erase. The
    // command line answers its stop requests; the window, set once at start, stops only once its
    // display is gone (a close request lets an update run to its end).
    std::function<bool(bool first_erase)> may_go_on;
    std::atomic<bool> stopped_before_erase{false};

    // Worker-only, for the update: the image read whole before its first flash command, and
    // what the update programmed at each address up to the target id, so the read-back compares
    // byte for byte instead of trusting the sums alone.
    std::vector<int> image;
    std::array<uint8_t, kTargetIdAddress + 1> programmed{};
    std::array<uint8_t, kImageAreaSize> read_back{};
    // Worker-only, for the command set and the operations: status register 1 as the last
    // flash_read_status received it (its bit 0 BUSY); the page count of the image being written;
    // why the step that failed last stopped, when a wait knows better than "the transfer failed";
    // and what the running operation is called in its failure's log line.
    int flash_status_reg1 = 1;
    int pageNum = 0;
    std::string step_cause;
    const char* operation_name = "update";
    // How long flash_wait_busy polls before it gives up. Tests shorten it.
    std::atomic<int> busy_limit_ms{kDefaultBusyLimitMs};

    // Each returns what the adapter library reported (1 or 0 for the stream calls);
    // with no library bound nothing is called and the result is 0.
    int open_device();
    int get_chip_version();
    // `cs` picks the stream mode around a transfer: 1 after it (0x80), anything else before it
    // (0x81). Both are most significant bit first; they differ only in the unused I2C clock.
    int set_stream(int cs);
    int stream_spi4();

    // Adapter presence check, the first step of every worker tick. While the adapter is absent it
    // first takes the adapter's lock; while another process holds it, the adapter is not opened
    // and stays absent.
    void dev_connect();
    // The lock of the adapter at iIndex, taken when this record does not hold it yet; false while
    // there is none there, another process holds it, or it cannot be opened.
    bool hold_adapter();
    // The name of the lock of the adapter at iIndex; nothing when the library says none is there.
    std::optional<AdapterLock::Name> adapter_name();
    // "adapter 2, CH341A at USB port 1-1.4", as far as the library said.
    std::string adapter_text() const;

    // One SPI transaction of the first n bytes of iobuffer, replaced in place by the reply.
    // 1 when every adapter call of it reported success, else 0.
    int framed_transfer(int n);
    // Writes `code` into the mailbox (a release store, after its arguments) and wakes the worker
    // from its tick's pause: every writer of the mailbox goes through here.
    void post_command(int code);
    // The worker's pause at the end of a tick, `ms` long, or until the mailbox no longer holds
    // `left`, what the tick left in it.
    void pause_tick(int ms, int left);

    // Whether the library carries several transactions in one exchange (NimbrelStreamBatch).
    bool batches() const;
    // Those transactions, lengths.size() of them back to back from byte 0 of iobuffer, each under
    // its own chip select, in one exchange; replaced in place by the replies. 1 when every adapter
    // call of it reported success, else 0. Only where batches() holds.
    int batch_transfer(std::span<const uint32_t> lengths);

private:
    // One exchange of the two above: `stream`, the library's SPI call (true when it reported
    // success), between the stream mode for it and the one after it; a counted exchange. A failure
    // is logged with `what`, told the opcode iobuffer began with, saying what went; 0 then.
    template <typename Stream, typename What>
    int stream_exchange(Stream stream, What what);
};

// The adapter library of a working folder, relative to it: ./dll/CH341DLL.DLL; on Windows the
// one of the maker's two files in `folder`'s dll\ built for this program's bitness, whichever of
// the two names it has (.\dll\CH341DLLA64.DLL, the name the maker ships its 64-bit library
// under, or .\dll\CH341DLL.DLL).
std::string working_folder_library(const std::filesystem::path& folder = {});

// The file of the library `choice` names: its own, else working_folder_library().
std::string chosen_library(const AdapterChoice& choice);

// The single programmer record, created by main (or a test) before any worker starts.
extern std::optional<ch341_class> ch341;

// Mailbox codes.
inline constexpr int kCommandIdle = 0;
inline constexpr int kCommandReadTargetId = 1;
inline constexpr int kCommandUpdate = 2;
// Writes the backup named by restore_file back (the "Restore" of a failed update's message box).
inline constexpr int kCommandRestore = 3;
inline constexpr int kCommandExit = 255;

// The programmer worker: ticks on the record `ch341` until it finds the exit request.
void ch341ThreadProc();
