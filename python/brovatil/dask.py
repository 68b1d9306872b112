"""brovatil.dask: long signals and many calls on Dask, with the results of single calls.

:func:`filter` filters a Dask array chunk by chunk, along samples and along channels, and gives the
``y`` and ``zf`` one call of :func:`brovatil.filter` gives, bit for bit, and the same statistics
in the quantizers. The filter is not recursive: the state of a sample is the window of the L-1
inputs before it, so each chunk starts from the state made of the samples before it (or of ``zi``
for the first ones) and no chunk waits for another. Each chunk is one task, from its samples to its
y, at the exact working precision of its own samples and state (which gives the bits the whole
signal's gives, see ``_chunk``); a call is one graph. On a distributed client the task is y's chunk
itself and sends what the chunk counted to the client as an event (the first call on a client
registers the small worker plugin ``brovatil-chunk-reports`` that sends them), and a chunk of a
held signal runs on the worker holding it.

:func:`filter_many` runs many independent calls (the points of a word-length sweep, say) as Dask
tasks.

Both run on Dask's current scheduler: a ``distributed.Client`` once one is made (its workers may be
processes on this machine or on others), else Dask's local threads. To use a cluster, make a
client before calling::

    from distributed import Client
    client = Client("tcp://scheduler-host:8786")   # a running dask-scheduler
    y, zf = brovatil.dask.filter(b, x, multiplicand=..., product=..., sum=...)

Every worker needs the brovatil package (and its plug-in) importable, in the same version: install
it on each machine, or point ``PYTHONPATH`` and ``BROVATIL_PLUGIN`` at a shared build. Give each
worker process one thread (``dask-worker --nthreads 1``, ``LocalCluster(threads_per_worker=1)``):
calls in one process run one at a time, and ``threads=`` lets each call use the cores of its
machine instead: with P worker processes on a machine of C cores, ``threads=C // P`` (1, the
default, when there is a process per core). Give each call a few tens of milliseconds of work at
least (chunks of 10^5 samples or more for 64 taps): a task costs the scheduler milliseconds.

Dask's nanny starts its worker processes with ``MALLOC_TRIM_THRESHOLD_=65536`` (its setting
``distributed.nanny.pre-spawn-environ``), which turns off the C library's adaptive choice of where
to place large blocks: every array of more than 128 KiB a task makes is then mapped afresh, and
its pages are faulted in again, on each call. A chunk's calls make arrays of megabytes, so this
made the input pass two to three times and the filtering up to a third slower than in the
client. Start brovatil's workers with the two thresholds raised, before the cluster is made::

    dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": 1 << 26,
                     "distributed.nanny.pre-spawn-environ.MALLOC_MMAP_THRESHOLD_": 1 << 25})

(for ``dask-worker``, the same two variables set in its environment); freed memory then goes
back to the system once 64 MiB of it lie free at the heap's top, and blocks of up to 32 MiB are
reused instead of mapped afresh.

A chunk's task takes the piece before it (or, past 1 MiB, its last rows), and where that piece lies
on another worker, the worker holding it sends it. Dask compresses what workers send each other
(lz4, setting ``distributed.comm.compression``) in their event loops: between processes of one
machine that only costs, about 4 ms of each 500 kB piece, on the sender while it filters its own
chunk. For workers on one machine, turn it off before the cluster is made::

    dask.config.set({"distributed.comm.compression": None})

Quantizers travel to the workers as their text form and class name; each task counts in fresh
copies, whose statistics are added to the caller's quantizers when the tasks have ended.

y and zf stay on the workers that computed them (persisted) on a distributed client, whether it is
the default client or the scheduler set with ``dask.config.set(scheduler=client)``.
"""

import contextlib
import operator
import uuid

import dask
import dask.array as da
import numpy as np
from dask.core import flatten
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph, MaterializedLayer
from dask.utils import stringify

from . import _brovatil
from ._call import HostError, OutOfMemoryError, QuantizerOverflowError, _call_entry_point, thread_count
from ._filter import _coefficients, _exact_bits, _exact_precision, filter as _filter_one
from ._quantizer import Quantizer, as_quantizer, numeric_array

__all__ = ["filter", "filter_many"]

# Roles in the order of the entry point's quantizer slots q3 to q8.
_ROLES = ("coefficient", "input", "output", "multiplicand", "product", "sum")

_ERRORS = {error.__name__: error for error in (HostError, QuantizerOverflowError, OutOfMemoryError, ValueError)}

