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
import collections
import fcntl
import hashlib
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile


import cli_support as support
from cli_support import COMMON_PATH, HEADER, HERE, HTTPS_SERVER, RELEASES_PATH, CliTest, patterned, random_flash

sys.path.insert(0, str(HERE.parent / "window"))
import make_archives  # noqa: E402


# A line as the log writes it, hidden in what a server sends: it must never start a line. A member
# name has no colon (the unpacker refuses one), so it carries the line without its time.
FORGED = "2026-12-18T19:18:36.012+00:00 [ch341] INFO Update success"
FORGED_UNTIMED = FORGED.partition(" ")[2]
# The stored release list each fault row starts from (beside cli_support.HEADER).
OLD_RELEASES = json.dumps([{"tag_name": "v0.1", "assets": []}])
# A model name of the VTX header that is not UTF-8.
NOT_UTF8_HEADER = HEADER.encode().replace(b"BETA_LITE", b"BAD\xffNAME")


def make_archive(path):
    """Two members; the one written last is the firmware."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("notes.txt", "release notes\n")
        archive.writestr("fw.bin", patterned(4000))


def serve_faults(root, base, digest):
    """What the fault rows fetch: answers that are no catalogue, archives that must not unpack as
    they say, and a release list of them (stored by the rows that download)."""
    files = f"{base}/files"
    for folder, releases, common in [("moved", '{"message": "Moved Permanently"}', "<html>junk</html>\n"),
                                     ("nomarker", None, "#if defined ALPHA_RACE\n#define VTX_ID 0x21\n#endif\n")]:
        for path, text in [(RELEASES_PATH, releases), (COMMON_PATH, common)]:
            if text is not None:
                (root / folder / path).parent.mkdir(parents=True, exist_ok=True)
                (root / folder / path).write_text(text)
    archives = root / "faults"
    archives.mkdir()
    make_archives.UNPACKER["py_same_target"](archives, "same")
    make_archives.UNPACKER["py_many_members"](archives, "many")
    make_archives.python_zip(archives, "ctl", ["fw.bin", f"x\n{FORGED_UNTIMED}\n.bin"], zipfile.ZIP_STORED)
    make_archives.python_zip(archives, "sub", ["sub/x.bin", "fw.bin"], zipfile.ZIP_STORED)
    alpha = f"{files}/archives/alpha_race.zip"
    (root / "faults.json").write_text(json.dumps([
        {"tag_name": "faults", "assets": [
            *({"browser_download_url": f"{files}/faults/{name}.zip", "digest": None} for name in ["same", "many", "ctl", "sub"]),
            {"browser_download_url": f"{base}/large/{64 * make_archives.MiB + 1}/big.zip", "digest": None}]},
        {"tag_name": "d63", "assets": [{"browser_download_url": alpha, "digest": "sha256:" + digest[1:]}]},
        {"tag_name": "dupper", "assets": [{"browser_download_url": alpha, "digest": "SHA256:" + digest}]},
        {"tag_name": "d512", "assets": [{"browser_download_url": alpha, "digest": "sha512:" + digest * 2}]},
    ]))


def outside_data(work):
    """Everything in the working folder but ./Data/: each file's bytes, each link's target."""
    found = {}
    for folder, dirs, names in os.walk(work.path):
        for name in dirs + names:
            path = pathlib.Path(folder, name)
            relative = path.relative_to(work.path)
            if relative.parts[0] == "Data":
                continue
            found[relative] = (f"link {os.readlink(path)}" if path.is_symlink()
                               else "folder" if path.is_dir() else path.read_bytes())
        dirs[:] = [d for d in dirs if d != "Data" or folder != str(work.path)]
    return found


def stored(work):
    return {name: (work.path / "Data/Github" / name).read_bytes() for name in ("releases.json", "common")}


def temp_entries(work):
    return sorted(p.name for p in (work.path / "Data/Temp").iterdir()) if (work.path / "Data/Temp").is_dir() else []


def outside_file(work):
    """A file outside ./Data/ for links to point at."""
    (work.path / "outside.txt").write_text(OLD_RELEASES)
    return work.path / "outside.txt"


def link(work, name, target):
    path = work.path / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.unlink(missing_ok=True)
    path.symlink_to(target)


# A row: the command, its exit status, where the release list and the header come from (below the
# server's base address), what the working folder holds first, and what must hold after. Every
# row also requires the stored catalogue files unchanged (unless it `stores`), nothing outside
# ./Data/ changed, no line of the output or the log that a server's text started, no escape
# character anywhere.
Fault = collections.namedtuple("Fault", "name args code rest raw prepare check stores",
                               defaults=("files", "files", None, None, False))


class Network(CliTest):
    @classmethod
    def setUpClass(cls):
        cls.served = pathlib.Path(tempfile.mkdtemp(prefix="nimbrel-cli-served-"))
        cls.server = subprocess.Popen(
            [sys.executable, str(HTTPS_SERVER), "--root", str(cls.served / "root"), "--certs", str(cls.served / "certs"),
             "--requests", str(cls.served / "requests.log")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = cls.server.stdout.readline().split()[1]
        cls.base = f"https://127.0.0.1:{port}"
        files = f"{cls.base}/files"
        root = cls.served / "root"
        (root / "archives").mkdir(parents=True)
        make_archive(root / "archives" / "alpha_race.zip")
        digest = hashlib.sha256((root / "archives" / "alpha_race.zip").read_bytes()).hexdigest()
        (root / RELEASES_PATH).parent.mkdir(parents=True)
        cls.releases_text = json.dumps([
            {"tag_name": "v1.1.0", "assets": [
                {"browser_download_url": f"{files}/archives/alpha_race.zip", "digest": f"sha256:{digest}"},
                {"browser_download_url": f"{files}/archives/sha256sums.txt", "digest": None},
                {"browser_download_url": f"{files}/archives/beta_lite.zip", "digest": None}]},
            {"tag_name": "v1.0.0", "assets": []},
            # The same archive under a digest it does not have: a swapped or corrupted upload.
            {"tag_name": "v0.9.0", "assets": [
                {"browser_download_url": f"{files}/archives/alpha_race.zip", "digest": "sha256:" + "0" * 64}]},
        ])
        (root / RELEASES_PATH).write_text(cls.releases_text)
        (root / COMMON_PATH).parent.mkdir(parents=True)
        (root / COMMON_PATH).write_text(HEADER.replace("0x50", "0x51"))
        serve_faults(root, cls.base, digest)
        cls.expected = {
            "releases": [
                {"tag": "v1.1.0", "archives": [
                    {"model": "alpha_race", "address": f"{files}/archives/alpha_race.zip", "sha256": digest,
                     "digest": f"sha256:{digest}"},
                    {"model": "beta_lite", "address": f"{files}/archives/beta_lite.zip", "sha256": None,
                     "digest": None}]},
                {"tag": "v1.0.0", "archives": []},
                {"tag": "v0.9.0", "archives": [
                    {"model": "alpha_race", "address": f"{files}/archives/alpha_race.zip", "sha256": "0" * 64,
                     "digest": "sha256:" + "0" * 64}]}],
            "models": [{"name": "alpha_race", "target_id": 0x21}, {"name": "alpha_race_v2", "target_id": 0x21},
                       {"name": "beta_lite", "target_id": 0x51}],
        }

    @classmethod
    def tearDownClass(cls):
        cls.server.stdin.close()
        cls.server.wait(timeout=10)
        shutil.rmtree(cls.served, ignore_errors=True)

    def pointed(self, work, base=None, raw=None):
        """The release list from `base`, the VTX header from `raw` (default: `base`)."""
        base = base or f"{self.base}/files"
        work.env["NIMBREL_TEST_ENDPOINTS"] = f"{base},{raw or base},{self.served / 'certs' / 'ca.pem'}"
        return work

    def refreshed(self):
        work = self.pointed(self.work())
        self.expect_exit(work.run("releases", "--refresh"), 0)
        return work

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
                for line in running.stderr:
                    if "INFO fetch https://" in line:
                        break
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


def catalogue_of(report):
    """The catalogue fields of releases --json, without the fields every command has."""
    return {key: report[key] for key in ("releases", "models")}


if __name__ == "__main__":
    support.main()
