"""Microseconds per brovatil.call for a small call (RRR, L = 8, M = 1, fixed:16:15), the same call
that brovatil_bench times through kov::Plugin. Run with PYTHONPATH=<build>/python; prints a note and
exits 0 when the package cannot be imported."""

import os
import sys
import timeit

TARGET_US = 10.0


def main():
    try:
        import numpy as np
        import brovatil
    except ImportError as error:
        print(f"python_call: skipped, cannot import brovatil ({error}); run it with "
              "/usr/bin/python3 and PYTHONPATH=<build>/python after building the python target")
        return 0
    rng = np.random.default_rng(20261218)
    length = 8
    b = rng.integers(-4096, 4096, length) / 32768.0
    b[length // 2:] = -b[:length // 2][::-1]
    x = rng.integers(-32768, 32768, (1, 1)) / 32768.0
    zi = rng.integers(-32768, 32768, (length, 1)) / 32768.0
    none = brovatil.Quantizer("none")
    q = [brovatil.Quantizer("fixed:16:15") for _ in range(3)]
    inputs = (b, x, zi, none, none, none, *q)

    def one_call():
        return brovatil.call(2, *inputs)

    one_call()
    timer = timeit.Timer(one_call)
    number, _ = timer.autorange()
    runs = timer.repeat(repeat=5, number=number)
    per_call_us = sorted(runs)[len(runs) // 2] / number * 1e6
    status = "met" if per_call_us < TARGET_US else f"missed by {per_call_us / TARGET_US * 100 - 100:.0f}%"
    load = ", ".join(f"{value:.1f}" for value in os.getloadavg())
    print(f"Small call (RRR, L = 8, M = 1, fixed:16:15) through brovatil.call: {per_call_us:.2f} us "
          f"per call (median of 5 x {number}, fastest {min(runs) / number * 1e6:.2f} us); "
          f"target < {TARGET_US:.0f} us: {status}; load average {load}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