# Order of the steps of one call: input quantization, filtering, output quantization. A failure
# is reported from the step and place a single call reaches first.
_INPUT_STEP, _FILTER_STEP, _OUTPUT_STEP = 0, 1, 2


class _Formats:
    """What a task needs of the six quantizers of a call: the format and class name of each
    distinct object, and which of them fills each slot (None where a precision-only one is not
    given). A quantizer filling several slots so counts in one copy, as in one call."""

    def __init__(self, formats, slots):
        self.formats = formats
        self.slots = slots

    def copies(self):
        """Fresh copies: (the distinct copies, the six slots)."""
        distinct = [Quantizer(text, classname=classname) for text, classname in self.formats]
        return distinct, [None if index is None else distinct[index] for index in self.slots]


class _QuantizerSet:
    """The six quantizers of a call, kept here; tasks get their _Formats."""

    def __init__(self, quantizers):
        self.originals = []
        slots = []
        for q in quantizers:
            if q is None:
                slots.append(None)
                continue
            for index, seen in enumerate(self.originals):
                if seen is q:
                    break
            else:
                index = len(self.originals)
                self.originals.append(q)
            slots.append(index)
        self.formats = _Formats([(q.text, q.classname) for q in self.originals], slots)

    def merge(self, reports):
        """Adds the statistics of every report (one tuple per distinct quantizer) to the originals."""
        for index, original in enumerate(self.originals):
            original._add_statistics(_sum_statistics(report[index] for report in reports))


def _sum_statistics(parts):
    total = [0, 0, 0, 0, 0, 0, None, None]
    for part in parts:
        for field in range(6):
            total[field] += part[field]
        if part[6] is not None:
            total[6] = part[6] if total[6] is None else min(total[6], part[6])
            total[7] = part[7] if total[7] is None else max(total[7], part[7])
    return tuple(total)


def _precision_only(slots):
    return [Quantizer("none") if q is None else q for q in slots[:3]]


def _first_failing_element(quantizer_format, values, first_row, first_column):
    """Where, in C order, quantizing `values` first fails: (row, column) in the whole signal."""
    text, classname = quantizer_format
    for row in range(values.shape[0]):
        try:
            Quantizer(text, classname=classname).quantize(values[row])
        except ValueError:
            for column in range(values.shape[1]):
                try:
                    Quantizer(text, classname=classname).quantize(values[row, column])
                except ValueError:
                    return first_row + row, first_column + column
    return first_row, first_column


def _initial_state(prefix, zi, first_row, length):
    """The state before sample `first_row`: s[0] the sample before it, s[j] the sample j before it,
    or element j - first_row of zi for the samples before the first."""
    state = zi.copy()
    taken = prefix.shape[0]
    if first_row == 0 or length == 0:
        return state
    state[0] = prefix[-1]
    from_signal = min(taken, length - 1)
    if from_signal > 0:
        state[1:from_signal + 1] = prefix[::-1][:from_signal]
    if from_signal < length - 1:
        state[from_signal + 1:] = zi[1:length - first_row]
    return state


