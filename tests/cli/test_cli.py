#!/usr/bin/env python3
"""End-to-end runs of build/bin/nimbrel on the simulated adapter, each in a fresh working folder
(the simulated adapter at dll/CH341DLL.DLL, its state in sim/, a stored VTX header).

  test_cli.py --nimbrel build/bin/nimbrel --sim build/lib/libch341sim.so [unittest arguments]

The catalogue and archive commands are in test_network.py beside this file, on the same helpers.
"""
import argparse
import json
import os
import pathlib
import random
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
from run_e2e import FLASH_SIZE, TARGET_ID_ADDRESS, patterned, working_folder  # noqa: E402

BACKUP_SIZE = 0x11000  # the image area and the target id's 4 KiB sector
IMAGE_AREA = 0x10000
BACKUP_NAME = re.compile(r"^\d{8}T\d{6}\.\d{3}Z-EF4014\.bin$")

# Three models, two of them on one id.
HEADER = """/* define VTX ID start */
#if defined ALPHA_RACE
#define VTX_ID 0x21
#elif defined ALPHA_RACE_V2
#define VTX_ID 0x21
#elif defined BETA_LITE
#define VTX_ID 0x50
#else
#define VTX_ID 0x00
#endif
/* define VTX ID end */
"""

NIMBREL = None
SIM = None


class Work:
    """One working folder, and nimbrel run in it with the simulated adapter's state in sim/."""

    def __init__(self, conf="", flash=None):
        self.path = working_folder(SIM, "nimbrel-cli-", conf)
        (self.path / "Data" / "Github" / "common").write_text(HEADER)
        self.sim = self.path / "sim"
        # HOME inside the folder: no per-user working folder of this machine takes part.
        self.env = dict(os.environ, CH341SIM_DIR=str(self.sim), HOME=str(self.path / "home"))
        self.env.pop("XDG_DATA_HOME", None)
        if flash is not None:
            self.write_flash(flash)

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def run(self, *args, cwd=None, env=None, timeout=60):
        return subprocess.run([NIMBREL, *map(str, args)], cwd=cwd or self.path, env=env or self.env,
                              capture_output=True, text=True, timeout=timeout)

    def start(self, *args):
        return subprocess.Popen([NIMBREL, *map(str, args)], cwd=self.path, env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def write_conf(self, text):
        """Replaces sim.conf whole; the adapter notices by its time and size, so the time moves."""
        conf = self.sim / "sim.conf"
        before = conf.stat().st_mtime_ns if conf.exists() else 0
        staged = self.sim / "sim.conf.new"
        staged.write_text(text)
        os.replace(staged, conf)
        if conf.stat().st_mtime_ns <= before:
            os.utime(conf, ns=(before + 10_000_000, before + 10_000_000))

    def flash(self):
        return (self.sim / "sim-flash.bin").read_bytes()

    def write_flash(self, content):
        (self.sim / "sim-flash.bin").write_bytes(content)

    def trace(self):
        trace = self.sim / "sim-trace.log"
        return trace.read_text() if trace.exists() else ""

    def write(self, name, content):
        path = self.path / name
        path.write_bytes(content)
        return path

    def backups(self):
        folder = self.path / "Data" / "Backup"
        return sorted(folder.iterdir()) if folder.is_dir() else []


class CliTest(unittest.TestCase):
    def work(self, conf="", flash=None):
        work = Work(conf, flash)
        self.addCleanup(work.close)
        return work

    def expect_exit(self, done, code):
        self.assertEqual(done.returncode, code, f"stdout: {done.stdout}\nstderr: {done.stderr}")

    def expect_bytes(self, actual, expected, what="the flash"):
        """Names the first differing byte instead of printing a megabyte."""
        if actual == expected:
            return
        first = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b), min(len(actual), len(expected)))
        self.fail(f"{what} differs from byte {first:#x} on ({len(actual)} bytes, {len(expected)} expected)")


def random_flash(seed, target_id=0x33):
    flash = bytearray(random.Random(seed).randbytes(FLASH_SIZE))
    flash[TARGET_ID_ADDRESS] = target_id
    return flash


def after_update(before, image, target_id):
    """The flash an update leaves: the image, its last page filled up with 0xFF, the rest of the
    erased block and sector 0xFF, the target id, everything beyond as it was."""
    flash = bytearray(before)
    flash[:BACKUP_SIZE] = b"\xff" * BACKUP_SIZE
    flash[:len(image)] = image
    flash[TARGET_ID_ADDRESS] = target_id
    return bytes(flash)


def swapped(content, address):
    content = bytearray(content)
    content[address], content[address + 1] = content[address + 1], content[address]
    return bytes(content)


