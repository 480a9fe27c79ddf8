#!/usr/bin/env python3
"""End-to-end runs of the real program under Xvfb, driven with xdotool at the controls' pixel
positions, on the simulated adapter in a temporary working folder.

  run_e2e.py --program build/bin/NimbrelProgrammer --sim build/lib/libch341sim.so \
             --artifacts build/e2e-artifacts --case update

--sim may name any adapter library that keeps its state in sim/ as the simulated adapter does (the
libusb libraries' test builds over their chip models); --conf adds sim.conf lines to every case.

Cases:
  update          pick a model, load a local file through the dialog, "Update", "Update success",
                  the flash holds the image and the target id byte for byte
  fault           the same with reads that swap two bytes: "Update failed"; closing the window
                  with the message box still open ends the process
  close_idle      closing the idle window ends the process within a second
  close_updating  closing during an update: the update finishes, the flash is complete
  sigterm_updating  the same with SIGTERM instead of the close button
  display_lost_idle      the X server ends under the idle window: the process ends within 2 s
                         and frees the adapter
  display_lost_message   the same with the message box open
  display_lost_updating  the same during an update: the update finishes first, the flash is complete
  display_lost_backup    the same during the backup's reads: the update stops before its first
                         erase, and nothing is written
  sigint_display  SIGINT to the window and its X server at once, as Ctrl+C in a terminal signals
                  both: the process ends, frees the adapter and logs no lost adapter
  pick_after_update  "Update", then the mouse wheel on the model selector 20 ms later, before any
                  poll: the update writes the model picked before the press

Screenshots stay in the artefacts folder, one subfolder per case.
"""
import signal
import sys
import time

from e2e_session import (GREEN, LOST_DISPLAY_STATUS, TARGET_SELECTOR, VTX_STATE, Failure, Session,
                         expect_ended_without_display, expect_flash, expect_message, held_locks, main, patterned,
                         start_long_update, wait_end, wait_for)


def case_update(args):
    session = Session(args, "update")
    try:
        image = patterned(3000)
        session.start_update(image)
        expect_message(session, "Update success")
        expect_flash(session, image, 0x21)  # alpha_race, the first model of the header list
        session.press_ok()
        session.screenshot("after-ok")
        session.request_close()
        wait_end(session, 2)
    finally:
        session.close()


def case_pick_after_update(args):
    session = Session(args, "pick_after_update", conf="timing=datasheet\n")
    try:
        image = patterned(3000)
        def press_then_wheel():
            # The pointer rests on the model selector; "Update" is pressed by keyboard (Tab from
            # "Load Firmware(Local)", which the dialog gave the focus back to, then space), and in
            # the same xdotool run the wheel (button 5: the next model, beta_lite) turns 20 ms
            # later, sooner than any poll.
            session.xdotool("mousemove", *session.centre(TARGET_SELECTOR))
            time.sleep(0.3)
            session.xdotool("key", "Tab", "space", "sleep", "0.02", "click", "5")
        session.start_update(image, press_then_wheel)
        expect_message(session, "Update success")
        expect_flash(session, image, 0x21)  # alpha_race's id, not beta_lite's 0x50
        session.press_ok()
        closed(session)
    finally:
        session.close()


def idle_window(session):
    session.wait_colour("the VTX indicator to turn green", VTX_STATE, GREEN)
    session.screenshot("idle")


def failed_update_box(session):
    session.start_update(patterned(3000))
    expect_message(session, "Update failed")


def closed(session):
    session.request_close()
    wait_end(session, 2)


def closed_at_once(session):
    started = time.monotonic()
    session.request_close()
    wait_end(session, 1)
    print(f"closed in {time.monotonic() - started:.2f} s")


def lose_display(session):
    """Ends the X server under the running window, which holds its adapter."""
    if not held_locks(session):
        raise Failure("the running window holds no adapter lock")
    session.display.close()


def display_goes(session):
    lose_display(session)
    expect_ended_without_display(session, 2)


def interrupted_with_display(session):
    """Ctrl+C in a terminal signals its whole foreground group, an X server started there too."""
    session.program.send_signal(signal.SIGINT)
    session.display.server.send_signal(signal.SIGINT)
    # Whichever the program meets first: the stop request (0) or the lost display.
    expect_ended_without_display(session, 2, (0, LOST_DISPLAY_STATUS))


def window_ends(args, case, reach, end, conf=""):
    """The window brought to a state by `reach`, then ended by `end`, which checks how it ended."""
    session = Session(args, case, conf=conf)
    try:
        reach(session)
        end(session)
    finally:
        session.close()


def ending_during_update(args, case, end, wait, conf=""):
    """`end` while a 64 KiB update runs; `wait` checks how the process ended. The update must
    have finished all the same."""
    # Slow adapter calls stretch the update to several seconds.
    session = Session(args, case, conf="usb_latency_us=10000\n" + conf)
    try:
        image = patterned(65536)
        start_long_update(session, image)
        end(session)
        if session.flash()[:len(image)] == image:
            raise Failure("the update had ended before the window was ended: the run shows nothing")
        wait(session)
        expect_flash(session, image, 0x21)
    finally:
        session.close()


def case_display_lost_backup(args):
    # Slow adapter calls stretch the backup's two reads over seconds.
    session = Session(args, "display_lost_backup", conf="trace=1\nusb_latency_us=20000\n")
    try:
        session.start_update(patterned(3000))
        wait_for("the backup's first read", lambda: "read 1/2" in session.log(), 30)
        lose_display(session)
        expect_ended_without_display(session, 5)
        if "stopped before the first erase; the flash was not touched" not in session.log():
            raise Failure("the log does not say the update stopped before its first erase")
        if "tx=06" in (session.sim / "sim-trace.log").read_text():
            raise Failure("a write enable went out after the display was gone")
    finally:
        session.close()


def ended_after_update(session):
    wait_end(session, 60)


def ended_after_update_without_display(session):
    wait_for("the update's end in the log", lambda: "update succeeded" in session.log(), 60)
    expect_ended_without_display(session, 2)


CASES = {
    "update": case_update,
    # The box holds the input grab, yet the close request still ends the program.
    "fault": lambda args: window_ends(args, "fault", failed_update_box, closed, conf="swap_read=10\n"),
    "close_idle": lambda args: window_ends(args, "close_idle", idle_window, closed_at_once),
    "close_updating": lambda args: ending_during_update(
        args, "close_updating", lambda s: s.request_close(), ended_after_update),
    "sigterm_updating": lambda args: ending_during_update(
        args, "sigterm_updating", lambda s: s.program.send_signal(signal.SIGTERM), ended_after_update),
    "display_lost_idle": lambda args: window_ends(args, "display_lost_idle", idle_window, display_goes),
    "display_lost_message": lambda args: window_ends(
        args, "display_lost_message", failed_update_box, display_goes, conf="swap_read=10\n"),
    # The flash's own busy times on top, as an operator's sim.conf has them.
    "display_lost_updating": lambda args: ending_during_update(
        args, "display_lost_updating", lose_display, ended_after_update_without_display, conf="timing=datasheet\n"),
    "sigint_display": lambda args: window_ends(args, "sigint_display", idle_window, interrupted_with_display),
    "pick_after_update": case_pick_after_update,
    "display_lost_backup": case_display_lost_backup,
}


if __name__ == "__main__":
    sys.exit(main(CASES))
