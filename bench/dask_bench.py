"""Speed-up of brovatil.dask.filter on a LocalCluster of 4 worker processes against 1 process.

The same calls as brovatil_parallel_bench (RRR, fixed 16/15 in the three quantizers, L = 64): one
channel of 10^6 and of 10^7 samples, chunked along samples, and 16 channels of 10^5, chunked along
channels; 16 chunks each, so that 4 workers take 4 each. Two comparisons:

- scaling: every chunk's call on one thread (threads=1) and each worker process one thread, on 1
  process and on 4: what Dask's processes add, against the ideal 4x;
- every core: 4 processes whose calls take cores/4 threads each, against one call of
  brovatil.filter on every core in this process: what Dask costs at the same number of cores.

The signal is put on the cluster before timing, its chunks spread over the workers in turn (a
cluster's workers load a long signal where they filter it, a task per chunk, rather than receiving
it from the client), and a timing runs from there to y and zf held by the workers and the
statistics merged here, starting 20 ms after the setup's last message to the scheduler (a
client sends it messages in batches at most every 10 ms, and a call timed at once would wait for
the setup's batch). Before timing, each result is checked bit for bit against one call of
brovatil.filter. Beside the 4-process timings stands the calling thread's CPU time per call (the
graph, its submission, the merge: what the client's own thread adds; the scheduler's thread, which
a LocalCluster runs in this process too, is not in it), and this whole process's CPU time per call,
which adds the scheduler's: what Dask's tasks cost, whatever the number of workers. A timing is
the median of a few runs, the layouts alternating, one cluster alive at a time (its scheduler
shares this process, and clusters left alive beside it slowed it). Each cluster's first call is
not timed with the rest: it also imports brovatil in every worker and opens the connections
between them (up to a few tens of milliseconds); its median is shown apart. The workers send each
other pieces of the signal uncompressed (see brovatil.dask; --compressed keeps Dask's default).
Pin the run to cores with taskset to compare figures on a shared machine: the workers inherit the
pinning, and "cores" is what the process may use.

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/dask_bench.py [--markdown=FILE] [--only=TEXT]
     [--compressed]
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
    from dask.highlevelgraph import HighLevelGraph, MaterializedLayer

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


# Seconds between the setup's last message to the scheduler and a timed call (see main).
SETTLE = 0.02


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


def held_evenly(client, x, chunks, label="held"):
    """x as a Dask array whose chunks the workers hold in turn, the same number each: a signal
    loaded by the workers, a task per chunk, lies so. Persisting da.from_array(x) instead left 3 to
    6 of the 16 chunks on a worker, and the chunks' tasks run where their samples are. Each chunk is
    held under the array's own key, as a loaded signal's are: an array of (name, i, j) keys standing
    for scattered data under other keys would add a task per chunk to each call's graph."""
    workers = sorted(client.scheduler_info()["workers"])
    layout = da.from_array(x, chunks=chunks)
    rows, columns = (np.concatenate(([0], np.cumsum(c))) for c in layout.chunks)
    name = f"{label}-{id(x)}-{len(workers)}"
    graph, placed = {}, {}
    for i in range(len(rows) - 1):
        for j in range(len(columns) - 1):
            block = x[rows[i]:rows[i + 1], columns[j]:columns[j + 1]]
            worker = workers[(i * (len(columns) - 1) + j) % len(workers)]
            graph[name, i, j] = (np.asarray, client.scatter(block, workers=[worker], hash=False))
            placed[name, i, j] = [worker]
    layer = MaterializedLayer(graph, annotations={"workers": placed.__getitem__})
    array = da.Array(HighLevelGraph({name: layer}, {name: set()}), name, layout.chunks, dtype=x.dtype)
    held = client.persist(array, optimize_graph=False)
    with client.as_current():
        distributed.wait(distributed.futures_of(held))
    return held


def same_as_one_call(y, zf, got, expected, expected_counts):
    return (np.array_equal(y.compute(), expected[0]) and np.array_equal(zf.compute(), expected[1])
            and [(v._statistics(), v.counter) for v in got.values()] == expected_counts)


