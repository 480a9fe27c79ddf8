// The SPI clock an adapter runs at, as fast as the clip carries it. An adapter with a clock to set
// (the CH347, a serial programmer) starts at its fastest; a clip with long leads or a loose
// contact misses bits above some clock, and shows it as an id that is not accepted, two reads of
// one span that differ, or a read-back that differs. Each steps the clock down one rung and the
// reading is done again there, where the program then stays; a clip taken off lets the next one
// start at the fastest again. --spi-clock fixes the clock: nothing steps it.
#pragma once

#include <string>

class ch341_class;

// Above this the plain read (03) of the accepted parts returns data late: reads use fast read
// (0B) with its dummy byte instead.
inline constexpr long long kPlainReadMaxHz = 50'000'000;

// Right after the adapter was opened: whether its clock has a rung below the one it starts at
// (a CH341A's has one clock only), found by asking for one and back, which sends nothing to the
// flash.
void spi_clock_opened(ch341_class& dev);
// Whether the clock may still step down: it can be set, is not fixed, and is not at its slowest.
// Where it may, what is read is read twice and must agree before it counts: a clip that misses
// bits at this clock reads anything, a protection or an accepted id among it.
bool spi_clock_can_step(const ch341_class& dev);
// One rung down (the adapter's fastest clock at or below half the one it runs at), said in the
// log with `why`. False when the clock is fixed, cannot be set, or is at its slowest already.
bool spi_clock_step_down(ch341_class& dev, const std::string& why);
// Back to the adapter's fastest clock, for the next clip; nothing for a fixed clock.
void spi_clock_reset(ch341_class& dev);
// "60 MHz", "7.5 MHz", "1.5 MHz": a clock as the log and probe write it; "unknown" for 0.
std::string spi_clock_text(long long hz);
// Whether reads at the clock the adapter runs at take fast read.
bool spi_fast_read(const ch341_class& dev);
