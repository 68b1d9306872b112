"""brovatil.filter and brovatil.trace: the everyday forms of the entry point."""

import numpy as np

from . import _brovatil
from ._call import _call_entry_point
from ._quantizer import Quantizer, as_quantizer, numeric_array


def _coefficients(b):
    b = numeric_array(b, "b")
    if b.ndim > 1:
        raise ValueError("b must be a 1-D array of filter coefficients, "
                         f"not an array of shape {b.shape}")
    return b.reshape(-1)


def _signal(x):
    x = numeric_array(x, "x")
    if x.ndim not in (1, 2):
        raise ValueError("x must be 1-D (one channel) or 2-D (samples by channels), "
                         f"not an array of shape {x.shape}")
    return x


def _prepare(b, x, zi, multiplicand, product, sum, coefficient, input, output):
    """The quantizers and the arrays as the entry point receives them, b and x quantized."""
    optional = ((coefficient, "coefficient"), (input, "input"), (output, "output"))
    coefficient, input, output = (None if q is None else as_quantizer(q, role) for q, role in optional)
    arithmetic = [as_quantizer(q, role) for q, role in
                  ((multiplicand, "multiplicand"), (product, "product"), (sum, "sum"))]
    b = _coefficients(b)
    x = _signal(x)
    channels = 1 if x.ndim == 1 else x.shape[1]
    zi = np.zeros((b.size, channels)) if zi is None else numeric_array(zi, "zi")
    if coefficient is not None:
        b = coefficient.quantize(b)
    if input is not None:
        x = input.quantize(x)
    precision_only = [Quantizer("none") if q is None else q for q in (coefficient, input, output)]
    return b, x, zi, precision_only, arithmetic, output


def _exact_precision(b, x, zi, precision_only, arithmetic):
    """(bits, exact, widest) of the working precision at which every step of the call is exact:
    at least the quantizers' own precision; `exact` False when no supported precision is enough."""
    called = max(q.precision for q in (*precision_only, *arithmetic))
    return _brovatil.exact_precision(b, x, zi, *arithmetic, called)


def _exact_bits(b, x, zi, precision_only, arithmetic, caller):
    bits, exact, widest = _exact_precision(b, x, zi, precision_only, arithmetic)
    if not exact:
        raise ValueError(f"{caller}: the arithmetic is exact only at a working precision of {widest} "
                         f"bits, above the supported maximum of 65536; exact=False runs it at the "
                         f"quantizers' {bits} bits, rounding where a value needs more")
    return bits


def _run(nargout, b, x, zi, multiplicand, product, sum, coefficient, input, output, exact, caller, threads):
    """Quantizes b and x, calls the entry point, quantizes y; returns the outputs and whether x
    was one channel given as a 1-D array."""
    b, x, zi, precision_only, arithmetic, output = _prepare(b, x, zi, multiplicand, product, sum,
                                                            coefficient, input, output)
    if exact:
        # The output quantizer is applied here, after the call: its slot only widens the
        # working precision, so the exact one takes its place.
        bits = _exact_bits(b, x, zi, precision_only, arithmetic, caller)
        precision_only[2] = _brovatil.precision_quantizer(bits, precision_only[2].classname)
    outputs = _call_entry_point(nargout, (b, x, zi, *precision_only, *arithmetic), fresh_defaults=True,
                                threads=threads)
    y = outputs[0]
    if output is not None:
        y = output.quantize(y)
    one_channel = x.ndim == 1
    if one_channel:
        y = y[:, 0]
    return (y,) + outputs[1:], one_channel


def working_precision(b, x, zi=None, *, multiplicand, product, sum, coefficient=None, input=None,
                      output=None):
    """The working precision, in bits, that :func:`filter` and :func:`trace` install by default.

    Takes their arguments and computes, from the formats of the multiplicand, product and sum
    quantizers and from the significant bits and magnitudes of ``b``, ``x`` and ``zi`` (after the
    coefficient and input quantizers), a precision at which every fold, product, complex
    combination and sum is exact before it is quantized: at least the largest precision of the six
    quantizers, and above 53 bits (multiple precision) when a value lies outside the exponent
    range of a double. Quantizing the exact value is what hardware does, so at this precision
    every quantizer sees, and counts, exactly what it would see in hardware. No quantizer's
    statistics change. Raises ValueError when no precision up to 65536 bits is enough.

    >>> import brovatil
    >>> s = "fixed:53:51"
    >>> brovatil.working_precision([1., -1.], [1.], [0., 2**-60], multiplicand=s, product=s, sum=s)
    62
    """
    fresh = [None if q is None else Quantizer(as_quantizer(q, role).text)
             for q, role in ((multiplicand, "multiplicand"), (product, "product"), (sum, "sum"),
                             (coefficient, "coefficient"), (input, "input"), (output, "output"))]
    b, x, zi, precision_only, arithmetic, _ = _prepare(b, x, zi, *fresh)
    return _exact_bits(b, x, zi, precision_only, arithmetic, "working_precision")