def _chunk(b, piece, earlier, zi, first_row, first_column, row_chunk, formats, need, exact, bits, threads):
    """One chunk from its samples to its y and zf in one task: the input quantizer on its samples,
    the state the samples before it make, the working precision, the filter and the output
    quantizer. `earlier` are the pieces before it in its channels, or the last rows of them (raw,
    as `piece`), enough to hold the `need` samples its state takes; their last `need` rows are
    quantized again in a throwaway copy, as their own chunks count them. `bits` is the working
    precision to run at; None is the chunk's own exact one with `exact`, the quantizers' own
    without.

    Returns (y, report): report is (statistics per distinct quantizer, failure or None, witnesses
    of the quantized samples with `exact`, whether the chunk had an exact precision of its own), a
    failure being (step and place in the order of one call, exception type name, message). A chunk
    that failed or found no exact precision has zeros for y and no statistics.

    Why each chunk may run at its own exact precision and give the bits of one call. The chunk's
    call has operands of its own: its quantized samples and the state the quantized samples before
    it make, which are those one call has when it reaches them. The precision exact_precision gives
    for these operands bounds every fold, product, combination and sum the chunk's call forms, so
    each reaches its quantizer unrounded: in double mode it is raised above 53 bits wherever a value
    lies outside the double exponent range. One call at the whole signal's exact precision forms the
    same values for these samples, unrounded too. Both hand each quantizer the same exact value, so
    each gives the same result and the same counts, in double mode or multiple precision alike, and
    the values after it are the same again. Where no supported precision is exact for a chunk,
    it runs nothing and the client decides at the whole signal's precision (one call would fail
    there, or every chunk runs again at that precision)."""
    distinct, slots = formats.copies()
    input_index = formats.slots[1]
    x = np.asarray(piece)
    if x.ndim == 1:
        x = x[:, None]
    before = _rows_before(earlier, need, x[:0])
    witnesses = None

    def nothing(failure, own_exact=True):
        return np.zeros(x.shape, np.result_type(x.dtype, zi.dtype, b.dtype)), (None, failure, witnesses, own_exact)

    def failed(place, error):
        return nothing((place, type(error).__name__, str(error)))

    prefix = before
    if input_index is not None:
        text, classname = formats.formats[input_index]
        try:
            if before.size:
                prefix = Quantizer(text, classname=classname).quantize(before)
            x = distinct[input_index].quantize(x)
        except ValueError as error:
            row, column = _first_failing_element(formats.formats[input_index], np.concatenate((before, x)),
                                                 first_row - before.shape[0], first_column)
            return failed((_INPUT_STEP, row, column), error)
    state = _initial_state(prefix, zi, first_row, b.shape[0])
    precision_only = _precision_only(slots)
    if exact and bits is None:
        # The witnesses bound the samples as all of them do, so they give the samples' precision
        # without a second pass over them.
        witnesses = _brovatil.bounding_values(x)
        bits, own_exact, _ = _exact_precision(b, witnesses.astype(x.dtype)[:, None], state, precision_only,
                                              slots[3:])
        if not own_exact:
            return nothing(None, own_exact=False)
    if bits is not None:
        # The output quantizer is applied after the call, so its slot carries the exact precision.
        precision_only[2] = _brovatil.precision_quantizer(bits, precision_only[2].classname)

    def call(x, state, precision_only, arithmetic):
        inputs = (b, x, state, *precision_only, *arithmetic)
        return _call_entry_point(2, inputs, fresh_defaults=True, threads=threads)

    try:
        y, _ = call(x, state, precision_only, slots[3:])
    except HostError as error:
        # The first failing channel is the one a single call reaches first.
        channel = first_column
        for offset in range(x.shape[1]):
            _, single = formats.copies()
            try:
                call(x[:, offset:offset + 1], state[:, offset:offset + 1], precision_only, single[3:])
            except HostError:
                channel = first_column + offset
                break
        return failed((_FILTER_STEP, channel, row_chunk), error)
    output_index = formats.slots[2]
    if output_index is not None:
        try:
            y = slots[2].quantize(y)
        except ValueError as error:
            row, column = _first_failing_element(formats.formats[output_index], y, first_row, first_column)
            return failed((_OUTPUT_STEP, row, column), error)
    return y, (tuple(q._statistics() for q in distinct), None, witnesses, True)


def _rows_before(earlier, need, empty):
    """The last `need` rows of the pieces before a chunk, joined (raw; `empty` a piece of no rows
    with the chunk's columns and type)."""
    return _last_rows(np.concatenate([_last_rows(p, need).reshape(-1, empty.shape[1]) for p in earlier] + [empty]),
                      need)


def _final_state(earlier, zi, samples, formats, need, length, one_channel):
    """zf of a column chunk: the state after the last sample, made of the quantized last samples
    (quantized in a throwaway copy: their chunks count them) as the state of a chunk after them
    would be, as a column for a 1-D signal. Zeros where the input quantizer fails: the chunk that
    meets the failure reports it and the call raises it."""
    empty = np.zeros((0, zi.shape[1]), np.asarray(earlier[0]).dtype if earlier else zi.dtype)
    before = _rows_before(earlier, need, empty)
    input_index = formats.slots[1]
    if input_index is not None and before.size:
        text, classname = formats.formats[input_index]
        try:
            before = Quantizer(text, classname=classname).quantize(before)
        except ValueError:
            before = np.zeros(before.shape)
    state = _initial_state(before, zi, samples, length)
    return state[:, 0] if one_channel else state


def _last_rows(piece, need):
    """The last `need` rows of a piece: the samples that the states of the chunks after it take."""
    piece = np.asarray(piece)
    return piece[piece.shape[0] - min(need, piece.shape[0]):]


