#!/usr/bin/env python3
"""End-to-end runs of build/bin/nimbrel on the simulated adapter, each in a fresh working folder
(the simulated adapter at dll/CH341DLL.DLL, its state in sim/, a stored VTX header).

  test_cli.py --nimbrel build/bin/nimbrel --sim build/lib/libch341sim.so [unittest arguments]

The catalogue cases start tests/support/https_server.py and point nimbrel at it with
NIMBREL_TEST_ENDPOINTS="<release list base>,<raw file base>,<CA file>", which the program reads
only when it is set; it exists for these tests and is not for users.
"""
import json
import os
import shutil
import signal
import subprocess
import time

import cli_support as support
from cli_support import (BACKUP_NAME, BACKUP_SIZE, HEADER, IMAGE_AREA, CliTest, after_update, patterned,
                         random_flash, swapped)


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
                work = self.work("usb_latency_us=10000\n", flash)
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


class Trust(CliTest):
    """What must never end in success, nor touch the flash, whatever the operator, the adapter or a
    signal does."""

    def faulty(self, work, rules):
        """nimbrel on the fault-injecting adapter library, failing the transfers `rules` name."""
        work.env["FAULT_ADAPTER_FAIL"] = rules
        return ["--library", support.FAULT_ADAPTER]

    def test_refused_before_the_flash_is_touched(self):
        before = random_flash(8, target_id=0x50)
        rows = [
            # name, files, arguments, fault rules, status, what stderr says
            ("an empty image", {"e.bin": b""}, ["update", "e.bin", "--target-id", "0x21"], "", 2, "1 to 65536 bytes"),
            # Written, either would only erase the firmware there is.
            ("an image of 65536 bytes 0xFF", {"ff.bin": b"\xff" * IMAGE_AREA}, ["update", "ff.bin", "--target-id", "0x21"],
             "", 2, "ff.bin holds nothing but 0xFF (65536 bytes): writing it would only erase the firmware; --force writes it"),
            ("an image of one byte 0xFF", {"ff.bin": b"\xff"}, ["update", "ff.bin", "--keep-target", "--no-backup"], "", 2,
             "ff.bin holds nothing but 0xFF (1 byte)"),
            ("an empty model name", {}, ["update", "fw.bin", "--model", ""], "", 2,
             "its models: alpha_race alpha_race_v2 beta_lite wide"),
            ("a model whose id is not one byte", {}, ["update", "fw.bin", "--model", "wide"], "", 2,
             "target id 0x150 in the stored VTX header"),
            ("a target id read that failed, to keep", {}, ["update", "fw.bin", "--keep-target"], "03010000/16/1", 3,
             "the target id to keep is unknown"),
            ("a target id read that failed, to show", {}, ["probe"], "03010000/16/1", 3,
             "the target id at 0x010000 could not be read"),
        ]
        for name, files, args, rules, code, said in rows:
            with self.subTest(name):
                work = self.work("trace=1\n", before)
                (work.path / "Data/Github/common").write_text(
                    HEADER.replace("#else", "#elif defined WIDE\n#define VTX_ID 0x150\n#else"))
                work.write("fw.bin", patterned(300))
                for file, content in files.items():
                    work.write(file, content)
                done = work.run(*args, *(self.faulty(work, rules) if rules else []))
                self.expect_exit(done, code)
                self.assertIn(said, done.stderr)
                self.assertNotIn("success", done.stdout)
                self.expect_bytes(work.flash(), bytes(before))
                self.assertEqual(work.backups(), [])
                self.assertNotIn("tx=06", work.trace(), "a write enable went out")
        probe = work.run("probe", "--json", *self.faulty(work, "03010000/16/1"))
        self.assertEqual(json.loads(probe.stdout)["target_id"], None)

    def test_an_image_the_user_may_not_read(self):
        before = random_flash(9)
        work = self.work(flash=before)
        work.write("fw.bin", patterned(300)).chmod(0)
        as_user = {}
        if os.geteuid() == 0:
            # root reads any file: run as nobody, in a folder nobody may use.
            for folder in [work.path, *work.path.rglob("*")]:
                if folder.is_dir():
                    folder.chmod(0o777)
            as_user = {"user": 65534, "group": 65534, "extra_groups": []}
        done = subprocess.run([support.NIMBREL, "update", "fw.bin", "--target-id", "1"], cwd=work.path, env=work.env,
                              capture_output=True, text=True, timeout=60, **as_user)
        self.expect_exit(done, 2)
        self.assertIn("fw.bin", done.stderr)
        self.assertEqual(work.backups(), [])
        self.expect_bytes(work.flash(), bytes(before))

    def test_one_program_at_a_time_on_the_adapter(self):
        before = random_flash(10)
        first, second = patterned(IMAGE_AREA), bytes(reversed(patterned(IMAGE_AREA)))
        work = self.work("usb_latency_us=10000\n", before)
        work.write("a.bin", first)
        work.write("b.bin", second)
        running = work.start("update", "a.bin", "--model", "alpha_race", "--no-backup")
        for line in running.stderr:
            if "write: " in line:
                break
        refused = work.run("update", "b.bin", "--model", "beta_lite")
        self.expect_exit(refused, 3)
        self.assertIn(f"the adapter is in use by nimbrel (process {running.pid}, working folder {work.path})",
                      refused.stderr)
        self.assertEqual(work.backups(), [], "the second program read the flash in the middle of a write")
        waiting = work.start("update", "b.bin", "--model", "beta_lite", "--wait", "120")
        self.assertEqual(running.wait(timeout=120), 0)
        _, err = waiting.communicate(timeout=120)
        self.assertEqual(waiting.returncode, 0, err)
        backup = work.backups()
        self.assertEqual(len(backup), 1)
        self.expect_bytes(backup[0].read_bytes(), after_update(before, first, 0x21)[:BACKUP_SIZE], "the backup")
        self.expect_bytes(work.flash(), after_update(before, second, 0x50))

    def test_signals(self):
        before = random_flash(11)
        image = patterned(IMAGE_AREA)
        updated = after_update(before, image, 0x21)
        rows = [
            # name, sim.conf, the line to send at, what to do, status, the flash after
            ("SIGHUP while writing", "usb_latency_us=10000\n", "write: ", signal.SIGHUP, 0, updated),
            ("SIGQUIT while writing", "usb_latency_us=10000\n", "write: ", signal.SIGQUIT, 0, updated),
            ("standard error closed while writing", "usb_latency_us=10000\n", "write: ", None, 0, updated),
            # The backup is read before anything is erased: a stop then leaves the flash as it was.
            ("Ctrl+C while the backup is read", "usb_latency_us=200000\n", "read 1/2: ", signal.SIGINT, 130, before),
        ]
        for name, conf, step, sig, code, expected in rows:
            with self.subTest(name):
                work = self.work(conf, before)
                work.write("fw.bin", image)
                running = work.start("update", "fw.bin", "--model", "alpha_race")
                for line in running.stderr:
                    if step in line:
                        break
                time.sleep(0.3)
                self.assertIsNone(running.poll(), "the update had ended before the signal")
                if sig is None:
                    running.stderr.close()
                    out = running.stdout.read()
                    running.wait(timeout=120)
                else:
                    running.send_signal(sig)
                    if code == 0:
                        # Said at once, while the update still runs.
                        heard = next((line for line in running.stderr if "stop requested" in line), "")
                        self.assertIn("finishes first", heard)
                        self.assertIsNone(running.poll(), "the notice came only at the end")
                    out, _ = running.communicate(timeout=120)
                self.assertEqual(running.returncode, code)
                self.assertEqual(out, "Update success\n" if code == 0 else "")
                self.expect_bytes(work.flash(), expected)
                if code != 0:
                    self.assertEqual(work.backups(), [])

    def test_a_stop_as_the_first_erase_nears_leaves_the_flash(self):
        before = random_flash(12)
        rows = [
            # name, arguments, the line to send at: each comes shortly before the operation's first
            # erase, with a status read at 200 ms a call still to go
            ("update", ["update", "fw.bin", "--model", "alpha_race", "--no-backup"], "update: image '"),
            ("restore", ["restore", "backup.bin"], "restore: erasing"),
        ]
        for name, args, step in rows:
            with self.subTest(name):
                work = self.work("usb_latency_us=200000\n", before)
                work.write("fw.bin", patterned(IMAGE_AREA))
                work.write("backup.bin", patterned(BACKUP_SIZE))
                running = work.start(*args)
                for line in running.stderr:
                    if step in line:
                        break
                running.send_signal(signal.SIGINT)
                out, err = running.communicate(timeout=60)
                self.assertEqual(running.returncode, 130, err)
                self.assertEqual(out, "")
                self.assertIn("stopped before the first erase; the flash was not touched", err)
                self.assertNotIn("finishes first", err)
                self.expect_bytes(work.flash(), before)

    def test_the_simulated_flash_stays_out_of_the_library_folder(self):
        work = self.work()
        system = work.path.parent / (work.path.name + "-system")
        system.mkdir()
        self.addCleanup(shutil.rmtree, system, ignore_errors=True)
        shutil.copy(support.SIM, system / "libch341sim.so")
        env = dict(work.env)
        env.pop("CH341SIM_DIR")
        self.expect_exit(work.run("probe", "--library", system / "libch341sim.so", env=env), 0)
        self.assertEqual(sorted(p.name for p in system.iterdir()), ["libch341sim.so"])
        self.assertTrue((work.path / "dll" / "sim-flash.bin").is_file())
        (work.path / "dll" / "sim-flash.bin").unlink()
        # One at ./dll/ keeps its flash beside itself, as it always did.
        self.expect_exit(work.run("probe", env=env), 0)
        self.assertTrue((work.path / "dll" / "sim-flash.bin").is_file())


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