def filter(b, x, zi=None, *, multiplicand, product, sum, coefficient=None, input=None, output=None,
           exact=True, threads=None):
    """Filters ``x`` through the antisymmetric FIR filter ``b`` in quantized arithmetic.

    ``b`` holds the L coefficients; only ``b[0 .. ceil(L/2)-1]`` are read, the rest being
    taken as ``b[L-1-k] = -b[k]``. ``x`` is 1-D (one channel) or 2-D (M samples by N
    channels, one channel per column). ``zi`` is the initial state, L by N (L elements for a 1-D
    ``x``), zeros when not given; its first row is never used. Every quantizer argument is a
    :class:`Quantizer` or a text form such as ``"fixed:16:15"``:

    - ``multiplicand`` quantizes the second operand of every multiplication, ``product`` every
      partial product, ``sum`` every difference, sum and accumulation;
    - ``coefficient`` quantizes ``b`` and ``input`` quantizes ``x`` before the call, ``output``
      quantizes ``y`` after it.

    The arithmetic runs, by default, at the working precision :func:`working_precision` gives:
    every fold, product, complex combination and sum is exact before it is quantized, as in
    hardware built with these formats. ``exact=False`` runs it as :func:`call` does, at the
    largest precision of the six quantizers, where a value that needs more bits is rounded to
    nearest before its quantizer sees it.

    Returns ``(y, zf)``: ``y`` with the shape of ``x`` (complex128 when ``b``, ``x`` or ``zi`` is
    complex, else float64) and the final state ``zf`` (L by N; L elements for a 1-D ``x``), which
    as the ``zi`` of the next block continues the stream bit for bit. A failure in the plug-in
    raises :class:`HostError`; an overflow in an ``error`` quantizer, in any of the six roles,
    raises :class:`QuantizerOverflowError` (a HostError and a ValueError), and running out of
    memory :class:`OutOfMemoryError` (a HostError and a MemoryError).

    ``threads``: how many threads the call may filter on, channels and blocks of samples side by
    side (None: every core, or $BROVATIL_THREADS when set; 1: one thread). ``y``, ``zf`` and
    every statistic are the same bit for bit whatever it is. The GIL is released during the call
    (calls themselves never overlap), and Ctrl-C stops it with KeyboardInterrupt.

    A 3-tap Hilbert-like filter with a 4-bit accumulator that saturates where ``x`` jumps by 2:

    >>> import brovatil
    >>> acc = brovatil.Quantizer("fixed:4:2")
    >>> y, zf = brovatil.filter([0.75, 0.0, -0.75], [1.0, 1.0, -1.0, -1.0, 1.0, 1.0],
    ...                         multiplicand="fixed:8:5", product="none", sum=acc)
    >>> y.tolist()
    [0.75, 0.75, -1.5, -1.5, 1.25, 1.25]
    >>> zf.tolist()
    [1.0, 1.0, 1.0]
    >>> acc.overflows, acc.positive_overflows, acc.operations
    (2, 2, 18)
    """
    (y, zf), one_channel = _run(2, b, x, zi, multiplicand, product, sum, coefficient, input, output,
                                exact, "filter", threads)
    return y, (zf[:, 0] if one_channel else zf)


def trace(b, x, zi=None, *, multiplicand, product, sum, coefficient=None, input=None, output=None,
          exact=True, threads=None):
    """Filters the first channel of ``x`` sample by sample and records what happened.

    Takes the arguments of :func:`filter` (``exact`` and ``threads`` included). Returns
    ``(y, history, step_counts)``: ``y`` as
    :func:`filter` gives it for the first channel (with the shape of ``x``; the other channels
    are zero), ``history`` the state vector before the first sample and after every sample (L by
    M+1), and ``step_counts`` (int64, M elements) how many overflows each sample caused in the
    multiplicand, product and sum quantizers together. An ``x`` without channels raises
    :class:`HostError`.

    >>> import brovatil
    >>> y, history, step_counts = brovatil.trace(
    ...     [0.75, 0.0, -0.75], [1.0, 1.0, -1.0, -1.0, 1.0, 1.0],
    ...     multiplicand="fixed:8:5", product="none", sum="fixed:4:2")
    >>> step_counts.tolist()
    [0, 0, 0, 0, 1, 1]
    >>> history.shape, history[:, 3].tolist()
    ((3, 7), [-1.0, -1.0, 1.0])
    """
    (y, history, step_counts), _ = _run(3, b, x, zi, multiplicand, product, sum,
                                        coefficient, input, output, exact, "trace", threads)
    return y, history, step_counts[:, 0].astype(np.int64)