class Probe(CliTest):
    def test_what_probe_finds(self):
        no_flash = {"adapter": True, "chip_version": 0x30, "accepted": False, "target_id": None, "models": []}
        absent = {"adapter": False, "chip_version": None, "jedec": None, "accepted": False, "target_id": None,
                  "models": []}
        rows = [
            ("a model of the header", "", 0x50, 0,
             {"adapter": True, "chip_version": 0x30, "jedec": "EF4014", "accepted": True, "target_id": 0x50,
              "models": ["beta_lite"]}),
            ("two models on the id", "", 0x21, 0, {"target_id": 0x21, "models": ["alpha_race", "alpha_race_v2"]}),
            ("an id no model has, on the twin flash", "jedec=5E6014\n", 0x77, 0,
             {"jedec": "5E6014", "accepted": True, "target_id": 0x77, "models": []}),
            ("a refused flash", "jedec=C84014\n", 0x21, 2, dict(no_flash, jedec="C84014")),
            ("no flash on the clip", "flash=0\n", 0x21, 2, dict(no_flash, jedec="FFFFFF")),
            ("no adapter", "adapter=0\n", 0x21, 2, absent),
        ]
        for name, conf, target_id, code, expected in rows:
            with self.subTest(name):
                work = self.work(conf, random_flash(1, target_id))
                done = work.run("probe", "--json")
                self.expect_exit(done, code)
                found = json.loads(done.stdout)
                self.assertEqual({key: found[key] for key in expected}, expected)

    def test_text_and_the_working_folder(self):
        work = self.work(flash=random_flash(1, 0x21))
        done = work.run("probe")
        self.expect_exit(done, 0)
        self.assertIn("EF4014, accepted", done.stdout)
        self.assertRegex(done.stdout, r"models +alpha_race alpha_race_v2\n")
        self.assertIn(f"working folder {work.path}", done.stderr)
        self.assertIn(f"working folder {work.path}", (work.path / "Data/Log/NimbrelProgrammer.log").read_text())
        quiet = work.run("probe", "--quiet")
        self.expect_exit(quiet, 0)
        self.assertEqual(quiet.stderr, "")

    def test_where_the_library_comes_from(self):
        """Without dll/ in the start folder: --library, else the per-user folder, else none."""
        work = self.work(flash=random_flash(1, 0x21))
        empty = work.path / "elsewhere"
        empty.mkdir()
        user = work.path / "xdg" / "NimbrelProgrammer"
        shutil.copytree(work.path / "dll", user / "dll")
        home_user = work.path / "home" / ".local" / "share" / "NimbrelProgrammer"
        rows = [
            ("--library", ["--library", work.path / "dll" / "CH341DLL.DLL"], {}, empty, 0),
            ("XDG_DATA_HOME", [], {"XDG_DATA_HOME": str(work.path / "xdg")}, user, 0),
            ("the default below HOME", [], {"HOME": str(work.path / "home")}, home_user, 0),
            ("nowhere", [], {"XDG_DATA_HOME": str(work.path / "none")}, empty, 2),
        ]
        shutil.copytree(work.path / "dll", home_user / "dll")
        for name, args, env, folder, code in rows:
            with self.subTest(name):
                done = work.run("probe", *args, cwd=empty, env=dict(work.env, **env))
                self.expect_exit(done, code)
                self.assertIn(f"working folder {folder}\n", done.stderr)
                self.assertTrue((folder / "Data/Log/NimbrelProgrammer.log").is_file())

    def test_wait_for_the_adapter(self):
        work = self.work("adapter=0\n", random_flash(1, 0x21))
        started = time.monotonic()
        probe = work.start("probe", "--wait", "5")
        time.sleep(2)
        work.write_conf("")
        out, err = probe.communicate(timeout=30)
        self.assertEqual(probe.returncode, 0, err)
        self.assertGreaterEqual(time.monotonic() - started, 2)
        self.assertIn("EF4014, accepted", out)
        # Given up once the time is over.
        work.write_conf("adapter=0\n")
        started = time.monotonic()
        done = work.run("probe", "--wait", "1")
        self.expect_exit(done, 2)
        self.assertGreaterEqual(time.monotonic() - started, 1)
        self.assertIn("no adapter found", done.stderr)


