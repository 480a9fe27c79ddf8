#!/usr/bin/env python3
"""The Windows window program under wine in Xvfb, driven with xdotool at the controls' pixel
positions like the Linux end-to-end runs (tests/e2e/e2e_session.py, whose session it extends), on the
simulated adapter built as the target's CH341DLL.DLL.

  wine_window.py --case window --loader /usr/lib/wine/wine64 --prefix PREFIX \
                 --program PREFIX/drive_c/<unpacked zip>/NimbrelProgrammer.exe --sim CH341DLL.DLL \
                 --artifacts DIR --version 1.0.2

Cases:
  window     the unpacked program in a fresh working folder named in German, Cyrillic and CJK
             letters, its dll\\ empty: the window at its size with its title, PROG grey with its
             tool tip readable and wrapped; the simulated adapter copied into dll\\ while the window
             runs: PROG green within two seconds, then VTX, PROG's tool tip readable on the green,
             a model picked,
             a local file of such a name loaded through the Windows file dialog, "Update",
             "Update success", the flash holds the image and the target id, the log names the
             folder and the file as they are; then the flash taken off (flash=0): VTX grey, its
             tool tip readable; closing the window ends the process
  installed  the installed program started through the Start-menu entry of all users: the
             first start makes %LOCALAPPDATA%\\NimbrelProgrammer with its dll\\ and the note
             dll\\README.txt and works there (its log is there), PROG grey; the simulated adapter
             copied into that dll\\ while the window runs: PROG green within two seconds, then
             VTX; closing the window ends the process
  setup      the installer clicked through as a user does (--setup): no line naming the
             installer's maker under its pages, a finish page offering "Start Nimbrel
             Programmer", which started by "Finish" works in the user's folder

The wine variables (WINEPREFIX, WINEARCH, ...) come from the environment. Screenshots stay in the
artefacts folder, one subfolder per case.
"""
import argparse
import glob
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

# The Linux run's session, imported without leaving compiled files in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "e2e"))
import e2e_session  # noqa: E402
import xclose  # noqa: E402
from e2e_session import (GREEN, PROG_STATE, VTX_STATE, Failure, expect_flash, expect_message, patterned, wait_end,  # noqa: E402
                     wait_for)

GREY = (0xA0, 0xA0, 0xA0)
# A closed window ends the process once the workers have seen the exit request (a tick of the
# programmer worker, a poll of the download worker) and wine has taken the process down.
CLOSE_SECONDS = 10
# While PROG is grey for want of the library, the program looks for it every second: PROG turns
# green within this long of the library being put in place.
LIBRARY_SECONDS = 2
# The widest tool tip that still reads at a glance; Qt draws a long one unwrapped on one line,
# some 1,200 px wide.
TIP_WIDTH = 640
ALL_USERS_START_MENU = r"C:\ProgramData\Microsoft\Windows\Start Menu\Programs"
START_MENU_ENTRY = "Nimbrel Programmer.lnk"


def windows_path(path, prefix):
    """The path as the Windows program sees it: C: is the prefix's drive_c, Z: the root."""
    path = pathlib.Path(path).resolve()
    drive_c = (pathlib.Path(prefix) / "drive_c").resolve()
    if path.is_relative_to(drive_c):
        return "C:\\" + str(path.relative_to(drive_c)).replace("/", "\\")
    return "Z:" + str(path).replace("/", "\\")


def user_folder(prefix, name):
    """A folder of the prefix's only user, as the unix path below drive_c/users/."""
    found = glob.glob(str(pathlib.Path(prefix) / "drive_c" / "users" / "*" / name))
    if len(found) != 1:
        raise Failure(f"no single user folder {name} in the prefix: {found}")
    return pathlib.Path(found[0])


class WineSession(e2e_session.Session):
    """The unpacked Windows program in a fresh working folder under wine, the folder and the image
    named in German, Cyrillic and CJK letters, as a user's folder may be."""

    FOLDER_PREFIX = "nimbrel-e2e-Jörg-Юрий-用户-"
    IMAGE_NAME = "Prüf-Прошивка-固件.bin"
    # The operator copies the library in while the window runs.
    LIBRARY_AT_START = False

    def environment(self):
        env = super().environment()
        env["CH341SIM_DIR"] = windows_path(self.sim, self.args.prefix)
        return env

    def command(self):
        return [self.args.loader, windows_path(self.args.program, self.args.prefix)]

    def enter_file_name(self, path):
        # Keys of letters outside the keyboard's map, which xdotool binds for the moment it
        # types them, never reach wine. The dialog opens in the working folder, where the
        # image is the only name that begins with its first letter: the name's completion
        # takes it from there.
        self.xdotool("type", path.name[0])
        time.sleep(0.5)
        self.xdotool("key", "Down", "Return")


