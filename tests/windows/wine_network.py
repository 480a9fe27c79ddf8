#!/usr/bin/env python3
"""The catalogue over libcurl and Schannel, under wine: nimbrel.exe refreshes the release list and
the VTX header from a local HTTPS server and downloads, checks and unpacks an archive.

  wine_network.py --loader /usr/lib/wine/wine64 --nimbrel C:\\...\\nimbrel.exe --work FOLDER

Schannel under wine trusts any certificate by itself, so the fetches get the server's throw-away
CA (CURLOPT_CAINFO), with which curl checks the chain and the name itself. curl 7.88's Schannel
code matches host names only, never addresses: the server's certificate is made out to
nimbrel.test, which CURLOPT_RESOLVE maps to 127.0.0.1; reached as wrong.test (mapped the same
way) its certificate must be refused. The test hook NIMBREL_TEST_ENDPOINTS carries all of it.

One ok/FAIL line per check; the exit status is 1 when any failed.
"""
import argparse
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import zipfile

# What the command line's network tests use, imported without leaving compiled files in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "cli"))
from cli_support import COMMON_PATH, HTTPS_SERVER, RELEASES_PATH, patterned  # noqa: E402

HOST = "nimbrel.test"
OTHER_HOST = "wrong.test"
RELEASE = "v9.0.0"
MODEL = "alpha_race"
# The firmware's name in the archive, in German, Cyrillic and CJK letters (zip keeps it in UTF-8).
FIRMWARE = "Jörg-Прошивка-固件.bin"
HEADER = """/* define VTX ID start */
#if defined ALPHA_RACE
#define VTX_ID 0x21
#else
#define VTX_ID 0x00
#endif
/* define VTX ID end */
"""
failed = 0


def check(ok, what):
    global failed
    failed += 0 if ok else 1
    print(f"{'ok  ' if ok else 'FAIL'} {what}", flush=True)


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def serve(root, port):
    """The release list with one archive (its digest published) and the VTX header, served below
    https://HOST:PORT/files/."""
    image = patterned(4096)
    archive = root / "archives" / f"{MODEL}.zip"
    archive.parent.mkdir(parents=True)
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as zipped:
        zipped.writestr(f"{MODEL}/{FIRMWARE}", image)
    digest = hashlib.sha256(archive.read_bytes()).hexdigest()
    releases = [{"tag_name": RELEASE, "name": RELEASE, "prerelease": False, "assets": [
        {"name": f"{MODEL}.zip", "digest": f"sha256:{digest}",
         "browser_download_url": f"https://{HOST}:{port}/files/archives/{MODEL}.zip"}]}]
    for path, text in ((RELEASES_PATH, json.dumps(releases)), (COMMON_PATH, HEADER)):
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)
    return image, digest


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--loader", required=True, help="wine64 or wine (32-bit)")
    parser.add_argument("--nimbrel", required=True, help="nimbrel.exe as a Windows path")
    parser.add_argument("--work", required=True, type=pathlib.Path, help="an empty working folder")
    args = parser.parse_args()
    # A working folder has dll\: nimbrel.exe started in one without works in %LOCALAPPDATA%.
    (args.work / "dll").mkdir(exist_ok=True)

    served = pathlib.Path(tempfile.mkdtemp(prefix="nimbrel-wine-served-"))
    server = subprocess.Popen([sys.executable, str(HTTPS_SERVER), "--root", str(served / "root"),
                               "--certs", str(served / "certs"), "--name", HOST],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline().split()[1])
        image, digest = serve(served / "root", port)
        ca = windows_path(served / "certs" / "ca.pem")
        addresses = f"{HOST}:{port}:127.0.0.1,{OTHER_HOST}:{port}:127.0.0.1"

        def nimbrel(host, *words):
            base = f"https://{host}:{port}/files"
            env = {"NIMBREL_TEST_ENDPOINTS": f"{base},{base},{ca},{addresses}"}
            return subprocess.run([args.loader, args.nimbrel, *words, "--quiet"], cwd=args.work, capture_output=True,
                                  text=True, timeout=120, env={**os.environ, **env})

        done = nimbrel(HOST, "releases", "--refresh", "--json")
        listed = json.loads(done.stdout) if done.returncode == 0 else {}
        archives = [a for r in listed.get("releases", []) if r["tag"] == RELEASE for a in r["archives"]]
        check(done.returncode == 0 and [a["sha256"] for a in archives] == [digest],
              f"nimbrel.exe releases --refresh over Schannel from https://{HOST}: {RELEASE} with its archive's digest"
              f" (exit {done.returncode}{', ' + done.stderr.strip() if done.returncode else ''})")
        check((args.work / "Data" / "Github" / "common").read_text() == HEADER if done.returncode == 0 else False,
              "the VTX header is stored in Data\\Github\\common")

        done = nimbrel(HOST, "download", RELEASE, MODEL)
        firmware = args.work / "Data" / "Temp" / MODEL / FIRMWARE
        check(done.returncode == 0 and done.stdout.strip() == windows_path(firmware)
              and firmware.is_file() and firmware.read_bytes() == image,
              f"nimbrel.exe download: the archive fetched, its SHA-256 checked, {FIRMWARE} unpacked and named as it is"
              f" (exit {done.returncode}{', ' + done.stderr.strip() if done.returncode else ''})")

        done = nimbrel(OTHER_HOST, "releases", "--refresh")
        check(done.returncode == 4 and OTHER_HOST in done.stderr and "certificate" in done.stderr,
              f"a certificate made out to {HOST} is refused when the server is reached as {OTHER_HOST}"
              f" (exit {done.returncode}: {done.stderr.strip()})")
    finally:
        server.stdin.close()
        server.wait(timeout=10)
        shutil.rmtree(served, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
