#!/usr/bin/env python3
"""Wall-clock measurements of the Python side (run by hand, not by the tests).

    PYTHONPATH=build/python python3 tools/python_bench.py build/firmware/bikecomp.elf [--suite]

1. Two boards riding 60 s of emulated time each, one after the other and
   then in two threads at once: wall times, and whether both ways give the
   same UART, EEPROM, screen and cycle count.
2. With --suite: the example suite in tests/python on 1 xdist worker and
   on one worker per core (-n auto), wall time of each.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import ev40sim

ROOT = Path(__file__).resolve().parent.parent


def record():
    e = bytearray(b"\xff" * 512)
    e[0:10] = b"QORLIN2016"
    e[12:24] = bytes([0x07, 0xD0, 0, 0, 0, 0, 0, 0, 0, 0, 15, 1])
    return bytes(e)


def ride(image, folder, name, seconds):
    path = Path(folder) / f"{name}.eeprom"
    path.write_bytes(record())
    b = ev40sim.Board(image, eeprom=path)
    b.run(1.2)
    b.button("right", hold=1.5)
    b.run(seconds)
    return b.uart.log, b.eeprom, bytes(b.screen()), b.cycles


def threads(image, seconds):
    with tempfile.TemporaryDirectory() as d:
        t0 = time.perf_counter()
        alone = [ride(image, d, f"alone{i}", seconds) for i in range(2)]
        sequential = time.perf_counter() - t0

        results = [None, None]

        def work(i):
            results[i] = ride(image, d, f"thread{i}", seconds)

        ts = [threading.Thread(target=work, args=(i,)) for i in range(2)]
        t0 = time.perf_counter()
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        parallel = time.perf_counter() - t0
    print(f"two boards, {seconds + 2.7:.1f} s emulated each: one after the other {sequential:.2f} s wall, "
          f"in two threads {parallel:.2f} s wall (ratio {sequential / parallel:.2f}); "
          f"same results: {results == alone}")


def suite(image):
    env = dict(os.environ)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    for workers in ("1", "auto"):
        with tempfile.TemporaryDirectory() as d:
            cmd = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-n", workers, f"--basetemp={d}",
                   "--ev40-image", image, str(ROOT / "tests" / "python")]
            t0 = time.perf_counter()
            out = subprocess.run(cmd, env=env, capture_output=True, text=True)
            wall = time.perf_counter() - t0
            last = out.stdout.strip().splitlines()[-1] if out.stdout.strip() else out.stderr
            print(f"example suite, -n {workers} ({os.cpu_count()} cores): {wall:.1f} s wall; {last}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("image")
    ap.add_argument("--seconds", type=float, default=60.0, help="emulated seconds each board rides")
    ap.add_argument("--suite", action="store_true", help="also time the example suite on 1 and all cores")
    a = ap.parse_args()
    image = os.path.abspath(a.image)
    threads(image, a.seconds)
    if a.suite:
        suite(image)


if __name__ == "__main__":
    main()
