#!/usr/bin/env python3
"""What a Windows operator reads in a download, who has nothing but the download: README.txt,
dll\\README.txt and the manual pages name only files the download has (or that the operator brings
and the programs make, named as such), link nowhere, and say nothing that holds on Linux alone.

  check_download.py ZIP

One ok/FAIL line per check; the exit status is 1 when any check failed.
"""
import fnmatch
import re
import sys
import zipfile

# Names a text may give that are not in the download: the maker's two library files, which the
# operator brings; what the programs and the simulated adapter make in the working folder; the
# installer's uninstaller. A .bin file of no folder is the operator's own (an image, a backup), and
# a name that begins "-" the end of a download's name ("-win64.zip").
BROUGHT_OR_MADE = {
    "CH341DLL.DLL", "CH341DLLA64.DLL", "Uninstall.exe", "NimbrelProgrammer.log", "NimbrelProgrammer.log.1",
    "sim.conf", "sim-flash.bin", "sim-status", "fw.zip", "releases.json", "releases.etag",
}
# Folders of the working folder that the programs make.
MADE_FOLDERS = ("Data\\",)
# What holds on Linux alone, or names the repository's guides and pictures.
FOREIGN = re.compile(r"/usr/|~/\.local|\$XDG|XDG_|udev|sudo|\bapt\b|scripts/|\.so\b|/tmp/|SIGHUP|SIGTERM|flock|"
                     r"\.md\b|\.png\b|\]\(|<!--|```|\./dll/|\./Data/|man nimbrel")
# Absolute paths and the environment's are the operator's machine, not the download.
ABSOLUTE = re.compile(r'"(?:[A-Za-z]:|\$env:\w+)\\[^"]*"|[A-Za-z]:\\\S*|%\w+%\\?\S*|\$env:\S*')
# A name of a file (with the folders it lies in) or of a folder, as the texts write them.
NAME = re.compile(r"(?<![\w\\.$%-])(?:\.\\)?((?:[\w*-]+\\)*(?:[\w*.-]+\.(?:txt|exe|dll|DLL|bin|zip|conf|log|json|etag)"
                  r"(?:\.1)?|[\w-]+\\))(?![\w\\])")

failed = False


def report(ok, what):
    global failed
    failed |= not ok
    print(f"{'ok  ' if ok else 'FAIL'} {what}")


def named(text):
    """The names of files and folders the text gives, relative to the download's folder."""
    return {match.group(1) for match in NAME.finditer(ABSOLUTE.sub(" ", text))}


def in_download(name, files, folders):
    if name.endswith("\\"):
        return name in folders or name.startswith(MADE_FOLDERS)
    leaf = name.rsplit("\\", 1)[-1]
    if name.startswith("-") or ("\\" not in name and name.endswith(".bin")):
        return True
    if "*" in name:
        return any(fnmatch.fnmatchcase(file.rsplit("\\", 1)[-1] if "\\" not in name else file, name) for file in files)
    if "\\" in name:
        return name in files or name.startswith(MADE_FOLDERS) or (name.startswith("dll\\") and leaf in BROUGHT_OR_MADE)
    return leaf in BROUGHT_OR_MADE or any(file.rsplit("\\", 1)[-1] == leaf for file in files)


def main():
    archive = zipfile.ZipFile(sys.argv[1])
    top = archive.namelist()[0].split("/")[0] + "/"
    entries = [name[len(top):].replace("/", "\\") for name in archive.namelist() if name != top]
    files = {entry for entry in entries if not entry.endswith("\\")}
    folders = {entry for entry in entries if entry.endswith("\\")}
    for page in ("README.txt", "dll\\README.txt", "manual\\nimbrel.txt", "manual\\nimbrel-programmer.txt"):
        if top + page.replace("\\", "/") not in archive.namelist():
            report(False, f"the download has no {page}")
            continue
        text = archive.read(top + page.replace("\\", "/")).decode("utf-8-sig")
        foreign = sorted({match.group(0) for match in FOREIGN.finditer(text)})
        report(not foreign, f"{page} says nothing of Linux, links nowhere and names no guide of the repository"
                            + (f": {' '.join(foreign)}" if foreign else ""))
        missing = sorted(name for name in named(text) if not in_download(name, files, folders))
        report(not missing, f"{page} names only what the download has, or the maker's files and what the programs make"
                            + (f": not so {' '.join(missing)}" if missing else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
