#!/usr/bin/env python3
"""The flash's write protection through nimbrel: what probe shows of both status registers, the
refusal of an update or a restore that the protection would make fail, and unprotect, which
clears the protection and nothing else.

  test_protection.py --nimbrel build/bin/nimbrel --sim build/lib/libch341sim.so \
      --fault-adapter build/lib/libfault_adapter.so \
      --undescribed-adapter build/lib/libundescribed_adapter.so [unittest arguments]
"""
import json
import re

import cli_support as support
from cli_support import BACKUP_SIZE, CliTest, after_update, patterned, random_flash

UNPROTECT = "nimbrel unprotect clears it"
LOCKED_DOWN = ("the status registers are locked down until the flash loses power (SRP1 set): unplug the adapter, "
               "then nimbrel unprotect clears it")
WRITE_PROTECTED = 5


def conf(status1=None, status2=None, extra=""):
    """sim.conf for a flash put on the clip with these status registers."""
    lines = [f"protect={status1:02X}"] if status1 is not None else []
    lines += [f"status2={status2:02X}"] if status2 is not None else []
    return "".join(line + "\n" for line in lines) + extra


def status_writes(trace):
    """The status register writes (01) the trace holds, as the bytes sent."""
    return re.findall(r"len=\d+ tx=(01[0-9A-F]*) ", trace)


