"""What the command line's tests share: a working folder with the simulated adapter, nimbrel run
in it, and the flash an update leaves. configure() names the programs under test."""

import argparse
import os
import pathlib
import random
import re
import shutil
import subprocess
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
from e2e_session import (BACKUP_SIZE, FLASH_SIZE, IMAGE_AREA, TARGET_ID_ADDRESS,  # noqa: E402, F401
                         after_update, patterned, working_folder)

HTTPS_SERVER = HERE.parent / "support" / "https_server.py"
# The two catalogue files below a base address, as catalogue/Fetch.h names the requests.
RELEASES_PATH = "repos/nim-brel/nimbrel-vtx/releases"
COMMON_PATH = "nim-brel/nimbrel-vtx/main/src/common.h"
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
FAULT_ADAPTER = None
UNDESCRIBED_ADAPTER = None
WINDOW = None


def configure(argv):
    """Takes --nimbrel, --sim, --fault-adapter, --undescribed-adapter (the fault adapter without
    NimbrelDescribeDevice, as the maker's library is) and (where the window is built) --window from
    argv; the rest are unittest's."""
    global NIMBREL, SIM, FAULT_ADAPTER, UNDESCRIBED_ADAPTER, WINDOW
    parser = argparse.ArgumentParser()
    parser.add_argument("--nimbrel", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--fault-adapter", required=True)
    parser.add_argument("--undescribed-adapter", required=True)
    parser.add_argument("--window")
    args, rest = parser.parse_known_args(argv)
    NIMBREL = os.path.abspath(args.nimbrel)
    SIM = os.path.abspath(args.sim)
    FAULT_ADAPTER = os.path.abspath(args.fault_adapter)
    UNDESCRIBED_ADAPTER = os.path.abspath(args.undescribed_adapter)
    WINDOW = args.window and os.path.abspath(args.window)
    return rest


class Work:
    """One working folder, and nimbrel run in it with the simulated adapter's state in sim/."""

    def __init__(self, conf="", flash=None, prefix="nimbrel-cli-"):
        self.path = working_folder(SIM, prefix, conf)
        (self.path / "Data" / "Github" / "common").write_text(HEADER)
        self.sim = self.path / "sim"
        # HOME inside the folder: no per-user working folder of this machine takes part. The
        # simulated adapter's lock is in its state folder, so no other test's adapter shares it.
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

    def flash_path(self, index=0):
        """The flash of the simulated adapter `index` (sim.conf's adapters=N gives each its own)."""
        return self.sim / ("sim-flash.bin" if index == 0 else f"sim-flash-{index}.bin")

    def flash(self, index=0):
        return self.flash_path(index).read_bytes()

    def write_flash(self, content, index=0):
        self.flash_path(index).write_bytes(content)

    def trace(self):
        trace = self.sim / "sim-trace.log"
        return trace.read_text() if trace.exists() else ""

    def write(self, name, content):
        path = self.path / name
        path.write_bytes(content)
        return path

    def backups(self):
        """The backup files, without the record beside each."""
        folder = self.path / "Data" / "Backup"
        return sorted(folder.glob("*.bin")) if folder.is_dir() else []


class CliTest(unittest.TestCase):
    def work(self, conf="", flash=None, prefix="nimbrel-cli-"):
        work = Work(conf, flash, prefix)
        self.addCleanup(work.close)
        return work

    def faulty(self, work, rules):
        """nimbrel on the fault-injecting adapter library, failing the transfers `rules` name (as
        FAULT_ADAPTER_FAIL takes them): the arguments that choose that library."""
        work.env["FAULT_ADAPTER_FAIL"] = rules
        return ["--library", FAULT_ADAPTER]

    def read_until(self, process, text):
        """Reads the process's standard error up to the first line holding `text`: the lines read,
        that one last. Fails if standard error ends first."""
        lines = []
        for line in process.stderr:
            lines.append(line)
            if text in line:
                return lines
        self.fail(f"the process ended with {process.wait()} before a line with {text!r}: {''.join(lines)}")

    def mount(self, folder, *args):
        """`mount ARGS FOLDER` as root, unmounted at the end; the test skips without root."""
        if os.geteuid() != 0:
            skip(self, "a file system is mounted by root only")
        folder.mkdir(parents=True, exist_ok=True)
        mounted = subprocess.run(["mount", *args, str(folder)], capture_output=True, text=True)
        if mounted.returncode == 0:
            self.addCleanup(subprocess.run, ["umount", str(folder)], check=True)
        return mounted

    def mount_read_only(self, folder):
        """`folder` bound onto itself, then made read-only there: what the bind did, for the test to
        react to; the read-only remount of a bind that took must succeed."""
        bound = self.mount(folder, "--bind", str(folder))
        if bound.returncode == 0:
            remounted = subprocess.run(["mount", "-o", "remount,bind,ro", str(folder)], capture_output=True, text=True)
            self.assertEqual(remounted.returncode, 0, remounted.stderr)
        return bound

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


def swapped(content, address):
    content = bytearray(content)
    content[address], content[address + 1] = content[address + 1], content[address]
    return bytes(content)


def skip(test, reason):
    """Says so on standard error as well, beside unittest's own line."""
    print(f"skipped: {reason}", file=sys.stderr)
    test.skipTest(reason)


def main():
    """Runs the tests of the module started as a program, with the options configure() takes."""
    rest = configure(sys.argv[1:])
    unittest.main(module="__main__", argv=[sys.argv[0], "-v", *rest])