def main():
    options = dict(a.split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
    markdown, only = options.get("--markdown"), options.get("--only", "")
    cores = len(os.sched_getaffinity(0))
    per_worker = max(1, cores // 4)
    load_before = os.getloadavg()
    # name -> (worker processes, threads of each chunk's call)
    layouts = {"1 process": (1, 1), "4 processes": (4, 1), f"4 processes x {per_worker} threads": (4, per_worker)}
    # The workers keep the C library's reuse of large blocks (see brovatil.dask): Dask's default
    # trim threshold has every array of a chunk's call mapped and faulted in afresh.
    dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": 1 << 26,
                     "distributed.nanny.pre-spawn-environ.MALLOC_MMAP_THRESHOLD_": 1 << 25})
    # Nor do they compress what they send each other (see brovatil.dask): between processes of one
    # machine lz4 only costs, 4 ms of each 500 kB piece a chunk takes from the worker before it.
    if "--compressed" not in sys.argv:
        dask.config.set({"distributed.comm.compression": None})
    selected = [config for config in CONFIGS if only in config[0]]
    times = {(name, layout): [] for name, *_ in selected for layout in [*layouts, "one call"]}
    client_cpu = {key: [] for key in times}  # the calling thread's CPU time: the client's own work
    # This process's CPU time: the client's and the LocalCluster scheduler's (which runs here)
    process_cpu = {key: [] for key in times}
    first_calls = {layout: [] for layout in layouts}  # the untimed first call of each cluster
    inputs = {name: signals(samples, channels) for name, samples, channels, _, _ in selected}
    expected = {}
    for name, *_ in selected:
        b, x = inputs[name]
        for _ in range(3):
            start = time.perf_counter()
            brovatil.filter(b, x, **quantizers())
            times[name, "one call"].append(time.perf_counter() - start)
        q = quantizers()
        expected[name] = brovatil.filter(b, x, threads=1, **q), [(v._statistics(), v.counter) for v in q.values()]
    # One cluster at a time, made afresh for each round of the layouts, so that the layouts
    # alternate: the schedulers of a LocalCluster run in this process, and clusters kept alive
    # beside the one timed slowed its calls by up to a half.
    for repetition in range(max(config[4] for config in selected)):
        for layout, (workers, threads) in layouts.items():
            cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                               dashboard_address=None)
            client = distributed.Client(cluster, set_as_default=False)
            try:
                # One untimed call first: a cluster's first call also imports brovatil in each
                # worker and opens the connections between workers, which every later call
                # finds made. Its time is kept apart.
                name, _, _, chunks, _ = selected[0]
                held = held_evenly(client, inputs[name][1], chunks, label="first")
                with dask.config.set(scheduler=client):
                    start = time.perf_counter()
                    brovatil.dask.filter(inputs[name][0], held, threads=threads, **quantizers())
                    first_calls[layout].append(time.perf_counter() - start)
                del held
                for name, samples, channels, chunks, repetitions in selected:
                    if repetition >= repetitions:
                        continue
                    b, x = inputs[name]
                    held = held_evenly(client, x, chunks)
                    # The client sends the scheduler at most one batch of messages every 10 ms,
                    # and the setup has just sent some (the last results released, this signal
                    # persisted): timed at once, the call's graph would wait for the rest of
                    # that interval.
                    time.sleep(SETTLE)
                    with dask.config.set(scheduler=client):
                        got = quantizers()
                        start, cpu, everything = time.perf_counter(), time.thread_time(), time.process_time()
                        y, zf = brovatil.dask.filter(b, held, threads=threads, **got)
                        times[name, layout].append(time.perf_counter() - start)
                        client_cpu[name, layout].append(time.thread_time() - cpu)
                        process_cpu[name, layout].append(time.process_time() - everything)
                        if repetition == 0 and not same_as_one_call(y, zf, got, *expected[name]):
                            sys.exit(f"dask_bench: {name} on {layout} differs from one call")
                        del y, zf, held
            finally:
                client.close()
                cluster.close()
    scaling, every_core = [], []
    for name, *_ in selected:
        median = {layout: statistics.median(times[name, layout]) for layout in [*layouts, "one call"]}
        one, four, wide = median["1 process"], median["4 processes"], median[f"4 processes x {per_worker} threads"]
        cpu = statistics.median(client_cpu[name, "4 processes"])
        everything = statistics.median(process_cpu[name, "4 processes"])
        scaling.append(f"| {name} | {one * 1e3:.0f} | {four * 1e3:.0f} | {one / four:.2f}x | {cpu * 1e3:.1f} | "
                       f"{everything * 1e3:.1f} |")
        every_core.append(f"| {name} | {median['one call'] * 1e3:.0f} | {wide * 1e3:.0f} | "
                          f"{median['one call'] / wide:.2f}x |")
    table = ("| call (threads=1 per chunk, 1 thread per worker) | 1 process (ms) | 4 processes (ms) | speed-up | "
             "client thread CPU, 4 processes (ms) | client process CPU, with the scheduler, 4 processes (ms) |\n"
             "|---|---:|---:|---:|---:|---:|\n" + "\n".join(scaling) +
             f"\n\n| call on {cores} cores | one call, every core (ms) | 4 processes x {per_worker} threads (ms) | "
             "Dask against one call |\n|---|---:|---:|---:|\n" + "\n".join(every_core) +
             f"\n\nFirst call of each cluster ({selected[0][0]}, not in the tables above; medians): " +
             ", ".join(f"{layout} {statistics.median(t) * 1e3:.0f} ms" for layout, t in first_calls.items()) +
             f".\n\nCores available: {cores}; load average (1, 5, 15 min) before: "
             f"{' '.join(f'{v:.2f}' for v in load_before)}, after: {' '.join(f'{v:.2f}' for v in os.getloadavg())}.\n")
    print(table)
    if markdown:
        with open(markdown, "w") as out:
            out.write(table)


if __name__ == "__main__":
    main()