def _tail(piece, need):
    """The last `need` rows of a piece, copied, cut where the piece is, so that only they travel."""
    return _last_rows(piece, need).copy()


# Pieces up to this size go whole to the chunks after them; larger ones have their last rows cut by
# a task of their own. A task costs the client's LocalCluster scheduler about a millisecond of CPU
# (fifteen fewer cut 5 to 15 ms per call of 16 chunks of 500 kB), about what a piece of 1 MiB takes
# to travel on one machine; on a network a larger piece takes longer.
_TAIL_BYTES = 1 << 20


def _merge(reports):
    """One report for several, of chunks or of merges: the statistics added (none once a chunk has
    none), the first failure in the order of one call, the witnesses of all the witnesses, and
    whether every chunk's own precision was exact."""
    counted = [report[0] for report in reports]
    statistics = None if any(c is None for c in counted) else tuple(map(_sum_statistics, zip(*counted)))
    failures = [report[1] for report in reports if report[1] is not None]
    found = [report[2] for report in reports if report[2] is not None]
    bounding = _brovatil.bounding_values(np.concatenate(found)) if found else None
    return (statistics, min(failures, key=operator.itemgetter(0)) if failures else None, bounding,
            all(report[3] for report in reports))


def _part(result, one_channel):
    """y of a chunk's result, as a column for a 1-D signal."""
    return result[0][:, 0] if one_channel else result[0]


# The topic on which chunks send their reports to the client, for calls on a distributed client:
# each such chunk's task is then its chunk of y, with no task per chunk to take y and the report
# apart (a task costs the scheduler about a millisecond) and none to collect the reports. A report
# travels on the worker's stream to the scheduler before the news that its chunk has finished, and
# from there on the client's stream before that news again, so it has arrived once y's futures are
# finished. The scheduler keeps its usual log of recent events (distributed.scheduler.events-log-length
# of them) on this one topic.
_REPORT_TOPIC = "brovatil-chunk-reports"

# Reports of the chunks this worker process has run and not yet sent, by task key.
_UNSENT_REPORTS = {}


def _chunk_sending_report(token, place, one_channel, *arguments):
    """A chunk's y; its report goes to the client as an event of the call's token."""
    from distributed import get_worker
    y, report = _chunk(*arguments)
    statistics, failure, witnesses, own_exact = report
    event = (token, place, (statistics, failure, None if witnesses is None else witnesses.tolist(), own_exact))
    worker = get_worker()
    if _ReportSender.name in worker.plugins:
        _UNSENT_REPORTS[worker.get_current_task()] = event
    else:
        _send_report(worker, event)
    return y[:, 0] if one_channel else y


def _send_report(worker, event):
    worker.log_event(_REPORT_TOPIC, event)


class _ReportSender:
    """The worker plugin (Dask calls its setup and transition) that sends each chunk's report on
    the worker's event loop, as the chunk ends in memory and before the worker sends that news:
    both go to the scheduler in one batch. A report sent from the task itself went alone, and the
    news then waited out the stream's 2 ms interval."""

    name = "brovatil-chunk-reports"

    def setup(self, worker):
        self.worker = worker

    def transition(self, key, start, finish, **kwargs):
        if start == "executing":
            event = _UNSENT_REPORTS.pop(key, None)
            if event is not None and finish == "memory":
                _send_report(self.worker, event)


def _received_report(plain):
    """A report as a chunk made it, from the lists an event brings."""
    statistics, failure, witnesses, own_exact = plain
    return (None if statistics is None else tuple(tuple(part) for part in statistics),
            None if failure is None else (tuple(failure[0]), failure[1], failure[2]),
            None if witnesses is None else np.array(witnesses, np.float64), own_exact)


# The reports each client's calls are waiting for: client id -> call token -> [(place, report)].
# Events of calls no longer waiting (a chunk Dask ran again later) are dropped.
_INBOXES = {}


def _inbox(client, subscribe=False):
    """The reports this client's calls wait for, subscribed to the reports' topic on first use
    (again with `subscribe`: a scheduler that restarted forgot the subscription)."""
    inbox = _INBOXES.get(client.id)
    if inbox is None or subscribe:
        inbox = _INBOXES.setdefault(client.id, {})
        client.register_worker_plugin(_ReportSender(), name=_ReportSender.name)

        def received(event):
            token, place, plain = event[1]
            waiting = inbox.get(token)
            if waiting is not None:
                waiting.append((tuple(place), _received_report(plain)))
        client.subscribe_topic(_REPORT_TOPIC, received)
    return inbox


