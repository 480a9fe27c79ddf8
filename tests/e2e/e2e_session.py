#!/usr/bin/env python3
"""What the end-to-end runs share: the window's geometry, a working folder with the simulated
adapter, an Xvfb display, a session of the real program driven with xdotool, the checks of the
flash and of how a process ended, and the runner of one case (run_e2e.py, run_records.py and the
Windows check's wine_window.py have the cases)."""
import argparse
import fcntl
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

import xclose

# The window's geometry as window/ui.cpp builds it (create_root_window, the create_* builders of
# the controls and create_window for the message box): sizes, and places centred on the screen.
SCREEN = (1280, 800)
ROOT_SIZE = (450, 170)
BOX_SIZE = (300, 100)
ROOT = ((SCREEN[0] - ROOT_SIZE[0]) // 2, (SCREEN[1] - ROOT_SIZE[1]) // 2)
BOX = ((SCREEN[0] - BOX_SIZE[0]) // 2, (SCREEN[1] - BOX_SIZE[1]) // 2)
OK_CENTRE_Y = 56  # in the box, as create_window lays it out with the default font
TITLE_PREFIX = "Nimbrel Programmer v"  # followed by the project's version (--version)

# Control rectangles in the window (x, y, width, height).
TARGET_SELECTOR = (20, 50, 200, 24)
LOAD_LOCAL = (180, 100, 150, 24)
UPDATE = (340, 100, 70, 24)
FW_STATE = (300, 140, 74, 20)
VTX_STATE = (374, 140, 28, 20)
PROG_STATE = (402, 140, 38, 20)
PROGRESS_BAR = (10, 140, 280, 20)

GREEN = (0x42, 0xA4, 0x59)
# Qt's X11 platform ends the process through exit(1) when its display goes; the program then
# ends itself with that status once its workers are done.
LOST_DISPLAY_STATUS = 1
TARGET_ID_ADDRESS = 0x010000
FLASH_SIZE = 1 << 20
BACKUP_SIZE = 0x11000  # the image area and the target id's 4 KiB sector
IMAGE_AREA = 0x10000

HEADER = """/* define VTX ID start */
#if defined ALPHA_RACE
#define VTX_ID 0x21
#elif defined BETA_LITE
#define VTX_ID 0x50
#else
#define VTX_ID 0x00
#endif
/* define VTX ID end */
"""


class Failure(Exception):
    pass


def wait_for(what, check, seconds):
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.05)


def working_folder(sim_library, prefix, conf=""):
    """A fresh working folder laid out as an operator's: the simulated adapter at dll/CH341DLL.DLL,
    its state folder sim/ with `conf` as sim.conf (and the adapter's lock), the stored VTX header."""
    work = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    (work / "dll").mkdir()
    shutil.copy(sim_library, work / "dll" / "CH341DLL.DLL")
    (work / "sim").mkdir()
    (work / "sim" / "sim.conf").write_text(conf)
    github = work / "Data" / "Github"
    github.mkdir(parents=True)
    (github / "common").write_text(HEADER)
    return work


class Display:
    """An Xvfb server on a free display number, which it picks itself."""

    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as numbers:
            number = numbers.readline().strip()
        if not number:
            raise Failure("Xvfb did not start")
        self.name = f":{number}"

    def close(self):
        self.server.terminate()
        self.server.wait(timeout=10)


class Session:
    """One program run in a fresh working folder on its own display."""

    # The beginning of the working folder's name, the image's name, the library there at the start.
    FOLDER_PREFIX = "nimbrel-e2e-"
    IMAGE_NAME = "fw.bin"
    LIBRARY_AT_START = True

    def __init__(self, args, case, conf=""):
        self.args = args
        self.shots = pathlib.Path(args.artifacts) / case
        shutil.rmtree(self.shots, ignore_errors=True)
        self.shots.mkdir(parents=True)
        self.shot_count = 0
        self.work = working_folder(args.sim, self.FOLDER_PREFIX, args.conf + conf)
        if not self.LIBRARY_AT_START:
            (self.work / "dll" / "CH341DLL.DLL").unlink()
        self.sim = self.work / "sim"
        self.display = Display()
        self.env = self.environment()
        self.start_program()

    def start_program(self, what="the main window"):
        """Starts the program in the working folder and waits for its main window; a program whose
        window does not come is ended, with a screenshot and what it said."""
        self.program = subprocess.Popen(self.command(), cwd=self.work, env=self.env,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            self.window = int(wait_for(what, lambda: self.find(f"^{TITLE_PREFIX}{self.args.version}$"), 20))
        except Failure as failure:
            self.screenshot("no-main-window")
            self.close()
            said = self.program.stdout.read().decode(errors="replace").strip()
            raise Failure(f"{failure}; the program said: {said[-2000:] or 'nothing'}") from None

    # What another kind of session (the Windows program under wine) changes, with the names above.
    def environment(self):
        env = dict(os.environ, DISPLAY=self.display.name, CH341SIM_DIR=str(self.sim), QT_QPA_PLATFORM="xcb")
        env.pop("QT_QPA_PLATFORMTHEME", None)
        return env

    def command(self):
        return [os.path.abspath(self.args.program)]

    def enter_file_name(self, path):
        """Types the path into the file dialog's name field."""
        self.xdotool("type", "--delay", "5", str(path))

    def close(self):
        if self.program.poll() is None:
            self.program.kill()
            self.program.wait()
        self.display.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def xdotool(self, *words):
        done = subprocess.run(["xdotool", *words], env=self.env, capture_output=True, text=True)
        return done.stdout.strip() if done.returncode == 0 else ""

    def find(self, name):
        found = self.xdotool("search", "--name", name)
        return found.split()[0] if found else ""

    def click(self, control, dx=None, dy=None):
        x, y, width, height = control
        self.xdotool("mousemove", str(ROOT[0] + x + (width // 2 if dx is None else dx)),
                     str(ROOT[1] + y + (height // 2 if dy is None else dy)), "click", "1")

    def screenshot(self, label):
        self.shot_count += 1
        path = self.shots / f"{self.shot_count:02d}-{label}.png"
        subprocess.run(["import", "-window", "root", str(path)], env=self.env, check=True, capture_output=True)
        return path

    def pixel(self, shot, x, y):
        text = subprocess.run(["convert", str(shot), "-format", f"%[fx:int(255*p{{{x},{y}}}.r)],"
                               f"%[fx:int(255*p{{{x},{y}}}.g)],%[fx:int(255*p{{{x},{y}}}.b)]", "info:"],
                              capture_output=True, text=True, check=True).stdout
        return tuple(int(v) for v in text.split(","))

    def colour(self, shot, control):
        x, y, _, _ = control
        # Just inside the 1 px border, clear of the text.
        return self.pixel(shot, ROOT[0] + x + 2, ROOT[1] + y + 2)

    def wait_colour(self, what, control, colour, seconds=10):
        wait_for(what, lambda: self.colour(self.screenshot("wait"), control) == colour, seconds)

    def message(self, seconds):
        """Text of the message box once it shows, read from the screen."""
        box = wait_for("the message box", lambda: self.find("^ $"), seconds)
        time.sleep(0.3)  # let it paint
        shot = self.screenshot("message")
        # A box with a reason below its text grows taller, never wider, and stays centred.
        _, _, _, height = self.geometry(box)
        if height < BOX_SIZE[1]:
            raise Failure(f"message box shorter than {BOX_SIZE[1]} px: {height} px high")
        top = (SCREEN[1] - height) // 2
        self.expect_placed(box, (BOX[0], top), (BOX_SIZE[0], height), "message box")
        crop = self.shots / "message-text.png"
        # The label's line at the top of the box (10 px margin and one line, not the reason below),
        # enlarged for the text reader.
        subprocess.run(["convert", str(shot), "-crop", f"{BOX_SIZE[0]}x28+{BOX[0]}+{top}", "-colorspace", "gray",
                        "-resize", "400%", str(crop)], check=True)
        read = subprocess.run(["tesseract", str(crop), "-", "--psm", "7"], capture_output=True, text=True)
        return " ".join(read.stdout.split())

    def press_ok(self):
        box = self.find("^ $")
        # "ok" sits under the text of a box with no reason: 10 px margin, one line of text, 20 px,
        # then the button.
        x, y = BOX[0] + BOX_SIZE[0] // 2, BOX[1] + OK_CENTRE_Y
        self.xdotool("mousemove", str(x), str(y), "click", "1")
        wait_for("the message box to close", lambda: not self.find("^ $"), 5)
        return box

    def flash(self):
        return (self.sim / "sim-flash.bin").read_bytes()

    def log(self):
        return (self.work / "Data" / "Log" / "NimbrelProgrammer.log").read_text(errors="replace")

    def geometry(self, window):
        """Where the window is on the screen, as xdotool says: x, y, width, height."""
        said = self.xdotool("getwindowgeometry", str(window))
        x, y = re.search(r"Position: (-?\d+),(-?\d+)", said).groups()
        width, height = re.search(r"Geometry: (\d+)x(\d+)", said).groups()
        return int(x), int(y), int(width), int(height)

    def expect_placed(self, window, position, size, what):
        geometry = self.xdotool("getwindowgeometry", str(window))
        if f"Position: {position[0]},{position[1]}" not in geometry or f"Geometry: {size[0]}x{size[1]}" not in geometry:
            raise Failure(f"{what} placed wrongly: {geometry}")

    def request_close(self):
        xclose.request_close(self.display.name, self.window)

    # The operator's road up to the press of "Update".
    def pick_first_model(self):
        self.wait_colour("the VTX indicator to turn green", VTX_STATE, GREEN)
        self.screenshot("present")
        self.click(TARGET_SELECTOR)
        time.sleep(0.3)
        self.screenshot("selector-open")
        self.xdotool("key", "Down", "Return")
        time.sleep(0.3)

    def load_local(self, image_path):
        self.click(LOAD_LOCAL)
        dialog = wait_for("the file dialog", self.dialog, 10)
        time.sleep(0.3)
        self.screenshot("file-dialog")
        self.xdotool("windowfocus", "--sync", dialog)
        self.enter_file_name(image_path)
        self.xdotool("key", "Return")
        self.wait_colour("FW:Local", FW_STATE, GREEN)
        self.screenshot("loaded")

    def dialog(self):
        pid = str(self.program.pid)
        for window in self.xdotool("search", "--onlyvisible", "--pid", pid, "--name", ".").split():
            if int(window) != self.window and self.xdotool("getwindowname", window) not in ("", " "):
                return window
        return ""

    def start_update(self, image, press=None):
        image_path = self.work / self.IMAGE_NAME
        image_path.write_bytes(image)
        self.expect_placed(self.window, ROOT, ROOT_SIZE, "main window")
        self.pick_first_model()
        self.load_local(image_path)
        if press is None:
            self.click(UPDATE)
        else:
            press()

    def centre(self, control):
        x, y, width, height = control
        return str(ROOT[0] + x + width // 2), str(ROOT[1] + y + height // 2)


def patterned(size):
    return bytes((i * 7 + 3) & 0xFF for i in range(size))


def after_update(before, image, target_id):
    """The flash an update leaves: the image, its last page filled up with 0xFF, the rest of the
    erased block and sector 0xFF, the target id, everything beyond as it was."""
    flash = bytearray(before)
    flash[:BACKUP_SIZE] = b"\xff" * BACKUP_SIZE
    flash[:len(image)] = image
    flash[TARGET_ID_ADDRESS] = target_id
    return bytes(flash)


def expect_flash(session, image, target_id):
    flash = session.flash()
    if len(flash) != FLASH_SIZE:
        raise Failure(f"sim-flash.bin has {len(flash)} bytes")
    if flash[:len(image)] != image:
        first = next(i for i in range(len(image)) if flash[i] != image[i])
        raise Failure(f"image differs from byte {first:#x} on")
    pad_end = (len(image) + 255) // 256 * 256
    if flash[len(image):pad_end] != b"\xff" * (pad_end - len(image)):
        raise Failure("the last page is not filled up with 0xFF")
    if flash[TARGET_ID_ADDRESS] != target_id:
        raise Failure(f"target id {flash[TARGET_ID_ADDRESS]:#x}, expected {target_id:#x}")


def expect_message(session, expected, seconds=60):
    text = session.message(seconds)
    if text != expected:
        raise Failure(f"message box reads {text!r}, expected {expected!r}")


def wait_end(session, seconds, statuses=(0,)):
    try:
        session.program.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        raise Failure(f"the process did not end within {seconds} s")
    output = session.program.stdout.read().decode(errors="replace")
    if session.program.returncode not in statuses:
        raise Failure(f"the process ended with {session.program.returncode}: {output}")


def held_locks(session):
    """The adapter locks in the session's state folder that some process holds."""
    held = []
    for path in sorted(session.sim.glob("nimbrel-*.lock")):
        with open(path, "rb") as lock:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                held.append(path.name)
    return held


def expect_adapter_free(session):
    """Every adapter lock can be taken: nothing of the ended process holds one."""
    held = held_locks(session)
    if held:
        raise Failure(f"the adapter lock {held[0]} is still held after the process ended")


def expect_ended_without_display(session, seconds, statuses=(LOST_DISPLAY_STATUS,)):
    """The process ends within `seconds`, frees the adapter, and its log claims no adapter was
    lost: its end must not tear the adapter library down under the programmer worker."""
    wait_end(session, seconds, statuses)
    expect_adapter_free(session)
    if "adapter lost" in session.log():
        raise Failure("the log says the adapter was lost while the program ended")


def start_long_update(session, image):
    """Presses "Update" and returns once the progress bar has moved."""
    session.start_update(image)
    bar = (ROOT[0] + PROGRESS_BAR[0] + 3, ROOT[1] + PROGRESS_BAR[1] + PROGRESS_BAR[3] // 2)
    empty = session.pixel(session.screenshot("update-pressed"), *bar)
    wait_for("the progress bar to move", lambda: session.pixel(session.screenshot("updating"), *bar) != empty, 20)


def main(cases):
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--case", required=True, choices=sorted(cases))
    parser.add_argument("--version", required=True, help="the project's version, shown in the title")
    parser.add_argument("--conf", default="", help="sim.conf lines for every case, before the case's own")
    args = parser.parse_args()
    return run_case(cases[args.case], args)


def run_case(case, args):
    """Runs one case and says PASS with its time, or FAIL with the reason; the exit status."""
    started = time.monotonic()
    try:
        case(args)
    except Failure as failure:
        print(f"FAIL {args.case}: {failure}", file=sys.stderr)
        return 1
    print(f"PASS {args.case} in {time.monotonic() - started:.1f} s")
    return 0