class InstalledSession(e2e_session.Session):
    """The installed program, started through the Start-menu entry of all users: it works in the
    user's %LOCALAPPDATA%\\NimbrelProgrammer, which it makes with its dll\\ when missing."""

    def __init__(self, args, case):
        self.user_work = user_folder(args.prefix, "AppData/Local") / "NimbrelProgrammer"
        super().__init__(args, case)
        # The simulated adapter keeps its flash beside itself when CH341SIM_DIR is not set.
        self.sim = self.user_work / "dll"

    def environment(self):
        env = super().environment()
        del env["CH341SIM_DIR"]
        return env

    def close(self):
        # The program is the Start-menu entry's child, not the session's own process.
        super().close()
        subprocess.run(["wineserver", "-k"], env=self.env, check=False)

    def command(self):
        return [self.args.loader, "start", "/wait", ALL_USERS_START_MENU + "\\" + START_MENU_ENTRY]


def expect_present(session):
    session.wait_colour("the VTX indicator to turn green", VTX_STATE, GREEN)
    shot = session.screenshot("present")
    if session.colour(shot, PROG_STATE) != GREEN:
        raise Failure("PROG is not green while VTX is")
    return shot


def luminance(rgb):
    """WCAG's relative luminance of an sRGB colour."""
    linear = [c / 255 / 12.92 if c / 255 <= 0.03928 else ((c / 255 + 0.055) / 1.055) ** 2.4 for c in rgb]
    return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2]


def contrast(a, b):
    lighter, darker = sorted((luminance(a), luminance(b)), reverse=True)
    return (lighter + 0.05) / (darker + 0.05)


