"""Threads in and around a call: the threads setting, the released GIL, Ctrl-C, pickled quantizers."""

import os
import pickle
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import brovatil
import brovatil._call
from package_support import assert_same_bits

FORMATS = ("fixed:10:8:convergent", "fixed:14:12:round:wrap", "fixed:12:11:floor:saturate")


def statistics(q):
    return q._statistics(), q.counter


@pytest.fixture
def every_call_on_threads(monkeypatch):
    """Small calls too run on the threads they are given."""
    monkeypatch.setattr(brovatil._call, "_PARALLEL_WORK", 0)


@pytest.mark.parametrize("kind", ["real", "complex", "complex_state", "trace"])
def test_any_thread_count_gives_the_one_thread_result(every_call_on_threads, kind):
    rng = np.random.default_rng(5)
    b = rng.uniform(-1, 1, 9)
    x = rng.uniform(-3, 3, (500, 3))
    zi = rng.uniform(-3, 3, (9, 3))
    if kind == "complex":
        x = x + 1j * rng.uniform(-3, 3, x.shape)
    if kind == "complex_state":
        zi = zi + 1j * rng.uniform(-3, 3, zi.shape)
    results = []
    for threads in (1, 4, None):
        quantizers = [brovatil.Quantizer(text) for text in FORMATS]
        run = brovatil.trace if kind == "trace" else brovatil.filter
        outputs = run(b, x, zi, multiplicand=quantizers[0], product=quantizers[1], sum=quantizers[2],
                      threads=threads)
        results.append((outputs, [statistics(q) for q in quantizers]))
    (outputs, counts) = results[0]
    assert counts[2][0][1] > 0  # the sum quantizer overflowed: the statistics were put to the test
    for other_outputs, other_counts in results[1:]:
        for mine, theirs in zip(other_outputs, outputs):
            if theirs.dtype == np.int64:
                np.testing.assert_array_equal(mine, theirs)
            else:
                assert_same_bits(mine, theirs)
        assert other_counts == counts


@pytest.mark.parametrize("threads,error,message", [
    (0, ValueError, "threads must be at least 1 (or None for every core), not 0"),
    (-2, ValueError, "threads must be at least 1 (or None for every core), not -2"),
    (2.0, TypeError, "threads must be an int or None, not float"),
    (True, TypeError, "threads must be an int or None, not bool"),
    (5000, ValueError, "threads: 5000 is not a thread count; expected a whole number from 1 to 1024, "
                       "or None for every core."),
])
def test_bad_thread_counts_are_refused(threads, error, message):
    with pytest.raises(error) as raised:
        brovatil.filter([1.0, -1.0], [1.0, 2.0], multiplicand="none", product="none", sum="none",
                        threads=threads)
    assert str(raised.value) == message


def long_call_arguments(samples):
    """A call in multiple precision that takes seconds: 64 taps through MPFR, which a floating
    format of 65 significant bits keeps (wide fixed-point formats take the faster integer path)."""
    b = np.linspace(-1, 1, 64)
    x = np.sin(np.arange(samples) * 0.001)
    return (b, x), dict(multiplicand="float:80:15", product="float:80:15", sum="float:80:15", threads=1)


def test_other_python_threads_run_during_a_call():
    # 40,000 samples take about 0.8 s on one core: well past the 0.2 s the loop below waits (10,000
    # took 0.19 s on a quiet machine, so the call could end first).
    args, kwargs = long_call_arguments(40_000)
    inside = threading.Event()
    done = threading.Event()

    def caller():
        inside.set()
        brovatil.filter(*args, **kwargs)
        done.set()

    worker = threading.Thread(target=caller)
    worker.start()
    inside.wait()
    # With the GIL held through the call, this loop could not run until the call had ended.
    ticks = 0
    while not done.is_set() and ticks < 20:
        time.sleep(0.01)
        ticks += 1
    finished_early = done.is_set()
    worker.join()
    assert not finished_early and ticks == 20


def test_calls_from_several_threads_do_not_mix():
    rng = np.random.default_rng(8)
    b = rng.uniform(-1, 1, 16)
    signals = [rng.uniform(-2, 2, 20_000) for _ in range(4)]
    sums = ["fixed:12:10", "fixed:16:12:round:wrap", "fixed:20:16", "single"]

    def run(index):
        return brovatil.filter(b, signals[index], multiplicand="fixed:16:14", product="fixed:24:20",
                               sum=sums[index])

    alone = [run(index) for index in range(4)]
    together = [None] * 4

    def caller(index):
        together[index] = run(index)

    threads = [threading.Thread(target=caller, args=(index,)) for index in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for mine, theirs in zip(together, alone):
        assert_same_bits(mine[0], theirs[0])
        assert_same_bits(mine[1], theirs[1])


INTERRUPTED_CALL = textwrap.dedent("""
    import sys, time
    import numpy as np
    import brovatil
    b = np.linspace(-1, 1, 64)
    x = np.sin(np.arange(1_000_000) * 0.001)
    q = brovatil.Quantizer("fixed:80:60")
    from brovatil import _brovatil
    before = _brovatil._live_arrays()
    print("calling", flush=True)
    try:
        brovatil.filter(b, x, multiplicand=q, product="fixed:80:60", sum="fixed:80:60", threads=2)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    # The call freed what it made and the next one runs as usual.
    print("arrays left", _brovatil._live_arrays() - before, flush=True)
    y, zf = brovatil.filter([0.5, -0.5], [1.0, 2.0], multiplicand="none", product="none", sum="none")
    print("then", y.tolist(), flush=True)
""")


def test_ctrl_c_stops_a_long_call_with_keyboard_interrupt():
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CALL], stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ))
    assert child.stdout.readline() == "calling\n"
    time.sleep(1.0)  # well inside the call, which takes minutes
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    output, _ = child.communicate(timeout=60)
    lines = output.splitlines()
    assert lines[0].startswith("interrupted"), output
    # Not a timing test: the call would take minutes; it ended at the request instead.
    assert float(lines[0].split()[1]) - sent < 5.0, f"stopped {float(lines[0].split()[1]) - sent} s after Ctrl-C"
    assert lines[1:] == ["arrays left 0", "then [0.5, 0.5]"]
    assert child.returncode == 0


def test_a_pickled_quantizer_keeps_its_format_and_starts_counting_afresh():
    q = brovatil.Quantizer("fixed:8:4:round:wrap", classname="quantum.quantizer")
    q.quantize([100.0, 0.03])
    copy = pickle.loads(pickle.dumps(q))
    assert (copy.text, copy.classname) == (q.text, q.classname)
    assert copy.operations == 0 and copy.min is None
    assert q.operations == 2


def test_statistics_add_as_if_seen_here():
    values = np.array([3.0, -0.0, 100.0, -7.5, 0.01, -300.0])
    whole = brovatil.Quantizer("fixed:8:2")
    whole.quantize(values)
    parts = [brovatil.Quantizer("fixed:8:2") for _ in range(2)]
    parts[0].quantize(values[:3])
    parts[1].quantize(values[3:])
    merged = brovatil.Quantizer("fixed:8:2")
    for part in parts:
        merged._add_statistics(part._statistics())
    assert statistics(merged) == statistics(whole)
