#!/usr/bin/env python3
"""nimbrel's catalogue and archive commands against a local HTTPS server that answers wrong: each
row of the table a fault a server or a planted link can cause, after which the stored catalogue
files and everything outside ./Data/ must be as they were.

  test_network_faults.py --nimbrel build/bin/nimbrel --sim build/lib/libch341sim.so \
      --fault-adapter build/lib/libfault_adapter.so \
      --undescribed-adapter build/lib/libundescribed_adapter.so [unittest arguments]
"""
import fcntl
import json
import os
import pathlib

import cli_support as support
from cli_support import COMMON_PATH, HEADER, RELEASES_PATH, random_flash
from network_support import (FORGED, FORGED_UNTIMED, NOT_UTF8_HEADER, OLD_RELEASES, Fault, Served, link, make_archives,
                             outside_data, outside_file, stored, temp_entries)


class Faults(Served):
    def fault_rows(self):
        served = self.served / "root"

        def store_releases(text):
            return lambda work: (work.path / "Data/Github/releases.json").write_text(text)

        def expect(text):
            return lambda test, work, done: test.assertIn(text, done.stderr)

        def nothing_unpacked(test, work, done):
            test.assertEqual([name for name in temp_entries(work) if name != "fw.zip"], [])

        def first_of_two_names(test, work, done):
            test.assertEqual(pathlib.Path(done.stdout.strip()).read_bytes(), make_archives.member_content("same", "fw.bin"))

        def temp_links(work):
            for name in ("releases.json", "common"):
                link(work, f"Data/Temp/{name}", outside_file(work))

        def sub_link(work):
            (work.path / "outside").mkdir()
            link(work, "Data/Temp/sub", work.path / "outside")

        def notes_link(work):
            store_releases(self.releases_text)(work)
            link(work, "Data/Temp/notes.txt", outside_file(work))

        def notes_replaced(test, work, done):
            test.assertFalse((work.path / "Data/Temp/notes.txt").is_symlink())
            test.assertEqual((work.path / "Data/Temp/notes.txt").read_text(), "release notes\n")

        def json_models(models):
            return lambda test, work, done: test.assertEqual(json.loads(done.stdout)["models"], models)

        faults = store_releases((served / "faults.json").read_text())
        forged_list = json.dumps([{"tag_name": f"v1\n{FORGED}", "assets": [
            {"browser_download_url": f"https://h/\x1b[2J\n{FORGED}/alpha_race.zip"}]}])
        not_utf8 = lambda work: (work.path / "Data/Github/common").write_bytes(NOT_UTF8_HEADER)

        def controls_header(work):
            (work.path / "Data/Github/common").write_text(HEADER.replace("BETA_LITE", "BETA\x1b]0;x\x07\x1b[31mLITE"))
            (work.path / "img.bin").write_bytes(b"\x01" * 100)

        def held_by_forged_name(work):
            """The simulated adapter's lock, in its state folder, held by this process, whose words
            in it name it with terminal controls."""
            lock = open(work.sim / "nimbrel-sim-0.lock", "w")
            self.addCleanup(lock.close)
            lock.write(f"{os.getpid()}\nnimbrel\x1b]0;owned\x07 (process 1)\n")
            lock.flush()
            fcntl.flock(lock, fcntl.LOCK_EX)
        return [
            # A refresh stores both answers or neither, and only answers that are what they claim.
            Fault("a 200 with a moved notice and junk", ["releases", "--refresh"], 4, "files/moved", "files/moved",
                  check=expect("release list: the answer is no JSON array of releases; the stored release list and VTX header stay")),
            Fault("a good release list, the header 404", ["releases", "--refresh"], 4, raw="status/404/none",
                  check=expect("VTX header: HTTP 404; the stored release list and VTX header stay as they were")),
            Fault("a header without its start marker", ["releases", "--refresh"], 4, raw="files/nomarker",
                  check=expect("VTX header: the answer has no line")),
            Fault("a release list past 16 MiB in chunks", ["releases", "--refresh"], 4, f"chunked/large/{16 * make_archives.MiB + 1}",
                  check=expect("the answer is larger than 16 MiB")),
            Fault("links where the refresh used to write", ["releases", "--refresh"], 0, prepare=temp_links, stores=True),
            # What a download unpacks, and what it refuses.
            Fault("two names for one member", ["download", "faults", "same"], 0, prepare=faults, check=first_of_two_names),
            Fault("a member name with a forged line", ["download", "faults", "ctl"], 0, prepare=faults,
                  check=lambda test, work, done: test.assertEqual(temp_entries(work), ["fw.bin", "fw.zip"])),
            Fault("a link among the sub-folders", ["download", "faults", "sub"], 0, prepare=lambda work: (faults(work), sub_link(work))),
            Fault("a link at a member's place", ["download", "v1.1.0", "alpha_race"], 0, prepare=notes_link, check=notes_replaced),
            Fault("1001 empty members", ["download", "faults", "many"], 4, prepare=faults,
                  check=lambda test, work, done: test.assertEqual(temp_entries(work), ["fw.zip"])),
            Fault("an archive past 64 MiB", ["download", "faults", "big"], 4, prepare=faults,
                  check=lambda test, work, done: test.assertEqual(temp_entries(work), [])),
            *(Fault(f"a digest {kind}", ["download", tag, "alpha_race"], 4, prepare=faults,
                    check=lambda test, work, done: (nothing_unpacked(test, work, done),
                                                    test.assertIn("which is no SHA-256", done.stderr)))
              for kind, tag in [("of 63 digits", "d63"), ("with SHA256:", "dupper"), ("of sha512", "d512")]),
            # What comes from outside, printed.
            Fault("a tag and an address with a forged line", ["releases"], 0, prepare=store_releases(forged_list),
                  check=lambda test, work, done: test.assertIn("v1\\x0A2026-12-18", done.stdout)),
            Fault("a model name that is not UTF-8, as JSON", ["releases", "--json"], 0, prepare=not_utf8,
                  check=json_models([{"name": "alpha_race", "target_id": 0x21}, {"name": "alpha_race_v2", "target_id": 0x21},
                                     {"name": "bad\ufffdname", "target_id": 0x50}])),
            Fault("a model name with terminal controls, listed by a quiet update", ["update", "img.bin", "--model", "nosuch",
                  "--quiet"], 2, prepare=controls_header, check=expect("beta\\x1B]0;x\\x07\\x1B[31mlite")),
            Fault("a link at the log's place", ["releases"], 0,
                  prepare=lambda work: link(work, "Data/Log/NimbrelProgrammer.log", outside_file(work)),
                  check=expect("logging to standard error only")),
            Fault("a model name that is not UTF-8, probed", ["probe", "--json"], 0, prepare=not_utf8,
                  check=lambda test, work, done: test.assertEqual(json.loads(done.stdout)["models"], ["bad\ufffdname"])),
            Fault("a model name with terminal controls, probed", ["probe"], 0, prepare=controls_header,
                  check=lambda test, work, done: test.assertIn("models     beta\\x1B]0;x\\x07\\x1B[31mlite\n", done.stdout)),
            Fault("a lock holder with terminal controls, probed", ["probe"], 3, prepare=held_by_forged_name,
                  check=lambda test, work, done: test.assertIn("in use by nimbrel\\x1B]0;owned\\x07 (process 1)\n",
                                                               done.stdout)),
        ]

    def test_faults_from_the_network(self):
        for row in self.fault_rows():
            with self.subTest(row.name):
                work = self.pointed(self.work(flash=random_flash(1, 0x50)), f"{self.base}/{row.rest}", f"{self.base}/{row.raw}")
                (work.path / "Data/Github/releases.json").write_text(OLD_RELEASES)
                (work.path / "Data/Temp").mkdir(parents=True)
                if row.prepare:
                    row.prepare(work)
                before, outside = stored(work), outside_data(work)
                done = work.run(*row.args)
                self.expect_exit(done, row.code)
                if row.stores:
                    self.assertEqual(stored(work), {"releases.json": (self.served / "root" / RELEASES_PATH).read_bytes(),
                                                    "common": (self.served / "root" / COMMON_PATH).read_bytes()})
                else:
                    self.assertEqual(stored(work), before)
                self.assertEqual(outside_data(work), outside)
                shown = done.stdout + done.stderr + (work.path / "Data/Log/NimbrelProgrammer.log").read_text(errors="replace")
                self.assertFalse([line for line in shown.splitlines() if line.startswith((FORGED, FORGED_UNTIMED))])
                self.assertNotIn("\x1b", shown)
                if row.check:
                    row.check(self, work, done)


if __name__ == "__main__":
    support.main()
