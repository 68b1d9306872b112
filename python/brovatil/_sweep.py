"""Word-length sweeps: every combination of chosen formats, one bit-true run each, against the ideal
double filter; the Pareto front of total bits against SQNR; and a bisection search for the narrowest
word length of one quantizer that meets a target.

The points are independent calls, but calls in one process must not overlap (the plug-in's quantizer
slots and the number default precision are process-wide), so points run in parallel only in separate
processes: forked workers, each running its share of the points one after another.
"""

import concurrent.futures
import csv
import io
import itertools
import json
import math
import multiprocessing
import os
import re

import numpy as np

from . import analysis, signals
from ._call import HostError
from ._filter import filter as _filter
from ._quantizer import Quantizer, numeric_array
from ._files import write_atomically

ROLES = ("coefficient", "input", "output", "multiplicand", "product", "sum")
# The command's defaults: Q15 coefficients and input, the output as the accumulator leaves it, and
# arithmetic wide enough to be exact for such operands.
DEFAULT_FORMATS = {"coefficient": "fixed:16:15", "input": "fixed:16:15", "output": "none",
                   "multiplicand": "fixed:17:15", "product": "fixed:33:30", "sum": "fixed:40:30"}
FIELDS = {"w": "word length", "f": "fraction length", "i": "integer length", "e": "exponent length",
          "round": "rounding mode", "overflow": "overflow mode"}
NUMERIC_FIELDS = ("w", "f", "i", "e")
ROUND_MODES = ("floor", "ceil", "fix", "away", "round", "nearest", "halfdown", "halfzero", "convergent", "halfodd")
OVERFLOW_MODES = ("saturate", "wrap", "symmetric", "zero", "error", "inf")
# Refused unless forced: more points than this, or more than this many tap-samples of work
# (points x samples x coefficient pairs; about half an hour on one core).
MAX_POINTS = 10_000
MAX_WORK = 5e11


class SweepError(ValueError):
    """A sweep that cannot run as asked: bad ranges, formats, signal or size."""


# ---- formats of a point -------------------------------------------------------------------------

def _fields(text, role):
    try:
        q = Quantizer(text)
    except (ValueError, TypeError) as error:
        raise SweepError(f"{role}: {error}") from None
    return {"mode": q.mode, "w": q.wordlength, "f": q.fractionlength, "e": q.exponentlength,
            "round": q.roundmode, "overflow": q.overflowmode}


def _text(fields):
    mode = fields["mode"]
    if mode in ("fixed", "ufixed"):
        return f"{mode}:{fields['w']}:{fields['f']}:{fields['round']}:{fields['overflow']}"
    if mode == "float":
        return f"float:{fields['w']}:{fields['e']}:{fields['round']}:{fields['overflow']}"
    if mode == "none":
        return "none"
    return f"{mode}:{fields['round']}:{fields['overflow']}"


def _split_key(key):
    role, _, field = str(key).partition(".")
    if role not in ROLES or field not in FIELDS:
        raise SweepError(f"{key!r}: expected ROLE.FIELD with ROLE one of {', '.join(ROLES)} and FIELD one of "
                         f"{', '.join(FIELDS)} (e.g. sum.w)")
    return role, field


def parse_values(key, text):
    """The values of one swept field from the command line: ``LO..HI`` (whole numbers, both ends
    included), ``LO..HI:STEP``, or a comma-separated list (``floor,convergent``, ``20,24,28``)."""
    _, field = _split_key(key)
    text = text.strip()
    if not text:
        raise SweepError(f"{key}: the range is empty; give LO..HI, LO..HI:STEP or a list such as 20,24")
    numeric = field in NUMERIC_FIELDS
    match = re.fullmatch(r"(-?\d+)\.\.(-?\d+)(?::(\d+))?", text)
    if match:
        if not numeric:
            raise SweepError(f"{key}: a {FIELDS[field]} takes a list of names, not a range")
        low, high, step = int(match[1]), int(match[2]), int(match[3] or 1)
        if low > high:
            raise SweepError(f"{key}={text}: the range is reversed ({low} > {high}); write LO..HI with LO <= HI")
        if step < 1:
            raise SweepError(f"{key}={text}: the step must be at least 1")
        return list(range(low, high + 1, step))
    items = [item.strip() for item in text.split(",")]
    if any(not item for item in items):
        raise SweepError(f"{key}={text}: an empty item in the list")
    if numeric:
        try:
            return [int(item) for item in items]
        except ValueError:
            raise SweepError(f"{key}={text}: expected whole numbers, LO..HI or LO..HI:STEP") from None
    return items


