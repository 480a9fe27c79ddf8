#!/usr/bin/env python3
"""What the backups and the updates leave on record, and what nimbrel makes of it: the restore
command a failure names, pasted into a shell from a folder whose name needs quoting; a backup
restored only onto the adapter and flash it came from, and only as it was made; an update killed
while it writes, said by the next commands until a restore puts the board back; a working folder
that cannot be written.

  test_records.py --nimbrel build/bin/nimbrel --sim build/lib/libch341sim.so \
      --fault-adapter build/lib/libfault_adapter.so \
      --undescribed-adapter build/lib/libundescribed_adapter.so [unittest arguments]
"""
import hashlib
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import threading

import cli_support as support
from cli_support import BACKUP_SIZE, IMAGE_AREA, CliTest, patterned, random_flash

UNFINISHED = "the last update on this adapter did not end in success"
# Image byte 0x21 of patterned() is even: a weak bit 0 there fails the read-back.
WEAK_BYTE = 0x21


def backup_reads(work):
    """The transactions (StreamSPI4 calls, or one of a batch), counted from 1 as sim.conf's loose=
    counts them, from the backup's first frame up to the look before the first erase (the id, both
    status registers), as an update in `work` with trace=1 sent them."""
    calls = [line for line in work.trace().splitlines()
             if line.startswith("cs=") or (line.startswith("batch=") and " cs=" in line)]
    first = next(at for at, line in enumerate(calls) if "tx=03000000" in line and " len=4100 " in line)
    enable = next(at for at, line in enumerate(calls) if " tx=06 " in line)
    return first + 1, enable - 3


def records(work):
    folder = work.path / "Data" / "Unfinished"
    return sorted(folder.iterdir()) if folder.is_dir() else []


