// Image pages programmed several in one exchange, for the libraries that batch (NimbrelStreamBatch):
// on USB every exchange costs a frame, and a page by single commands costs four of them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

class ch341_class;

// Programs the pages at `addresses` (each a multiple of 256), page a holding the elements of `data`
// from a on (as flash_write_page takes them, 0xFF past its end). Each page goes out as a status read, write enable, page program,
// write disable and a status read about as long as the part's typical program time at the
// adapter's clock, after which the next page's commands follow in the same exchange. The flash
// ignores commands while it is busy: a page whose first status read ended idle was taken; one
// behind a status read that ended busy may have been dropped and goes again (programming a page
// with the bytes it already holds leaves it as it is). `before_exchange` is told the position in
// `addresses` of the last page of each exchange before it goes. 1 when every page was taken; 0 when
// a transfer failed or the flash stayed busy past the busy bound (flash_wait_busy).
int flash_write_pages_batched(ch341_class& dev, std::span<const uint32_t> addresses, std::span<const int> data,
                              const std::function<void(size_t last)>& before_exchange);