# Reports merged by one task, and the most the client receives: more chunks' reports are merged in
# a tree of tasks. A merge task costs a round trip and the reports' travel to its worker, so up to
# this many chunks the client merges their reports itself (about a millisecond).
_MERGE_FAN_IN = 16


def _graph(signal, b, zi, formats, exact, bits, threads, reported=None, placed=None, held=None):
    """One graph for the whole call: a task per chunk, and a task per channel chunk of zf making
    it from the last samples. With `reported` (a token), each chunk's task gives its chunk of y and
    sends its report as an event of that token; without, y's chunks and the reports are taken from
    the chunks' results and the reports merged down to at most _MERGE_FAN_IN. `placed` maps the
    signal's keys to the workers holding them: a chunk's task goes there, where its largest input
    lies. `held` maps every key of the signal to its future: the tasks then take the futures, and
    the graph leaves out the signal's own tasks, which the client would pack and the scheduler read
    again on every call. Returns (y, zf, reports) as Dask collections, not yet computed (reports:
    none with `reported`)."""
    one_channel = signal.ndim == 1
    keys = signal.__dask_keys__()
    row_chunks = signal.chunks[0]
    column_chunks = (1,) if one_channel else signal.chunks[1]
    row_starts = np.concatenate(([0], np.cumsum(row_chunks))).astype(int).tolist()
    column_starts = np.concatenate(([0], np.cumsum(column_chunks))).astype(int).tolist()
    length = b.size
    need = 0 if length == 0 else max(length - 1, 1)  # samples before a chunk that its state holds
    token = uuid.uuid4().hex
    names = [f"brovatil-{part}-{token}" for part in ("tail", "chunk", "y", "zf", "report")]
    tail_name, chunk_name, y_name, zf_name, report_name = names
    tails, chunks, ys, zfs, reports, merges, workers = {}, {}, {}, {}, [], {}, {}
    rows = len(row_chunks)
    source = held.__getitem__ if held else lambda key: key
    for i in range(rows + 1):
        for j in range(len(column_chunks)):
            earlier, taken = [], 0
            for k in range(i - 1, -1, -1):
                if taken >= need:
                    break
                before = source(keys[k] if one_channel else keys[k][j])
                # zf's task takes the last pieces whole: it runs where they lie.
                if i < rows and row_chunks[k] * column_chunks[j] * signal.dtype.itemsize > _TAIL_BYTES:
                    tails[tail_name, k, j] = (_tail, before, need)
                    before = (tail_name, k, j)
                earlier.insert(0, before)
                taken += row_chunks[k]
            zi_columns = zi[:, column_starts[j]:column_starts[j + 1]]
            if i == rows:
                zfs[(zf_name, 0) if one_channel else (zf_name, 0, j)] = (_final_state, earlier, zi_columns,
                                                                         row_starts[i], formats, need, length,
                                                                         one_channel)
                continue
            piece = keys[i] if one_channel else keys[i][j]
            arguments = (b, source(piece), earlier, zi_columns, row_starts[i], column_starts[j], i, formats, need,
                         exact, bits, threads)
            y_key = (y_name, i) if one_channel else (y_name, i, j)
            if placed and piece in placed:
                workers[y_key if reported else (chunk_name, i, j)] = placed[piece]
            if reported:
                ys[y_key] = (_chunk_sending_report, reported, (i, j), one_channel, *arguments)
                continue
            key = (chunk_name, i, j)
            chunks[key] = (_chunk, *arguments)
            ys[y_key] = (_part, key, one_channel)
            reports.append((report_name, "chunk", i, j))
            merges[reports[-1]] = (operator.getitem, key, 1)  # on the chunk's worker: y stays there
    level = 0
    while len(reports) > _MERGE_FAN_IN:
        groups = [reports[start:start + _MERGE_FAN_IN] for start in range(0, len(reports), _MERGE_FAN_IN)]
        reports = []
        for index, group in enumerate(groups):
            merges[report_name, level, index] = (_merge, group)
            reports.append((report_name, level, index))
        level += 1
    layers = {} if held else dict(signal.dask.layers)
    dependencies = {} if held else dict(signal.dask.dependencies)
    inputs = set() if held else set(signal.__dask_layers__())
    # The tails first, wherever they wait beside chunks: a chunk on another worker needs them.
    layers[tail_name] = MaterializedLayer(tails, annotations={"priority": 2})
    dependencies[tail_name] = inputs
    # Each chunk where its own piece lies (or elsewhere if that worker leaves), when all are known;
    # and every chunk before zf's tasks, which nothing waits for: a task between two chunks costs
    # the worker a millisecond or so.
    placing = len(workers) == rows * len(column_chunks)
    where = {"priority": 1}
    if placing:
        where.update(workers=workers.__getitem__, allow_other_workers=True)
    made = [(zf_name, zfs, inputs, None)]
    if reported:
        made.append((y_name, ys, inputs | {tail_name}, where))
    else:
        made += [(chunk_name, chunks, inputs | {tail_name}, where), (y_name, ys, {chunk_name}, None),
                 (report_name, merges, {chunk_name}, None)]
    for name, layer, needs, annotations in made:
        layers[name] = MaterializedLayer(layer, annotations=annotations)
        dependencies[name] = needs
    graph = HighLevelGraph(layers, dependencies)
    dtype = np.result_type(signal.dtype, zi.dtype, b.dtype)
    zf_chunks = ((length,),) if one_channel else ((length,), column_chunks)
    return (da.Array(graph, y_name, signal.chunks, dtype=dtype), da.Array(graph, zf_name, zf_chunks, dtype=dtype),
            [Delayed(key, graph, layer=report_name) for key in reports])