class Records(CliTest):
    def shell(self, work, command):
        """`command` pasted into sh in the working folder, with nimbrel on the PATH as installed."""
        env = dict(work.env, PATH=os.path.dirname(support.NIMBREL) + os.pathsep + work.env["PATH"])
        return subprocess.run(["sh", "-c", command], cwd=work.path, env=env, capture_output=True, text=True, timeout=60)

    def test_the_restore_a_failure_names_writes_back_the_board_it_came_from(self):
        # A space and a quote in the folder's name: pasted unquoted, the path falls apart.
        work = self.work("adapters=4\n2:weak_bit=21\n", prefix="nimbrel records 'bench' ")
        befores = [random_flash(60 + index) for index in range(4)]
        for index, before in enumerate(befores):
            work.write_flash(before, index)
        work.write("fw.bin", patterned(3000))
        failed = work.run("update", "fw.bin", "--model", "alpha_race", "--adapter", "2", "--json")
        self.expect_exit(failed, 1)
        report = json.loads(failed.stdout)
        command = report["restore_command"]
        self.assertIn(f"Update failed: read-back differs at 0x{WEAK_BYTE:06X}", failed.stderr)
        self.assertIn(f"; {command} writes the flash back as it was", failed.stderr)
        self.assertIn("--adapter 2", command)
        backup = pathlib.Path(report["backup"])
        # A failure once the flash was touched is an update that did not end in success.
        self.assertEqual([path.name[:6] for path in records(work)], ["sim-2-"])
        work.write_conf("adapters=4\n")

        restored = self.shell(work, command)
        self.expect_exit(restored, 0)
        self.assertIn("Restore success", restored.stdout)
        self.assertEqual(records(work), [])
        for index, before in enumerate(befores):
            self.expect_bytes(work.flash(index), bytes(before), f"flash {index}")

        # Another adapter's backup goes nowhere but where --adapter says.
        refused = work.run("restore", backup)
        self.expect_exit(refused, 2)
        record = (backup.parent / (backup.name + ".record")).read_text()
        key = next(line.split("=", 1)[1] for line in record.splitlines() if line.startswith("adapter="))
        # sim-<index>-<digest of the state folder>: one state folder, adapters 2 and 0.
        self.assertTrue(key.startswith("sim-2-"), record)
        self.assertIn(f"made on adapter 2 ({key})", refused.stderr)
        self.assertIn(f"this is adapter 0 (sim-0-{key[6:]})", refused.stderr)
        self.expect_bytes(work.flash(), bytes(befores[0]), "flash 0")
        self.expect_exit(work.run("restore", backup, "--adapter", "0"), 0)
        expected = bytearray(befores[0])
        expected[:BACKUP_SIZE] = befores[2][:BACKUP_SIZE]
        self.expect_bytes(work.flash(), bytes(expected), "flash 0")

    def test_a_backup_changed_after_it_was_made_is_not_written_back(self):
        before = random_flash(70)
        work = self.work("trace=1\n", before)
        work.write("fw.bin", patterned(3000))
        done = work.run("update", "fw.bin", "--model", "alpha_race", "--json")
        self.expect_exit(done, 0)
        updated = work.flash()
        backup = work.backups()[0]
        self.assertEqual(json.loads(done.stdout)["backup_sha256"], hashlib.sha256(backup.read_bytes()).hexdigest())
        changed = bytearray(backup.read_bytes())
        changed[0x1234] ^= 0x01
        backup.write_bytes(changed)
        (work.sim / "sim-trace.log").unlink()
        refused = work.run("restore", backup)
        self.expect_exit(refused, 2)
        self.assertIn("changed after it was made, so it is not written back", refused.stderr)
        self.assertFalse(" tx=06 " in work.trace(), "a write enable went out")
        self.expect_bytes(work.flash(), updated)

    def test_an_update_refused_before_its_first_erase_leaves_no_record(self):
        healthy = self.work("trace=1\n", random_flash(71))
        healthy.write("fw.bin", patterned(3000))
        self.expect_exit(healthy.run("update", "fw.bin", "--model", "alpha_race"), 0)
        first, last = backup_reads(healthy)
        rows = [
            ("a write-protected flash", "protect=1C\n", 5, "write-protected"),
            # Both reads would agree on FF, and the clip answers again for the look before the erase.
            ("the clip loose through the backup's reads", f"loose={first}-{last}\n", 3,
             "(read 1/2: the flash did not answer throughout: after 0x000FFF its JEDEC id read FFFFFF, not EF4014"),
        ]
        for name, conf, code, reason in rows:
            with self.subTest(name):
                work = self.work("trace=1\n" + conf, random_flash(71))
                work.write("fw.bin", patterned(3000))
                done = work.run("update", "fw.bin", "--model", "alpha_race")
                self.expect_exit(done, code)
                self.assertIn(reason, done.stderr)
                self.assertFalse(" tx=06 " in work.trace(), "a write enable went out")
                self.assertEqual(work.backups(), [])
                self.assertEqual(records(work), [])

    def test_an_update_killed_while_it_writes_is_said_until_restored(self):
        before = random_flash(72)
        image = patterned(IMAGE_AREA)
        # 2 ms an adapter call: the pages take seconds to write.
        work = self.work("usb_latency_us=2000\n", before)
        work.write("fw.bin", image)
        running = work.start("update", "fw.bin", "--model", "alpha_race")
        watchdog = threading.Timer(60, running.kill)
        watchdog.start()
        try:
            self.read_until(running, " INFO write: ")
            os.kill(running.pid, signal.SIGKILL)
            running.communicate(timeout=30)
        finally:
            watchdog.cancel()
        self.assertEqual(running.returncode, -signal.SIGKILL)
        half_written = work.flash()
        self.assertNotEqual(half_written[:IMAGE_AREA], image, "the update had ended before it was killed")
        self.assertEqual(len(records(work)), 1)
        work.write_conf("")

        probed = work.run("probe", "--json")
        self.expect_exit(probed, 0)
        report = json.loads(probed.stdout)
        self.assertEqual(report["target_id"], 0x21, "the target id is written before the image: it looks whole")
        unfinished = report["unfinished_update"]
        backup = work.backups()[0]
        self.assertEqual(unfinished["backup"], str(backup))
        self.assertEqual(unfinished["image"], str(work.path / "fw.bin"))
        self.assertEqual(unfinished["jedec"], "EF4014")
        self.assertEqual(unfinished["backup_sha256"], hashlib.sha256(backup.read_bytes()).hexdigest())
        self.assertEqual(unfinished["restore_command"], f"nimbrel restore {backup} --adapter 0")
        self.assertIn(UNFINISHED, probed.stderr)
        self.assertIn(f"{unfinished['restore_command']} puts it back", probed.stderr)
        for command in (["verify", "fw.bin"], ["probe", "--quiet"]):
            self.assertIn(UNFINISHED + ": it started at " + unfinished["started"], work.run(*command).stderr)

        restored = self.shell(work, unfinished["restore_command"])
        self.expect_exit(restored, 0)
        self.assertIn(UNFINISHED, restored.stderr)
        self.expect_bytes(work.flash(), bytes(before))
        self.assertEqual(records(work), [])
        clean = work.run("probe", "--json")
        self.assertIsNone(json.loads(clean.stdout)["unfinished_update"])
        self.assertNotIn(UNFINISHED, clean.stderr)

    def test_an_update_in_a_read_only_working_folder_says_so(self):
        if os.geteuid() != 0:
            support.skip(self, "a read-only folder is mounted by root only (root writes through file modes)")
        work = self.work(flash=random_flash(73))
        work.write("fw.bin", patterned(3000))
        # The simulated flash stays writable outside the folder made read-only.
        state = pathlib.Path(tempfile.mkdtemp(prefix="nimbrel-cli-state-"))
        self.addCleanup(shutil.rmtree, state, ignore_errors=True)
        shutil.copytree(work.sim, state, dirs_exist_ok=True)
        env = dict(work.env, CH341SIM_DIR=str(state))
        mounted = self.mount_read_only(work.path)
        if mounted.returncode != 0:
            support.skip(self, "no bind mount here: " + mounted.stderr.strip())

        done = work.run("update", "fw.bin", "--model", "alpha_race", env=env)
        self.expect_exit(done, 2)
        self.assertIn(f"the folder {work.path}/Data is read-only (Read-only file system): work in a folder that may be "
                      "written", done.stderr)
        self.expect_bytes((state / "sim-flash.bin").read_bytes(), bytes(random_flash(73)))


if __name__ == "__main__":
    support.main()
