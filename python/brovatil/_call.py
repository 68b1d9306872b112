"""brovatil.call: the plug-in's entry point, with NumPy arrays in and out."""

import os

from . import _brovatil
from ._build_config import PLUGIN_PATH
from ._quantizer import numeric_array

HostError = _brovatil.HostError
LoadError = _brovatil.LoadError
QuantizerOverflowError = _brovatil.QuantizerOverflowError
OutOfMemoryError = _brovatil.OutOfMemoryError
# Shown, and documented, as members of the package itself.
for _error in (HostError, LoadError, QuantizerOverflowError, OutOfMemoryError):
    _error.__module__ = "brovatil"
HostError.__doc__ = ("An error raised by the plug-in or the host during a call; "
                     "str() is its message exactly.")
LoadError.__doc__ = "The plug-in library could not be opened, or it has no entry point."

_opened = {}
# Calls with less work (tap operations) stay on one thread; None keeps the host's own measure.
# Tests lower it to run small calls on several threads.
_PARALLEL_WORK = None
# The plug-in this package was built or installed with, worked out once.
_DEFAULT_PLUGIN = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), PLUGIN_PATH))


def plugin_path():
    """The plug-in that calls use: $BROVATIL_PLUGIN when set (relative to the working directory),
    else the one this package was built or installed with."""
    # Read where os.environ writes it, without the KeyError os.environ.get raises and catches
    # inside when the variable is not set: that costs microseconds on every call.
    override = _brovatil._environment_value("BROVATIL_PLUGIN")
    if override:
        # A path, never a bare name for the loader to search for.
        return os.path.abspath(override)
    return _DEFAULT_PLUGIN


def _plugin():
    path = plugin_path()
    plugin = _opened.get(path)
    if plugin is None:
        try:
            plugin = _brovatil.Plugin(path)
        except LoadError as error:
            hint = "set BROVATIL_PLUGIN to the path of the brovatil plug-in"
            raise LoadError(f"{error} ({hint})") from None
        _opened[path] = plugin
    return plugin


def complex_marked(values):
    """Real ``values`` to pass to :func:`call` as a double array that carries the complex mark but
    no imaginary data, which the entry point reads as real (for tests of the entry point).

    >>> import numpy as np
    >>> from brovatil import Quantizer, call, complex_marked
    >>> none = Quantizer("none")
    >>> y, zf = call(2, complex_marked([1.0, -1.0]), [1.0, 3.0], np.zeros(2), *[none] * 6)
    >>> y.dtype.name, y[:, 0].tolist()
    ('float64', [1.0, 2.0])
    """
    array = numeric_array(values, "complex_marked: values")
    if array.dtype.kind == "c":
        raise TypeError("complex_marked: the values must be real")
    return _brovatil.ComplexMarked(array)


def thread_count(threads):
    """The host's thread setting for ``threads``: 0 (every core, or $BROVATIL_THREADS) for None."""
    if threads is None:
        return 0
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be at least 1 (or None for every core), not {threads}")
    return threads


def call(nargout, *inputs, threads=None):
    """Calls the plug-in's entry point as it stands.

    ``call(nargout, numerator, X, ZI, q3, q4, q5, multiplicand, product, sum)``: the inputs are
    passed as given, in any number, so that every check of the entry point can be reached. A
    :class:`Quantizer` becomes a quantizer object, :func:`complex_marked` values an array marked
    complex without imaginary data; anything else becomes a double array (float64, or
    complex128 for complex input) with the same element (i, j, ...): a 0-d array is 1 by 1, a
    1-D array of n elements is n by 1, more dimensions are kept. ``nargout`` is the number of
    outputs asked for: 0 to 2 give ``Y`` and ``ZF`` (final states, S by N), 3 the trace mode's
    ``Y``, state history (S by M+1) and per-sample counter rises (M by 1).

    Returns a tuple of ``max(nargout, 1)`` arrays with the dimension lists the host hands back
    (so a 1-D ``X`` gives an M by 1 ``Y``). ``Y`` is complex128 unless numerator, X and ZI are all
    real. A failure in the plug-in raises :class:`HostError` with its message.

    ``threads`` is how many threads the call may filter on (None: every core, or
    $BROVATIL_THREADS when set; 1: one thread); the results never depend on it. The GIL is
    released during the call, but calls never overlap: one made while another runs, from any
    thread, waits for it (the plug-in's quantizer slots and number defaults are process-wide).
    Ctrl-C stops a long call within a fraction of a second with KeyboardInterrupt.

    >>> import numpy as np
    >>> from brovatil import Quantizer, call
    >>> none = Quantizer("none")
    >>> y, zf = call(2, [1.0, 0.0, -1.0], np.array([1.0, 2.0, 4.0, 8.0]), np.zeros(3),
    ...              none, none, none, none, none, none)
    >>> y.shape, y[:, 0].tolist(), zf[:, 0].tolist()
    ((4, 1), [1.0, 2.0, 3.0, 6.0], [8.0, 8.0, 4.0])
    >>> call(2, [1.0, -1.0], np.ones(4), np.zeros(3), none, none, none, none, none, none)
    Traceback (most recent call last):
        ...
    brovatil.HostError: brovatil: length(zi) must be equal to length(numerator).
    """
    return _call_entry_point(nargout, inputs, False, threads)


def _call_entry_point(nargout, inputs, fresh_defaults, threads=None):
    """The entry point on converted inputs; with ``fresh_defaults`` from the host's initial number
    defaults instead of those the previous call left."""
    count = 0 if threads is None else thread_count(threads)
    # Quantizers, complex_marked values and plain float64/complex128 arrays pass as they are;
    # numeric_array converts or refuses anything else, with "call: input <index>" in its messages.
    return _plugin().call(nargout, inputs, fresh_defaults, count, _PARALLEL_WORK, numeric_array)