def _placed(client, futures):
    """For each of these futures' keys, one worker holding it ([address]), as evenly as the copies
    allow: a call takes as long as its busiest worker, and a piece a chunk on another worker
    needed stays there as a copy. Keys held once are given first, each to its least busy holder;
    then, while a busiest worker can pass a key along a chain of holders to one with at least two
    fewer, each worker on the chain gives one key to the next."""
    keys = {stringify(future.key): future.key for future in futures}
    held = client.who_has(futures) if futures else {}
    holders = {key: sorted(workers) for key, workers in held.items() if workers}
    given = {worker: [] for workers in holders.values() for worker in workers}
    for key in sorted(holders, key=lambda key: len(holders[key])):
        min((given[worker] for worker in holders[key]), key=len).append(key)
    while any(_pass_one_key(given, holders, worker) for worker in _busiest(given)):
        pass
    return {keys[key]: [worker] for worker, given_keys in given.items() for key in given_keys}


def _busiest(given):
    most = max(map(len, given.values()), default=0)
    return [worker for worker, keys in given.items() if len(keys) == most]


def _pass_one_key(given, holders, start):
    """Moves one of `start`'s keys to a worker with at least two keys fewer, through a chain of
    workers each taking a key of the one before it that it also holds. False if none is
    reachable."""
    came_from = {start: None}
    reached = [start]
    for worker in reached:
        for key in given[worker]:
            for holder in holders[key]:
                if holder in came_from:
                    continue
                came_from[holder] = (worker, key)
                if len(given[holder]) + 2 <= len(given[start]):
                    while came_from[holder] is not None:
                        giver, passed = came_from[holder]
                        given[giver].remove(passed)
                        given[holder].append(passed)
                        holder = giver
                    return True
                reached.append(holder)
    return False


def _persist(client, collections):
    """The collections persisted on the client, unoptimised. A function of its own because the
    client reads the source of the function that submits a graph, to show it on its dashboard:
    read from here that costs tenths of a millisecond, from _run several milliseconds per call."""
    return client.persist(collections, optimize_graph=False)


