"""brovatil.filter and brovatil.trace: the everyday forms of the entry point."""

import numpy as np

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


def _run(nargout, b, x, zi, multiplicand, product, sum, coefficient, input, output, threads):
    """Quantizes b and x, calls the entry point, quantizes y; returns the outputs and whether x
    was one channel given as a 1-D array."""
    optional = ((coefficient, "coefficient"), (input, "input"), (output, "output"))
    coefficient, input, output = (None if q is None else as_quantizer(q, role) for q, role in optional)
    arithmetic = [as_quantizer(q, role) for q, role in
                  ((multiplicand, "multiplicand"), (product, "product"), (sum, "sum"))]
    b = _coefficients(b)
    x = _signal(x)
    one_channel = x.ndim == 1
    channels = 1 if one_channel else x.shape[1]
    zi = np.zeros((b.size, channels)) if zi is None else numeric_array(zi, "zi")
    if coefficient is not None:
        b = coefficient.quantize(b)
    if input is not None:
        x = input.quantize(x)
    precision_only = [Quantizer("none") if q is None else q for q in (coefficient, input, output)]
    outputs = _call_entry_point(nargout, (b, x, zi, *precision_only, *arithmetic), fresh_defaults=True,
                                threads=threads)
    y = outputs[0]
    if output is not None:
        y = output.quantize(y)
    if one_channel:
        y = y[:, 0]
    return (y,) + outputs[1:], one_channel


def filter(b, x, zi=None, *, multiplicand, product, sum, coefficient=None, input=None, output=None,
           threads=None):
    """Filters ``x`` through the antisymmetric FIR filter ``b`` in quantized arithmetic.

    ``b`` holds the L coefficients; only ``b[0 .. ceil(L/2)-1]`` are read, the rest being
    taken as ``b[L-1-k] = -b[k]``. ``x`` is 1-D (one channel) or 2-D (M samples by N
    channels, one channel per column). ``zi`` is the initial state, L by N (L elements for a 1-D
    ``x``), zeros when not given; its first row is never used. Every quantizer argument is a
    :class:`Quantizer` or a text form such as ``"fixed:16:15"``:

    - ``multiplicand`` quantizes the second operand of every multiplication, ``product`` every
      partial product, ``sum`` every difference, sum and accumulation;
    - ``coefficient`` quantizes ``b`` and ``input`` quantizes ``x`` before the call, ``output``
      quantizes ``y`` after it. They also widen the working precision of the arithmetic, which
      is the largest precision of the six quantizers.

    Returns ``(y, zf)``: ``y`` with the shape of ``x`` (complex128 when ``b``, ``x`` or ``zi`` is
    complex, else float64) and the final state ``zf`` (L by N; L elements for a 1-D ``x``), which
    as the ``zi`` of the next block continues the stream bit for bit. A failure in the plug-in
    raises :class:`HostError`.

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
                                threads)
    return y, (zf[:, 0] if one_channel else zf)


def trace(b, x, zi=None, *, multiplicand, product, sum, coefficient=None, input=None, output=None,
          threads=None):
    """Filters the first channel of ``x`` sample by sample and records what happened.

    Takes the arguments of :func:`filter` (``threads`` included). Returns ``(y, history, step_counts)``: ``y`` as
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
                                        coefficient, input, output, threads)
    return y, history, step_counts[:, 0].astype(np.int64)
