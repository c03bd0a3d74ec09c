#!/usr/bin/env python3
"""Start-up benchmark of the real program under Xvfb (prints figures, asserts nothing).

usage: startup_bench.py --codex PATH --testhost PATH --helper PATH [--runs N]

Each run is a cold start: a fresh HOME/XDG tree (no web-view cache or profile).
  exec -> window mapped   ambrel-codex started directly; the helper watches the
                          X server for the mapped window titled with the product.
  exec -> page rendered   the program started by WebKitWebDriver (--automation);
                          from the program's start time in /proc (10 ms ticks)
                          to the page's first contentful paint (mapped onto the
                          boot clock), or, when the engine reports no paint
                          entry, to the first poll (every 5 ms) that sees the
                          wizard rendered in the page's root. The navigation
                          start (same clock) splits the figure into the
                          start-up of program and engine and the page's share.
  resident memory         VmRSS summed over the program and its WebKit
                          processes once the page is shown, and the summed
                          proportional set size (shared library pages counted
                          once across the processes).
Medians over the runs are printed, with the targets for reference.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e_window"))
import harness  # noqa: E402


def window_mapped_ms(args, display):
    sandbox = harness.Sandbox(display)
    try:
        watcher = subprocess.Popen([args.helper, "--wait-only", harness.TITLE], env=sandbox.env,
                                   stdout=subprocess.PIPE, text=True)
        time.sleep(0.1)  # let the watcher connect first; not part of the figure
        t0 = time.monotonic()
        proc = subprocess.Popen([args.codex], env=sandbox.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        out, _ = watcher.communicate(timeout=120)
        if watcher.returncode != 0:
            raise RuntimeError(f"the window did not appear (helper exit {watcher.returncode})")
        mapped = float(out.strip())
        subprocess.run([args.helper, harness.TITLE], env=sandbox.env, stdout=subprocess.DEVNULL, timeout=120)
        proc.wait(60)
        return (mapped - t0) * 1000
    finally:
        sandbox.remove()


def boot_clock():
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def process_start_boot(pid):
    """The process's start on the boot clock (/proc ticks, 1/CLK_TCK resolution)."""
    stat = harness.read_text(f"/proc/{pid}/stat")
    return int(stat[stat.rindex(")") + 2:].split()[19]) / os.sysconf("SC_CLK_TCK")


def first_paint_boot(session):
    """(navigation start, first-contentful-paint) on the boot clock, or None when the engine gives no paint entry."""
    before = boot_clock()
    now_ms, paint_ms = session.execute(
        "const p = performance.getEntriesByName('first-contentful-paint')[0];"
        "return [performance.now(), p ? p.startTime : null];")
    after = boot_clock()
    if paint_ms is None:
        return None
    navigation_start = (before + after) / 2 - now_ms / 1000
    return navigation_start, navigation_start + paint_ms / 1000


def page_rendered(args, display):
    sandbox = harness.Sandbox(display)
    driver = harness.WebDriver(sandbox.env, sandbox.path("webdriver.log"))
    try:
        session = harness.Session(driver, args.testhost)
        harness.wait_until(lambda: harness.page_rendered(session), step=0.005, what="the page")
        seen = boot_clock()
        program = [p for p in harness.process_children(driver.proc.pid)
                   if harness.read_text(f"/proc/{p}/comm").startswith("ambrel-codex")]
        start = process_start_boot(program[0])
        try:
            navigated, painted = harness.wait_until(lambda: first_paint_boot(session), timeout=2, what="a paint entry")
        except TimeoutError:
            navigated, painted = None, None
        rendered_ms = ((painted if painted else seen) - start) * 1000
        navigated_ms = (navigated - start) * 1000 if navigated else None
        tree = harness.process_tree(program[0])
        rss_mib = sum(harness.rss_kib(p) for p in tree) / 1024
        pss_mib = sum(harness.pss_kib(p) for p in tree) / 1024
        session.delete()
        return rendered_ms, navigated_ms, rss_mib, pss_mib
    finally:
        driver.stop()
        sandbox.remove()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--codex", required=True)
    parser.add_argument("--testhost", required=True)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    xvfb = harness.Xvfb()
    try:
        mapped, rendered, navigated, rss, pss = [], [], [], [], []
        for i in range(args.runs):
            mapped.append(window_mapped_ms(args, xvfb.display))
            r, n, m, p = page_rendered(args, xvfb.display)
            if n is not None:
                navigated.append(n)
            rendered.append(r)
            rss.append(m)
            pss.append(p)
            split = f" (navigation started at {n:.0f} ms)" if n is not None else ""
            print(f"run {i + 1}: window mapped {mapped[-1]:.0f} ms, page rendered {r:.0f} ms{split}, "
                  f"resident {m:.1f} MiB (proportional {p:.1f} MiB)", flush=True)
    finally:
        xvfb.stop()
    print(f"median over {args.runs} cold starts:")
    print(f"  exec -> window mapped : {statistics.median(mapped):.0f} ms")
    print(f"  exec -> page rendered : {statistics.median(rendered):.0f} ms (target < 400 ms; "
          f"{len(navigated)} of {args.runs} runs timed by the first contentful paint, the rest by polling)")
    if navigated:
        print(f"    of which before the page's navigation starts: {statistics.median(navigated):.0f} ms "
              "(program, toolkit and engine start-up); the rest is the page's own load, script and first frame")
    print(f"  resident memory       : {statistics.median(rss):.1f} MiB summed RSS, "
          f"{statistics.median(pss):.1f} MiB summed PSS (target < 200 MB; program + WebKit processes)")


if __name__ == "__main__":
    main()
