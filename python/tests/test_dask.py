"""brovatil.dask against single calls, on a LocalCluster of worker processes on this machine."""

import dask
import dask.array as da
import numpy as np
import pytest

import brovatil
import brovatil.dask
from package_support import assert_same_bits

distributed = pytest.importorskip("distributed")

FORMATS = {"input": "fixed:10:6:round:saturate", "output": "fixed:12:7:nearest:wrap",
           "multiplicand": "fixed:11:7:convergent", "product": "fixed:14:10", "sum": "fixed:7:4:floor:wrap"}


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None)
    with distributed.Client(cluster) as client:
        yield client
    cluster.close()


def quantizers(roles=FORMATS, shared=False):
    made = {role: brovatil.Quantizer(text) for role, text in roles.items()}
    if shared:
        made["product"] = made["multiplicand"]
    return made


def statistics(made):
    return {role: (q._statistics(), q.counter) for role, q in made.items()}


def case(rng, length, samples, channels, kind):
    b = rng.uniform(-1, 1, length)
    x = rng.uniform(-4, 4, (samples,) if channels is None else (samples, channels))
    zi = rng.uniform(-4, 4, (length,) if channels is None else (length, channels))
    if kind == "complex":
        x = x + 1j * rng.uniform(-4, 4, x.shape)
    if kind == "complex_state":
        zi = zi + 1j * rng.uniform(-4, 4, zi.shape)
    if kind == "complex_numerator":
        b = b + 1j * rng.uniform(-1, 1, b.shape)
    return b, x, zi


CASES = [
    # length, samples, channels (None: 1-D x), chunks, kind, shared quantizer
    (7, 100, 3, (13, 2), "real", False),
    (64, 1000, 1, (100, 1), "real", False),
    (16, 40, 2, (5, 1), "complex_state", True),    # chunks shorter than the state
    (5, 50, 4, (3, 3), "complex", False),
    (9, 60, 2, (25, 2), "complex_numerator", False),
    (1, 20, None, (4,), "real", False),
    (0, 10, 2, (3, 1), "real", False),
]


@pytest.mark.parametrize("tail_bytes", [0, 1 << 20], ids=["tails-cut", "pieces-whole"])
@pytest.mark.parametrize("length,samples,channels,chunks,kind,shared", CASES,
                         ids=[f"L{c[0]}-M{c[1]}-N{c[2]}-{c[4]}" for c in CASES])
def test_chunked_filter_equals_one_call(client, monkeypatch, length, samples, channels, chunks, kind, shared,
                                        tail_bytes):
    # The states' samples taken from the pieces before, whole or cut by a task of their own.
    monkeypatch.setattr(brovatil.dask, "_TAIL_BYTES", tail_bytes)
    rng = np.random.default_rng(length * 1000 + samples)
    b, x, zi = case(rng, length, samples, channels, kind)
    one = quantizers(shared=shared)
    expected = brovatil.filter(b, x, zi, **one)
    chunked = quantizers(shared=shared)
    y, zf = brovatil.dask.filter(b, da.from_array(x, chunks=chunks), zi, **chunked)
    assert isinstance(y, da.Array) and y.chunks == da.from_array(x, chunks=chunks).chunks
    assert_same_bits(y.compute(), expected[0])
    assert_same_bits(zf.compute(), expected[1])
    assert statistics(chunked) == statistics(one)
    assert one["sum"].overflows > 0 or length < 2  # the statistics were put to the test


@pytest.mark.parametrize("length,samples,channels,chunks,kind,shared", CASES,
                         ids=[f"L{c[0]}-M{c[1]}-N{c[2]}-{c[4]}" for c in CASES])
def test_a_signal_held_on_the_workers_gives_one_call(client, length, samples, channels, chunks, kind, shared):
    # Its chunks run where they are held and send their reports from the workers' event loops.
    rng = np.random.default_rng(length * 1000 + samples + 1)
    b, x, zi = case(rng, length, samples, channels, kind)
    one, chunked = quantizers(shared=shared), quantizers(shared=shared)
    expected = brovatil.filter(b, x, zi, **one)
    held = client.persist(da.from_array(x, chunks=chunks))
    distributed.wait(held)
    y, zf = brovatil.dask.filter(b, held, zi, **chunked)
    assert_same_bits(y.compute(), expected[0])
    assert_same_bits(zf.compute(), expected[1])
    assert statistics(chunked) == statistics(one)
    sender = brovatil.dask._ReportSender.name
    left = client.run(lambda dask_worker: (sender in dask_worker.plugins, len(brovatil.dask._UNSENT_REPORTS)))
    assert set(left.values()) == {(True, 0)}


