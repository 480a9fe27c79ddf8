// Pages programmed for the update and the restore: several in one exchange for the libraries
// that batch (NimbrelStreamBatch), where on USB every exchange costs a frame and a page by single
// commands costs four of them; a page at a time for the others.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

class ch341_class;

// Programs the pages at `addresses` (each a multiple of 256), page a holding the elements of
// `data` from a on (as flash_write_page takes them, 0xFF past its end), every byte noted for the
// read-back as flash_write_page notes it (flash_note_programmed). Where the library batches they
// go in batches, else one flash_program each. `shown` is told the position in `addresses` of the
// page that goes next, or of a batch's last page before the batch goes. 1 when every page was
// taken; else 0, the operation failed with the step named by `batches` (the batched pages) or by
// `page` (the page at that address).
int flash_program_pages(ch341_class& dev, std::span<const uint32_t> addresses, std::span<const int> data,
                        const std::function<void(size_t at)>& shown, const std::function<std::string()>& batches,
                        const std::function<std::string(uint32_t address)>& page);