def _run(signal, b, zi, formats, exact, bits, threads):
    """Runs the call's graph once on the current scheduler: y and zf persisted where they were
    computed, and the report of all the chunks, made here from those the chunks sent or the few
    the graph leaves. Unoptimised: Dask's array optimisation would fuse the chunk tasks into y's
    under new names, and every chunk would run twice, once for y and once for its report."""
    client = _distributed_client()
    if client is None:
        y, zf, reports = _graph(signal, b, zi, formats, exact, bits, threads)
        y, zf, *reports = dask.persist(y, zf, *reports, optimize_graph=False)
        return y, zf, _merge(dask.compute(*reports))
    # Asked of the client itself: dask.persist persists on a distributed scheduler only when it is
    # the default client, and otherwise brings every chunk of y here.
    from distributed import futures_of, wait
    # The workers holding the signal's chunks, where its chunks are held under their own keys.
    futures = futures_of(signal)
    placed = _placed(client, futures)
    held = {future.key: future for future in futures}
    if set(held) != set(flatten(signal.__dask_keys__())):
        held = None  # some chunks are tasks still
    inbox = _inbox(client)
    token = uuid.uuid4().hex
    inbox[token] = received = []
    try:
        y, zf, _ = _graph(signal, b, zi, formats, exact, bits, threads, reported=token, placed=placed,
                              held=held)
        y, zf = _persist(client, [y, zf])
        chunks = futures_of(y)
        with client.as_current():
            wait(chunks)
        for future in chunks:
            if future.status != "finished":
                future.result()  # raises what the task raised
    finally:
        del inbox[token]
    places = [place for place, _ in received]
    if len(places) != len(set(places)) or len(places) != len(chunks):
        # A chunk ran twice, or reports did not arrive (a scheduler that restarted forgot the
        # subscription, which is made again): the reports of the chunks' results.
        _inbox(client, subscribe=True)
        y, zf, reports = _graph(signal, b, zi, formats, exact, bits, threads, placed=placed, held=held)
        y, zf, *reports = _persist(client, [y, zf, *reports])
        return y, zf, _merge(client.gather([futures_of(report)[0] for report in reports]))
    return y, zf, _merge([report for _, report in received])


def _distributed_client():
    """The distributed Client that is Dask's current scheduler, or None."""
    try:
        from distributed import Client
    except ImportError:
        return None
    owner = getattr(dask.base.get_scheduler(), "__self__", None)
    return owner if isinstance(owner, Client) else None


def _raise(failure):
    _, kind, message = failure
    raise _error(kind, message)


def _error(kind, message):
    """The exception a task met, rebuilt here from its type's name and its message."""
    return _ERRORS.get(kind, HostError)(message)


def filter(b, x, zi=None, *, multiplicand, product, sum, coefficient=None, input=None, output=None,
           exact=True, threads=1):
    """:func:`brovatil.filter` over a Dask array ``x`` (1-D, or 2-D samples by channels, chunked
    along either axis or both).

    Takes the arguments of :func:`brovatil.filter`; ``zi`` and ``b`` are small NumPy-like arrays.
    Runs one task per chunk on Dask's current scheduler (the input quantizer, the filter at the
    chunk's own exact working precision, the output quantizer) and returns ``(y, zf)`` as Dask
    arrays held where they were computed (persisted): ``y`` with the chunks of ``x``, ``zf`` with
    its channel chunks. They equal what one call gives bit for bit, and so do the statistics the
    quantizers hold afterwards. ``threads`` is the threads each chunk's call may use (1 by
    default: Dask's workers give the parallelism).

    A failure raises what one call raises (the same exception class, :class:`brovatil.HostError`
    or one of its kinds), with the message of the failure one call reaches first; the
    quantizers' statistics are then left as they were (one call would have counted the values up
    to the failure).
    """
    thread_count(threads)
    given = (coefficient, input, output)
    coefficient, input, output = (None if q is None else as_quantizer(q, role)
                                  for role, q in zip(_ROLES, given))
    arithmetic = [as_quantizer(q, role) for role, q in zip(_ROLES[3:], (multiplicand, product, sum))]
    everyday = dict(multiplicand=arithmetic[0], product=arithmetic[1], sum=arithmetic[2],
                    coefficient=coefficient, input=input, output=output, exact=exact, threads=threads)
    given_zi = zi
    b = _coefficients(b)
    x = da.asarray(x)
    if x.ndim not in (1, 2):
        raise ValueError("x must be 1-D (one channel) or 2-D (samples by channels), "
                         f"not an array of shape {x.shape}")
    if x.dtype.kind not in "biufc":
        raise TypeError(f"x must be numeric (float64 or complex128), not an array of dtype {x.dtype}")
    signal = x.astype(np.complex128 if x.dtype.kind == "c" else np.float64)
    one_channel = signal.ndim == 1
    samples, channels = signal.shape[0], 1 if one_channel else signal.shape[1]
    length = b.size
    zi = np.zeros((length, channels)) if zi is None else numeric_array(zi, "zi")
    # As the host reads it: 0-d is 1 by 1, 1-D a column, more dimensions columns in Fortran order.
    rows = zi.shape[0] if zi.ndim else 1
    zi = zi.reshape(rows, int(np.prod(zi.shape[1:], dtype=np.int64)), order="F")
    complex_state = zi.dtype.kind == "c" or signal.dtype.kind == "c" or b.dtype.kind == "c"
    zi = zi.astype(np.complex128 if complex_state else np.float64)
    if samples == 0 or channels == 0:
        # Nothing to split: one call, on a signal that holds nothing.
        y, zf = _filter_one(b, signal.compute(), given_zi, **everyday)
        return da.from_array(y), da.from_array(zf)
    if zi.shape != (length, channels):
        # Refused by one call, whose message this is; on its first sample, counting in copies.
        _, slots = _QuantizerSet([coefficient, input, output, *arithmetic]).formats.copies()
        first = signal[:1].compute()
        _filter_one(b, first, given_zi, exact=exact, threads=threads, **dict(zip(_ROLES, slots)))
        raise AssertionError("brovatil.dask.filter: a call with these shapes was expected to fail")

    if coefficient is not None:
        b = coefficient.quantize(b)
    quantizers = _QuantizerSet([coefficient, input, output, *arithmetic])
    y, zf, (statistics, failure, witnesses, all_exact) = _run(signal, b, zi, quantizers.formats, exact, None, threads)
    # One call quantizes every sample before it works out its precision, and that before it filters.
    if failure is not None and failure[0][0] == _INPUT_STEP:
        _raise(failure)
    if exact:
        # The precision one call works out: the witnesses bound every quantized sample as all the
        # samples do. Beyond what it allows, one call fails here.
        sample = witnesses.astype(signal.dtype)[:, None]
        precision_only = _precision_only([coefficient, input, output])
        bits = _exact_bits(b, sample, zi, precision_only, arithmetic, "filter")
        if not all_exact:
            # A chunk found no exact precision of its own although the whole signal has one: it
            # and every other chunk run again at the whole signal's, as one call runs.
            y, zf, (statistics, failure, _, _) = _run(signal, b, zi, quantizers.formats, exact, bits, threads)
    if failure is not None:
        _raise(failure)
    quantizers.merge([statistics])
    return y, zf


