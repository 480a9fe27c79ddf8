#!/usr/bin/env python3
"""nimbrel with --library serprog on the serprog board model behind a pty: probe, update, read and
verify, the pins driven only while it runs, nimbrel adapters over the ports, each fault of the
board ending honestly, a port held elsewhere, a port the user may not open, the clip's clock; and
the model against the reference host flashrom in its serprog mode.

  test_serprog_cli.py --nimbrel build/bin/nimbrel --sim build/lib/libch341sim.so \
      --fault-adapter build/lib/libfault_adapter.so --board build/bin/serprog_board [unittest arguments]
"""
import argparse
import fcntl
import grp
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "cli"))
import cli_support as support  # noqa: E402
from cli_support import BACKUP_SIZE, FLASH_SIZE, IMAGE_AREA, CliTest, after_update, random_flash  # noqa: E402

BOARD = None


class Board:
    """Board `index` of a working folder's state folder sim/, its port a link sim/ttyACM<index>."""

    def __init__(self, work, index=0):
        self.link = work.sim / f"ttyACM{index}"
        self.process = subprocess.Popen([BOARD, "--state", str(work.sim), "--index", str(index), "--link", str(self.link)],
                                        stdout=subprocess.PIPE, text=True)
        self.device = self.process.stdout.readline().strip()

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=30)