def expect_readable_tip(session, control, indicator_colour):
    """Hovers over an indicator until its tool tip shows. It is at most TIP_WIDTH wide; inside its
    border, the tip's most common colour (its background) must not be the indicator's, and the
    colour that stands out most from it (its text's) must stand out by WCAG's 4.5:1 for text."""
    def visible():
        return set(session.xdotool("search", "--onlyvisible", "--pid", str(session.program.pid), "").split())

    # Onto the window's own background, clear of every control: under wine, leaving the window
    # for the bare screen does not reach Qt, which would keep the last tip up.
    session.xdotool("mousemove", str(e2e_session.ROOT[0] + 5), str(e2e_session.ROOT[1] + 5))
    # Qt shows every tip in one window: the last one must be gone before a new one can be told apart.
    shown_before = getattr(session, "tip_window", None)
    if shown_before:
        wait_for("the last tool tip to go", lambda: shown_before not in visible(), 10)
    before = visible()
    left, top, width, height = control
    session.xdotool("mousemove", str(e2e_session.ROOT[0] + left + width // 2), str(e2e_session.ROOT[1] + top + height // 2))
    tip = wait_for("the tool tip", lambda: next(iter(visible() - before - {str(session.window)}), None), 10)
    session.tip_window = tip
    time.sleep(0.3)  # let it paint
    x, y, width, height = session.geometry(tip)
    if width > TIP_WIDTH:
        raise Failure(f"the tool tip is {width} px wide, more than {TIP_WIDTH}: not wrapped")
    shot = session.screenshot("tool-tip")
    inside = f"{width - 4}x{height - 4}+{x + 2}+{y + 2}"
    histogram = subprocess.run(["convert", str(shot), "-crop", inside, "-format", "%c",
                                "histogram:info:-"], capture_output=True, text=True, check=True).stdout
    counts = {tuple(int(v) for v in colour.split(",")): int(count)
              for count, colour in re.findall(r"(\d+): \((\d+,\d+,\d+)", histogram)}
    background = max(counts, key=counts.get)
    ink = max(counts, key=lambda colour: contrast(colour, background))
    if background == indicator_colour or contrast(ink, background) < 4.5:
        raise Failure(f"the tool tip ({width}x{height} at {x},{y}) reads {ink} on {background}, "
                      f"{contrast(ink, background):.1f}:1 (the indicator is {indicator_colour})")


def expect_library_taken(session, folder):
    """PROG grey without the library, its tool tip readable; then the simulated adapter copied into
    `folder` while the window runs: PROG green within LIBRARY_SECONDS, without a restart."""
    session.wait_colour("PROG grey without the library", PROG_STATE, GREY)
    session.screenshot("no-library")
    expect_readable_tip(session, PROG_STATE, GREY)
    shutil.copy(session.args.sim, folder / "CH341DLL.DLL")
    put = time.monotonic()
    session.wait_colour("PROG to turn green once the library is in place", PROG_STATE, GREEN, LIBRARY_SECONDS + 2)
    took = time.monotonic() - put
    if took > LIBRARY_SECONDS:
        raise Failure(f"PROG turned green {took:.1f} s after the library was put in place, not within {LIBRARY_SECONDS} s")
    print(f"PROG green {took:.1f} s after the library was put in place")


def expect_logged(session, folder, text):
    log = folder / "Data" / "Log" / "NimbrelProgrammer.log"
    if not log.is_file() or text not in log.read_text(encoding="utf-8", errors="replace"):
        raise Failure(f"the log {log} does not say '{text}'")


def case_window(args):
    session = WineSession(args, "window")
    try:
        image = patterned(3000)
        expect_library_taken(session, session.work / "dll")
        expect_present(session)
        expect_readable_tip(session, PROG_STATE, GREEN)
        session.start_update(image)
        expect_message(session, "Update success")
        expect_flash(session, image, 0x21)  # alpha_race, the first model of the header list
        # The names in the log as they are, in UTF-8.
        expect_logged(session, session.work, "starting in " + windows_path(session.work, args.prefix))
        expect_logged(session, session.work, "firmware loaded (local): "
                      + windows_path(session.work / session.IMAGE_NAME, args.prefix) + f", {len(image)} bytes")
        session.press_ok()
        (session.sim / "sim.conf").write_text("flash=0\n")
        session.wait_colour("the VTX indicator to turn grey", VTX_STATE, GREY)
        session.screenshot("flash-off")
        expect_readable_tip(session, VTX_STATE, GREY)
        session.request_close()
        wait_end(session, CLOSE_SECONDS)
    finally:
        session.close()


def case_installed(args):
    # The first start makes the user's folder with its dll\\, which holds no library yet.
    session = InstalledSession(args, "installed")
    try:
        session.expect_placed(session.window, e2e_session.ROOT, e2e_session.ROOT_SIZE, "main window")
        wait_for("the log in the user's folder", lambda: (session.user_work / "Data" / "Log").is_dir(), 10)
        expect_logged(session, session.user_work, "starting in " + windows_path(session.user_work, args.prefix))
        note = session.user_work / "dll" / "README.txt"
        said = note.read_bytes() if note.is_file() else b""
        if not said.startswith(b"Put the adapter maker's ") or b"\r\n" not in said or re.search(rb"[^\r]\n", said):
            raise Failure(f"the program made no dll\\README.txt in Windows' line ends in {session.user_work}: {said[:80]!r}")
        expect_library_taken(session, session.user_work / "dll")
        expect_present(session)
        session.request_close()
        wait_end(session, CLOSE_SECONDS)
    finally:
        session.close()


class SetupWizard(e2e_session.Session):
    """The installer's pages on a display of their own. The pages' forward button ("I Agree",
    "Install", "Finish") sits at one place, from the window's lower right corner; the line naming
    the installer's maker would stand on the separator above the buttons, left of them, in the
    band of rows from the window's bottom given here."""

    FORWARD_FROM_CORNER = (158, 23)
    MAKER_LINE = (20, 360, 61, 37)  # from x, to x, from rows above the bottom, to rows above it

    def __init__(self, args):
        self.args = args
        self.shots = pathlib.Path(args.artifacts) / "setup"
        shutil.rmtree(self.shots, ignore_errors=True)
        self.shots.mkdir(parents=True)
        self.shot_count = 0
        # Started in a folder without dll\\, as the shell starts it.
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="nimbrel-setup-"))
        self.display = e2e_session.Display()
        self.env = dict(os.environ, DISPLAY=self.display.name)
        self.program = subprocess.Popen([self.args.loader, self.args.setup], cwd=self.work, env=self.env,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.window = int(wait_for("the installer's window", lambda: self.find(f"^Nimbrel Programmer {args.version} Setup"), 30))
        self.rectangle = self.geometry(self.window)

    def close(self):
        super().close()
        subprocess.run(["wineserver", "-k"], env=self.env, check=False)

    def forward(self):
        x, y, width, height = self.rectangle
        self.xdotool("mousemove", str(x + width - self.FORWARD_FROM_CORNER[0]), str(y + height - self.FORWARD_FROM_CORNER[1]),
                     "click", "1")

    def maker_line(self, shot):
        """Whether the band of the maker's line holds anything but rows of one colour each (the
        page's background and the separator)."""
        x, y, _, height = self.rectangle
        left, right, top, bottom = self.MAKER_LINE
        pixels = subprocess.run(["convert", str(shot), "-crop", f"{right - left}x{top - bottom}+{x + left}+{y + height - top}",
                                 "+repage", "txt:-"], capture_output=True, text=True, check=True).stdout
        rows = {}
        for row, colour in re.findall(r"^\d+,(\d+): \(([\d,]+)\)", pixels, re.M):
            rows.setdefault(row, set()).add(colour)
        return any(len(colours) > 1 for colours in rows.values())

    def page_text(self, label):
        """The page's words as the text reader finds them on the screen, and the screenshot."""
        time.sleep(0.5)  # let it paint
        shot = self.screenshot(label)
        x, y, width, height = self.rectangle
        crop = self.shots / f"{label}-text.png"
        # Enlarged and softened: the dotted focus frame around a check box's text would hide it.
        subprocess.run(["convert", str(shot), "-crop", f"{width}x{height}+{x}+{y}", "-colorspace", "gray",
                        "-resize", "300%", "-blur", "0x1", str(crop)], check=True)
        read = subprocess.run(["tesseract", str(crop), "-"], capture_output=True, text=True)
        return " ".join(read.stdout.split()), shot


def case_setup(args):
    wizard = SetupWizard(args)
    user_work = user_folder(args.prefix, "AppData/Local") / "NimbrelProgrammer"
    log = user_work / "Data" / "Log" / "NimbrelProgrammer.log"
    starts = log.read_text(encoding="utf-8").count("starting in ") if log.is_file() else 0
    try:
        pages = {"licence": wizard.page_text("licence")}
        if "License Agreement" not in pages["licence"][0]:
            raise Failure(f"the first page is no licence page: {pages['licence'][0]!r}")
        wizard.forward()
        pages["folder"] = wizard.page_text("folder")
        wizard.forward()

        # The files page goes on to the finish page by itself once the files are in.
        def finish_page():
            text, shot = wizard.page_text("finish")
            return (text, shot) if "Finish" in text else None

        pages["finish"] = wait_for("the finish page", finish_page, 60)
        if "Start Nimbrel Programmer" not in pages["finish"][0]:
            raise Failure(f"the finish page offers no start of the program: {pages['finish'][0]!r}")
        # The finish page's picture reaches down to the separator; the line would stand on every page.
        for page in ("licence", "folder"):
            if wizard.maker_line(pages[page][1]):
                raise Failure(f"a line stands under the {page} page, left of the buttons: the installer's maker's?")
        wizard.forward()
        window = int(wait_for("the program's window", lambda: wizard.find(f"^{e2e_session.TITLE_PREFIX}{args.version}$"), 30))
        wait_for("the program's log line of its start in the user's folder",
                 lambda: log.is_file() and log.read_text(encoding="utf-8").count("starting in ") > starts, 10)
        expect_logged(wizard, user_work, "starting in " + windows_path(user_work, args.prefix))
        wizard.screenshot("started")
        xclose.request_close(wizard.display.name, window)
        wait_for("the program to end", lambda: not wizard.find(f"^{e2e_session.TITLE_PREFIX}"), CLOSE_SECONDS)
    finally:
        wizard.close()


CASES = {"window": case_window, "installed": case_installed, "setup": case_setup}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--loader", required=True, help="wine64 or wine (32-bit)")
    parser.add_argument("--prefix", required=True, help="the wine prefix")
    parser.add_argument("--program", help="NimbrelProgrammer.exe (case window)")
    parser.add_argument("--setup", help="the installer (case setup)")
    parser.add_argument("--sim", required=True, help="the simulated adapter's CH341DLL.DLL")
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--version", required=True, help="the project's version, shown in the title")
    parser.add_argument("--conf", default="", help="sim.conf lines for every case, before the case's own")
    args = parser.parse_args()
    # Wine keeps a prefix's processes, its desktop among them, a few seconds after the last program
    # ends; a desktop begun by a program without a display would take this one's windows.
    subprocess.run(["wineserver", "-w"], timeout=60, check=False)
    return e2e_session.run_case(CASES[args.case], args)


if __name__ == "__main__":
    sys.exit(main())