class _Holding:
    """A client whose who_has gives these holders of each future's key."""

    def __init__(self, holders):
        self.holders = holders

    def who_has(self, futures):
        return {dask.utils.stringify(f.key): self.holders[f.key] for f in futures}


class _Key:
    def __init__(self, key):
        self.key = key


PLACEMENTS = [
    # holders of keys 0, 1, ...; the chunks each worker is given
    ([["a"], ["b"], ["a"], ["b"]], {"a": 2, "b": 2}),
    # the least busy holder of each in turn gives a two and b none: one moves
    ([["a", "b"], ["a", "c"], ["c"]], {"a": 1, "b": 1, "c": 1}),
    ([["a", "b"], ["a", "b"], ["a", "b"], ["a", "b"], ["a"], ["a"]], {"a": 3, "b": 3}),
    ([["a"], ["a"], ["a"], ["a", "b"]], {"a": 3, "b": 1}),
    # a gets two; evening them passes a key to b and one of b's on to d
    ([["a", "b"], ["c"], ["a", "c"], ["b", "d"]], {"a": 1, "b": 1, "c": 1, "d": 1}),
    ([["a"], ["a"], ["a"], []], {"a": 3}),  # a key nobody holds is not placed
]


@pytest.mark.parametrize("holders,counts", PLACEMENTS)
def test_chunks_are_placed_on_holders_as_evenly_as_the_copies_allow(holders, counts):
    keys = [("signal", i) for i in range(len(holders))]
    placed = brovatil.dask._placed(_Holding(dict(zip(keys, holders))), [_Key(key) for key in keys])
    assert sorted(placed) == [key for key, given in zip(keys, holders) if given]
    assert all(placed[key][0] in given for key, given in zip(keys, holders) if given)
    given = {}
    for key in placed:
        given[placed[key][0]] = given.get(placed[key][0], 0) + 1
    assert given == counts


@pytest.fixture(scope="module")
def threads_client():
    # Workers in this process, so that what they collect can be changed here.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False, dashboard_address=None) as cluster, \
            distributed.Client(cluster, set_as_default=False) as client:
        yield client


@pytest.mark.parametrize("held", [False, True], ids=["from-client", "held"])
@pytest.mark.parametrize("sent", ["each-once", "none", "one-lost", "one-twice"])
def test_reports_that_do_not_arrive_once_each_are_made_again(threads_client, monkeypatch, held, sent):
    # The chunks' reports go astray (as if the scheduler had forgotten the subscription) or one
    # arrives twice (as if Dask had run its chunk again): the call runs its chunks again and still
    # counts every chunk once, and no call is left waiting. Sent once each, they run once.
    send, call = brovatil.dask._send_report, brovatil.dask._call_entry_point
    seen, runs = [], []

    def counted(*args, **kwargs):
        runs.append(1)  # a chunk's call: its task function would travel by value, and count elsewhere
        return call(*args, **kwargs)
    monkeypatch.setattr(brovatil.dask, "_call_entry_point", counted)

    def astray(worker, event):
        seen.append(event[1])
        if sent == "none" or (sent == "one-lost" and len(seen) == 1):
            return
        for _ in range(2 if sent == "one-twice" and len(seen) == 1 else 1):
            send(worker, event)
    monkeypatch.setattr(brovatil.dask, "_send_report", astray)
    rng = np.random.default_rng(6)
    b, x, zi = case(rng, 9, 240, 2, "real")
    one, chunked = quantizers(), quantizers()
    expected = brovatil.filter(b, x, zi, **one)
    signal = da.from_array(x, chunks=(50, 1))
    if held:
        signal = threads_client.persist(signal)
        with threads_client.as_current():
            distributed.wait(signal)
    with dask.config.set(scheduler=threads_client):
        y, zf = brovatil.dask.filter(b, signal, zi, **chunked)
        assert_same_bits(y.compute(), expected[0])
        assert_same_bits(zf.compute(), expected[1])
    assert statistics(chunked) == statistics(one)
    assert len(seen) == 10  # 5 by 2 chunks, each once: the call made again reports by its results
    assert len(runs) == (10 if sent == "each-once" else 20)
    assert brovatil.dask._INBOXES[threads_client.id] == {}


