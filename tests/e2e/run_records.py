#!/usr/bin/env python3
"""End-to-end runs of what an update leaves on record, with e2e_session.py's sessions and options:

  run_records.py --program build/bin/NimbrelProgrammer --sim build/lib/libch341sim.so \
                 --artifacts build/e2e-artifacts --case unfinished

Cases:
  unfinished  the window killed (SIGKILL) during an update, where nothing can finish it, then
              started again in its folder: "Last update unfinished" as soon as PROG and VTX are green
"""
import sys

import e2e_session
from e2e_session import Session, expect_message, patterned, start_long_update


def case_unfinished(args):
    session = Session(args, "unfinished", conf="usb_latency_us=10000\n")
    try:
        start_long_update(session, patterned(65536))
        session.program.kill()
        session.program.wait()
        session.start_program("the main window again")
        expect_message(session, "Last update unfinished", 20)
    finally:
        session.close()


if __name__ == "__main__":
    sys.exit(e2e_session.main({"unfinished": case_unfinished}))