class Serprog(CliTest):
    def board(self, work, index=0):
        board = Board(work, index)
        self.addCleanup(board.close)
        return board

    def setup(self, conf="", flash_seed=11):
        work = self.work("trace=1\n" + conf, random_flash(flash_seed))
        return work, self.board(work)

    def nimbrel(self, work, board, *args, **kwargs):
        return work.run(*args, "--library", "serprog", "--port", board.link, **kwargs)

    def nimbrel_start(self, work, board, *args):
        return work.start(*args, "--library", "serprog", "--port", board.link)

    def sessions(self, work):
        """The trace's commands, one list per time a host had the port open."""
        runs = []
        for line in work.trace().splitlines():
            if line == "opened":
                runs.append([])
            elif runs and not line.startswith(("closed", "plugged", "unplugged")):
                runs[-1].append(line)
        return runs

    def test_probe_update_read_verify(self):
        work, board = self.setup()
        before = work.flash()
        image = random.Random(3).randbytes(40000)
        work.write("fw.bin", image)
        probed = self.nimbrel(work, board, "probe", "--json")
        self.expect_exit(probed, 0)
        fields = json.loads(probed.stdout)
        self.assertEqual((fields["kind"], fields["port"], fields["name"], fields["chip_version"], fields["jedec"]),
                         ("serprog", board.device, "pico-serprog", 1, "EF4014"))
        updated = self.nimbrel(work, board, "update", "fw.bin", "--target-id", "0x21")
        self.expect_exit(updated, 0)
        self.assertEqual(updated.stdout.strip(), "Update success")
        self.assertIn(f"adapter found (chip version 0x01): adapter 0, serprog (pico-serprog) at {board.device}",
                      updated.stderr)
        self.expect_bytes(work.flash(), after_update(before, image, 0x21))
        read = self.nimbrel(work, board, "read", "back.bin")
        self.expect_exit(read, 0)
        self.expect_bytes((work.path / "back.bin").read_bytes(), work.flash()[:BACKUP_SIZE], "the file read")
        self.expect_exit(self.nimbrel(work, board, "verify", "fw.bin", "--target-id", "0x21"), 0)
        # Each run drives the pins from its open to its end, and the VTX has its flash back after it.
        runs = self.sessions(work)
        self.assertEqual(len(runs), 4)
        for commands in runs:
            first_operation = next(i for i, line in enumerate(commands) if line.startswith("O_SPIOP"))
            self.assertIn("S_PIN_STATE 1", commands[:first_operation])
            self.assertEqual(commands[-1], "S_PIN_STATE 0")

    def test_adapters_lists_the_boards_among_the_ports(self):
        work = self.work("1:serprog_name=stm32-vserprog\n2:serprog_fault=silent\n")
        boards = [self.board(work, index) for index in range(3)]
        env = dict(work.env, NIMBREL_SERIAL_PORTS=":".join(str(board.link) for board in reversed(boards)))
        listed = work.run("adapters", "--library", "serprog", "--json", env=env)
        self.expect_exit(listed, 0)
        found = json.loads(listed.stdout)["adapters"]
        self.assertEqual([(entry["index"], entry["kind"], entry["port"], entry["name"], entry["accepted"])
                          for entry in found],
                         [(0, "serprog", boards[0].device, "pico-serprog", True),
                          (1, "serprog", boards[1].device, "stm32-vserprog", True)])
        text = work.run("adapters", "--library", "serprog", "--quiet", env=env)
        self.assertEqual(text.stdout.splitlines(),
                         [f"0  serprog (pico-serprog) at {boards[0].device}: chip version 0x01, flash EF4014 (accepted)",
                          f"1  serprog (stm32-vserprog) at {boards[1].device}: chip version 0x01, flash EF4014 (accepted)"])
        # The window's way in: the first board found, without --port.
        probed = work.run("probe", "--library", "serprog", "--adapter", "1", "--json", env=env)
        self.expect_exit(probed, 0)
        self.assertEqual(json.loads(probed.stdout)["port"], boards[1].device)

    def test_faults_end_honestly(self):
        # An update sends about 50 SPI operations before its first erase (the probes and the backup
        # read twice) and about 1,000 in all for this image: 300 falls among the pages.
        rows = [
            # name, sim.conf, status, the library's reason
            ("unplugged during the pages", "unplug_after=300\n", 1, "the port is gone"),
            ("NAK during the pages", "serprog_fault=nak\nserprog_fault_after=300\n", 1, "the board answered NAK to O_SPIOP"),
            # Batched, the missing byte shifts the answers behind it: the next one is found wanting.
            ("short answer during the pages", "serprog_fault=short\nserprog_fault_after=300\n", 1,
             "where ACK or NAK was due"),
            ("silent during the pages", "serprog_fault=silent\nserprog_fault_after=300\n", 1, "its ACK did not come"),
            ("silent during the backup", "serprog_fault=silent\nserprog_fault_after=10\n", 3, "its ACK did not come"),
        ]
        image = random.Random(5).randbytes(IMAGE_AREA)
        for name, conf, status, said in rows:
            with self.subTest(name):
                work, board = self.setup(conf)
                before = work.flash()
                work.write("fw.bin", image)
                done = self.nimbrel(work, board, "update", "fw.bin", "--target-id", "0x21", "--json")
                self.expect_exit(done, status)
                fields = json.loads(done.stdout)
                self.assertEqual(fields["outcome"], "failed" if status == 1 else "no adapter")
                told = [line for line in done.stderr.splitlines() if line.startswith(f"serprog: {board.device}: ")]
                self.assertTrue(told and said in told[0], done.stderr)
                self.assertNotIn("Update success", done.stderr)
                if status == 1:
                    self.assertRegex(fields["reason"], r"^pages? ")
                    self.assertIn("nimbrel restore", done.stderr)
                else:
                    self.expect_bytes(work.flash(), before, "the flash before the first erase")

    def test_a_port_held_elsewhere(self):
        work, board = self.setup("timing=datasheet\n")
        work.write("fw.bin", random.Random(6).randbytes(IMAGE_AREA))
        running = self.nimbrel_start(work, board, "update", "fw.bin", "--target-id", "0x21", "--no-backup")
        for line in running.stderr:
            if "write: " in line:
                break
        # The lock goes by the port's canonical name: the device itself, not the link that led to it.
        refused = work.run("probe", "--json", "--library", "serprog", "--port", board.device)
        self.expect_exit(refused, 3)
        self.assertIn(f"the adapter is in use by nimbrel (process {running.pid}, ", json.loads(refused.stdout)["reason"])
        self.assertEqual(running.wait(timeout=120), 0)
        # Another program than ours, with the port locked as serial programs lock it.
        with open(board.device, "rb+", buffering=0) as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            refused = self.nimbrel(work, board, "probe")
            self.expect_exit(refused, 3)
            self.assertIn(f"serprog: cannot open {board.device}: another program holds it", refused.stderr)

    def test_a_port_the_user_may_not_open_names_its_group(self):
        work, board = self.setup()
        if os.geteuid() == 0:
            os.chown(board.device, -1, grp.getgrnam("dialout").gr_gid)
        group = grp.getgrgid(os.stat(board.device).st_gid).gr_name
        # Read and write for the group alone: the owner (when it is this user) may not open it.
        os.chmod(board.device, 0o060)
        if os.geteuid() == 0:
            # Root opens anything: the program runs as nobody, in a folder nobody may write, on the
            # device itself (the link lies in a folder of root's alone).
            folder = pathlib.Path(tempfile.mkdtemp(prefix="nimbrel-serprog-nobody-"))
            self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
            runtime = folder / "runtime"
            runtime.mkdir(mode=0o700)
            os.chmod(folder, 0o777)
            os.chown(runtime, 65534, 65534)
            env = dict(work.env, HOME=str(folder), XDG_RUNTIME_DIR=str(runtime))
            done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", support.NIMBREL,
                                   "probe", "--library", "serprog", "--port", board.device],
                                  cwd=folder, env=env, capture_output=True, text=True, timeout=60)
        else:
            done = self.nimbrel(work, board, "probe")
        self.expect_exit(done, 3)
        self.assertIn(f"serprog: cannot open {board.device}: permission denied; serial ports are opened by the group "
                      f"{group}: sudo adduser $USER {group}, then log in again", done.stderr)

    def test_a_clip_too_slow_for_the_fastest_clock_reads_right_below_it(self):
        work, board = self.setup("clip_mhz=20\n")
        done = self.nimbrel(work, board, "read", "all.bin", "--all", "--spi-clock", "16")
        self.expect_exit(done, 0)
        self.expect_bytes((work.path / "all.bin").read_bytes(), work.flash(), "the file read at 15.625 MHz")
        self.assertIn("S_SPI_FREQ 16000000 set 15625000", work.trace())


