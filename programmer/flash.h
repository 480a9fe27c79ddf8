// The SPI NOR command set of the two accepted parts: every opcode of the programmer lives here
// (and, for the status registers' protection, in protection.h), one transaction a function. The
// adapter link below only moves bytes; the procedures above (update.h, restore.h) put these
// commands in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "image.h"

class ch341_class;

// Opcodes of the common SPI NOR command set.
inline constexpr uint8_t kOpWriteEnable = 0x06;
inline constexpr uint8_t kOpWriteDisable = 0x04;
inline constexpr uint8_t kOpBlockErase64 = 0xD8;
inline constexpr uint8_t kOpSectorErase4 = 0x20;
inline constexpr uint8_t kOpReadStatus1 = 0x05;
inline constexpr uint8_t kOpPageProgram = 0x02;
inline constexpr uint8_t kOpRead = 0x03;
inline constexpr uint8_t kOpFastRead = 0x0B;
inline constexpr uint8_t kOpJedecId = 0x9F;

// Its bit 0 of status register 1, BUSY: an erase, a program or a status write is running.
inline constexpr int kStatusBusy = 0x01;
inline constexpr int kPageSize = 256;
// Opcode and three address bytes come before the data of a program or read frame.
inline constexpr int kHeaderSize = 4;

// The JEDEC id (manufacturer, memory type, capacity) from one 9F frame.
int flash_read_id(ch341_class& dev);
// The same frame, its result returned (1 or 0) and the id received put into `id`.
int flash_read_id(ch341_class& dev, int& id);
// The JEDEC id read until it holds at the adapter's SPI clock: an id that no clip off the flash
// reads (all ones or zeros) and that is not accepted, or two reads of an accepted one that differ
// where the clock may step, take the clock a rung down (spi_clock.h) and are read again. The
// frame's result, the id in `id`.
int flash_read_settled_id(ch341_class& dev, int& id);
// Whether an id is what a bus with nothing on it reads: FFFFFF, or 000000.
bool flash_id_says_nothing(int id);
// Whether a JEDEC id is one of the two parts a VTX carries (parts.h): EF4014 or 5E6014.
bool accepted_jedec_id(int id);
// The flash presence check of every worker tick: sets flash_connected from the JEDEC id, and
// pauses 0.5 s after a probe that found no accepted flash while none was present.
void flash_connect(ch341_class& dev);
// One read frame at the target id's address; the reply stays in iobuffer. 1 when the adapter
// reported the transfer done, else 0 (the buffer then holds what went out, not the flash's id).
int flash_read_vtx_id(ch341_class& dev);
// The target id as the last flash_read_vtx_id received it, 0 to 255.
int flash_received_target_id(const ch341_class& dev);

// Each command is one framed transfer and returns its result: 1 when the adapter reported
// the transfer done, 0 when it did not (an adapter pulled out, for instance).
int flash_send(ch341_class& dev, std::initializer_list<uint8_t> bytes);  // the reply stays in iobuffer
int flash_write_enable(ch341_class& dev);
int flash_write_disable(ch341_class& dev);
int flash_erase_block64(ch341_class& dev);
int flash_earse_section(ch341_class& dev, uint32_t addr);
// Sets the record's flash_status_reg1 from the byte received.
int flash_read_status(ch341_class& dev);
// Polls the status until BUSY clears: 1 then; 0 when a status read failed or the flash was
// still busy when the record's busy_limit_ms ran out (the reason then in step_cause).
int flash_wait_busy(ch341_class& dev);
// Programs `len` bytes from baseAddress on; a byte that `firmware` lacks, or whose element is
// not 0 to 255, goes out as 0xFF. Adds every byte sent to write_crc.
int flash_write_page(ch341_class& dev, uint32_t baseAddress, int len, std::span<const int> firmware);
// The whole program of those bytes: write enable, flash_write_page, write disable and the busy
// wait. 1 when every transfer went through and the wait ended, else 0.
int flash_program(ch341_class& dev, uint32_t baseAddress, int len, std::span<const int> firmware);
// The program frame of those bytes at `out`: the opcode and baseAddress (kHeaderSize bytes), then
// the bytes as flash_write_page sends them.
void flash_put_program_frame(uint8_t* out, uint32_t baseAddress, int len, std::span<const int> firmware);
// What flash_write_page keeps of a program besides sending it: every byte added to write_crc and
// kept in `programmed` for the read-back.
void flash_note_programmed(ch341_class& dev, uint32_t baseAddress, int len, std::span<const int> firmware);
// One read frame of `data_bytes` from `address` on into iobuffer, the data after the opcode and
// the address, and for the fast read (0B, at clocks above the plain read's 50 MHz) one dummy byte
// (flash_read_bytes). Bytes past that header go out as the buffer holds them; the flash ignores
// them while it sends.
int flash_read_frame(ch341_class& dev, uint32_t address, int data_bytes);
const uint8_t* flash_read_bytes(const ch341_class& dev);

// Reads outside the update move 4 KiB a frame: one adapter round trip per 4 KiB instead of per
// page; a library that batches takes as many frames in one exchange as iobuffer holds.
inline constexpr size_t kReadFrameSize = 4096;
// Reads out.size() bytes from `address` on, in frames of up to `frame` bytes. 1 when every
// transfer went through, else 0 (out then holds what came before the failure, and 0xFF past it).
int flash_read_data(ch341_class& dev, uint32_t address, std::span<uint8_t> out, size_t frame);
// The same read with a JEDEC id frame after every read frame, each id pushed onto `ids`: a clip
// that comes loose in the middle of a read shows as an id that is no longer the flash's.
int flash_read_watched(ch341_class& dev, uint32_t address, std::span<uint8_t> out, size_t frame, std::vector<int>* ids);

// The slowest step waited on is the 64 KiB block erase: 0.15 s typical, 2 s at most on a
// W25Q80. Ten seconds leaves a wide margin yet still ends the wait on a flash that hangs.
inline constexpr int kDefaultBusyLimitMs = 10000;
