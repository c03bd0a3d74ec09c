#!/usr/bin/env python3
"""Start-up benchmark of the real program under Xvfb (prints figures, asserts nothing).

usage: startup_bench.py --codex PATH --testhost PATH --helper PATH [--runs N]

Each run is a cold start: a fresh HOME/XDG tree (no web-view cache or profile).
  exec -> window mapped   ambrel-codex started directly; the helper watches the
                          X server for the mapped window titled with the product.
  exec -> page rendered   the program started by WebKitWebDriver (--automation);
                          the page's own first-contentful-paint time (or, when
                          the engine reports none, the first poll that sees the
                          rendered root) against the moment the session was asked for.
  resident memory         VmRSS summed over the program and its WebKit
                          processes once the page is shown.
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
        t0 = time.monotonic()
        proc = subprocess.Popen([args.codex], env=sandbox.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        out, _ = watcher.communicate(timeout=120)
        mapped = float(out.strip())
        subprocess.run([args.helper, harness.TITLE], env=sandbox.env, stdout=subprocess.DEVNULL, timeout=120)
        proc.wait(60)
        return (mapped - t0) * 1000
    finally:
        sandbox.remove()


def page_rendered(args, display):
    sandbox = harness.Sandbox(display)
    driver = harness.WebDriver(sandbox.env, sandbox.path("webdriver.log"))
    try:
        t0_epoch_ms = time.time() * 1000
        session = harness.Session(driver, args.testhost)
        harness.wait_until(lambda: harness.page_rendered(session), step=0.005, what="the page")
        seen_epoch_ms = time.time() * 1000
        paint = session.execute(
            "const p = performance.getEntriesByName('first-contentful-paint')[0];"
            "return p ? performance.timeOrigin + p.startTime : null;")
        rendered_ms = (paint if paint else seen_epoch_ms) - t0_epoch_ms
        tree = [p for p in harness.process_tree(driver.proc.pid) if p != driver.proc.pid]
        rss_mib = sum(harness.rss_kib(p) for p in tree) / 1024
        session.delete()
        return rendered_ms, rss_mib, bool(paint)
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
        mapped, rendered, memory, painted = [], [], [], 0
        for i in range(args.runs):
            mapped.append(window_mapped_ms(args, xvfb.display))
            r, m, p = page_rendered(args, xvfb.display)
            rendered.append(r)
            memory.append(m)
            painted += p
            print(f"run {i + 1}: window mapped {mapped[-1]:.0f} ms, page rendered {r:.0f} ms, "
                  f"resident {m:.1f} MiB", flush=True)
    finally:
        xvfb.stop()
    print(f"median over {args.runs} cold starts:")
    print(f"  exec -> window mapped : {statistics.median(mapped):.0f} ms")
    print(f"  exec -> page rendered : {statistics.median(rendered):.0f} ms (target < 400 ms; "
          f"{'first-contentful-paint' if painted == args.runs else 'first rendered poll'})")
    print(f"  resident memory       : {statistics.median(memory):.1f} MiB (target < 200 MB; "
          f"program + WebKit processes)")


if __name__ == "__main__":
    main()
