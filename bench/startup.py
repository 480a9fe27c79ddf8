#!/usr/bin/env python3
"""Start-up and idle cost of the real program on the simulated adapter, under Xvfb.

Prints, over several starts:
  - time from the start of the process to its window on the screen. The first poll runs right
    after the window is built and before the event loop maps it, so this bounds it from above;
  - resident memory after 5 s idle;
  - CPU time used over 10 s idle, as a share of one core.
Targets: first poll within 300 ms, under 80 MB resident, under 0.5 % of one core.

  bench/startup.py --program build/bin/NimbrelProgrammer --sim build/lib/libch341sim.so
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from run_e2e import TITLE, Display, working_folder  # noqa: E402

STARTS = 5
IDLE_BEFORE_MEMORY_S = 5
IDLE_CPU_S = 10
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(stat_file):
    fields = stat_file.read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime


def cpu_by_thread(pid):
    """CPU seconds of the whole process and of each thread, by the thread's name."""
    threads = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        name = (task / "comm").read_text().strip()
        threads[name] = threads.get(name, 0) + cpu_seconds(task / "stat")
    return cpu_seconds(pathlib.Path(f"/proc/{pid}/stat")), threads


def resident_mb(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def one_start(program, sim_library, display, measure_idle):
    work = working_folder(sim_library, "nimbrel-bench-")
    env = dict(os.environ, DISPLAY=display.name, CH341SIM_DIR=str(work / "sim"),
               XDG_RUNTIME_DIR=str(work / "runtime"), QT_QPA_PLATFORM="xcb")
    started = time.monotonic()
    process = subprocess.Popen([program], cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$"], env=env,
                             capture_output=True).returncode != 0:
            if time.monotonic() - started > 30:
                raise RuntimeError("the window did not appear")
            time.sleep(0.002)
        shown_ms = (time.monotonic() - started) * 1000
        idle = None
        if measure_idle:
            time.sleep(IDLE_BEFORE_MEMORY_S)
            rss = resident_mb(process.pid)
            total_before, threads_before = cpu_by_thread(process.pid)
            time.sleep(IDLE_CPU_S)
            total_after, threads_after = cpu_by_thread(process.pid)
            share = {name: (used - threads_before.get(name, 0)) / IDLE_CPU_S * 100
                     for name, used in threads_after.items()}
            idle = (rss, (total_after - total_before) / IDLE_CPU_S * 100, share)
        return shown_ms, idle
    finally:
        process.terminate()
        process.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--sim", required=True)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    display = Display()
    try:
        shown = []
        idle = None
        for start in range(STARTS):
            ms, measured = one_start(program, args.sim, display, measure_idle=start == STARTS - 1)
            shown.append(ms)
            idle = measured or idle
    finally:
        display.close()
    print(f"window on screen after start (first poll before it): median {statistics.median(shown):.0f} ms, "
          f"max {max(shown):.0f} ms over {STARTS} starts   [target: first poll within 300 ms]")
    print(f"resident memory after {IDLE_BEFORE_MEMORY_S} s idle: {idle[0]:.1f} MB   [target: under 80 MB]")
    print(f"CPU over {IDLE_CPU_S} s idle: {idle[1]:.2f} % of one core   [target: under 0.5 %]")
    busiest = sorted(idle[2].items(), key=lambda item: -item[1])
    print("  by thread: " + ", ".join(f"{name} {share:.2f} %" for name, share in busiest if share > 0))


if __name__ == "__main__":
    main()
