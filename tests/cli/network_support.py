#!/usr/bin/env python3
"""What the network tests of nimbrel share: the local HTTPS server with its release list, header,
archives and the answers of the fault rows, and what they look at in a working folder."""
import collections
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import zipfile

from cli_support import COMMON_PATH, HEADER, HERE, HTTPS_SERVER, RELEASES_PATH, CliTest, patterned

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


class Served(CliTest):
    """Tests against the local HTTPS server, one for the whole class."""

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


def catalogue_of(report):
    """The catalogue fields of releases --json, without the fields every command has."""
    return {key: report[key] for key in ("releases", "models")}
