#!/usr/bin/env python3
"""build/bin/nimbrel's catalogue and archive commands (releases, download) against a local HTTPS
server, tests/support/https_server.py, each run in a fresh working folder as test_cli.py makes them.

  test_network.py --nimbrel build/bin/nimbrel --sim build/lib/libch341sim.so \
      --fault-adapter build/lib/libfault_adapter.so \
      --undescribed-adapter build/lib/libundescribed_adapter.so [unittest arguments]

nimbrel is pointed at the server with NIMBREL_TEST_ENDPOINTS="<release list base>,<raw file
base>,<CA file>", which the program reads only when it is set; it exists for these tests and is
not for users.
"""
import hashlib
import json
import signal
import time

import cli_support as support
from cli_support import COMMON_PATH, HEADER, RELEASES_PATH, patterned
from network_support import OLD_RELEASES, Served, catalogue_of, stored, temp_entries


class Network(Served):
    def test_refresh_stores_the_catalogue_and_prints_it(self):
        work = self.pointed(self.work())
        done = work.run("releases", "--refresh", "--json")
        self.expect_exit(done, 0)
        self.assertEqual(catalogue_of(json.loads(done.stdout)), self.expected)
        self.assertEqual((work.path / "Data/Github/common").read_text(), HEADER.replace("0x50", "0x51"))
        # Stored: the same without a network, and as text.
        offline = self.pointed(work, "https://127.0.0.1:1")
        self.assertEqual(catalogue_of(json.loads(offline.run("releases", "--json").stdout)), self.expected)
        text = offline.run("releases")
        self.expect_exit(text, 0)
        self.assertIn(f"v1.1.0\n  alpha_race       {self.base}/files/archives/alpha_race.zip\n", text.stdout)
        self.assertIn("v1.0.0\n  (no archives)\n", text.stdout)

    def test_a_digest_is_listed_as_published_however_deep(self):
        """One nested deeper than the reader takes apart comes as its JSON text."""
        rows = [
            ("two arrays deep", 2, [["sha256:0"]]),
            ("200,000 arrays deep", 200_000, None),
        ]
        for name, depth, value in rows:
            with self.subTest(name):
                digest = "[" * depth + '"sha256:0"' + "]" * depth
                work = self.work()
                (work.path / "Data/Github/releases.json").write_text(
                    '[{"tag_name": "v1", "assets": [{"browser_download_url": "https://h/alpha_race.zip", "digest": '
                    + digest + "}]}]")
                done = work.run("releases", "--json")
                self.expect_exit(done, 0)
                archive = json.loads(done.stdout)["releases"][0]["archives"][0]
                self.assertEqual((archive["digest"], archive["sha256"]), (value or digest, None))
                text = work.run("releases")
                self.expect_exit(text, 0)
                self.assertIn("sha256 (none: the release list gives " + json.dumps(value or digest, separators=(",", ":")),
                              text.stdout)

    def test_a_failed_refresh_keeps_the_stored_files(self):
        work = self.pointed(self.work(), f"{self.base}/nothing-here")
        stored = (work.path / "Data/Github/common").read_bytes()
        done = work.run("releases", "--refresh", "--json")
        self.expect_exit(done, 4)
        self.assertEqual(json.loads(done.stdout)["outcome"], "network")
        self.assertEqual((work.path / "Data/Github/common").read_bytes(), stored)
        self.assertFalse((work.path / "Data/Github/releases.json").exists())

    def test_download(self):
        rows = [
            ("an archive", "v1.1.0", "alpha_race", 0),
            ("an archive the server does not have", "v1.1.0", "beta_lite", 4),
            ("an archive whose published digest differs", "v0.9.0", "alpha_race", 4),
            ("a model the release lacks", "v1.0.0", "alpha_race", 2),
            ("a release the catalogue lacks", "v9", "alpha_race", 2),
        ]
        for name, release, model, code in rows:
            with self.subTest(name):
                work = self.refreshed()
                done = work.run("download", release, model)
                self.expect_exit(done, code)
                if code != 0:
                    self.assertEqual(done.stdout, "")
                    self.assertFalse((work.path / "Data" / "Temp" / "fw.bin").exists(), "something was unpacked")
                    if code == 4:
                        self.assertIn("Download failed: archive: ", done.stderr)
                    continue
                firmware = work.path / "Data" / "Temp" / "fw.bin"
                self.assertEqual(done.stdout, f"{firmware}\n")
                self.assertEqual(firmware.read_bytes(), patterned(4000))
                self.assertEqual((work.path / "Data/Temp/notes.txt").read_text(), "release notes\n")


    def test_download_copies_the_firmware_where_asked(self):
        work = self.refreshed()
        (work.path / "bench").mkdir()
        done = work.run("download", "v1.1.0", "alpha_race", "-o", "bench/alpha.bin", "--json")
        self.expect_exit(done, 0)
        report = json.loads(done.stdout)
        self.assertEqual(report["output"], str(work.path / "bench" / "alpha.bin"))
        self.assertEqual((work.path / "bench" / "alpha.bin").read_bytes(), patterned(4000))
        self.assertEqual(report["firmware_sha256"], hashlib.sha256(patterned(4000)).hexdigest())
        # A file there, or a link, is kept, and nothing is fetched; with --force it is replaced,
        # not written through; a folder there is refused all the same.
        outside = work.path / "outside.bin"
        outside.write_bytes(b"keep")
        (work.path / "bench" / "linked.bin").symlink_to(outside)
        (work.path / "bench" / "folder.bin").mkdir()
        rows = [
            ("a file", "alpha.bin", [], 2, "alpha.bin exists already; --force replaces it"),
            ("a link", "linked.bin", [], 2, "linked.bin exists already; --force replaces it"),
            ("a folder, forced", "folder.bin", ["--force"], 2, "folder.bin is a folder; name a file to write"),
            ("a link, forced", "linked.bin", ["--force"], 0, None),
        ]
        for name, file, args, code, said in rows:
            with self.subTest(name):
                (work.path / "bench" / "alpha.bin").write_bytes(b"mine")
                start = self.requests_so_far()
                done = work.run("download", "v1.1.0", "alpha_race", "-o", f"bench/{file}", *args)
                self.expect_exit(done, code)
                self.assertEqual(outside.read_bytes(), b"keep")
                if code == 0:
                    self.assertFalse((work.path / "bench" / file).is_symlink())
                    self.assertEqual((work.path / "bench" / file).read_bytes(), patterned(4000))
                    continue
                self.assertIn(said, done.stderr)
                self.assertEqual(self.requests_since(start), [], "something was fetched")
                self.assertEqual((work.path / "bench" / "alpha.bin").read_bytes(), b"mine")
                self.assertTrue((work.path / "bench" / "linked.bin").is_symlink())
                self.assertEqual(sorted(p.name for p in (work.path / "bench").iterdir()),
                                 ["alpha.bin", "folder.bin", "linked.bin"])

    def requests_since(self, start):
        """The requests the server took after `start` lines of its list: (host, path, authorization,
        if-none-match) each."""
        lines = (self.served / "requests.log").read_text().splitlines()[start:]
        return [tuple(line.split("\t")) for line in lines]

    def requests_so_far(self):
        listed = self.served / "requests.log"
        return len(listed.read_text().splitlines()) if listed.exists() else 0

    def test_the_token_goes_to_the_api_host_alone(self):
        secret = "ghp_secret-token-for-the-test"
        port = self.base.rsplit(":", 1)[1]
        rows = [
            # name, environment, the release list's base, what the release list request carries, and a redirect's
            ("NIMBREL_GITHUB_TOKEN", {"NIMBREL_GITHUB_TOKEN": secret, "GITHUB_TOKEN": "other"}, "files",
             f"Bearer {secret}", None),
            ("GITHUB_TOKEN", {"GITHUB_TOKEN": secret}, "files", f"Bearer {secret}", None),
            ("no token", {}, "files", "-", None),
            # A redirect to another host name takes the request on without the token.
            ("a redirect to another host", {"NIMBREL_GITHUB_TOKEN": secret}, "to-host/localhost/files",
             f"Bearer {secret}", "-"),
        ]
        for name, env, rest, first, redirected in rows:
            with self.subTest(name):
                work = self.pointed(self.work(), f"{self.base}/{rest}", f"{self.base}/files")
                for key in ("NIMBREL_GITHUB_TOKEN", "GITHUB_TOKEN"):
                    work.env.pop(key, None)
                work.env.update(env)
                start = self.requests_so_far()
                done = work.run("releases", "--refresh")
                self.expect_exit(done, 0)
                seen = self.requests_since(start)
                releases = [r for r in seen if r[1].endswith(RELEASES_PATH)]
                self.assertEqual(releases[0][2], first)
                if redirected is not None:
                    self.assertEqual(releases[1][0], f"localhost:{port}")
                    self.assertEqual(releases[1][2], redirected)
                # The VTX header comes from the raw-file service: never with the token.
                self.assertEqual([r[2] for r in seen if r[1].endswith(COMMON_PATH)], ["-"])
                log = (work.path / "Data/Log/NimbrelProgrammer.log").read_text()
                self.assertNotIn(secret, log + done.stderr + done.stdout)
                self.assertEqual("with the API token" in log, bool(env))

    def test_an_unchanged_release_list_costs_no_download(self):
        work = self.pointed(self.work(), f"{self.base}/etag/v7/files", f"{self.base}/files")
        self.expect_exit(work.run("releases", "--refresh"), 0)
        record = f'"v7"\nsha256:{hashlib.sha256(self.releases_text.encode()).hexdigest()}\n'
        self.assertEqual((work.path / "Data/Github/releases.etag").read_text(), record)
        before = stored(work)
        times = {name: (work.path / "Data/Github" / name).stat().st_mtime_ns for name in ("releases.json", "common")}
        start = self.requests_so_far()
        again = work.run("releases", "--refresh", "--json")
        self.expect_exit(again, 0)
        self.assertEqual(catalogue_of(json.loads(again.stdout)), self.expected)
        self.assertEqual([r[3] for r in self.requests_since(start) if r[1].endswith(RELEASES_PATH)], ['"v7"'])
        self.assertEqual(stored(work), before)
        self.assertEqual({name: (work.path / "Data/Github" / name).stat().st_mtime_ns for name in times}, times)
        self.assertIn("not modified since the stored copy (HTTP 304)", again.stderr)
        # A changed header is stored beside the release list the 304 kept.
        changed = self.pointed(work, f"{self.base}/etag/v7/files", f"{self.base}/status/200/changed-header")
        (self.served / "root" / "changed-header").write_text(HEADER.replace("0x21", "0x22"))
        self.expect_exit(changed.run("releases", "--refresh"), 0)
        self.assertEqual((work.path / "Data/Github/releases.json").read_bytes(), before["releases.json"])
        self.assertEqual((work.path / "Data/Github/common").read_text(), HEADER.replace("0x21", "0x22"))
        self.assertEqual((work.path / "Data/Github/releases.etag").read_text(), record)

    def test_the_etag_is_sent_only_for_the_list_it_came_with(self):
        rows = [
            ("a list put there by hand", OLD_RELEASES.encode()),
            ("a damaged list", self.releases_text.encode()[:40]),
        ]
        for name, replaced in rows:
            with self.subTest(name):
                work = self.pointed(self.work(), f"{self.base}/etag/v7/files", f"{self.base}/files")
                self.expect_exit(work.run("releases", "--refresh"), 0)
                (work.path / "Data/Github/releases.json").write_bytes(replaced)
                start = self.requests_so_far()
                again = work.run("releases", "--refresh", "--json")
                self.expect_exit(again, 0)
                # Asked for without the condition, so the service's list is stored again.
                self.assertEqual([r[3] for r in self.requests_since(start) if r[1].endswith(RELEASES_PATH)], ["-"])
                self.assertEqual((work.path / "Data/Github/releases.json").read_text(), self.releases_text)
                self.assertEqual(catalogue_of(json.loads(again.stdout)), self.expected)

    def test_a_stop_request_ends_a_fetch(self):
        stalled = f"{self.base}/stall/archives/alpha_race.zip"
        rows = [
            # name, arguments, the release list's base, the signal
            ("Ctrl+C while the release list is awaited", ["releases", "--refresh"], f"{self.base}/slow/20000/files",
             signal.SIGINT),
            ("SIGTERM while an archive stalls", ["download", "v1", "alpha_race"], f"{self.base}/files", signal.SIGTERM),
        ]
        for name, args, base, sig in rows:
            with self.subTest(name):
                work = self.pointed(self.work(), base)
                (work.path / "Data/Github/releases.json").write_text(json.dumps([{"tag_name": "v1", "assets": [
                    {"browser_download_url": stalled, "digest": None}]}]))
                before = stored(work)
                running = work.start(*args, "--json")
                self.read_until(running, "INFO fetch https://")
                time.sleep(0.5)
                self.assertIsNone(running.poll(), "the fetch had ended before the signal")
                sent = time.monotonic()
                running.send_signal(sig)
                stdout, stderr = running.communicate(timeout=15)
                self.assertLess(time.monotonic() - sent, 5, "the fetch went on after the stop request")
                self.assertEqual(running.returncode, 130, stderr)
                self.assertEqual(json.loads(stdout)["outcome"], "stopped")
                self.assertIn("failed: stopped", stderr)
                self.assertEqual(stored(work), before)
                self.assertEqual(temp_entries(work), [])


if __name__ == "__main__":
    support.main()
