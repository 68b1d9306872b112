"""Points per second of a word-length sweep: 200 points (sum word length 20 to 39 by product word
length 24 to 33) of the demo's 31-tap Hilbert transformer on 10^5 samples of its three sines, in
this process one after another (workers=1, the baseline) and in forked workers on every core the
process may use, against one bare call of a point. Run with PYTHONPATH=<build>/python; prints a note and exits 0 when the package
cannot be imported."""

import os
import sys
import time


def main():
    try:
        import brovatil
        from brovatil import signals
    except ImportError as error:
        print(f"sweep_points: skipped, cannot import brovatil ({error}); run it with "
              "/usr/bin/python3 and PYTHONPATH=<build>/python after building the python target")
        return 0
    b = signals.demo_hilbert(31)
    x = signals.demo_signal("sines", 100_000)
    vary = {"sum.w": range(20, 40), "product.w": range(24, 34)}
    cores = len(os.sched_getaffinity(0))
    rates = {}
    for workers in (1, cores):
        start = time.perf_counter()
        result = brovatil.sweep(b, x, vary, workers=workers)
        seconds = time.perf_counter() - start
        assert len(result) == 200
        rates[workers] = len(result) / seconds
        print(f"sweep, 200 points, M = 10^5, L = 31, workers = {workers:2d}: {seconds:6.2f} s, "
              f"{rates[workers]:6.1f} points/s")
    print(f"every core ({cores}) against one: {rates[cores] / rates[1]:.1f}x")
    # The baseline of one point: the bare call with the sweep's middle formats, median of 5.
    times = []
    for _ in range(5):
        start = time.perf_counter()
        brovatil.filter(b, x, coefficient="fixed:16:15", input="fixed:16:15", multiplicand="fixed:17:15",
                        product="fixed:28:30", sum="fixed:30:30")
        times.append(time.perf_counter() - start)
    bare = sorted(times)[2]
    print(f"one bare brovatil.filter call of a point: {bare * 1e3:.1f} ms ({1 / bare:.1f} calls/s); "
          f"a point on one worker costs {1e3 / rates[1]:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