class Read(CliTest):
    def test_reads_agree_and_land_in_the_file(self):
        before = random_flash(2)
        address = 0x100
        rows = [
            ("healthy", "", [], before[:BACKUP_SIZE]),
            ("the whole flash", "", ["--all"], before),
            ("a weak bit only hurts programming", f"weak_bit={address:x}\n", ["--all"], before),
            ("swapped bytes are swapped in both reads", f"swap_read={address:x}\n", [],
             swapped(before[:BACKUP_SIZE], address)),
        ]
        for name, conf, args, expected in rows:
            with self.subTest(name):
                work = self.work(conf, before)
                done = work.run("read", "out.bin", *args)
                self.expect_exit(done, 0)
                self.assertEqual(done.stdout.strip(), str(work.path / "out.bin"))
                self.expect_bytes((work.path / "out.bin").read_bytes(), bytes(expected), "out.bin")

    def test_no_file_without_two_whole_reads(self):
        rows = [
            # The probe and the first read take 18 transfers.
            ("the adapter lost during the second read", "unplug_after=20\n", 1),
            ("no adapter", "adapter=0\n", 2),
            ("a refused flash", "jedec=C84014\n", 2),
        ]
        for name, conf, code in rows:
            with self.subTest(name):
                work = self.work(conf, random_flash(2))
                done = work.run("read", "out.bin")
                self.expect_exit(done, code)
                self.assertFalse((work.path / "out.bin").exists())


class Update(CliTest):
    def test_targets_backup_and_layout(self):
        image = patterned(3000)
        before = random_flash(3, target_id=0x33)
        rows = [
            ("a model", ["--model", "beta_lite"], 0x50, True),
            ("a hexadecimal id", ["--target-id", "0x2A"], 0x2A, True),
            ("a decimal id", ["--target-id", "255"], 0xFF, True),
            ("the id the flash holds", ["--keep-target"], 0x33, True),
            ("no backup", ["--target-id", "0", "--no-backup"], 0x00, False),
        ]
        for name, args, target_id, backed_up in rows:
            with self.subTest(name):
                work = self.work(flash=before)
                work.write("fw.bin", image)
                done = work.run("update", "fw.bin", *args)
                self.expect_exit(done, 0)
                self.assertEqual(done.stdout, "Update success\n")
                self.expect_bytes(work.flash(), after_update(before, image, target_id))
                backups = work.backups()
                self.assertEqual(len(backups), int(backed_up))
                if backed_up:
                    self.assertRegex(backups[0].name, BACKUP_NAME)
                    self.expect_bytes(backups[0].read_bytes(), bytes(before[:BACKUP_SIZE]), "the backup")

    def test_each_fault_fails_and_the_backup_brings_the_flash_back(self):
        weak = 0x123  # the image's byte there is even: its bit 0 must be programmed
        # The flash's two bytes there are equal, the image's differ: the backup, read with the
        # same swap, is still right.
        swap = 0x200
        image = bytearray(patterned(IMAGE_AREA))
        image[weak] = 0x40
        image[swap], image[swap + 1] = 0x01, 0x02
        before = random_flash(4)
        before[swap + 1] = before[swap]
        rows = [
            # The block erase that never ends leaves the bytes as they were.
            ("a flash that stays busy", "stuck_busy=1\n", 1, "Update failed\n", True, False),
            ("a bit that will not program", f"weak_bit={weak:x}\n", 1, "Update failed\n", True, True),
            ("reads that swap two bytes", f"swap_read={swap:x}\n", 1, "Update failed\n", True, True),
            ("the adapter lost while writing", "unplug_after=300\n", 1, "Update failed\n", True, True),
            # No backup, no erase: the probe and the first backup read take 18 transfers.
            ("the adapter lost during the backup", "unplug_after=20\n", 1, "Update failed\n", False, False),
            ("no adapter", "adapter=0\n", 2, "", False, False),
            ("no flash on the clip", "flash=0\n", 2, "", False, False),
            ("a refused flash", "jedec=C84014\n", 2, "", False, False),
        ]
        for name, conf, code, out, backed_up, changes in rows:
            with self.subTest(name):
                work = self.work("trace=1\n" + conf, before)
                work.write("fw.bin", bytes(image))
                done = work.run("update", "fw.bin", "--target-id", "0x21", timeout=120)
                self.expect_exit(done, code)
                self.assertEqual(done.stdout, out)
                backups = work.backups()
                if not backed_up:
                    self.assertEqual(backups, [])
                    self.expect_bytes(work.flash(), bytes(before))
                    self.assertFalse("tx=06" in work.trace(), "a write enable went out")
                    continue
                self.assertIn(f"nimbrel restore {backups[0]}", done.stderr)
                self.assertEqual(work.flash() != bytes(before), changes, "whether the update changed the flash")
                work.write_conf("")
                restored = work.run("restore", backups[0])
                self.expect_exit(restored, 0)
                self.assertEqual(restored.stdout, "Restore success\n")
                self.expect_bytes(work.flash(), bytes(before))