def _axes(vary):
    axes = []
    for key, values in vary.items():
        role, field = _split_key(key)
        values = list(parse_values(key, values) if isinstance(values, str) else values)
        if not values:
            raise SweepError(f"{key}: no values to sweep")
        if field in NUMERIC_FIELDS and any(isinstance(v, bool) or not isinstance(v, (int, np.integer))
                                           for v in values):
            raise SweepError(f"{key}: a {FIELDS[field]} must be a whole number, got {values!r}")
        axes.append((role, field, [int(v) if field in NUMERIC_FIELDS else v for v in values]))
    return axes


def _point_formats(base_fields, axes, values):
    """The six formats of one point. An integer length i makes the fraction length follow the word
    length (f = w - i), so that narrowing w takes bits off the bottom and keeps the range."""
    fields = {role: dict(f) for role, f in base_fields.items()}
    integer_lengths = {}
    for (role, field, _), value in zip(axes, values):
        mode = fields[role]["mode"]
        allowed = {"fixed": "w f i round overflow", "ufixed": "w f i round overflow",
                   "float": "w e round overflow", "single": "round overflow", "half": "round overflow",
                   "double": "round overflow", "none": ""}[mode].split()
        if field not in allowed:
            raise SweepError(f"{role}.{field}: the {role} format {_text(fields[role])} has no {FIELDS[field]} "
                             f"to vary; give a {'fixed or float' if field in ('w', 'e') else 'fixed'} format "
                             f"for --{role}")
        if field == "i":
            integer_lengths[role] = value
        else:
            fields[role][field] = value
    for role, integer in integer_lengths.items():
        fields[role]["f"] = fields[role]["w"] - integer
    texts = {}
    for role in ROLES:
        texts[role] = _text(fields[role])
        try:
            texts[role] = Quantizer(texts[role]).text
        except ValueError as error:
            raise SweepError(f"{role}: {error}") from None
    return texts


# ---- the inputs --------------------------------------------------------------------------------

def prepare_signal(signal, samples=4096, amplitude=0.9, seed=1):
    """``signal`` as a 1-D float64 array: an array, or the name of one of the demo's generators."""
    if isinstance(signal, str):
        if signal not in signals.GENERATORS:
            raise SweepError(f"signal: {signal!r} is not a generator; expected an array or one of "
                             f"{', '.join(signals.GENERATORS)}")
        try:
            return signals.demo_signal(signal, samples, amplitude, seed)
        except ValueError as error:
            raise SweepError(str(error)) from None
    x = numeric_array(signal, "signal")
    if x.dtype.kind == "c" or x.ndim != 1:
        raise SweepError(f"signal: expected one real channel (a 1-D real array), got {x.dtype} of shape {x.shape}")
    return x


def check_inputs(b, x):
    b = numeric_array(b, "numerator")
    if b.dtype.kind == "c" or b.ndim != 1 or b.size < 2:
        raise SweepError(f"numerator: expected at least 2 real coefficients in a 1-D array, got {b.dtype} of "
                         f"shape {b.shape}")
    for name, values in (("numerator", b), ("signal", x)):
        if not np.all(np.isfinite(values)):
            raise SweepError(f"{name}: every value must be finite")
    if x.size < b.size:
        raise SweepError(f"signal: {x.size} samples is shorter than the filter's {b.size} taps; give at least "
                         f"{b.size} samples")
    return b, x