class Protection(CliTest):
    def test_probe_shows_both_registers_and_the_span(self):
        rows = [
            # name, status register 1 and 2 (None: the key left out), the JSON's protected, probe's line
            ("nothing protected", None, None, None, "protection none (status registers 00 00)"),
            ("every block", 0x1C, None, "0x000000-0x0FFFFF",
             f"protection 0x000000-0x0FFFFF (status registers 1C 00): an update is refused; {UNPROTECT}"),
            ("CMP alone protects every block", None, 0x40, "0x000000-0x0FFFFF",
             f"protection 0x000000-0x0FFFFF (status registers 00 40): an update is refused; {UNPROTECT}"),
            ("CMP turns the top block into the rest", 0x04, 0x40, "0x000000-0x0EFFFF",
             f"protection 0x000000-0x0EFFFF (status registers 04 40): an update is refused; {UNPROTECT}"),
            ("the top block alone", 0x04, None, "0x0F0000-0x0FFFFF",
             "protection 0x0F0000-0x0FFFFF (status registers 04 00), outside what an update writes"),
            ("CMP with every block set protects none", 0x1C, 0x40, None, "protection none (status registers 1C 40)"),
            ("QE alone", None, 0x02, None, "protection none (status registers 00 02)"),
            ("a power-supply lock-down", 0x1C, 0x01, "0x000000-0x0FFFFF",
             f"protection 0x000000-0x0FFFFF (status registers 1C 01): an update is refused; {LOCKED_DOWN}"),
        ]
        for name, status1, status2, span, line in rows:
            with self.subTest(name):
                work = self.work(conf(status1, status2), random_flash(40))
                shown = work.run("probe")
                self.expect_exit(shown, 0)
                self.assertIn(line + "\n", shown.stdout)
                done = work.run("probe", "--json")
                self.expect_exit(done, 0)
                report = json.loads(done.stdout)
                self.assertEqual((report["status1"], report["status2"], report["protected"]),
                                 (status1 or 0, status2 or 0, span))

    def test_a_protected_flash_is_left_as_it_was(self):
        image = patterned(3000)
        before = random_flash(30)
        update = ["update", "fw.bin", "--model", "alpha_race"]
        prefix = "the flash is write-protected at "
        rows = [
            # name, status registers 1 and 2, the command, its status, the reason (None: it runs)
            ("every block", 0x1C, None, update, WRITE_PROTECTED, prefix + f"0x000000-0x0FFFFF (status registers 1C 00): {UNPROTECT}"),
            ("every block by CMP", None, 0x40, update, WRITE_PROTECTED,
             prefix + f"0x000000-0x0FFFFF (status registers 00 40): {UNPROTECT}"),
            ("the lower 64 KiB", 0x24, None, [*update, "--no-backup"], WRITE_PROTECTED,
             prefix + f"0x000000-0x00FFFF (status registers 24 00): {UNPROTECT}"),
            ("the lowest 4 KiB sector", 0x64, None, update, WRITE_PROTECTED,
             prefix + f"0x000000-0x000FFF (status registers 64 00): {UNPROTECT}"),
            ("the target id's sector, by CMP", 0x24, 0x40, update, WRITE_PROTECTED,
             prefix + f"0x010000-0x0FFFFF (status registers 24 40): {UNPROTECT}"),
            ("a restore", 0x1C, None, ["restore", "backup.bin"], WRITE_PROTECTED,
             prefix + f"0x000000-0x0FFFFF (status registers 1C 00): {UNPROTECT}"),
            ("a restore under CMP", 0x04, 0x40, ["restore", "backup.bin"], WRITE_PROTECTED,
             prefix + f"0x000000-0x0EFFFF (status registers 04 40): {UNPROTECT}"),
            # The top block lies outside what an update writes, and CMP with every block set protects none.
            ("only the top block", 0x04, None, update, 0, None),
            ("CMP with every block set", 0x1C, 0x40, update, 0, None),
        ]
        for name, status1, status2, args, status, reason in rows:
            with self.subTest(name):
                work = self.work(conf(status1, status2, "trace=1\n"), before)
                work.write("fw.bin", image)
                work.write("backup.bin", bytes(before[:BACKUP_SIZE]))
                done = work.run(*args, "--json")
                self.expect_exit(done, status)
                report = json.loads(done.stdout)
                if reason is None:
                    self.expect_bytes(work.flash(), after_update(before, image, 0x21))
                    continue
                self.assertEqual(report["reason"], reason)
                self.assertIn(reason, done.stderr)
                self.expect_bytes(work.flash(), bytes(before))
                self.assertFalse(re.search(r"tx=(06|D8|20|02)", work.trace()), "an erase or a program went out")
                self.assertEqual(work.backups(), [], "a backup of a flash that nothing will change")
                if args[0] == "update":
                    # What status 5 tells a script to do, done: unprotect, then the same update again.
                    self.expect_exit(work.run("unprotect"), 0)
                    self.expect_exit(work.run(*args), 0)
                    self.expect_bytes(work.flash(), after_update(before, image, 0x21))

    def test_unprotect_clears_the_protection_and_nothing_else(self):
        image = patterned(3000)
        before = random_flash(31)
        rows = [
            # name, status registers 1 and 2 before, as written, after, what unprotect says
            ("every block", (0x1C, 0x00), (0x00, 0x00), (0x00, 0x00),
             "status registers 1C 00 -> 00 00: the protection of 0x000000-0x0FFFFF is lifted\n"),
            ("CMP goes, QE stays", (0x00, 0x42), (0x00, 0x02), (0x00, 0x02),
             "status registers 00 42 -> 00 02: the protection of 0x000000-0x0FFFFF is lifted\n"),
            # SRP0 under QE locks nothing (/WP is IO2 then); it stays, as do the security registers' locks,
            # which go out as 0: a 0 never clears a set one-time lock, and a 1 misread would set it for good.
            ("SRP0, QE and the security locks stay", (0xA4, 0x7A), (0x80, 0x02), (0x80, 0x3A),
             "status registers A4 7A -> 80 3A: the protection of 0x010000-0x0FFFFF is lifted\n"),
        ]
        for name, (status1, status2), (written1, written2), (after1, after2), said in rows:
            with self.subTest(name):
                shown = self.work(conf(status1, status2)).run("unprotect")
                self.expect_exit(shown, 0)
                self.assertEqual(shown.stdout, said)
                work = self.work(conf(status1, status2, "trace=1\n"), before)
                work.write("fw.bin", image)
                done = work.run("unprotect", "--json")
                self.expect_exit(done, 0)
                report = json.loads(done.stdout)
                self.assertEqual((report["status1_before"], report["status2_before"], report["status1"],
                                  report["status2"]), (status1, status2, after1, after2))
                # One write of both registers: the one-byte form would have cleared QE.
                self.assertEqual(status_writes(work.trace()), [f"01{written1:02X}{written2:02X}"])
                # The flash keeps what was written, as a real one does: the next program finds it unprotected.
                probed = json.loads(work.run("probe", "--json").stdout)
                self.assertEqual((probed["status1"], probed["status2"], probed["protected"]), (after1, after2, None))
                self.expect_exit(work.run("update", "fw.bin", "--model", "alpha_race"), 0)
                self.expect_bytes(work.flash(), after_update(before, image, 0x21))

    def test_nothing_protected_is_nothing_written(self):
        for name, status1, status2 in [("the factory state", None, None), ("CMP with every block set", 0x1C, 0x40)]:
            with self.subTest(name):
                work = self.work(conf(status1, status2, "trace=1\n"))
                done = work.run("unprotect")
                self.expect_exit(done, 0)
                self.assertEqual(done.stdout, f"status registers {status1 or 0:02X} {status2 or 0:02X}: no block is "
                                              "protected, nothing written\n")
                self.assertEqual(status_writes(work.trace()), [])
                self.assertNotIn("tx=06", work.trace())

    def test_a_status_register_2_that_reads_ff_is_not_taken_at_its_word(self):
        # Every bit set, its reserved one and SUS included: no accepted part reads so. Taken at its
        # word it would be a power-supply lock-down over CMP; it is neither, and is never written blind.
        work = self.work(conf(0x1C, None, "trace=1\n"))
        library = self.faulty(work, "3500/2/0=FFFF")
        probed = work.run("probe", *library)
        self.assertIn("status 2   status register 2 reads FF: it may not exist on this part", probed.stdout)
        self.assertIn("protection 0x000000-0x0FFFFF (status registers 1C FF): an update is refused; "
                      f"{UNPROTECT}", probed.stdout)
        self.assertNotIn("locked down", probed.stdout)
        done = work.run("unprotect", *library)
        self.expect_exit(done, 3)
        self.assertIn("status register 2 unreadable, nothing written", done.stdout)
        self.assertEqual(status_writes(work.trace()), [])

    def test_a_lock_down_ends_5_with_the_registers_unchanged(self):
        rows = [
            # name, sim.conf, status registers 1 and 2, whether a write is tried, what the reason and the
            # text say
            ("SRP1:SRP0 10, the power-supply lock-down", conf(0x1C, 0x01), (0x1C, 0x01), False,
             "locked down until the flash loses power", "locked down until the flash loses power, nothing written"),
            ("SRP1:SRP0 11, the one-time lock", conf(0x9C, 0x01), (0x9C, 0x01), False, "locked for good",
             "locked for good, nothing written"),
            ("SRP0 with the /WP pin held low", conf(0x9C, None, "wp=0\n"), (0x9C, 0x00), True,
             "a lock-down, SRP0 is set and the /WP pin is held low", "locked down by the /WP pin, nothing changed"),
        ]
        before = random_flash(32)
        for name, sim_conf, (status1, status2), tried, words, said in rows:
            with self.subTest(name):
                work = self.work("trace=1\n" + sim_conf, before)
                done = work.run("unprotect", "--json")
                self.expect_exit(done, WRITE_PROTECTED)
                report = json.loads(done.stdout)
                self.assertEqual(report["outcome"], "write-protected")
                self.assertEqual((report["status1_before"], report["status2_before"], report["status1"],
                                  report["status2"]), (status1, status2, status1, status2))
                self.assertIn(words, report["reason"])
                self.assertEqual(status_writes(work.trace()), [f"01{status1 & ~0x7C:02X}{status2:02X}"] if tried else [])
                shown = work.run("unprotect")
                self.expect_exit(shown, WRITE_PROTECTED)
                self.assertEqual(shown.stdout, f"status registers {status1:02X} {status2:02X}: {said}\n")
                self.assertIn(f"(status registers {status1:02X} {status2:02X})", work.run("probe").stdout)
                self.expect_bytes(work.flash(), bytes(before))

    def test_a_lock_down_ends_with_the_power_and_the_wp_pin_pulled_high(self):
        rows = [
            # name, the lock, the sim.conf line that ends it
            ("the power-supply lock-down", conf(0x1C, 0x01), "adapter=0\n"),
            ("the /WP pin", conf(0x9C, None, "wp=0\n"), None),
        ]
        for name, lock, ending in rows:
            with self.subTest(name):
                work = self.work(lock)
                self.expect_exit(work.run("unprotect"), WRITE_PROTECTED)
                if ending:
                    work.write_conf(lock + ending)
                    self.expect_exit(work.run("probe"), 3)
                # The keys that put the flash on the clip stay; only the lock's cause goes.
                work.write_conf(lock.replace("wp=0\n", ""))
                done = work.run("unprotect")
                self.expect_exit(done, 0)
                self.assertIn("the protection of 0x000000-0x0FFFFF is lifted", done.stdout)


if __name__ == "__main__":
    support.main()