class Reference(CliTest):
    """The model answers the reference host as a board does, and what one host wrote the other reads."""

    def test_flashrom_probes_reads_writes_and_verifies(self):
        work = self.work("", random_flash(21))
        board = Board(work)
        self.addCleanup(board.close)
        programmer = f"serprog:dev={board.link}:115200"

        def flashrom(*args):
            done = subprocess.run(["flashrom", "-p", programmer, *args], cwd=work.path, capture_output=True, text=True,
                                  timeout=300)
            self.assertEqual(done.returncode, 0, f"flashrom {' '.join(args)}:\n{done.stdout}\n{done.stderr}")
            return done.stdout

        self.assertIn('Programmer name is "pico-serprog"', flashrom())
        before = work.flash()
        flashrom("-r", "read.bin")
        self.expect_bytes((work.path / "read.bin").read_bytes(), before, "flashrom's read")
        image = random.Random(22).randbytes(FLASH_SIZE)
        work.write("image.bin", image)
        flashrom("-w", "image.bin")
        self.expect_bytes(work.flash(), image, "the flash after flashrom's write")
        flashrom("-v", "image.bin")
        # The other host: nimbrel reads what flashrom wrote, after flashrom let go of the pins.
        done = work.run("read", "all.bin", "--all", "--library", "serprog", "--port", board.link)
        self.expect_exit(done, 0)
        self.expect_bytes((work.path / "all.bin").read_bytes(), image, "nimbrel's read")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--board", required=True)
    args, rest = parser.parse_known_args(sys.argv[1:])
    BOARD = os.path.abspath(args.board)
    rest = support.configure(rest)
    import unittest
    unittest.main(module="__main__", argv=[sys.argv[0], "-v", *rest])
