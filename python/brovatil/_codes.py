"""brovatil.codes, from_codes, compare and dump: the golden model beside an RTL testbench."""

from dataclasses import dataclass, field

import numpy as np

from . import _brovatil
from ._filter import _exact_bits, _prepare
from ._quantizer import Quantizer, as_quantizer


def codes(values, quantizer):
    """The stored integers of ``values`` in the fixed or ufixed format of ``quantizer``.

    A value ``k * 2^-F`` of a W-bit format is stored as ``k`` (two's complement for ``fixed``).
    Every value must already be in the format (quantize it first); one that is not, or a NaN or
    Inf, raises ValueError naming its element. Returns an int64 array of the shape of ``values``,
    or an object array of Python ints when the codes do not all fit int64 (``fixed`` above 64
    bits, ``ufixed`` of 64 bits and more).

    >>> import brovatil
    >>> brovatil.codes([0.5, -1.0, 0.25], "fixed:8:7").tolist()
    [64, -128, 32]
    """
    q = as_quantizer(quantizer, "quantizer")
    return _brovatil.codes(np.asarray(values), q.text)


def from_codes(codes, quantizer):
    """The values (float64) of integer ``codes`` in the format of ``quantizer``.

    ``codes`` is an integer array, or an object array of Python ints for words above 64 bits; a
    code outside the format's range raises ValueError, it is never wrapped.

    >>> import brovatil
    >>> brovatil.from_codes([64, -128, 32], "fixed:8:7").tolist()
    [0.5, -1.0, 0.25]
    """
    q = as_quantizer(quantizer, "quantizer")
    return _brovatil.from_codes(np.asarray(codes), q.text)


@dataclass
class Comparison:
    """What :func:`compare` found. ``rtl[i + latency]`` was compared with ``golden[i]``;
    ``first_mismatches`` lists ``(sample, rtl_code, golden_code, xor)`` of the first mismatches,
    ``sample`` being the golden index."""

    latency: int
    searched: bool
    compared: int
    matches: int
    mismatches: int
    missing: int
    extra: int
    first_mismatches: list = field(default_factory=list)

    @property
    def all_match(self):
        """Every golden sample has an equal RTL sample."""
        return self.mismatches == 0 and self.missing == 0


def compare(rtl, golden, quantizer, *, latency=0, max_latency=64, shown=10):
    """Compares an RTL output with brovatil's, code by code.

    ``rtl`` holds codes of the format of ``quantizer`` (1-D, integers); ``golden`` codes, or
    values (a float array) which are turned into codes first. ``latency`` is the number of
    samples the RTL output lags by, or ``"auto"``: the lag in ``0 .. max_latency`` with the most
    matches (the smallest on a tie). Golden samples past the end of the RTL output count as
    ``missing``; RTL samples past the end of the golden output as ``extra``.

    >>> import brovatil
    >>> found = brovatil.compare([0, 0, 3, 5, 6], [3, 5, 7], "fixed:4:0", latency="auto")
    >>> found.latency, found.matches, found.first_mismatches
    (2, 2, [(2, 6, 7, 1)])
    """
    q = as_quantizer(quantizer, "quantizer")
    golden = np.asarray(golden)
    if golden.dtype.kind == "f":
        golden = codes(golden, q)
    if isinstance(latency, str):
        if latency != "auto":
            raise ValueError(f"compare: latency must be a whole number of samples or 'auto', not {latency!r}")
        latency = None
    elif latency < 0:
        raise ValueError(f"compare: latency must be 0 or more, not {latency}")
    found = _brovatil.compare(np.asarray(rtl), golden, q.text, latency, max_latency, shown)
    return Comparison(**found)


_STEPS = ("fold", "multiplicand", "product", "sum")


def dump(b, x, zi=None, *, multiplicand, product, sum, coefficient=None, input=None, output=None,
         samples=None, exact=True):
    """Every intermediate of the first channel for ``samples`` (a slice; all when None).

    Takes the arguments of :func:`trace` (real ones only) and computes at the working precision
    :func:`trace` runs at (``exact`` as there). Returns a structured array with one record per
    sample and tap step, in the order the filter makes them (pairs ``k`` and ``L-1-k`` for k = 0,
    1, ..., then the middle tap of an odd filter): ``sample``, ``tap``, ``mirror_tap``,
    ``middle``, and for each of ``fold`` (the sum-quantized difference of the two taps; the middle
    tap's state element), ``multiplicand`` (the value operand after quantizing), ``product`` and
    ``sum`` (the running sum) its value (float64), its code in the format of its quantizer
    (``fold`` and ``sum`` the sum quantizer's), and an overflow flag. Codes are int64, or Python
    ints where they do not fit int64; they are absent (no ``*_code`` field) for a quantizer without
    codes, and 0 for the middle tap's fold. The last ``sum`` of a sample is its output before the
    output quantizer. The quantizers are copied: their statistics do not change.

    >>> import brovatil
    >>> steps = brovatil.dump([0.75, 0.0, -0.75], [1.0, 1.0, -1.0], multiplicand="fixed:8:5",
    ...                       product="none", sum="fixed:4:2", samples=slice(2, 3))
    >>> steps[["tap", "fold", "fold_code", "sum", "sum_code", "sum_overflow"]].tolist()
    [(0, -2.0, -8, -1.5, -6, False), (1, 1.0, 0, -1.5, -6, False)]
    """
    fresh = [None if q is None else Quantizer(as_quantizer(q, role).text)
             for q, role in ((multiplicand, "multiplicand"), (product, "product"), (sum, "sum"),
                             (coefficient, "coefficient"), (input, "input"), (output, "output"))]
    b, x, zi, precision_only, arithmetic, _ = _prepare(b, x, zi, *fresh)
    if any(np.iscomplexobj(v) for v in (b, x, zi)):
        raise ValueError("dump: the dump covers real filters (real b, x and zi) only")
    if x.ndim == 2 and x.shape[1] < 1:
        raise ValueError("dump: x has no channel")
    if exact:
        precision = _exact_bits(b, x, zi, precision_only, arithmetic, "dump")
    else:
        precision = max(q.precision for q in (*precision_only, *arithmetic))
    x = x if x.ndim == 1 else x[:, 0]
    zi = zi[:, 0] if zi.ndim == 2 else zi.reshape(-1)
    first, last, step = (samples or slice(None)).indices(x.size)
    if step != 1:
        raise ValueError("dump: samples must be a slice with step 1")
    columns = _brovatil.dump(np.asarray(b, float).tolist(), np.asarray(x, float).tolist(),
                             np.asarray(zi, float).tolist(), *(q.text for q in arithmetic),
                             precision, first, max(first, last))
    fields = [("sample", "i8"), ("tap", "i4"), ("mirror_tap", "i4"), ("middle", "?")]
    for name in _STEPS:
        fields.append((name, "f8"))
        code = columns[name + "_code"]
        if code is not None:
            fields.append((name + "_code", code.dtype))
        fields.append((name + "_overflow", "?"))
    result = np.empty(len(columns["sample"]), dtype=fields)
    for name, _ in fields:
        result[name] = columns[name]
    return result
