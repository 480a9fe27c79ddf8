#!/usr/bin/env python3
"""nimbrel's progress and its log on one terminal, a pseudo-terminal here: the bar drawn in place
below the log's lines, each step's line after the bar of the step before.

  test_terminal.py --nimbrel build/bin/nimbrel --sim build/lib/libch341sim.so \
      --fault-adapter build/lib/libfault_adapter.so \
      --undescribed-adapter build/lib/libundescribed_adapter.so [unittest arguments]
"""
import os
import pty
import re
import select
import subprocess
import time

import cli_support as support
from cli_support import IMAGE_AREA, CliTest, patterned, random_flash


def run_on_a_terminal(work, args, timeout=120, env=None):
    """nimbrel with standard output and error on a pseudo-terminal: all it wrote there, and its status."""
    controller, terminal = pty.openpty()
    running = subprocess.Popen([support.NIMBREL, *args], cwd=work.path, env=env or work.env, stdin=subprocess.DEVNULL,
                               stdout=terminal, stderr=terminal)
    os.close(terminal)
    shown = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([controller], [], [], 0.5)
        if not ready:
            if running.poll() is not None:
                break
            continue
        try:
            chunk = os.read(controller, 65536)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    os.close(controller)
    return shown.decode(), running.wait(timeout=30)


def on_screen(shown):
    """The lines a terminal shows after `shown`: a carriage return goes back to the line's start,
    ESC [ K clears from the cursor to the line's end, any other character is written over what
    stands there."""
    lines = []
    for row in shown.replace("\r\n", "\n").split("\n"):
        line, column, at = [], 0, 0
        while at < len(row):
            if row.startswith("\x1b[K", at):
                del line[column:]
                at += 3
                continue
            if row[at] == "\r":
                column = 0
            else:
                line[column:column + 1] = [row[at]]
                column += 1
            at += 1
        lines.append("".join(line).rstrip())
    return lines


class Terminal(CliTest):
    def test_bar_and_log_lines_share_the_terminal(self):
        work = self.work("usb_latency_us=200\n", random_flash(24))
        work.write("fw.bin", patterned(IMAGE_AREA))
        shown, status = run_on_a_terminal(work, ["update", "fw.bin", "--model", "alpha_race"])
        self.assertEqual(status, 0, shown)
        # Every log line starts at the start of a line: the bar was cleared before it.
        self.assertNotRegex(shown, r"bytes\d{4}-\d\d-\d\dT", "a log line ran into the bar")
        for line in re.findall(r"[^\r\n]*\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[^\r\n]*", shown):
            self.assertRegex(line, r"^(\x1b\[K)?\d{4}-", "a log line does not start its own line")
        # Each bar only moves forward, and each reaches its end.
        bars = {}
        for step, percent in re.findall(r"(read 1/2|read 2/2|erase|write|verify) +\[[#.]+\] +(\d+)%", shown):
            bars.setdefault(step, []).append(int(percent))
        self.assertEqual(set(bars), {"read 1/2", "read 2/2", "erase", "write", "verify"})
        for step, percents in bars.items():
            self.assertEqual(percents, sorted(percents), step)
            self.assertEqual(percents[-1], 100, step)
        self.assertIn("Update success", shown)

    def test_bar_drawn_over_with_escapes_or_blanks_as_the_terminal_takes(self):
        for term, clears_with_escapes in (("xterm", True), ("dumb", False)):
            with self.subTest(term=term):
                work = self.work("usb_latency_us=100\n", random_flash(26))
                work.write("fw.bin", patterned(IMAGE_AREA))
                shown, status = run_on_a_terminal(work, ["update", "fw.bin", "--model", "alpha_race"],
                                                  env=dict(work.env, TERM=term))
                self.assertEqual(status, 0, shown)
                self.assertEqual("\x1b[K" in shown, clears_with_escapes, repr(shown[-300:]))
                if not clears_with_escapes:
                    self.assertNotIn("\x1b", shown)
                screen = on_screen(shown)
                # What the log wrote stands on the screen line for line, nothing of a bar left in it.
                logged = (work.path / "Data" / "Log" / "NimbrelProgrammer.log").read_text().splitlines()
                self.assertEqual([line for line in screen if re.match(r"\d{4}-", line)], logged)
                for step, size in (("read 1/2", 69632), ("read 2/2", 69632), ("write", IMAGE_AREA), ("verify", IMAGE_AREA)):
                    self.assertIn(f"{step:10} [{'#' * 30}] 100%  {size}/{size} bytes", screen)

    def test_no_bar_off_a_terminal(self):
        work = self.work(flash=random_flash(25))
        work.write("fw.bin", patterned(3000))
        done = work.run("update", "fw.bin", "--model", "alpha_race")
        self.expect_exit(done, 0)
        self.assertNotIn("\r", done.stderr)
        self.assertNotIn("[#", done.stderr)
        self.assertIn("erase: 64 KiB block at 0x000000, 4 KiB sector at 0x010000", done.stderr)

    def test_each_step_is_logged_after_the_bar_of_the_step_before(self):
        """The worker logs an update's end the moment its read-back is done, and a restore's: the
        bars come before, each finished, however fast the flash."""
        work = self.work(flash=random_flash(28))
        work.write("fw.bin", patterned(3000))
        rows = [
            (["update", "fw.bin", "--model", "alpha_race"], ["bar write", "verify: reading back", "bar verify", "update succeeded"]),
            # The backup the update made.
            (["restore", None], ["restore: erasing", "bar write", "verify: reading back", "bar verify", "Restore success"]),
        ]
        for args, order in rows:
            with self.subTest(args[0]):
                args = [arg or str(work.backups()[0]) for arg in args]
                shown, status = run_on_a_terminal(work, args)
                self.assertEqual(status, 0, shown)
                screen = on_screen(shown)

                def row(said):
                    finished = re.compile(rf"{said[4:]} +\[#+\] 100%") if said.startswith("bar ") else None
                    return next(i for i, line in enumerate(screen)
                                if (finished.match(line) if finished else re.match(r"\d{4}-.* INFO " + said, line)))

                rows_of = [row(said) for said in order]
                self.assertEqual(rows_of, sorted(rows_of), "\n".join(screen))


if __name__ == "__main__":
    support.main()
