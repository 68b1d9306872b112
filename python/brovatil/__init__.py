"""brovatil: bit-true simulation of quantized antisymmetric FIR filters.

The golden model of a fixed-point (or custom floating-point, or wide multiprecision)
antisymmetric FIR filter, such as a Hilbert transformer or a differentiator: every fold,
product and accumulation passes through a quantizer, in the order the hardware applies them.

- :class:`Quantizer`: a number format with rounding and overflow rules, and its statistics.
- :func:`filter`: ``(y, zf) = filter(b, x, zi, multiplicand=..., product=..., sum=...)``.
- :func:`trace`: the first channel sample by sample, with its state history and the overflows
  of every sample.
- :func:`working_precision`: the precision at which filter and trace make every step exact
  before it is quantized (their default).
- :func:`codes`, :func:`from_codes`: values <-> the stored integers of a fixed-point format,
  for test vectors; :func:`compare`: an RTL output against brovatil's, with its latency;
  :func:`dump`: every fold, multiplicand, product and running sum of chosen samples.
- :func:`call`: the plug-in's entry point itself, inputs passed as given
  (:func:`complex_marked` builds the one kind of host array NumPy has no form for).
- :func:`sweep`, :func:`search`, :func:`headroom`: choosing word lengths: every combination of
  formats against the ideal filter with its Pareto front, the narrowest word length that meets a
  target by bisection, and the proven bound on every arithmetic value with its worst-case input.
- :mod:`brovatil.analysis`, :mod:`brovatil.design`, :mod:`brovatil.plots`, :mod:`brovatil.report`
  (SciPy and matplotlib, loaded when first used): responses, error signals, sign-convention
  checks, Hilbert transformer and differentiator designs, figures and the HTML report;
  :mod:`brovatil.signals` the demo's filter and test signals.

The plug-in library is the one recorded when the package was built or installed
(:func:`plugin_path`); the environment variable ``BROVATIL_PLUGIN`` overrides it.
"""

try:
    from . import _brovatil
except ImportError as error:
    raise ImportError(
        "brovatil: the extension module _brovatil cannot be loaded; import the package from the "
        "build tree (PYTHONPATH=<build>/python) or from an installed tree, not from the source "
        "folder "
        f"({error})") from error
from ._build_config import VERSION as __version__
from ._call import (HostError, LoadError, OutOfMemoryError, QuantizerOverflowError, call,
                    complex_marked, plugin_path)
from ._codes import Comparison, codes, compare, dump, from_codes
from ._filter import filter, trace, working_precision
from ._quantizer import Quantizer
from ._headroom import headroom
from ._sweep import SweepError, search, sweep
from . import signals

QUANTIZER_CLASS_NAMES = _brovatil.quantizer_class_names

__all__ = ["Quantizer", "HostError", "QuantizerOverflowError", "OutOfMemoryError", "LoadError",
           "call", "complex_marked", "filter", "trace", "plugin_path", "working_precision",
           "QUANTIZER_CLASS_NAMES", "codes", "from_codes", "compare", "Comparison", "dump", "sweep", "search",
           "headroom", "SweepError"]

_ON_FIRST_USE = ("analysis", "design", "plots", "report")


def __getattr__(name):
    if name in _ON_FIRST_USE:
        import importlib
        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