class Restore(CliTest):
    def test_restore_of_a_read_and_its_failures(self):
        before = random_flash(5)
        even = next(address for address in range(BACKUP_SIZE) if before[address] % 2 == 0)
        # Everything back but that byte's bit 0, which stays at its erased 1.
        weak = bytearray(before)
        weak[even] |= 1
        rows = [
            ("healthy", [], "", 0, "Restore success\n", bytes(before)),
            # A whole-flash read holds the same span at its start; only that span is written back.
            ("from a read --all", ["--all"], "", 0, "Restore success\n", bytes(before)),
            ("a bit that will not program", [], f"weak_bit={even:x}\n", 1, "Restore failed\n", bytes(weak)),
            ("no adapter", [], "adapter=0\n", 2, "", None),
        ]
        for name, read_args, conf, code, out, expected in rows:
            with self.subTest(name):
                work = self.work(flash=before)
                self.expect_exit(work.run("read", "saved.bin", *read_args), 0)
                work.write("fw.bin", patterned(IMAGE_AREA))
                self.expect_exit(work.run("update", "fw.bin", "--model", "alpha_race", "--no-backup"), 0)
                updated = work.flash()
                work.write_conf(conf)
                done = work.run("restore", "saved.bin")
                self.expect_exit(done, code)
                self.assertEqual(done.stdout, out)
                self.expect_bytes(work.flash(), expected or updated)


class Signals(CliTest):
    def test_a_stop_request_waits_for_the_end(self):
        before = random_flash(6)
        image = patterned(IMAGE_AREA)
        updated = after_update(before, image, 0x21)
        update = ["update", "fw.bin", "--model", "alpha_race"]
        rows = [
            ("Ctrl+C during an update", update, before, "write: ", signal.SIGINT, updated, "Update success\n"),
            ("SIGTERM during an update", update, before, "write: ", signal.SIGTERM, updated, "Update success\n"),
            ("SIGTERM during a restore", ["restore", "backup.bin"], updated, "restore: ", signal.SIGTERM, before,
             "Restore success\n"),
        ]
        for name, args, flash, step, sig, expected, out in rows:
            with self.subTest(name):
                # Slow adapter calls stretch the operation to seconds.
                work = self.work("usb_latency_us=300\n", flash)
                work.write("fw.bin", image)
                work.write("backup.bin", bytes(before[:BACKUP_SIZE]))
                running = work.start(*args)
                lines = []
                for line in running.stderr:
                    lines.append(line)
                    if step in line:
                        break
                time.sleep(0.3)
                self.assertIsNone(running.poll(), "the operation had ended before the signal")
                running.send_signal(sig)
                stdout, stderr = running.communicate(timeout=60)
                self.assertEqual(running.returncode, 0, "".join(lines) + stderr)
                self.assertEqual(stdout, out)
                self.expect_bytes(work.flash(), expected)


class Usage(CliTest):
    def test_usage_errors_exit_2_and_touch_nothing(self):
        rows = [
            [],
            ["frobnicate"],
            ["update", "fw.bin"],
            ["update", "fw.bin", "--target-id", "256"],
            ["update", "fw.bin", "--target-id", "0x100"],
            ["update", "fw.bin", "--target-id", "-1"],
            ["update", "fw.bin", "--target-id", "12abc"],
            ["update", "fw.bin", "--target-id", "0x"],
            ["update", "fw.bin", "--model", "alpha_race", "--keep-target"],
            ["update", "fw.bin", "--model", "no_such_model"],
            ["update", "big.bin", "--target-id", "1"],
            ["update", "missing.bin", "--target-id", "1"],
            ["read"],
            ["restore", "fw.bin"],
            ["probe", "--wait", "-1"],
            ["download", "v1.0.0"],
        ]
        before = random_flash(7)
        work = self.work(flash=before)
        work.write("fw.bin", patterned(300))
        work.write("big.bin", patterned(IMAGE_AREA + 1))
        for args in rows:
            with self.subTest(" ".join(args)):
                done = work.run(*args)
                self.expect_exit(done, 2)
                self.assertEqual(done.stdout, "")
                self.assertNotEqual(done.stderr, "")
                self.expect_bytes(work.flash(), bytes(before))
                self.assertEqual(work.backups(), [])

    def test_help_and_version(self):
        work = self.work()
        version = work.run("--version")
        self.expect_exit(version, 0)
        self.assertRegex(version.stdout, r"^nimbrel \d+\.\d+\.\d+\n$")
        shown = work.run("--help")
        self.expect_exit(shown, 0)
        for command in ("probe", "read", "update", "restore", "releases", "download"):
            self.assertRegex(shown.stdout, rf"\n  nimbrel {command} ", f"no example of {command}")
            self.expect_exit(work.run(command, "--help"), 0)


def main():
    global NIMBREL, SIM
    parser = argparse.ArgumentParser()
    parser.add_argument("--nimbrel", required=True)
    parser.add_argument("--sim", required=True)
    args, rest = parser.parse_known_args()
    NIMBREL = os.path.abspath(args.nimbrel)
    SIM = os.path.abspath(args.sim)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
