#!/usr/bin/env python3
"""Makes the firmware archives of the online-load tests in the folder given as argument.

Some with Info-ZIP `zip`, some with python's zipfile (which can write the unsafe member names
that `zip` refuses). Each member holds member_content(archive, member name), which the test
computes the same way.
"""
import pathlib
import subprocess
import sys
import tempfile
import zipfile


def member_content(archive: str, name: str) -> bytes:
    return (f"{archive}:{name}\n" * 50).encode()


def info_zip(out: pathlib.Path, archive: str, members: list, flags: list) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        for name in members:
            path = pathlib.Path(tmp, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(member_content(archive, name))
        # -X: no extra file attributes.
        subprocess.run(["zip", "-q", "-X", *flags, str(out / f"{archive}.zip"), *members], cwd=tmp, check=True)


def python_zip(out: pathlib.Path, archive: str, members: list, compression: int) -> None:
    with zipfile.ZipFile(out / f"{archive}.zip", "w", compression) as zf:
        for name in members:
            # ZipInfo keeps the name exactly as given, unsafe ones included.
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = compression
            zf.writestr(info, b"" if name.endswith("/") else member_content(archive, name))


def main() -> None:
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    info_zip(out, "zip_stored", ["fw.bin"], ["-0"])
    info_zip(out, "zip_deflated", ["notes.txt", "fw.bin"], ["-9"])
    # -r adds the folder entry "images/" before its member.
    with tempfile.TemporaryDirectory() as tmp:
        pathlib.Path(tmp, "images").mkdir()
        pathlib.Path(tmp, "images", "vtx.bin").write_bytes(member_content("zip_subfolder", "images/vtx.bin"))
        subprocess.run(["zip", "-q", "-X", "-r", str(out / "zip_subfolder.zip"), "images"], cwd=tmp, check=True)
    python_zip(out, "py_stored", ["readme.txt", "fw.bin"], zipfile.ZIP_STORED)
    python_zip(out, "py_deflated", ["a.bin", "b.bin", "fw.bin"], zipfile.ZIP_DEFLATED)
    python_zip(out, "py_traversal_last", ["fw.bin", "../escape.bin"], zipfile.ZIP_DEFLATED)
    python_zip(out, "py_unsafe_names",
               ["/abs.bin", "C:/drive.bin", "name:colon.bin", "..\\up.bin", "a/../../up2.bin", "dir/",
                "sub\\win.bin", "dir\\"], zipfile.ZIP_DEFLATED)
    python_zip(out, "py_all_unsafe", ["../a.bin", "/b.bin"], zipfile.ZIP_STORED)
    (out / "not_a_zip.zip").write_bytes(b"this is no zip archive\n" * 10)


if __name__ == "__main__":
    main()
