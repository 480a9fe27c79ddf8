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
from e2e_session import FLASH_SIZE, TARGET_ID_ADDRESS, patterned, working_folder  # noqa: E402

HTTPS_SERVER = HERE.parent / "support" / "https_server.py"
# The two catalogue files below a base address, as catalogue/Fetch.h names the requests.
RELEASES_PATH = "repos/nim-brel/nimbrel-vtx/releases"
COMMON_PATH = "nim-brel/nimbrel-vtx/main/src/common.h"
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
        """The backup files, without the record beside each."""
        folder = self.path / "Data" / "Backup"
        return sorted(folder.glob("*.bin")) if folder.is_dir() else []


class CliTest(unittest.TestCase):
    def work(self, conf="", flash=None, prefix="nimbrel-cli-"):
        work = Work(conf, flash, prefix)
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


def skip(test, reason):
    """Says so on standard error as well, beside unittest's own line."""
    print(f"skipped: {reason}", file=sys.stderr)
    test.skipTest(reason)


def main():
    """Runs the tests of the module started as a program, with the options configure() takes."""
    rest = configure(sys.argv[1:])
    unittest.main(module="__main__", argv=[sys.argv[0], "-v", *rest])
