#!/usr/bin/env python3
"""scripts/run started while a nimbrel update runs in run/ on the library scripts/run replaces: the
update keeps the library it mapped and ends "Update success" with the flash as it should be, and
run/dll/CH341DLL.DLL is then the library scripts/run installs. A library written in place would
change its code under the update, which then dies mid-write.

The update runs on the fault-injecting library (failing nothing), which forwards to the simulated
adapter with its state in a temporary folder, so that run/sim/ stays as it was; scripts/run puts
the simulated adapter's own library in its place. Without DISPLAY scripts/run starts Xvfb, saves
its screenshot and waits; it is stopped with SIGTERM, as Ctrl+C would.

  script_run.py --root . --nimbrel build/bin/nimbrel --fault-adapter build/lib/libfault_adapter.so
"""
import argparse
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from e2e_session import FLASH_SIZE, after_update

TARGET_ID = 0x21
# The update's 350 or so adapter calls at 300 ms each until scripts/run has put its library in
# place, however long its install-deps and build take; then at 1 ms, calls that still go through
# the library the update mapped.
SLOW_CALLS = "usb_latency_us=300000\n"
FAST_CALLS = "usb_latency_us=1000\n"


class Lines:
    """A process's output read on a thread of its own, line by line."""

    def __init__(self, stream):
        self.lines = []
        self.thread = threading.Thread(target=lambda: self.lines.extend(iter(stream.readline, "")), daemon=True)
        self.thread.start()

    def wait_for(self, text, seconds, alive):
        deadline = time.monotonic() + seconds
        while not any(text in line for line in self.lines):
            if time.monotonic() > deadline or not alive():
                raise AssertionError(f"no line with {text!r}: {''.join(self.lines)}")
            time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--nimbrel", required=True)
    parser.add_argument("--fault-adapter", required=True)
    args = parser.parse_args()
    root = pathlib.Path(args.root).resolve()
    installed = root / "run" / "dll" / "CH341DLL.DLL"
    replacement = root / "build" / "lib" / "libch341sim.so"
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="nimbrel-script-run-"))
    script = None
    try:
        # The library an earlier build left in run/, put there as scripts/run must: a new file
        # renamed over what may be mapped.
        installed.parent.mkdir(parents=True, exist_ok=True)
        planted = installed.with_name("CH341DLL.DLL.planted")
        shutil.copy(args.fault_adapter, planted)
        os.replace(planted, installed)

        state = scratch / "sim"
        state.mkdir()
        (state / "sim.conf").write_text(SLOW_CALLS)
        before = random.Random(7).randbytes(FLASH_SIZE)
        (state / "sim-flash.bin").write_bytes(before)
        image = random.Random(8).randbytes(4096)
        (scratch / "fw.bin").write_bytes(image)
        runtime = scratch / "runtime"
        runtime.mkdir(mode=0o700)
        env = dict(os.environ, CH341SIM_DIR=str(state), XDG_RUNTIME_DIR=str(runtime))
        env.pop("DISPLAY", None)
        env.pop("FAULT_ADAPTER_FAIL", None)

        update = subprocess.Popen([args.nimbrel, "update", str(scratch / "fw.bin"), "--target-id", hex(TARGET_ID),
                                   "--no-backup"], cwd=installed.parent.parent, env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        update_log = Lines(update.stderr)
        update_log.wait_for("erase: ", 60, lambda: update.poll() is None)

        script = subprocess.Popen([str(root / "scripts" / "run")], cwd=root, env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
        said = Lines(script.stdout)
        wanted = replacement.read_bytes()
        deadline = time.monotonic() + 120
        while installed.read_bytes() != wanted:
            if time.monotonic() > deadline or script.poll() is not None:
                raise AssertionError("scripts/run did not put its library at run/dll/CH341DLL.DLL: " + "".join(said.lines))
            time.sleep(0.02)
        if update.poll() is not None:
            raise AssertionError("the update ended before scripts/run replaced the library: slow it down more")
        (state / "sim.conf.new").write_text(FAST_CALLS)
        os.replace(state / "sim.conf.new", state / "sim.conf")

        out = update.stdout.read()
        status = update.wait(timeout=120)
        update_log.thread.join(timeout=5)
        if status != 0 or out != "Update success\n":
            raise AssertionError(f"the update ended {status}: {out}{''.join(update_log.lines)}")
        if (state / "sim-flash.bin").read_bytes() != after_update(before, image, TARGET_ID):
            raise AssertionError("the flash is not what the update writes")
        left = [p.name for p in installed.parent.iterdir() if p.name.startswith("CH341DLL.DLL.")]
        if left:
            raise AssertionError(f"files left beside the library: {left}")

        said.wait_for("screenshot saved to run/screenshot.png", 120, lambda: script.poll() is None)
        script.send_signal(signal.SIGTERM)
        script.wait(timeout=30)
        print("ok: the update ended \"Update success\" across scripts/run's install of the library")
        return 0
    except AssertionError as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1
    finally:
        if script is not None and script.poll() is None:
            script.send_signal(signal.SIGTERM)
            script.wait(timeout=30)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
