// SPI NOR flash commands and the firmware update procedure.
#pragma once

#include <cstdint>
#include <vector>

class ch341_class;

// Status register 1 as the last flash_read_status received it; bit 0 is BUSY.
extern int flash_status_reg1;
// Page count of the image being written.
extern int pageNum;

void flash_write_enable(ch341_class& dev);
void flash_write_disable(ch341_class& dev);
void flash_erase_block64(ch341_class& dev);
void flash_earse_section(ch341_class& dev, uint32_t addr);
void flash_read_status(ch341_class& dev);
// Polls the status until BUSY clears. 1 when it did, 0 when the bound ran out.
int flash_wait_busy(ch341_class& dev);
void flash_write_page(ch341_class& dev, uint32_t baseAddress, int len, const std::vector<int>& firmware);

void flash_erase(ch341_class& dev);
void flash_write_target(ch341_class& dev, const std::vector<int>& target);
void flash_write_file(ch341_class& dev);
void flash_read_file(ch341_class& dev);

// The whole update for mailbox code 2: sets percent, write_crc, read_crc and success.
void flash_update(ch341_class& dev);
