#!/usr/bin/env python3
"""Makes firmware archives for the tests in the folder given as first argument: the online-load
set of the window tests, or, when names follow the folder, only those archives (the unpacker's
tests make the one each case needs; the largest takes seconds).

Some with Info-ZIP `zip`, some with python's zipfile (which can write the unsafe member names
that `zip` refuses). Each member holds member_content(archive, member name), which the tests
compute the same way; a member given a size holds that text over and over, cut at the size.
Large members are written in pieces, never held whole.
"""
import pathlib
import struct
import subprocess
import sys
import tempfile
import zipfile

MiB = 1 << 20


def member_content(archive: str, name: str) -> bytes:
    return (f"{archive}:{name}\n" * 50).encode()


def content_pieces(archive: str, name: str, size=None, unit=None):
    """The member's bytes in pieces of about 1 MiB: `unit` (member_content by default) once, or
    repeated up to `size` bytes."""
    unit = unit or member_content(archive, name)
    if size is None:
        yield unit
        return
    block = unit * max(1, MiB // len(unit))  # whole units, so that the pieces join seamlessly
    while size > 0:
        piece = block[:size]
        yield piece
        size -= len(piece)


def info_zip(out: pathlib.Path, archive: str, members: list, flags: list, sizes=None) -> None:
    sizes = sizes or {}
    with tempfile.TemporaryDirectory() as tmp:
        for name in members:
            path = pathlib.Path(tmp, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            with path.open("wb") as file:
                for piece in content_pieces(archive, name, sizes.get(name)):
                    file.write(piece)
        # -X: no extra file attributes.
        subprocess.run(["zip", "-q", "-X", *flags, str(out / f"{archive}.zip"), *members], cwd=tmp, check=True)


def python_zip(out: pathlib.Path, archive: str, members: list, compression: int, sizes=None, unit=None) -> None:
    sizes = sizes or {}
    with zipfile.ZipFile(out / f"{archive}.zip", "w", compression) as zf:
        for name in members:
            # ZipInfo keeps the name exactly as given, unsafe ones included.
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = compression
            with zf.open(info, "w") as member:
                if not name.endswith("/"):
                    for piece in content_pieces(archive, name, sizes.get(name), unit):
                        member.write(piece)


# Where a field sits in a member's local header and in its central directory entry.
HEADER_FIELDS = {"crc": (14, 16), "size": (22, 24)}  # size: unpacked


def patch_headers(out: pathlib.Path, archive: str, name: str, field: str, value: int) -> None:
    """Sets `field` of `name` to `value` in its local header and its central directory entry
    alike (so that the archive still opens); the member's data stays as it was."""
    path = out / f"{archive}.zip"
    local_at, central_at = HEADER_FIELDS[field]
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as zf:
        local = zf.getinfo(name).header_offset
        central = zf.start_dir
    struct.pack_into("<I", data, local + local_at, value)
    while data[central:central + 4] == b"PK\x01\x02":
        name_length, extra_length, comment_length = struct.unpack_from("<HHH", data, central + 28)
        if data[central + 46:central + 46 + name_length] == name.encode():
            struct.pack_into("<I", data, central + central_at, value)
        central += 46 + name_length + extra_length + comment_length
    path.write_bytes(data)


def subfolder_zip(out: pathlib.Path, archive: str) -> None:
    # -r adds the folder entry "images/" before its member.
    with tempfile.TemporaryDirectory() as tmp:
        pathlib.Path(tmp, "images").mkdir()
        pathlib.Path(tmp, "images", "vtx.bin").write_bytes(member_content(archive, "images/vtx.bin"))
        subprocess.run(["zip", "-q", "-X", "-r", str(out / f"{archive}.zip"), "images"], cwd=tmp, check=True)


def lying_zip(out: pathlib.Path, archive: str, liar_size: int, field: str, value: int) -> None:
    """good.bin, then liar.bin of `liar_size` bytes whose headers give `value` for `field`."""
    python_zip(out, archive, ["good.bin", "liar.bin"], zipfile.ZIP_DEFLATED, {"liar.bin": liar_size})
    patch_headers(out, archive, "liar.bin", field, value)


def many_empty_members(out: pathlib.Path, archive: str, count: int) -> None:
    with zipfile.ZipFile(out / f"{archive}.zip", "w") as zf:
        for i in range(count):
            zf.writestr(f"m{i:04}.bin", b"")


# The window's online loads: every one is served in each of its tests.
ONLINE = {
    "zip_stored": lambda out, a: info_zip(out, a, ["fw.bin"], ["-0"]),
    "zip_deflated": lambda out, a: info_zip(out, a, ["notes.txt", "fw.bin"], ["-9"]),
    "zip_subfolder": subfolder_zip,
    "py_stored": lambda out, a: python_zip(out, a, ["readme.txt", "fw.bin"], zipfile.ZIP_STORED),
    "py_deflated": lambda out, a: python_zip(out, a, ["a.bin", "b.bin", "fw.bin"], zipfile.ZIP_DEFLATED),
    "py_traversal_last": lambda out, a: python_zip(out, a, ["fw.bin", "../escape.bin"], zipfile.ZIP_DEFLATED),
    "py_unsafe_names": lambda out, a: python_zip(
        out, a, ["/abs.bin", "C:/drive.bin", "name:colon.bin", "..\\up.bin", "a/../../up2.bin", "dir/",
                 "sub\\win.bin", "dir\\"], zipfile.ZIP_DEFLATED),
    "py_all_unsafe": lambda out, a: python_zip(out, a, ["../a.bin", "/b.bin"], zipfile.ZIP_STORED),
    "not_a_zip": lambda out, a: (out / f"{a}.zip").write_bytes(b"this is no zip archive\n" * 10),
    # The last member, the firmware, holds no byte.
    "py_empty_firmware": lambda out, a: python_zip(out, a, ["notes.txt", "fw.bin"], zipfile.ZIP_STORED, {"fw.bin": 0}),
}

# The unpacker's own cases, made only by name: members past its limits (16 MiB a member, 64 MiB
# an archive, 1000 members), headers that lie, a name that is taken by a folder, two names for one
# file, names with control characters.
UNPACKER = {
    "zip_oversized_among_good": lambda out, a: info_zip(
        out, a, ["notes.txt", "big.bin", "edge.bin", "over.bin", "fw.bin"], ["-9"],
        {"big.bin": 17 * MiB, "edge.bin": 16 * MiB, "over.bin": 16 * MiB + 1}),
    # The last name holds a line break, which must not start a line of the log.
    "py_total_passes": lambda out, a: python_zip(
        out, a, ["notes.txt", "big.bin", "a.bin", "b.bin", "c.bin", "d.bin", "last\n.bin"], zipfile.ZIP_DEFLATED,
        {"big.bin": 17 * MiB, **{name: 15 * MiB for name in ["a.bin", "b.bin", "c.bin", "d.bin"]}}),
    "py_zero_gib": lambda out, a: python_zip(out, a, ["zeros.bin"], zipfile.ZIP_DEFLATED, {"zeros.bin": 1 << 30}, b"\0"),
    "py_claims_small": lambda out, a: lying_zip(out, a, 17 * MiB, "size", 1000),
    "py_claims_large": lambda out, a: lying_zip(out, a, 1000, "size", 1 << 30),
    "py_bad_checksum": lambda out, a: lying_zip(out, a, 1000, "crc", 0x12345678),
    "py_name_taken": lambda out, a: python_zip(out, a, ["x/y.bin", "x", "fw.bin"], zipfile.ZIP_DEFLATED),
    # Two names for one file, the second one damaged.
    "py_same_target": lambda out, a: (python_zip(out, a, ["fw.bin", "./fw.bin"], zipfile.ZIP_DEFLATED),
                                      patch_headers(out, a, "./fw.bin", "crc", 0x12345678)),
    # A line break and a terminal escape in names.
    "py_control_names": lambda out, a: python_zip(out, a, ["a\nb.bin", "esc\x1b[31m.bin", "good.bin"], zipfile.ZIP_STORED),
    "py_many_members": lambda out, a: many_empty_members(out, a, 1001),
}


def main() -> None:
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    archives = {**ONLINE, **UNPACKER}
    for archive in sys.argv[2:] or ONLINE:
        archives[archive](out, archive)


if __name__ == "__main__":
    main()
