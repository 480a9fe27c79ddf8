#!/usr/bin/env python3
"""End-to-end runs of build/bin/nimbrel on the simulated adapter, each in a fresh working folder
(the simulated adapter at dll/CH341DLL.DLL, its state in sim/, a stored VTX header).

  test_cli.py --nimbrel build/bin/nimbrel --sim build/lib/libch341sim.so \
      --fault-adapter build/lib/libfault_adapter.so \
      --undescribed-adapter build/lib/libundescribed_adapter.so [unittest arguments]

The catalogue cases start tests/support/https_server.py and point nimbrel at it with
NIMBREL_TEST_ENDPOINTS="<release list base>,<raw file base>,<CA file>", which the program reads
only when it is set; it exists for these tests and is not for users.
"""
import json
import os
import shutil
import time

import cli_support as support
from cli_support import BACKUP_NAME, BACKUP_SIZE, IMAGE_AREA, CliTest, after_update, patterned, random_flash, swapped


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
            ("a refused flash", "jedec=C84014\n", 0x21, 3, dict(no_flash, jedec="C84014")),
            ("no flash on the clip", "flash=0\n", 0x21, 3, dict(no_flash, jedec="FFFFFF")),
            ("no adapter", "adapter=0\n", 0x21, 3, absent),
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
            ("nowhere", [], {"XDG_DATA_HOME": str(work.path / "none")}, empty, 3),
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
        self.expect_exit(done, 3)
        self.assertGreaterEqual(time.monotonic() - started, 1)
        self.assertIn("adapter not found (waited 1 s)", done.stderr)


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

    def test_what_is_in_the_way_is_kept(self):
        """A file there is replaced only with --force, never a folder; checked before the adapter is used."""
        before = random_flash(2)
        rows = [
            # name, what is at out.bin first, the file named, arguments, status, what stderr says
            ("a file", "file", "out.bin", [], 2, "out.bin exists already; --force replaces it"),
            ("a file, forced", "file", "out.bin", ["--force"], 0, None),
            ("a link", "link", "out.bin", [], 2, "out.bin exists already; --force replaces it"),
            ("a link, forced: replaced, not followed", "link", "out.bin", ["--force"], 0, None),
            ("a folder, forced", "folder", "out.bin", ["--force"], 2, "out.bin is a folder; name a file to write"),
            ("a folder that is not there", None, "gone/out.bin", [], 2, "No such file or directory"),
        ]
        for name, there, named, args, code, said in rows:
            with self.subTest(name):
                work = self.work("trace=1\n", before)
                outside = work.write("outside.bin", b"keep")
                out = work.path / "out.bin"
                if there == "file":
                    out.write_bytes(b"keep")
                elif there == "link":
                    out.symlink_to(outside)
                elif there == "folder":
                    out.mkdir()
                entries = sorted(p.name for p in work.path.iterdir())
                done = work.run("read", named, *args)
                self.expect_exit(done, code)
                self.assertEqual(outside.read_bytes(), b"keep")
                if code == 0:
                    self.assertFalse(out.is_symlink())
                    self.expect_bytes(out.read_bytes(), bytes(before[:BACKUP_SIZE]), "out.bin")
                    continue
                self.assertIn(said, done.stderr)
                self.assertEqual(work.trace(), "", "the adapter was used")
                self.assertEqual(sorted(p.name for p in work.path.iterdir()), entries)
                if there == "file":
                    self.assertEqual(out.read_bytes(), b"keep")
                if there == "link":
                    self.assertEqual(os.readlink(out), str(outside))

    def test_no_file_without_two_whole_reads(self):
        rows = [
            # The probe and the first read take 18 transfers.
            ("the adapter lost during the second read", "unplug_after=20\n", 3),
            ("no adapter", "adapter=0\n", 3),
            ("a refused flash", "jedec=C84014\n", 3),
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

    def test_an_image_of_0xff_only_is_written_with_force(self):
        before = random_flash(3, target_id=0x33)
        rows = [
            # name, image, arguments, status
            ("forced", b"\xff" * IMAGE_AREA, ["--force"], 0),
            ("one byte that is not 0xFF, at the end", b"\xff" * 999 + b"\xfe", [], 0),
            ("one byte that is not 0xFF, at the start", b"\x7f" + b"\xff" * 999, [], 0),
        ]
        for name, image, args, code in rows:
            with self.subTest(name):
                work = self.work(flash=before)
                work.write("fw.bin", image)
                done = work.run("update", "fw.bin", "--target-id", "0x21", *args)
                self.expect_exit(done, code)
                self.expect_bytes(work.flash(), after_update(before, image, 0x21))
                # Compared, it is no risk: verify takes it without --force.
                self.expect_exit(work.run("verify", "fw.bin", "--target-id", "0x21"), 0)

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
            # name, sim.conf, status, standard output, backed up, flash changed, a file planted first
            # The block erase that never ends leaves the bytes as they were.
            ("a flash that stays busy", "stuck_busy=1\n", 1, "Update failed\n", True, False, None),
            ("a bit that will not program", f"weak_bit={weak:x}\n", 1, "Update failed\n", True, True, None),
            ("reads that swap two bytes", f"swap_read={swap:x}\n", 1, "Update failed\n", True, True, None),
            ("the adapter lost while writing", "unplug_after=300\n", 1, "Update failed\n", True, True, None),
            # No backup, no erase: the probe and the first backup read take 18 transfers.
            ("the adapter lost during the backup", "unplug_after=20\n", 3, "", False, False, None),
            # A file where the backups' folder would go: the host's fault, not the board's.
            ("no place for the backup", "", 2, "Update failed\n", False, False, "Data/Backup"),
            ("no adapter", "adapter=0\n", 3, "", False, False, None),
            ("no flash on the clip", "flash=0\n", 3, "", False, False, None),
            ("a refused flash", "jedec=C84014\n", 3, "", False, False, None),
        ]
        for name, conf, code, out, backed_up, changes, planted in rows:
            with self.subTest(name):
                work = self.work("trace=1\n" + conf, before)
                work.write("fw.bin", bytes(image))
                if planted:
                    work.write(planted, b"")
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
            ("no adapter", [], "adapter=0\n", 3, "", None),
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
            ["probe", "--wait", "nan"],
            ["probe", "--wait", "inf"],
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


if __name__ == "__main__":
    support.main()
