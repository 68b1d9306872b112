"""Milliseconds per brovatil.filter call in the everyday forms' exact default: the demo's 31-tap
Hilbert transformer with unquantized 53-bit coefficients on 10^5 samples of its three sines,
multiplicand fixed:16:15, product fixed:24:20, sum fixed:28:20, threads=1, at the exact working
precision (72 bits), beside the same call with exact=False. Runs of `rounds` x 5 calls, alternating
the two forms; prints the median and the range of each round. Run with PYTHONPATH=<build>/python
(time two builds by running it against each in turn); prints a note and exits 0 when the package
cannot be imported."""

import os
import sys
import time


def main():
    try:
        import brovatil
        from brovatil import signals
    except ImportError as error:
        print(f"exact_default: skipped, cannot import brovatil ({error}); run it with "
              "/usr/bin/python3 and PYTHONPATH=<build>/python after building the python target")
        return 0
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    b = signals.demo_hilbert(31)
    x = signals.demo_signal("sines", 100_000)
    formats = dict(multiplicand="fixed:16:15", product="fixed:24:20", sum="fixed:28:20")
    bits = brovatil.working_precision(b, x, **formats)
    exact_y, _ = brovatil.filter(b, x, threads=1, **formats)
    for _ in range(rounds):
        for exact in (True, False):
            times = []
            for _ in range(5):
                start = time.perf_counter()
                y, _ = brovatil.filter(b, x, exact=exact, threads=1, **formats)
                times.append(time.perf_counter() - start)
                if exact and (y != exact_y).any():
                    print("exact_default: the exact call changed its results between calls")
                    return 1
            times.sort()
            print(f"exact={exact!s:5} ({bits if exact else 'call'} bits): median {times[2] * 1e3:7.1f} ms, "
                  f"{times[0] * 1e3:.1f} to {times[-1] * 1e3:.1f} ms")
    load = ", ".join(f"{value:.1f}" for value in os.getloadavg())
    print(f"load average {load}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
