#!/usr/bin/env python3
"""What must never end in success, nor touch the flash, whatever the operator, the adapter or a
signal does to build/bin/nimbrel on the simulated adapter: stop requests that wait for a write's
end, refusals before the flash is touched, one program at a time on an adapter.

  test_trust.py --nimbrel build/bin/nimbrel --sim build/lib/libch341sim.so \
      --fault-adapter build/lib/libfault_adapter.so \
      --undescribed-adapter build/lib/libundescribed_adapter.so [unittest arguments]
"""
import json
import os
import shutil
import signal
import subprocess
import time

import cli_support as support
from cli_support import BACKUP_SIZE, HEADER, IMAGE_AREA, CliTest, after_update, patterned, random_flash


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
                lines = self.read_until(running, step)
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
        self.read_until(running, "write: ")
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
                self.read_until(running, step)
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
                self.read_until(running, step)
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


if __name__ == "__main__":
    support.main()