def _filter_job(job, formats, threads):
    distinct, slots = formats.copies()
    arguments = dict(job)
    for role, q in zip(_ROLES, slots):
        arguments[role] = q
    try:
        y, zf = _filter_one(threads=threads, **arguments)
        failure = None
    except (HostError, ValueError) as error:
        y = zf = None
        failure = (type(error).__name__, str(error))
    return y, zf, tuple(q._statistics() for q in distinct), failure


def filter_many(jobs, *, threads=1, errors="raise"):
    """Runs independent calls of :func:`brovatil.filter` as Dask tasks, one per job.

    ``jobs``: dicts of the arguments of :func:`brovatil.filter` (``b``, ``x``, ``zi``,
    ``multiplicand``, ``product``, ``sum``, ``coefficient``, ``input``, ``output``), e.g. the
    points of a word-length sweep. Returns a list of ``(y, zf)`` NumPy arrays in the order of the
    jobs, and adds what each call counted to that job's quantizers, as if it had run here.
    ``threads`` is the threads each call may use. With ``errors="raise"`` a failing job raises its
    error once all have run (the first failing job's, in job order); with ``errors="return"`` its
    place in the list holds the exception instead.
    """
    if errors not in ("raise", "return"):
        raise ValueError(f"errors must be 'raise' or 'return', not {errors!r}")
    thread_count(threads)
    sets, tasks = [], []
    for index, job in enumerate(jobs):
        job = dict(job)
        unknown = set(job) - {"b", "x", "zi", "exact", *_ROLES}
        if unknown or not {"b", "x", "multiplicand", "product", "sum"} <= set(job):
            raise ValueError(f"job {index}: expected the arguments of brovatil.filter (b, x, zi, "
                             f"{', '.join(_ROLES)}, exact; b, x, multiplicand, product and sum required), "
                             f"got {', '.join(sorted(job))}")
        quantizers = _QuantizerSet([None if job.get(role) is None else as_quantizer(job[role], role)
                                    for role in _ROLES])
        for role in _ROLES:
            job.pop(role, None)
        sets.append(quantizers)
        tasks.append(dask.delayed(_filter_job, pure=True)(job, quantizers.formats, threads))
    results = []
    for quantizers, (y, zf, statistics, failure) in zip(sets, dask.compute(*tasks)):
        quantizers.merge([statistics])
        if failure is None:
            results.append((y, zf))
        else:
            kind, message = failure
            results.append(_error(kind, message))
    if errors == "raise":
        for result in results:
            if isinstance(result, Exception):
                raise result
    return results