def check_input_format(text, x):
    """Refuses an input format whose range does not hold the signal (every sample would be clipped or
    wrapped at its peaks, which says nothing about the filter's word lengths)."""
    q = Quantizer(text)
    if q.mode == "none":
        return
    low, high = q.range
    peak_low, peak_high = float(np.min(x)), float(np.max(x))
    if peak_low < low or peak_high > high:
        raise SweepError(f"input format {q.text} cannot hold the signal: its range is [{low:g}, {high:g}], the "
                         f"signal reaches [{peak_low:g}, {peak_high:g}]; widen --input or scale the signal")


def check_size(points, samples, taps, workers, force):
    work = float(points) * samples * ((taps + 1) // 2)
    if force:
        return
    if points > MAX_POINTS:
        raise SweepError(f"the sweep has {points} points, more than the limit of {MAX_POINTS}; narrow the ranges "
                         f"or force it (--force, force=True)")
    if work > MAX_WORK:
        raise SweepError(f"the sweep has {points} points of {samples} samples and {taps} taps "
                         f"({work:.3g} tap-samples, more than the limit of {MAX_WORK:.3g}); narrow the ranges, "
                         f"shorten the signal, or force it (--force, force=True)")
    try:
        available = os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError):
        return
    # Each worker holds the signal, the ideal output, its own output and the call's number copies.
    needed = workers * samples * 8 * 8
    if needed > available // 2:
        raise SweepError(f"the sweep needs about {needed / 2**20:.0f} MiB ({workers} workers of {samples} "
                         f"samples), more than half of the {available / 2**20:.0f} MiB available; use fewer "
                         f"workers or force it (--force, force=True)")


def _workers(workers):
    if workers is None:
        return len(os.sched_getaffinity(0))
    if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise SweepError(f"workers: expected a positive whole number, got {workers!r}")
    return workers


# ---- one point ---------------------------------------------------------------------------------

def ideal_output(b, x):
    """The ideal double filter: the unquantized coefficients and signal in double arithmetic (the
    exact sums would differ from it by rounding only, at the cost of multiple precision)."""
    return _filter(b, x, multiplicand="none", product="none", sum="none", exact=False)[0]


def _overflow_message(error):
    text = str(error)
    return text if text.startswith("Overflow in quantizer") else None


def run_point(b, x, ideal, formats, exact=True):
    """One bit-true run with the six ``formats``: a dict with the formats, the SQNR against
    ``ideal`` (dB), the largest error in LSB of the output, the overflows of every quantizer, and
    ``status`` "ok" or "overflow" (an error-mode overflow ended the run; ``message`` says where).
    ``exact``: as in :func:`brovatil.filter` (False: at the quantizers' own working precision)."""
    quantizers = {role: Quantizer(formats[role]) for role in ROLES}
    point = {"formats": dict(formats), "status": "ok", "message": "", "sqnr_db": math.nan,
             "max_error_lsb": math.nan}
    try:
        y, _ = _filter(b, x, **quantizers, exact=exact)
    except (HostError, ValueError) as error:
        message = _overflow_message(error)
        if message is None:
            raise
        point["status"], point["message"] = "overflow", message
    else:
        point["sqnr_db"] = analysis.sqnr_db(y, ideal)
        lsb = analysis.output_lsb(quantizers)
        if lsb is not None:
            point["max_error_lsb"] = float(np.max(np.abs(y - ideal))) / lsb
    point["overflows"] = {role: int(q.overflows) for role, q in quantizers.items()}
    return point


_shared = {}


def _start_worker(b, x, ideal, exact):
    # The workers are the sweep's parallelism: each point's call stays on one thread, instead of
    # every worker's call starting a thread per core.
    os.environ["BROVATIL_THREADS"] = "1"
    _shared.update(b=b, x=x, ideal=ideal, exact=exact)


def _run_shared(formats):
    return run_point(_shared["b"], _shared["x"], _shared["ideal"], formats, _shared["exact"])


