"""Speed-up of brovatil.dask.filter on a LocalCluster of 4 worker processes against 1 process.

The same calls as brovatil_parallel_bench (RRR, fixed 16/15 in the three quantizers, L = 64): one
channel of 10^6 and of 10^7 samples, chunked along samples, and 16 channels of 10^5, chunked along
channels. Every call filters on one thread (threads=1), so the figure is what Dask's processes add.
Before timing, each result is checked bit for bit against one call of brovatil.filter. A timing is
the median of a few runs, from the Dask array in the client's memory to y and zf held by the
workers (the chunks travel to the workers inside the timing).

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/dask_bench.py [--markdown=FILE]
"""

import os
import statistics
import sys
import time

import numpy as np

try:
    import dask
    import dask.array as da
    import distributed

    import brovatil
    import brovatil.dask
except ImportError as error:
    print(f"dask_bench: skipped ({error}); run with PYTHONPATH=<build>/python and python3-distributed")
    sys.exit(0)

FORMAT = "fixed:16:15"
CONFIGS = [
    # name, samples, channels, chunks, repetitions
    ("RRR fixed 16/15, L=64, M=10^6, 1 channel", 1_000_000, 1, (62_500, 1), 5),
    ("RRR fixed 16/15, L=64, M=10^7, 1 channel", 10_000_000, 1, (625_000, 1), 3),
    ("RRR fixed 16/15, L=64, M=10^5, 16 channels", 100_000, 16, (100_000, 1), 5),
]


def signals(samples, channels, length=64):
    """Full-scale 16-bit samples and coefficients below 1/8, as the C++ benchmarks use."""
    rng = np.random.default_rng(20261218)
    b = rng.integers(-4096, 4096, length) / 32768.0
    b[length // 2:] = -b[:length // 2][::-1]
    x = rng.integers(-32768, 32768, (samples, channels)) / 32768.0
    return b, x


def quantizers():
    return dict(multiplicand=brovatil.Quantizer(FORMAT), product=brovatil.Quantizer(FORMAT),
                sum=brovatil.Quantizer(FORMAT))


def timed_filter(b, x, chunks):
    q = quantizers()
    start = time.perf_counter()
    y, zf = brovatil.dask.filter(b, da.from_array(x, chunks=chunks), threads=1, **q)
    return time.perf_counter() - start, y, zf, q


def main():
    markdown = next((a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--markdown=")), None)
    load_before = os.getloadavg()
    rows = []
    clusters = {workers: distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                                  dashboard_address=None)
                for workers in (1, 4)}
    clients = {workers: distributed.Client(cluster, set_as_default=False) for workers, cluster in clusters.items()}
    try:
        for name, samples, channels, chunks, repetitions in CONFIGS:
            b, x = signals(samples, channels)
            q = quantizers()
            expected = brovatil.filter(b, x, threads=1, **q)
            expected_counts = [(v._statistics(), v.counter) for v in q.values()]
            times = {1: [], 4: []}
            for repetition in range(repetitions):
                for workers, client in clients.items():
                    with dask.config.set(scheduler=client):
                        seconds, y, zf, got = timed_filter(b, x, chunks)
                        if repetition == 0:
                            same = (np.array_equal(y.compute(), expected[0]) and np.array_equal(zf.compute(), expected[1])
                                    and [(v._statistics(), v.counter) for v in got.values()] == expected_counts)
                            if not same:
                                sys.exit(f"dask_bench: {name} on {workers} process(es) differs from one call")
                        del y, zf
                    times[workers].append(seconds)
            one, four = statistics.median(times[1]), statistics.median(times[4])
            row = f"| {name} | {one * 1e3:.0f} | {four * 1e3:.0f} | {one / four:.1f}x |"
            print(row, flush=True)
            rows.append(row)
    finally:
        for client in clients.values():
            client.close()
        for cluster in clusters.values():
            cluster.close()
    table = ("| call (threads=1 per chunk) | 1 process (ms) | 4 processes (ms) | speed-up |\n"
             "|---|---:|---:|---:|\n" + "\n".join(rows) +
             f"\n\nLoad average (1, 5, 15 min) before: {' '.join(f'{v:.2f}' for v in load_before)}, "
             f"after: {' '.join(f'{v:.2f}' for v in os.getloadavg())}.\n")
    print(table)
    if markdown:
        with open(markdown, "w") as out:
            out.write(table)


if __name__ == "__main__":
    main()
