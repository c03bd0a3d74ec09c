#!/usr/bin/env python3
"""Start-up benchmark: the program against a bare WebKitGTK window (prints figures, asserts nothing).

usage: startup_bench.py --codex PATH --bare PATH --first-frame PATH --close PATH
                        [--runs N] [--busy-cores C] [--attempts K] [--frames DIR]

The baseline (bench-bare-window) is a GTK window of the program's size with a
WebKitGTK view that takes its engine settings from the same place as the
program's window, showing a heading and a paragraph of Chinese text loaded
from memory. Both are measured the same way, one after the other in
alternating order (ours first in odd pairs, the bare window first in even
ones), each in a fresh HOME/XDG tree (no profile, no web-view cache), on one
Xvfb display of our own:

  first paint   exec -> the first frame of the window's pixels that is not a
                single colour (x11-first-frame captures the window through
                MIT-SHM every 10 ms);
  PSS           proportional set size summed over the program's process tree
                (the program and its WebKit processes) 1.5 s after that frame.
                PSS splits each shared page among all processes that map it,
                other programs' ones included: other WebKit programs running
                on the machine lower both figures, hence the alternation.

A pair during which the other processes on the machine used more than
--busy-cores cores on average (from /proc/stat, less the measured programs and
the X server) is measured again, up to --attempts times; when every attempt was
busy the least busy one is kept and the run is marked busy.
With --frames each first frame that was seen is kept as DIR/<program>-<run>.ppm.
The summary gives the medians of each figure, the median of each pair's own
ratio, and last the ratios of the medians.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e_window"))
import harness  # noqa: E402

BARE_TITLE = "bare WebKitGTK window"
SETTLE_S = 1.5
TICK = os.sysconf("SC_CLK_TCK")


def machine_busy_ticks():
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    user, nice, system, _idle, _iowait, irq, softirq, steal = (fields + [0] * 8)[:8]
    return user + nice + system + irq + softirq + steal


def process_ticks(pid):
    """CPU time of a process (user + system), in clock ticks; 0 when it is gone."""
    stat = harness.read_text(f"/proc/{pid}/stat")
    if not stat:
        return 0
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def measure(command, title, tools, xvfb, frame=None):
    """(first paint ms, PSS MiB, other processes' cores) of one cold start."""
    sandbox = harness.Sandbox(xvfb.display)
    proc = None
    try:
        save = ["--save", frame] if frame else []
        watcher = subprocess.Popen([tools.first_frame, *save, title], env=sandbox.env, stdout=subprocess.PIPE, text=True)
        if watcher.stdout.readline().strip() != "ready":
            raise RuntimeError("x11-first-frame did not start")
        busy0, xvfb0, wall0 = machine_busy_ticks(), process_ticks(xvfb.proc.pid), time.monotonic()
        t0 = time.monotonic()
        proc = subprocess.Popen(command, env=sandbox.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out, _ = watcher.communicate(timeout=120)
        if watcher.returncode != 0:
            raise RuntimeError(f"{title}: no painted frame (x11-first-frame exit {watcher.returncode})")
        painted = float(out.strip())
        time.sleep(max(0.0, painted + SETTLE_S - time.monotonic()))
        tree = harness.process_tree(proc.pid)
        pss_mib = sum(harness.pss_kib(p) for p in tree) / 1024
        own = sum(process_ticks(p) for p in tree) + process_ticks(xvfb.proc.pid) - xvfb0
        busy1, wall1 = machine_busy_ticks(), time.monotonic()
        others = max(0.0, (busy1 - busy0 - own) / TICK / (wall1 - wall0))
        return (painted - t0) * 1000, pss_mib, others
    finally:
        if proc is not None:
            subprocess.run([tools.close, title], env=sandbox.env, stdout=subprocess.DEVNULL, timeout=120)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        sandbox.remove()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--codex", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--first-frame", required=True)
    parser.add_argument("--close", required=True)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--busy-cores", type=float, default=1.5)
    parser.add_argument("--attempts", type=int, default=4)
    parser.add_argument("--frames")
    args = parser.parse_args()

    programs = {"ours": ([args.codex], harness.TITLE), "bare": ([args.bare], BARE_TITLE)}
    paint = {"ours": [], "bare": []}
    pss = {"ours": [], "bare": []}
    busy_runs = 0
    if args.frames:
        os.makedirs(args.frames, exist_ok=True)

    def frame_path(name, i):
        return os.path.join(args.frames, f"{name}-{i + 1}.ppm") if args.frames else None

    xvfb = harness.Xvfb()
    try:
        for i in range(args.runs):
            order = ("ours", "bare") if i % 2 == 0 else ("bare", "ours")
            best = None
            for attempt in range(args.attempts):
                figures = {name: measure(*programs[name], args, xvfb, frame_path(name, i)) for name in order}
                load = max(f[2] for f in figures.values())
                if best is None or load < best[0]:
                    best = (load, figures)
                if load <= args.busy_cores or attempt + 1 == args.attempts:
                    break
                print(f"run {i + 1}: the machine was busy ({load:.1f} other cores), measuring again", flush=True)
            load, figures = best
            busy = load > args.busy_cores
            busy_runs += busy
            for name in order:
                paint[name].append(figures[name][0])
                pss[name].append(figures[name][1])
            print(f"run {i + 1} ({' then '.join(order)}): first paint ours {figures['ours'][0]:.0f} ms, "
                  f"bare {figures['bare'][0]:.0f} ms; PSS ours {figures['ours'][1]:.1f} MiB, "
                  f"bare {figures['bare'][1]:.1f} MiB; other processes {load:.1f} cores"
                  f"{' (busy: kept the least busy attempt)' if busy else ''}", flush=True)
    finally:
        xvfb.stop()
    med = {k: (statistics.median(paint[k]), statistics.median(pss[k])) for k in programs}
    pair_paint = statistics.median(o / b for o, b in zip(paint["ours"], paint["bare"]))
    pair_pss = statistics.median(o / b for o, b in zip(pss["ours"], pss["bare"]))
    print(f"median over {args.runs} alternated cold starts, each in a fresh profile"
          f" ({busy_runs} of them on a busy machine):")
    print(f"  exec -> first painted frame : ours {med['ours'][0]:.0f} ms, bare {med['bare'][0]:.0f} ms")
    print(f"  PSS {SETTLE_S} s after that frame : ours {med['ours'][1]:.1f} MiB, bare {med['bare'][1]:.1f} MiB"
          " (program + WebKit processes)")
    print(f"  median of the pairs' own ratios : first paint {pair_paint:.2f}, PSS {pair_pss:.2f}")
    print(f"first paint ratio {med['ours'][0] / med['bare'][0]:.2f}, "
          f"PSS ratio {med['ours'][1] / med['bare'][1]:.2f} (ours / bare with the same settings)")


if __name__ == "__main__":
    main()