def _run_all(b, x, ideal, formats_list, workers, exact):
    if workers == 1 or len(formats_list) <= 1:
        return [run_point(b, x, ideal, formats, exact) for formats in formats_list]
    workers = min(workers, len(formats_list))
    # Forked workers inherit the opened plug-in and the arrays; each runs its points in turn.
    context = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(workers, mp_context=context, initializer=_start_worker,
                                                initargs=(b, x, ideal, exact)) as pool:
        chunk = max(1, len(formats_list) // (workers * 4))
        return list(pool.map(_run_shared, formats_list, chunksize=chunk))


# ---- results -----------------------------------------------------------------------------------

def _total_bits(formats, roles):
    total = 0
    for role in roles:
        total += Quantizer(formats[role]).wordlength or 0
    return total


def pareto_front(points):
    """Indices of the points that no other point beats: none has at most as many total bits and at
    least the SQNR, one of them strictly. Points whose run ended in an overflow take no part."""
    candidates = [i for i, p in enumerate(points) if p["status"] == "ok" and not math.isnan(p["sqnr_db"])]
    candidates.sort(key=lambda i: (points[i]["total_bits"], -points[i]["sqnr_db"]))
    front, best = [], -math.inf
    for i in candidates:
        if points[i]["sqnr_db"] > best:
            front.append(i)
            best = points[i]["sqnr_db"]
    return front


def _cell(value):
    if isinstance(value, float):
        if math.isnan(value):
            return ""
        return "inf" if math.isinf(value) and value > 0 else ("-inf" if math.isinf(value) else repr(value))
    return str(value)


class SweepResult:
    """The points of a sweep, in the order of the ranges (the last one varying fastest)."""

    def __init__(self, keys, points, samples, taps):
        self.keys, self.points, self.samples, self.taps = keys, points, samples, taps
        self.front = pareto_front(points)
        for i, p in enumerate(points):
            p["pareto"] = i in self.front

    def __len__(self):
        return len(self.points)

    def columns(self):
        return (["point", *self.keys, "total_bits", "status", "sqnr_db", "max_error_lsb"]
                + [f"overflows_{role}" for role in ROLES] + ["pareto"] + [f"format_{role}" for role in ROLES]
                + ["message"])

    def rows(self):
        for i, p in enumerate(self.points):
            yield ([i, *[p["values"][k] for k in self.keys], p["total_bits"], p["status"], p["sqnr_db"],
                    p["max_error_lsb"]] + [p["overflows"][role] for role in ROLES] + [p["pareto"]]
                   + [p["formats"][role] for role in ROLES] + [p["message"]])

    def to_csv(self):
        buffer = io.StringIO()
        writer = csv.writer(buffer, lineterminator="\n")
        writer.writerow(self.columns())
        for row in self.rows():
            writer.writerow([_cell(v) for v in row])
        return buffer.getvalue()

    def to_json(self):
        def number(value):
            # JSON has no NaN or infinity: no value is null, an exact match "inf".
            if math.isnan(value):
                return None
            return _cell(value) if math.isinf(value) else value
        points = []
        for p in self.points:
            points.append({**p, "sqnr_db": number(p["sqnr_db"]), "max_error_lsb": number(p["max_error_lsb"])})
        return json.dumps({"keys": self.keys, "samples": self.samples, "taps": self.taps,
                           "pareto_front": self.front, "points": points}, indent=1) + "\n"

    def write(self, path):
        """Writes the table as CSV or JSON, chosen by the name's ending (.csv, .json)."""
        text = self.to_json() if str(path).endswith(".json") else self.to_csv()
        write_atomically(path, text.encode())

    def _repr_html_(self):
        return self.table()

    def table(self, table_id=None):
        """The result as an HTML table."""
        header = ["point", *self.keys, "total bits", "SQNR (dB)", "max error (LSB)", "overflows", "Pareto"]
        rows = []
        for i, p in enumerate(self.points):
            sqnr = "overflow (error mode)" if p["status"] != "ok" else f"{p['sqnr_db']:.2f}"
            lsb = "" if math.isnan(p["max_error_lsb"]) else f"{p['max_error_lsb']:.3g}"
            rows.append([i, *[p["values"][k] for k in self.keys], p["total_bits"], sqnr, lsb,
                         sum(p["overflows"].values()), "yes" if p["pareto"] else ""])
        return analysis.html_table(header, rows, caption=f"sweep of {len(self.points)} points "
                                                         f"({self.samples} samples, {self.taps} taps)",
                                   table_id=table_id)


def _base_fields(formats):
    merged = dict(DEFAULT_FORMATS)
    for role, text in (formats or {}).items():
        if role not in ROLES:
            raise SweepError(f"formats: unknown quantizer {role!r}; expected one of {', '.join(ROLES)}")
        merged[role] = text.text if isinstance(text, Quantizer) else text
    return {role: _fields(text, role) for role, text in merged.items()}


def sweep(b, signal, vary, formats=None, *, samples=4096, amplitude=0.9, seed=1, workers=None, force=False,
          exact=True):
    """Runs every combination of the values in ``vary`` and reports each point.

    ``b``: the coefficients; ``signal``: one channel (a 1-D array) or the name of one of the demo's
    generators ("sines", "chirp", made with ``samples``, ``amplitude`` and ``seed``). ``formats``:
    the six quantizers' text forms by role (coefficient, input, output, multiplicand, product, sum;
    the command's defaults where not given). ``vary``: ``{"ROLE.FIELD": values}`` with FIELD ``w``
    (word length), ``f`` (fraction length), ``i`` (integer length: the fraction length becomes w - i,
    so that the range stays as w narrows), ``e`` (exponent length), ``round`` or ``overflow``, and
    values a list, a range, or a text such as ``"20..40"``. ``workers``: processes to run points in
    (default: every core the process may use; 1 runs them here). ``exact``: as in
    :func:`brovatil.filter`; by default every step is exact before it is quantized, as in hardware.

    Each point reports the SQNR against the ideal double filter (the unquantized coefficients and
    signal), the largest error in LSB of the output, the overflows of every quantizer, and its total
    bits (the word lengths of the varied quantizers). A point whose error-mode quantizer overflowed
    has status "overflow". Refuses (:class:`SweepError`) ranges that are empty or reversed, an input
    format that cannot hold the signal, a signal shorter than the filter, and more than
    ``MAX_POINTS`` points or ``MAX_WORK`` tap-samples unless ``force``.

    >>> import brovatil
    >>> b = brovatil.signals.demo_hilbert(15)
    >>> result = brovatil.sweep(b, "sines", {"sum.w": "20..22"}, samples=500, workers=1)
    >>> [p["values"]["sum.w"] for p in result.points], [p["status"] for p in result.points]
    ([20, 21, 22], ['ok', 'ok', 'ok'])
    """
    if not isinstance(vary, dict) or not vary:
        raise SweepError("vary: give at least one field to sweep, e.g. {'sum.w': '20..40'}")
    x = prepare_signal(signal, samples, amplitude, seed)
    b, x = check_inputs(b, x)
    base = _base_fields(formats)
    axes = _axes(vary)
    count = math.prod(len(values) for _, _, values in axes)
    workers = _workers(workers)
    check_size(count, x.size, b.size, workers, force)
    keys = [f"{role}.{field}" for role, field, _ in axes]
    combos = list(itertools.product(*[values for _, _, values in axes]))
    formats_list = [_point_formats(base, axes, values) for values in combos]
    for text in {f["input"] for f in formats_list}:
        check_input_format(text, x)
    ideal = ideal_output(b, x)
    points = _run_all(b, x, ideal, formats_list, workers, exact)
    varied_roles = sorted({role for role, _, _ in axes}, key=ROLES.index)
    for values, point in zip(combos, points):
        point["values"] = dict(zip(keys, values))
        point["total_bits"] = _total_bits(point["formats"], varied_roles)
    return SweepResult(keys, points, int(x.size), int(b.size))


# ---- search ------------------------------------------------------------------------------------

def meets(point, min_sqnr_db=None, no_overflow=True):
    """Whether a point meets the target: no error-mode overflow, no overflow at all when
    ``no_overflow``, and an SQNR of at least ``min_sqnr_db`` when given."""
    if point["status"] != "ok":
        return False
    if no_overflow and any(point["overflows"].values()):
        return False
    return min_sqnr_db is None or point["sqnr_db"] >= min_sqnr_db


class SearchResult:
    """The narrowest word length found by :func:`search`, and the points it ran."""

    def __init__(self, key, low, high, target, best, evaluated):
        self.key, self.low, self.high, self.target = key, low, high, target
        self.best = best                  # the narrowest word length that meets the target, or None
        self.evaluated = evaluated        # {word length: point}, in the order run

    @property
    def best_point(self):
        return None if self.best is None else self.evaluated[self.best]

    def first_failing(self):
        """The widest word length below ``best`` that was run and does not meet the target."""
        below = [w for w, p in self.evaluated.items() if self.best is None or w < self.best]
        return max(below) if below else None

    def summary(self):
        if self.best is None:
            return f"no {self.key} in {self.low}..{self.high} meets {self.target}"
        return f"narrowest {self.key} meeting {self.target}: {self.best} ({len(self.evaluated)} runs)"

    def _repr_html_(self):
        return self.table()

    def table(self, table_id=None):
        """The result as an HTML table."""
        rows = []
        for w in sorted(self.evaluated):
            p = self.evaluated[w]
            sqnr = "overflow (error mode)" if p["status"] != "ok" else f"{p['sqnr_db']:.2f}"
            rows.append([w, p["formats"][self.key.split(".")[0]], sqnr, sum(p["overflows"].values()),
                         "yes" if p["meets"] else "no"])
        return analysis.html_table([self.key, "format", "SQNR (dB)", "overflows", "meets"], rows,
                                   caption=self.summary(), table_id=table_id)


def search(b, signal, key, low, high, formats=None, *, min_sqnr_db=None, no_overflow=True, samples=4096,
           amplitude=0.9, seed=1, exact=True):
    """The narrowest word length of one quantizer (``key`` = "ROLE.w") in ``low``..``high`` that
    meets the target (see :func:`meets`), found by bisection: about log2(high - low) runs instead of
    one per bit. Assumes, as bisection must, that a word length that meets the target is followed by
    wider ones that do too (true of the overflow rules that keep the range's ends: one more bit of
    range can only remove overflows). An error-mode overflow counts as "does not meet". The other
    arguments are those of :func:`sweep`."""
    role, field = _split_key(key)
    if field != "w":
        raise SweepError(f"{key}: the search narrows a word length; give ROLE.w (e.g. sum.w)")
    for name, value in (("low", low), ("high", high)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
            raise SweepError(f"search: {name} must be a whole number, got {value!r}")
    if low > high:
        raise SweepError(f"{key}={low}..{high}: the range is reversed ({low} > {high}); write LO..HI with LO <= HI")
    if min_sqnr_db is None and not no_overflow:
        raise SweepError("search: give a target: a least SQNR, no overflow, or both")
    x = prepare_signal(signal, samples, amplitude, seed)
    b, x = check_inputs(b, x)
    base = _base_fields(formats)
    axes = [(role, field, [low])]
    _point_formats(base, axes, [low])   # refuses a format without a word length before anything runs
    check_input_format(_text(base["input"]), x)
    ideal = ideal_output(b, x)
    evaluated = {}

    def run(w):
        point = run_point(b, x, ideal, _point_formats(base, axes, [w]), exact)
        point["meets"] = meets(point, min_sqnr_db, no_overflow)
        evaluated[w] = point
        return point["meets"]

    parts = ([f"SQNR >= {min_sqnr_db:g} dB"] if min_sqnr_db is not None else []) + (
        ["no overflow"] if no_overflow else [])
    target = " and ".join(parts)
    if not run(high):
        return SearchResult(key, low, high, target, None, evaluated)
    if low == high or run(low):
        return SearchResult(key, low, high, target, low, evaluated)
    failing, passing = low, high
    while passing - failing > 1:
        middle = (failing + passing) // 2
        if run(middle):
            passing = middle
        else:
            failing = middle
    return SearchResult(key, low, high, target, passing, evaluated)
