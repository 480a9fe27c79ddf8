#!/usr/bin/env python3
"""Start-up and idle cost of the real program on the simulated adapter, under Xvfb.

Prints, over several starts:
  - time from the start of the process to its window on the screen. The first poll runs right
    after the window is built and before the event loop maps it, so this bounds it from above;
  - resident memory after 5 s idle;
  - CPU time used over 10 s idle, as a share of one core.
Targets: first poll within 300 ms, under 80 MB resident, under 0.25 % of one core.
CPU time is read from each thread's schedstat (nanoseconds), not from the 10 ms clock ticks.

  bench/startup.py --version 1.0.2 --program build/bin/NimbrelProgrammer --sim build/lib/libch341sim.so

`--program` and `--sim` may be given several times (an older build beside the new one): each
program runs with the simulated adapter given at the same place, one after the other, in one run.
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
from run_e2e import TITLE_PREFIX, Display, working_folder  # noqa: E402

STARTS = 5
IDLE_BEFORE_MEMORY_S = 5
IDLE_CPU_S = 20


def cpu_by_thread(pid):
    """CPU seconds of the whole process and of each thread, by the thread's name."""
    threads = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        name = (task / "comm").read_text().strip()
        on_cpu_ns = int((task / "schedstat").read_text().split()[0])
        threads[name] = threads.get(name, 0) + on_cpu_ns / 1e9
    return sum(threads.values()), threads


def resident_mb(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def one_start(program, sim_library, title, display, measure_idle):
    work = working_folder(sim_library, "nimbrel-bench-")
    env = dict(os.environ, DISPLAY=display.name, CH341SIM_DIR=str(work / "sim"), QT_QPA_PLATFORM="xcb")
    started = time.monotonic()
    process = subprocess.Popen([program], cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], env=env,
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


def measure(program, sim_library, title, display):
    shown = []
    idle = None
    for start in range(STARTS):
        ms, measured = one_start(program, sim_library, title, display, measure_idle=start == STARTS - 1)
        shown.append(ms)
        idle = measured or idle
    print(f"{program}")
    print(f"  window on screen after start (first poll before it): median {statistics.median(shown):.0f} ms, "
          f"max {max(shown):.0f} ms over {STARTS} starts   [target: first poll within 300 ms]")
    print(f"  resident memory after {IDLE_BEFORE_MEMORY_S} s idle: {idle[0]:.1f} MB   [target: under 80 MB]")
    print(f"  CPU over {IDLE_CPU_S} s idle: {idle[1]:.3f} % of one core   [target: under 0.25 %]")
    busiest = sorted(idle[2].items(), key=lambda item: -item[1])
    print("    by thread: " + ", ".join(f"{name} {share:.3f} %" for name, share in busiest if share > 0.0005))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True, action="append")
    parser.add_argument("--sim", required=True, action="append")
    parser.add_argument("--version", required=True, help="the version in the window's title")
    args = parser.parse_args()
    if len(args.program) != len(args.sim):
        parser.error("give one --sim for each --program")
    display = Display()
    try:
        for program, sim_library in zip(args.program, args.sim):
            measure(os.path.abspath(program), sim_library, TITLE_PREFIX + args.version, display)
    finally:
        display.close()


if __name__ == "__main__":
    main()
