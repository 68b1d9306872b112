"""Headroom that is proven: from the quantized coefficients and the input range, the interval every
multiplicand, product and sum can take, rounding included; and the worst-case input, which drives
the accumulator to both ends of that interval, run bit-true.

The filter forms, for each sample, the folds d_k = s[k] - s[L-1-k] (sum-quantized), their products
with b[k] (multiplicand- then product-quantized) and the running sum of those products (sum-quantized
after every addition); for odd L the middle tap b[P] s[P] comes last. With every state value in
[lo, hi] (the input range, and 0 for the zero initial state), a fold lies in [lo - hi, hi - lo], a
product in the interval b[k] times that, and every running sum between the sums of the products'
lower and upper ends: at most sum |b| times the input range. Each rounding step may move a value
by up to one LSB (half of one for the to-nearest rules, none outward for fix; floor only down, ceil
only up), which the bound adds.
"""

import math

import numpy as np

from . import analysis
from ._filter import filter as _filter
from ._quantizer import Quantizer
from ._sweep import DEFAULT_FORMATS, ROLES, SweepError, check_inputs, prepare_signal

ARITHMETIC = ("multiplicand", "product", "sum")


def _grid(q):
    """The fraction bits of the values ``q`` produces (None: not a fixed grid)."""
    return q.fractionlength if q.mode in ("fixed", "ufixed") else None


def _outward(q, low, high, grid):
    """([low, high] widened by what quantizer ``q`` may add when it rounds a value of it, the grid
    of the result). Values on a grid of ``grid`` fraction bits that ``q``'s grid contains are not
    rounded at all."""
    if q.mode == "none":
        return (low, high), grid
    if q.mode in ("fixed", "ufixed"):
        if grid is not None and q.fractionlength >= grid:
            return (low, high), grid
        lsb = math.ldexp(1.0, -q.fractionlength)
        # floor only rounds down, ceil only up, fix toward zero (never outward).
        down, up = {"floor": (lsb, 0.0), "ceil": (0.0, lsb), "fix": (0.0, 0.0), "away": (lsb, lsb)}.get(
            q.roundmode, (lsb / 2, lsb / 2))
        return (low - down, high + up), q.fractionlength
    relative = math.ldexp(1.0, 1 - int(q.precision))
    return (low - abs(low) * relative, high + abs(high) * relative), None


def _product_interval(b, low, high):
    ends = (b * low, b * high)
    return min(ends), max(ends)


def _hull(intervals):
    intervals = list(intervals)
    return min(i[0] for i in intervals), max(i[1] for i in intervals)


class Headroom:
    """The proven intervals of the arithmetic quantizers against their ranges, and the worst-case run."""

    def __init__(self, formats, coefficients, input_range, input_source, reach, bound, worst_input, run):
        self.formats, self.coefficients = formats, coefficients
        self.input_range, self.input_source = input_range, input_source
        self.reach = reach          # role -> (low, high) that exact arithmetic reaches
        self.bound = bound          # role -> (low, high) proven, rounding included
        self.ranges = {role: Quantizer(formats[role]).range for role in ARITHMETIC}
        self.may_overflow = {role: bound[role][0] < self.ranges[role][0] or bound[role][1] > self.ranges[role][1]
                             for role in ARITHMETIC}
        self.worst_input = worst_input
        self.run = run              # role -> {"overflows", "min", "max"} of the worst-case run, or a message

    @property
    def can_overflow(self):
        return any(self.may_overflow.values())

    def summary(self):
        roles = [role for role in ARITHMETIC if self.may_overflow[role]]
        if not roles:
            return "cannot overflow: every multiplicand, product and sum stays within its format for any input"
        return f"may overflow in {', '.join(roles)}"

    def rows(self):
        for role in ARITHMETIC:
            run = self.run.get(role, {})
            yield (role, self.formats[role], _interval(self.bound[role]), _interval(self.ranges[role]),
                   "may overflow" if self.may_overflow[role] else "cannot overflow",
                   _interval((run.get("min"), run.get("max"))), run.get("overflows", ""))

    HEADER = ("quantizer", "format", "proven bound", "format range", "verdict", "worst-case run", "overflows")

    def _repr_html_(self):
        return self.table()

    def table(self, table_id=None):
        """The result as an HTML table."""
        caption = (f"headroom: {self.summary()} (input range {_interval(self.input_range)}, "
                   f"{self.input_source}; sum of |b| {np.sum(np.abs(analysis.full_numerator(self.coefficients))):.6g})")
        return analysis.html_table(self.HEADER, list(self.rows()), caption=caption, table_id=table_id)


