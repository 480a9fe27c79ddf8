#!/usr/bin/env python3
"""One owner per adapter for every process on the machine, whatever its user and environment:
root and nobody, with XDG_RUNTIME_DIR and with no environment but the adapter's (as cron, env -i
or ssh without a login session start a program), on one simulated adapter whose state folder both
may write. Run as root; as anyone else it skips.

  test_machine_lock.py --nimbrel build/bin/nimbrel --sim build/lib/libch341sim.so \\
      --fault-adapter build/lib/libfault_adapter.so \\
      --undescribed-adapter build/lib/libundescribed_adapter.so [unittest arguments]
"""
import json
import os
import pathlib
import shutil
import subprocess
import tempfile

import cli_support as support
from cli_support import CliTest, after_update, patterned, random_flash

NOBODY = 65534
UIDS = {"root": 0, "nobody": NOBODY}
IMAGE = patterned(0x4000)


def stop(process):
    process.kill()
    process.communicate()


class Machine(CliTest):
    def setUp(self):
        if os.geteuid() != 0:
            support.skip(self, "only root can start a program as another user; not run as this user")
        self.shared = self.work("usb_latency_us=10000\n", random_flash(70))
        # Both users' programs drive the adapter in this state folder, sticky like /tmp: neither
        # may remove or replace the other's files there.
        self.sim = self.shared.sim
        self.sim.chmod(0o1777)
        (self.sim / "sim-flash.bin").chmod(0o666)
        self.shared.path.chmod(0o755)
        self.folders = {"root": self.shared, "nobody": self.work()}
        for user, work in self.folders.items():
            work.write("fw.bin", IMAGE)
            for path in [work.path, *work.path.rglob("*")]:
                os.chown(path, UIDS[user], UIDS[user], follow_symlinks=False)

    def command(self, who, *args):
        """nimbrel run by `who`, a user and its environment ("runtime": its own XDG_RUNTIME_DIR;
        "bare": CH341SIM_DIR alone), in that user's working folder."""
        user, environment = who
        work = self.folders[user]
        if environment == "runtime":
            runtime = pathlib.Path(tempfile.mkdtemp(prefix="nimbrel-runtime-"))
            self.addCleanup(shutil.rmtree, runtime, True)
            os.chown(runtime, UIDS[user], UIDS[user])
            env = dict(work.env, CH341SIM_DIR=str(self.sim), XDG_RUNTIME_DIR=str(runtime))
        else:
            env = {"CH341SIM_DIR": str(self.sim)}
        user_ids = {} if user == "root" else {"user": NOBODY, "group": NOBODY, "extra_groups": []}
        return dict(args=[support.NIMBREL, *args], cwd=work.path, env=env, text=True, **user_ids)

    def run_as(self, who, *args):
        return subprocess.run(**self.command(who, *args), capture_output=True, timeout=60)

    def writing(self, who, *args):
        """`nimbrel update` started by `who`, once it writes the flash: it holds the adapter."""
        process = subprocess.Popen(**self.command(who, "update", *args), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.addCleanup(stop, process)
        self.read_until(process, "write: ")
        return process

    def test_the_second_is_refused_whoever_and_wherever_it_is(self):
        rows = [
            ("root, then root without XDG_RUNTIME_DIR", ("root", "runtime"), ("root", "bare")),
            ("root, then nobody", ("root", "bare"), ("nobody", "runtime")),
            ("nobody, then root", ("nobody", "runtime"), ("root", "bare")),
        ]
        for name, first, second in rows:
            with self.subTest(name):
                before = self.shared.flash()
                running = self.writing(first, "fw.bin", "--model", "alpha_race", "--no-backup")
                refused = self.run_as(second, "update", "fw.bin", "--model", "beta_lite", "--json")
                self.expect_exit(refused, 3)
                holder = (f"the adapter is in use by nimbrel (process {running.pid}, working folder "
                          f"{self.folders[first[0]].path}) since ")
                self.assertIn(holder, json.loads(refused.stdout)["reason"])
                self.assertEqual(self.folders[second[0]].backups(), [], "the second read the flash during a write")
                self.assertEqual(running.wait(timeout=60), 0)
                self.expect_exit(self.run_as(second, "probe"), 0)
                self.expect_bytes(self.shared.flash(), after_update(before, IMAGE, 0x21))

    # Killed, a holder leaves its file, which the other user may neither write nor remove. It
    # blocks no one, and the words in it name no one: the next holder is named as the system
    # knows it.
    def test_a_file_left_by_a_killed_program_blocks_no_one(self):
        for left_by, taker in (("root", "nobody"), ("nobody", "root")):
            with self.subTest(f"{left_by}'s, then {taker}"):
                killed = self.writing((left_by, "bare"), "fw.bin", "--model", "alpha_race", "--no-backup")
                killed.kill()
                killed.wait()
                self.assertEqual((self.sim / "nimbrel-sim-0.lock").stat().st_uid, UIDS[left_by])
                before = self.shared.flash()
                holding = self.writing((taker, "bare"), "fw.bin", "--model", "beta_lite", "--no-backup")
                refused = self.run_as((left_by, "runtime"), "probe", "--json")
                self.expect_exit(refused, 3)
                self.assertRegex(json.loads(refused.stdout)["reason"],
                                 rf"^the adapter is in use by nimbrel \(process {holding.pid}\) \(waited 0 s\)$")
                self.assertEqual(holding.wait(timeout=60), 0)
                self.expect_bytes(self.shared.flash(), after_update(before, IMAGE, 0x50))
                self.expect_exit(self.run_as((left_by, "bare"), "probe"), 0)


if __name__ == "__main__":
    support.main()
