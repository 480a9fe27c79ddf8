#!/usr/bin/env python3
"""nimbrel on the host's file systems: backups and reads on vfat, and a disk that is full or
mounted read-only, which ends a command with status 2 (nothing on the flash changed, the host is
to be fixed), never with 1 (the flash may differ) or 4 (the network). Mounting takes root; each
test says when it skips.

  test_host.py --nimbrel build/bin/nimbrel --sim build/lib/libch341sim.so \
      --fault-adapter build/lib/libfault_adapter.so \
      --undescribed-adapter build/lib/libundescribed_adapter.so [unittest arguments]
"""
import json
import os
import shutil
import subprocess

import cli_support as support
from cli_support import BACKUP_SIZE, CliTest, after_update, patterned, random_flash


class Mounts(CliTest):
    def mount_vfat(self, work, folder):
        """A fresh 4 MiB vfat file system at `folder`: the kernel's through a loop device, else
        fusefat's through FUSE (a kernel without vfat; exFAT through FUSE behaves alike, with
        neither hard links nor a rename that refuses a target); unmounted at the end."""
        if os.geteuid() != 0:
            support.skip(self, "a file system is mounted by root only")
        if shutil.which("mkfs.vfat") is None:
            support.skip(self, "no mkfs.vfat (dosfstools)")
        image = work.path / "vfat.img"
        with open(image, "wb") as file:
            file.truncate(4 << 20)
        subprocess.run(["mkfs.vfat", str(image)], capture_output=True, check=True)
        mounted = self.mount(folder, "-o", "loop", str(image))
        if mounted.returncode != 0 and shutil.which("fusefat"):
            mounted = subprocess.run(["fusefat", "-o", "rw+", str(image), str(folder)], capture_output=True, text=True)
            if mounted.returncode == 0:
                self.addCleanup(subprocess.run, ["umount", str(folder)], check=True)
        if mounted.returncode != 0:
            support.skip(self, "no vfat here, through a loop device or FUSE: " + mounted.stderr.strip().splitlines()[0])

    def test_backups_and_reads_on_vfat(self):
        """vfat has no hard links, which the new file of a backup or a read used to go in place by."""
        before = random_flash(40)
        image = patterned(3000)
        work = self.work(flash=before)
        backups = work.path / "Data" / "Backup"
        self.mount_vfat(work, backups)
        work.write("fw.bin", image)
        done = work.run("update", "fw.bin", "--model", "alpha_race")
        self.expect_exit(done, 0)
        made = work.backups()
        self.assertEqual(len(made), 1)
        self.expect_bytes(made[0].read_bytes(), bytes(before[:BACKUP_SIZE]), "the backup")
        self.expect_bytes(work.flash(), after_update(before, image, 0x21))
        self.expect_exit(work.run("read", backups / "read.bin"), 0)
        self.expect_bytes((backups / "read.bin").read_bytes(), after_update(before, image, 0x21)[:BACKUP_SIZE], "read.bin")
        self.expect_exit(work.run("read", backups / "read.bin"), 2)
        self.assertEqual(sorted(p.name for p in backups.iterdir()),
                         sorted([made[0].name, made[0].name + ".record", "read.bin"]))

    def test_a_full_disk_is_the_hosts_to_fix(self):
        """A 256 KiB file system takes no 1 MiB read; the flash was only read, so status 2."""
        before = random_flash(41)
        work = self.work(flash=before)
        full = work.path / "full"
        mounted = self.mount(full, "-t", "tmpfs", "-o", "size=256k", "tmpfs")
        self.assertEqual(mounted.returncode, 0, mounted.stderr)
        done = work.run("read", full / "all.bin", "--all", "--json")
        self.expect_exit(done, 2)
        report = json.loads(done.stdout)
        self.assertEqual(report["outcome"], "bad input")
        self.assertIn("No space left on device", report["reason"])
        self.assertEqual(list(full.iterdir()), [], "a part of the read was left behind")
        self.expect_bytes(work.flash(), bytes(before))

    def test_a_read_only_folder_is_the_hosts_to_fix(self):
        """The working folder mounted read-only: a download or a refresh cannot store what it would
        fetch, which is no network failure."""
        rows = [
            # name, arguments, whether Data/Temp/ is there already
            ("download", ["download", "v1", "alpha_race"], False),
            ("download into the Data/Temp/ there", ["download", "v1", "alpha_race"], True),
            ("refresh", ["releases", "--refresh"], False),
        ]
        for name, args, temp in rows:
            with self.subTest(name):
                work = self.work()
                if temp:
                    (work.path / "Data/Temp").mkdir()
                (work.path / "Data/Github/releases.json").write_text(json.dumps([{"tag_name": "v1", "assets": [
                    {"browser_download_url": "https://127.0.0.1:1/alpha_race.zip"}]}]))
                env = dict(work.env, NIMBREL_TEST_ENDPOINTS="https://127.0.0.1:1,https://127.0.0.1:1,")
                stored = sorted((work.path / "Data").rglob("*"))
                self.assertEqual(self.mount_read_only(work.path).returncode, 0)
                done = work.run(*args, "--json", env=env)
                self.expect_exit(done, 2)
                report = json.loads(done.stdout)
                self.assertEqual(report["outcome"], "bad input")
                self.assertIn("Read-only file system", report["reason"])
                self.assertEqual(sorted((work.path / "Data").rglob("*")), stored)


if __name__ == "__main__":
    support.main()