def test_workers_without_the_report_plugin_send_reports_from_the_tasks(threads_client, monkeypatch):
    # A worker that lacks the plugin (one that joined a cluster that had lost it): its chunks send
    # their reports themselves, which still arrive before the news that they have finished.
    call, runs = brovatil.dask._call_entry_point, []

    def counted(*args, **kwargs):
        runs.append(1)
        return call(*args, **kwargs)
    monkeypatch.setattr(brovatil.dask, "_call_entry_point", counted)
    brovatil.dask._inbox(threads_client)
    threads_client.unregister_worker_plugin(brovatil.dask._ReportSender.name)
    try:
        rng = np.random.default_rng(8)
        b, x, zi = case(rng, 9, 240, 2, "real")
        one, chunked = quantizers(), quantizers()
        expected = brovatil.filter(b, x, zi, **one)
        with dask.config.set(scheduler=threads_client):
            y, zf = brovatil.dask.filter(b, da.from_array(x, chunks=(50, 1)), zi, **chunked)
            assert_same_bits(y.compute(), expected[0])
        assert statistics(chunked) == statistics(one)
        assert len(runs) == 10  # each chunk once: every report arrived
    finally:
        brovatil.dask._inbox(threads_client, subscribe=True)


def test_local_threads_without_a_cluster_give_the_same():
    rng = np.random.default_rng(3)
    b, x, zi = case(rng, 12, 300, 2, "real")
    one, chunked = quantizers(), quantizers()
    expected = brovatil.filter(b, x, zi, **one)
    with dask.config.set(scheduler="threads"):
        y, zf = brovatil.dask.filter(b, da.from_array(x, chunks=(70, 1)), zi, **chunked, threads=2)
        assert_same_bits(y.compute(), expected[0])
        assert_same_bits(zf.compute(), expected[1])
    assert statistics(chunked) == statistics(one)


def test_each_chunk_runs_once_in_one_graph(monkeypatch):
    calls = []
    task = brovatil.dask._chunk

    def counted(*args):
        calls.append(args[4:6])  # the chunk's first row and column
        return task(*args)
    monkeypatch.setattr(brovatil.dask, "_chunk", counted)
    rng = np.random.default_rng(4)
    b, x, zi = case(rng, 12, 300, 2, "real")
    with dask.config.set(scheduler="sync"):
        y, zf = brovatil.dask.filter(b, da.from_array(x, chunks=(70, 1)), zi, **quantizers())
        y.compute(), zf.compute()
    assert sorted(calls) == [(row, column) for row in range(0, 300, 70) for column in (0, 1)]  # 5 by 2 chunks


def first_error(run):
    try:
        run()
    except (brovatil.HostError, ValueError) as error:
        return type(error), str(error)
    return None


@pytest.mark.parametrize("role", ["sum", "input", "output"])
def test_a_failure_is_the_one_a_single_call_meets_first(client, role):
    rng = np.random.default_rng(9)
    b = rng.uniform(-0.5, 0.5, 8)
    x = rng.uniform(-1, 1, (200, 3))
    # Overflows in later chunks of earlier channels and in earlier chunks of later channels.
    x[150, 0], x[20, 2], x[120, 1], x[60, 1] = 400.0, 300.0, 500.0, -350.0
    wide = "fixed:24:10"
    roles = {"multiplicand": wide, "product": wide, "sum": wide}
    roles[role] = "fixed:10:3:floor:error"
    expected = first_error(lambda: brovatil.filter(b, x, **quantizers(roles)))
    assert expected is not None
    chunked = quantizers(roles)
    before = statistics(chunked)
    got = first_error(lambda: brovatil.dask.filter(b, da.from_array(x, chunks=(50, 1)), **chunked))
    assert got == expected
    assert statistics(chunked) == before  # a failed call on Dask counts nothing


def test_shapes_a_call_refuses_give_its_message(client):
    x = da.zeros((30, 2), chunks=(10, 1))
    with pytest.raises(brovatil.HostError) as raised:
        brovatil.dask.filter([0.5, 0.0, -0.5], x, np.zeros((2, 2)), multiplicand="none", product="none", sum="none")
    assert str(raised.value) == "brovatil: length(zi) must be equal to length(numerator)."
    with pytest.raises(brovatil.HostError) as raised:
        brovatil.dask.filter([0.5, -0.5], x, np.zeros((2, 3)), multiplicand="none", product="none", sum="none")
    assert str(raised.value) == "Dimensions of X and ZI must match."


