#!/usr/bin/env python3
"""A production bench: several simulated adapters (sim.conf's adapters=N) driven from one computer
by several nimbrel processes at once, one owner per adapter whatever the working folder, nimbrel
adapters, the installed libraries by name, and docs/examples/production-bench.sh.

  test_bench.py --nimbrel build/bin/nimbrel --sim build/lib/libch341sim.so \
      --fault-adapter build/lib/libfault_adapter.so --undescribed-adapter build/lib/libundescribed_adapter.so \
      [--window build/bin/NimbrelProgrammer] [unittest arguments]
"""
import json
import os
import signal
import subprocess
import time

import cli_support as support
from cli_support import BACKUP_SIZE, IMAGE_AREA, CliTest, after_update, patterned, random_flash, swapped

SCRIPT = support.HERE.parent.parent / "docs" / "examples" / "production-bench.sh"


def image_for(index):
    return bytes((i * 5 + 17 * index + 1) & 0xFF for i in range(4000 + 1000 * index))


class Bench(CliTest):
    def bench(self, conf, adapters):
        """A working folder with `adapters` simulated adapters, each on a flash of its own."""
        work = self.work(f"adapters={adapters}\n{conf}")
        befores = [random_flash(40 + index) for index in range(adapters)]
        for index, before in enumerate(befores):
            work.write_flash(before, index)
        return work, befores

    def other_folder(self, work):
        """Another working folder on the same simulated adapters."""
        other = self.work()
        other.env = dict(other.env, CH341SIM_DIR=str(work.sim))
        return other

    def test_four_adapters_updated_at_once(self):
        work, befores = self.bench("timing=datasheet\n", 4)
        for index in range(4):
            work.write(f"fw{index}.bin", image_for(index))
        running = [work.start("update", f"fw{index}.bin", "--target-id", hex(0x20 + index), "--adapter", str(index),
                              "--json", "--quiet") for index in range(4)]
        for index, process in enumerate(running):
            out, err = process.communicate(timeout=120)
            self.assertEqual(process.returncode, 0, err)
            self.assertTrue(json.loads(out)["backup"].endswith("-EF4014.bin" if index == 0 else
                                                              f"-EF4014-adapter{index}.bin"))
        for index, before in enumerate(befores):
            self.expect_bytes(work.flash(index),
                              after_update(before, image_for(index), 0x20 + index), f"flash {index}")
        self.assertEqual(len(work.backups()), 4)

    def test_one_owner_per_adapter_across_working_folders(self):
        work, befores = self.bench("usb_latency_us=10000\n", 2)
        image = patterned(IMAGE_AREA)
        work.write("fw.bin", image)
        other = self.other_folder(work)
        other.write("fw.bin", bytes(reversed(image)))
        running = work.start("update", "fw.bin", "--model", "alpha_race", "--adapter", "1", "--no-backup")
        self.read_until(running, "write: ")
        holder = f"nimbrel (process {running.pid}, working folder {work.path}) since "
        for args in (["probe"], ["update", "fw.bin", "--model", "beta_lite"], ["read", "out.bin"]):
            with self.subTest(args[0]):
                refused = other.run(*args, "--adapter", "1", "--json")
                self.expect_exit(refused, 3)
                self.assertIn(f"the adapter is in use by {holder}", json.loads(refused.stdout)["reason"])
        self.assertEqual(other.backups(), [], "the second program read the flash in the middle of a write")
        self.assertFalse((other.path / "out.bin").exists())
        # Adapter 0 of the same folder is another adapter, and free.
        self.expect_exit(other.run("probe", "--adapter", "0"), 0)
        # The lock is waited for, from the other folder too.
        waiting = other.start("update", "fw.bin", "--model", "beta_lite", "--adapter", "1", "--wait", "120")
        self.assertEqual(running.wait(timeout=120), 0)
        _, err = waiting.communicate(timeout=120)
        self.assertEqual(waiting.returncode, 0, err)
        self.assertIn("the adapter is free again", err)
        backup = other.backups()
        self.assertEqual(len(backup), 1)
        self.expect_bytes(backup[0].read_bytes(), after_update(befores[1], image, 0x21)[:BACKUP_SIZE], "the backup")
        self.expect_bytes(work.flash(1), after_update(befores[1], bytes(reversed(image)), 0x50))
        self.expect_bytes(work.flash(), befores[0])

    def test_adapters_lists_every_adapter_and_who_holds_it(self):
        work, befores = self.bench("2:jedec=C84014\n3:flash=0\n4:adapter=0\nusb_latency_us=10000\n", 5)
        work.write("fw.bin", patterned(IMAGE_AREA))
        running = work.start("update", "fw.bin", "--model", "alpha_race", "--adapter", "1", "--no-backup")
        self.read_until(running, "write: ")
        other = self.other_folder(work)
        listed = other.run("adapters", "--json")
        self.expect_exit(listed, 0)
        found = {entry["index"]: entry for entry in json.loads(listed.stdout)["adapters"]}
        held = f"nimbrel (process {running.pid}, working folder {work.path}) since "
        self.assertEqual(sorted(found), [0, 1, 2, 3], "adapter 4 is pulled out")
        probed = {"kind": "simulated", "port": None, "name": None, "chip_version": 0x30, "held_by": None, "error": None}
        self.assertEqual(found[0], dict(probed, index=0, jedec="EF4014", accepted=True))
        self.assertEqual(found[2], dict(probed, index=2, jedec="C84014", accepted=False))
        self.assertEqual(found[3], dict(probed, index=3, jedec="FFFFFF", accepted=False))
        self.assertTrue(found[1].pop("held_by").startswith(held), "adapter 1 is not probed, only named")
        self.assertEqual(found[1], {"index": 1, "kind": "simulated", "port": None, "name": None, "chip_version": None,
                                    "jedec": None,
                                    "accepted": False, "error": None})
        text = other.run("adapters")
        self.expect_exit(text, 0)
        lines = text.stdout.splitlines()
        self.assertEqual(lines[0], "0  simulated: chip version 0x30, flash EF4014 (accepted)")
        self.assertTrue(lines[1].startswith(f"1  simulated: in use by {held}"), lines[1])
        self.assertEqual(lines[2:], ["2  simulated: chip version 0x30, flash C84014 (not accepted)",
                                     "3  simulated: chip version 0x30, no flash answers (FFFFFF)"])
        self.assertEqual(running.wait(timeout=120), 0)
        self.expect_bytes(work.flash(1), after_update(befores[1], patterned(IMAGE_AREA), 0x21),
                          "the held adapter's flash")

    def test_adapters_without_a_description_and_without_any(self):
        rows = [
            # name, sim.conf, the library, status, lines
            ("the maker's library cannot describe", "adapters=2\n", "undescribed",
             0, ["0  CH341: chip version 0x30, flash EF4014 (accepted)",
                 "1  CH341: chip version 0x30, flash EF4014 (accepted)"]),
            ("none plugged in", "adapter=0\n", "sim", 3, []),
        ]
        for name, conf, library, status, lines in rows:
            with self.subTest(name):
                work = self.work(conf)
                args = ["--library", support.UNDESCRIBED_ADAPTER] if library == "undescribed" else []
                done = work.run("adapters", *args)
                self.expect_exit(done, status)
                self.assertEqual(done.stdout.splitlines(), lines)
                if status == 3:
                    self.assertIn("no adapter found by", done.stderr)

    def test_a_lock_that_cannot_be_opened_is_said_so(self):
        work = self.work()
        planted = work.path / "elsewhere"
        (work.sim / "nimbrel-sim-0.lock").symlink_to(planted)
        done = work.run("probe", "--json")
        self.expect_exit(done, 3)
        reason = json.loads(done.stdout)["reason"]
        self.assertEqual(reason, f"cannot open the adapter lock at {os.path.realpath(work.sim)}/nimbrel-sim-0.lock: "
                                 "it is a link")
        self.assertFalse(planted.exists(), "the lock went through the link")

    def test_an_index_past_the_adapters(self):
        """Named as nimbrel adapters names them, from what the library describes: none is opened."""
        work = self.work("adapters=4\ntrace=1\n")
        self.expect_exit(work.run("probe", "--adapter", "3"), 0)
        traced = work.trace()
        missing = work.run("probe", "--adapter", "7", "--json")
        self.expect_exit(missing, 3)
        self.assertEqual(json.loads(missing.stdout)["reason"],
                         "adapter not found (waited 0 s); the library has no adapter 7 that can be opened; its adapters: "
                         "0 simulated, 1 simulated, 2 simulated, 3 simulated")
        self.assertEqual(work.trace(), traced, "naming the adapters sent something to one")
        work.write_conf("adapters=4\nadapter=0\n")
        none = work.run("probe", "--adapter", "7", "--json")
        self.assertEqual(json.loads(none.stdout)["reason"], "adapter not found (waited 0 s); the library sees no adapter")
        for index in ("16", "-1", "x"):
            self.expect_exit(work.run("probe", "--adapter", index), 2)

    def test_the_window_and_nimbrel_exclude_each_other_across_folders(self):
        if not support.WINDOW:
            self.skipTest("no window program was named (--window)")
        work = self.work("usb_latency_us=300\n", random_flash(50))
        other = self.other_folder(work)
        env = dict(work.env, QT_QPA_PLATFORM="offscreen")
        log = work.path / "Data" / "Log" / "NimbrelProgrammer.log"

        def window_said(text):
            return log.is_file() and text in log.read_text()

        window = subprocess.Popen([support.WINDOW], cwd=work.path, env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            self.wait_until("the window finds the adapter", lambda: window_said("adapter found"))
            refused = other.run("probe")
            self.expect_exit(refused, 3)
            self.assertIn(f"in use by NimbrelProgrammer (process {window.pid}, working folder {work.path}) since ",
                          refused.stdout)
        finally:
            window.send_signal(signal.SIGTERM)
            window.wait(timeout=30)
        self.expect_exit(other.run("probe"), 0)

        other.write("fw.bin", patterned(IMAGE_AREA))
        running = other.start("update", "fw.bin", "--model", "alpha_race", "--no-backup")
        self.read_until(running, "write: ")
        log.unlink()
        window = subprocess.Popen([support.WINDOW], cwd=work.path, env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            self.wait_until("the window names the holder", lambda: window_said(
                f"the adapter is in use by nimbrel (process {running.pid}, working folder {other.path})"))
            self.assertFalse(window_said("adapter found"))
            self.assertEqual(running.wait(timeout=120), 0)
            self.wait_until("the window takes the adapter", lambda: window_said("adapter found"))
        finally:
            window.send_signal(signal.SIGTERM)
            window.wait(timeout=30)

    def wait_until(self, what, check, seconds=30):
        deadline = time.monotonic() + seconds
        while not check():
            if time.monotonic() > deadline:
                self.fail(f"timed out: {what}")
            time.sleep(0.05)


class Libraries(CliTest):
    def test_installed_libraries_by_name(self):
        work = self.work()
        (work.path / "dll" / "CH341DLL.DLL").unlink()
        done = work.run("probe", "--library", "sim", "--json")
        self.expect_exit(done, 0)
        self.assertTrue(json.loads(done.stdout)["library_path"].endswith("/libch341sim.so"))
        self.assertEqual(json.loads(done.stdout)["kind"], "simulated")
        # The chip models are no adapters of this machine: the libraries load and find none.
        for name in ("ch341a", "ch347"):
            with self.subTest(name):
                found = work.run("adapters", "--library", name, "--json")
                self.expect_exit(found, 3)
                self.assertTrue(json.loads(found.stdout)["library_path"].endswith(
                    "/libch341usb.so" if name == "ch341a" else "/libch347usb.so"))

    def test_what_a_missing_or_broken_library_says(self):
        work = self.work()
        (work.path / "dll" / "CH341DLL.DLL").unlink()
        missing = work.run("probe", "--quiet")
        self.expect_exit(missing, 3)
        said = missing.stderr
        self.assertIn("no adapter library at ./dll/CH341DLL.DLL; put one there, or name one with --library: ", said)
        for name, file in (("ch341a", "libch341usb.so"), ("ch347", "libch347usb.so"), ("sim", "libch341sim.so")):
            self.assertRegex(said, rf"{name} \(/\S+/{file}\)")
        broken = work.run("probe", "--library", "/etc/passwd")
        self.expect_exit(broken, 3)
        self.assertEqual(broken.stdout, "adapter    adapter library /etc/passwd does not load: invalid ELF header\n")
        self.assertIn("invalid ELF header", work.run("probe", "--library", "/etc/passwd", "--quiet").stderr)
        named = work.run("probe", "--library", str(work.path / "none.so"), "--quiet")
        self.expect_exit(named, 3)
        self.assertNotIn("--library", named.stderr, "a library the user named needs no hint")


class Script(CliTest):
    def run_script(self, work, env, *args):
        return subprocess.Popen(["bash", str(SCRIPT), *args], cwd=work.path, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True,
                                env=dict(work.env, NIMBREL=support.NIMBREL, WAIT="60", **env))

    def test_a_loop_per_clip_side_by_side(self):
        conf = "adapters=4\n2:swap_read=10\n"
        work = self.work(conf + "3:flash=0\n")
        befores = [random_flash(60 + index) for index in range(4)]
        for index, before in enumerate(befores):
            work.write_flash(before, index)
        image = patterned(3000)
        work.write("fw.bin", image)
        bench = self.run_script(work, {"BOARDS": "1"}, "fw.bin", "alpha_race")
        lines = [bench.stdout.readline() for _ in range(3)]
        self.assertIsNone(bench.poll(), "the bench ended before clip 3 had a board")
        work.write_conf(conf)
        out, err = bench.communicate(timeout=120)
        self.assertEqual(bench.returncode, 0, err)
        lines = sorted(line.rstrip("\n") for line in lines + out.splitlines())
        self.assertEqual(lines[:2], ["clip 0 board 1: PASS", "clip 1 board 1: PASS"])
        self.assertRegex(lines[2], r"^clip 2 board 1: FAIL, the flash may differ \(read-back differs at 0x000010.*\): "
                                   rf"restore it with {support.NIMBREL} restore "
                                   r"\S+/Data/Backup/\S+-EF4014-adapter2\.bin --adapter 2, or update it again$")
        self.assertEqual(lines[3], "clip 3 board 1: PASS")
        for index in (0, 1, 3):
            self.expect_bytes(work.flash(index), after_update(befores[index], image, 0x21),
                              f"flash {index}")
        # The command the line gives puts clip 2's flash back, as its backup read it: with the two
        # bytes that every read there swapped.
        work.write_conf("adapters=4\n")
        restore = lines[2].split("restore it with ")[1].split(", or")[0]
        self.expect_exit(subprocess.run(["bash", "-c", restore], cwd=work.path, env=work.env, capture_output=True,
                                        text=True), 0)
        self.expect_bytes(work.flash(2), swapped(befores[2], 0x10), "flash 2")

    def test_ctrl_c_stops_every_clip(self):
        work = self.work("adapters=2\n1:flash=0\n")
        work.write("fw.bin", patterned(3000))
        bench = self.run_script(work, {"CLIPS": "2"}, "fw.bin", "alpha_race")
        self.assertEqual(bench.stdout.readline(), "clip 0 board 1: PASS\n")
        time.sleep(1)
        os.killpg(bench.pid, signal.SIGINT)
        out, err = bench.communicate(timeout=30)
        self.assertEqual(bench.returncode, 130, err)
        self.assertEqual(sorted(out.splitlines()), ["clip 0: stopped", "clip 1: stopped"])

    def test_sourced_or_pasted_it_leaves_the_shell_running(self):
        work = self.work()
        rows = [
            ("sourced, then wrong", f". {SCRIPT}; production_bench; echo \"alive $?\"", "", "alive 2"),
            ("sourced, no image", f". {SCRIPT}; production_bench none.bin alpha_race; echo \"alive $?\"", "",
             "alive 2"),
            ("pasted", None, SCRIPT.read_text() + "\necho alive\n", "alive"),
        ]
        for name, command, stdin, said in rows:
            with self.subTest(name):
                args = ["bash", "-c", command] if command else ["bash", "-s"]
                done = subprocess.run(args, cwd=work.path, env=work.env, input=stdin, capture_output=True, text=True,
                                      timeout=30)
                self.assertEqual(done.stdout.splitlines()[-1:], [said], done.stderr)


if __name__ == "__main__":
    support.main()