def _interval(pair):
    low, high = pair
    if low is None or high is None:
        return "none"
    return f"[{low:.10g}, {high:.10g}]"


def headroom(b, formats=None, signal=None, *, samples=4096, amplitude=0.9, seed=1, exact=True):
    """The proven headroom of ``formats`` (the six quantizers by role, the command's defaults where not
    given) for the coefficients ``b``. The input range is the input quantizer's range when it has one,
    else the range of ``signal`` (an array or a generator name). The worst-case input (the input's
    ends in the sign pattern of the coefficients, reversed in time, then its negation) is run
    bit-true (``exact`` as in :func:`brovatil.filter`); its accumulator reaches the ends of the bound
    when no rounding happens."""
    merged = dict(DEFAULT_FORMATS)
    merged.update({role: (text.text if isinstance(text, Quantizer) else text) for role, text in (formats or {}).items()})
    try:
        quantizers = {role: Quantizer(merged[role]) for role in ROLES}
    except ValueError as error:
        raise SweepError(str(error)) from None
    formats = {role: q.text for role, q in quantizers.items()}
    b = np.asarray(b, dtype=float)
    if signal is not None:
        x = prepare_signal(signal, samples, amplitude, seed)
        b, x = check_inputs(b, x)
    else:
        b, _ = check_inputs(b, np.zeros(b.size))
    coefficients = Quantizer(formats["coefficient"]).quantize(b)
    if quantizers["input"].mode != "none":
        low, high = quantizers["input"].range
        source = f"the range of the input format {formats['input']}"
    elif signal is not None:
        low, high = float(np.min(x)), float(np.max(x))
        source = "the range of the signal (the input is not quantized)"
    else:
        raise SweepError("headroom: the input is not quantized; give a signal for its range")
    low, high = min(low, 0.0), max(high, 0.0)

    taps = analysis.full_numerator(coefficients)
    length, pairs = taps.size, taps.size // 2
    qm, qp, qs = (quantizers[role] for role in ARITHMETIC)
    input_grid = _grid(quantizers["input"])
    coefficient_grid = _grid(quantizers["coefficient"])
    fold = (low - high, high - low)
    fold_bound, fold_grid = _outward(qs, *fold, input_grid)
    multiplicand_reach = [fold] * pairs
    multiplicand_bound = [_outward(qm, *fold_bound, fold_grid)] * pairs
    if length % 2:
        multiplicand_reach.append((low, high))
        multiplicand_bound.append(_outward(qm, low, high, input_grid))
    reach = {"multiplicand": _hull(multiplicand_reach)}
    bound = {"multiplicand": _hull(interval for interval, _ in multiplicand_bound)}
    product_reach = [_product_interval(taps[k], *multiplicand_reach[k]) for k in range(len(multiplicand_reach))]
    product_bound = []
    for k, (interval, grid) in enumerate(multiplicand_bound):
        product_grid = None if grid is None or coefficient_grid is None else grid + coefficient_grid
        product_bound.append(_outward(qp, *_product_interval(taps[k], *interval), product_grid))
    reach["product"] = _hull(product_reach)
    bound["product"] = _hull(interval for interval, _ in product_bound)
    # Every product interval holds 0, so the running sums are widest at the end.
    accumulated, grid = (0.0, 0.0), 0
    for (product_low, product_high), product_grid in product_bound:
        both = None if grid is None or product_grid is None else max(grid, product_grid)
        accumulated, grid = _outward(qs, accumulated[0] + product_low, accumulated[1] + product_high, both)
    reach["sum"] = _hull([fold, (sum(p[0] for p in product_reach), sum(p[1] for p in product_reach))])
    bound["sum"] = _hull([fold_bound, accumulated])

    # x[n] at the input's end of the sign of taps[L-1-n]: at sample L-1 every product is at its upper end.
    upward = np.where(taps[::-1] > 0, high, low)
    downward = np.where(taps[::-1] > 0, low, high)
    worst = np.concatenate([upward, downward])
    run_quantizers = {role: Quantizer(formats[role]) for role in ROLES}
    message = None
    try:
        _filter(b, worst, **run_quantizers, exact=exact)
    except Exception as error:  # an error-mode overflow ends the run; its statistics show where
        if not str(error).startswith("Overflow in quantizer"):
            raise
        message = str(error)
    run = {role: {"overflows": int(q.overflows), "min": q.min, "max": q.max}
           for role, q in run_quantizers.items() if role in ARITHMETIC}
    if message:
        run["message"] = message
    return Headroom(formats, coefficients, (low, high), source, reach, bound, worst, run)