def test_many_calls_as_tasks_equal_separate_calls(client):
    rng = np.random.default_rng(4)
    b = rng.uniform(-1, 1, 15)
    x = rng.uniform(-2, 2, (400, 2))
    jobs, expected = [], []
    for width in (8, 10, 12, 14, 16):
        sum_format = f"fixed:{width}:{width - 4}"
        jobs.append(dict(b=b, x=x, multiplicand="fixed:12:10", product="fixed:16:12",
                         sum=brovatil.Quantizer(sum_format)))
        mine = brovatil.Quantizer(sum_format)
        expected.append((brovatil.filter(b, x, multiplicand="fixed:12:10", product="fixed:16:12", sum=mine),
                         (mine._statistics(), mine.counter)))
    jobs.append(dict(b=b, x=x * 100, multiplicand="none", product="none", sum=brovatil.Quantizer("fixed:8:4:floor:error")))
    results = brovatil.dask.filter_many(jobs, errors="return")
    for job, result, ((y, zf), counts) in zip(jobs, results, expected):
        assert_same_bits(result[0], y)
        assert_same_bits(result[1], zf)
        assert (job["sum"]._statistics(), job["sum"].counter) == counts
    failure = results[-1]
    single = first_error(lambda: brovatil.filter(b, x * 100, multiplicand="none", product="none",
                                                 sum="fixed:8:4:floor:error"))
    assert (type(failure), str(failure)) == single
    assert jobs[-1]["sum"].overflows == 1  # counted up to the failure, as one call counts
    with pytest.raises(brovatil.HostError):
        brovatil.dask.filter_many(jobs[-1:])


def test_the_working_precision_is_that_of_all_the_samples(client):
    # The last sample of one chunk is tiny, the first of the next needs 51 bits: their fold, in the
    # second chunk, needs 61, which that chunk's own samples do not tell, only the samples before it
    # that its state holds.
    s = "fixed:53:51"
    b = np.array([0.75, 0.0, -0.75])
    x = np.full(60, 1.0)
    x[29] = 2.0 ** -60
    x[30] = 1.0 + 2.0 ** -50
    one, chunked, as_called = quantizers({"sum": s, "multiplicand": s, "product": s}), \
        quantizers({"sum": s, "multiplicand": s, "product": s}), quantizers({"sum": s, "multiplicand": s, "product": s})
    expected = brovatil.filter(b, x, **one)
    rounded = brovatil.filter(b, x, **as_called, exact=False)
    assert statistics(as_called) != statistics(one)  # the precision changes what is counted
    y, zf = brovatil.dask.filter(b, da.from_array(x, chunks=10), **chunked)
    assert_same_bits(y.compute(), expected[0])
    assert_same_bits(zf.compute(), expected[1])
    assert statistics(chunked) == statistics(one)
    y, zf = brovatil.dask.filter(b, da.from_array(x, chunks=10), **quantizers({"sum": s, "multiplicand": s,
                                                                               "product": s}), exact=False)
    assert_same_bits(y.compute(), rounded[0])


BOUNDED = {
    "widths": np.array([4.0, 2.0 ** -40, 1 + 2.0 ** -30, -3.0]),
    "subnormal-and-huge": np.array([5e-324, -1e308, 3.0, 0.1]),
    "special": np.array([1.5, np.nan, -np.inf, 2.0 ** -20]),
    "zeros": np.zeros(5),
    "complex": np.array([1 + 1e-300j, -2.0 + 0.5j, 0.25 - 3j]),
    "channels": np.random.default_rng(3).integers(-2 ** 15, 2 ** 15, (200, 3)) / 2 ** 15,
}


@pytest.mark.parametrize("arithmetic", ["none", "fixed:40:10"])
@pytest.mark.parametrize("length", [1, 5])
@pytest.mark.parametrize("values", BOUNDED.values(), ids=BOUNDED.keys())
def test_bounding_values_give_the_precision_of_all_the_values(values, length, arithmetic):
    # One tap reads each sample's own width; five also fold and sum them. A fixed format turns Inf
    # and NaN into the ends of its range.
    b = np.linspace(0.5, -0.5, length)
    bounding = brovatil._brovatil.bounding_values(values)
    parts = np.ravel(values).view(np.float64)
    assert all(np.any((parts == v) | (np.isnan(parts) & np.isnan(v))) for v in bounding)
    none, roles = [brovatil.Quantizer("none")] * 3, [brovatil.Quantizer(arithmetic)] * 3
    signal = values.reshape(len(values), -1)
    whole = brovatil.dask._exact_precision(b, signal, np.zeros((length, signal.shape[1])), none, roles)
    given = brovatil.dask._exact_precision(b, bounding.astype(values.dtype)[:, None], np.zeros((length, 1)),
                                           none, roles)
    assert given == whole


def record_precisions(monkeypatch, refuse_first=False):
    """The working precisions the chunks work out for themselves, in the order they do; with
    `refuse_first`, the first chunk is told it has none."""
    found = []
    own = brovatil.dask._exact_precision

    def recorded(*args):
        bits, exact, widest = own(*args)
        found.append(bits)
        return (bits, False, widest) if refuse_first and len(found) == 1 else (bits, exact, widest)
    monkeypatch.setattr(brovatil.dask, "_exact_precision", recorded)
    return found


def precision_case():
    # Plain samples need a few bits more than the quantizers' 40, in double mode; where the middle
    # tap takes a tiny sample or one of 51 significant bits unquantized, a chunk needs more than 53,
    # in multiple precision.
    s = "fixed:40:38"
    x = np.full((90, 2), 1.0)
    x[29, 0], x[30, 0] = 2.0 ** -60, 1.0 + 2.0 ** -50
    x[64, 1], x[65, 1] = 1.0 + 2.0 ** -50, -(2.0 ** -70)
    return np.array([0.75, 0.0, -0.75]), x, {"sum": s, "multiplicand": s, "product": s}


@pytest.mark.parametrize("refuse_first", [False, True], ids=["own-precisions", "one-refused"])
def test_chunks_at_their_own_precisions_give_one_call(monkeypatch, refuse_first):
    b, x, roles = precision_case()
    one, chunked = quantizers(roles), quantizers(roles)
    expected = brovatil.filter(b, x, **one)
    found = record_precisions(monkeypatch, refuse_first)
    calls = []
    task = brovatil.dask._chunk
    monkeypatch.setattr(brovatil.dask, "_chunk", lambda *args: calls.append(args[10]) or task(*args))
    with dask.config.set(scheduler="sync"):
        y, zf = brovatil.dask.filter(b, da.from_array(x, chunks=(10, 1)), **chunked)
        assert_same_bits(y.compute(), expected[0])
        assert_same_bits(zf.compute(), expected[1])
    assert statistics(chunked) == statistics(one)
    whole = brovatil.working_precision(b, x, **roles)
    assert min(found) <= 53 < max(found) <= whole  # double mode and multiple precision both ran
    # A chunk without a precision of its own has every chunk run again at the whole signal's.
    assert calls == [None] * 18 + ([whole] * 18 if refuse_first else [])


def test_a_precision_beyond_the_maximum_is_the_whole_signals(client):
    # The middle tap's samples reach the sums unquantized: their lowest bit sets the precision, and
    # the lowest of all lies in the last chunk.
    b = [1.0, 1.0, -1.0]
    x = np.ones(40)
    x[35] = 2.0 ** -9
    roles = dict(multiplicand="none", product="none", sum="fixed:8:-70000")
    expected = first_error(lambda: brovatil.filter(b, x, **roles))
    assert expected[0] is ValueError and "70011 bits" in expected[1]
    assert first_error(lambda: brovatil.dask.filter(b, da.from_array(x, chunks=10), **roles)) == expected


def test_results_stay_on_the_workers_of_a_client_that_is_not_the_default(client):
    rng = np.random.default_rng(5)
    b, x, zi = case(rng, 8, 200, 2, "real")
    with distributed.Client(client.cluster, set_as_default=False) as other, dask.config.set(scheduler=other):
        y, zf = brovatil.dask.filter(b, da.from_array(x, chunks=(50, 1)), zi, **quantizers())
        assert len(distributed.futures_of(y)) == 8 and len(distributed.futures_of(zf)) == 2
        assert_same_bits(y.compute(), brovatil.filter(b, x, zi, **quantizers())[0])
