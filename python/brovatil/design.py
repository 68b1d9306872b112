"""Antisymmetric FIR designs on SciPy's Parks-McClellan routine, in this project's sign convention.

SciPy's ``remez`` makes Hilbert transformers at +90 degrees; the filter here reads a numerator as
y[m] = sum_j b[j] x[m - j], in which the ideal Hilbert transformer is -j sign(w) (-90 degrees) and
the ideal differentiator j w (+90 degrees). Both helpers check the phase of their result with
:mod:`brovatil.analysis` and negate it where needed, and return exactly antisymmetric taps.
"""

import math

import numpy as np
import scipy.signal

from . import analysis


def _taps(taps):
    if isinstance(taps, bool) or not isinstance(taps, (int, np.integer)) or taps < 2:
        raise ValueError(f"taps must be a whole number of at least 2, got {taps!r}")
    return int(taps)


def _antisymmetric(h):
    """Exactly b[L-1-k] = -b[k], and a zero middle tap for odd L."""
    h = np.asarray(h, dtype=float)
    h = (h - h[::-1]) / 2
    if h.size % 2:
        h[h.size // 2] = 0.0
    return h


def _in_convention(h, kind, band):
    """``h`` or -``h``, whichever has the phase of ``kind`` over the band."""
    result = analysis.analyse_response(h, kind, band)
    expected = -90.0 if kind == "hilbert" else 90.0
    if np.median(np.abs(result.phase_degrees[result.in_band] - expected)) > 90.0:
        h = -h
    return h


def hilbert(taps, band=None, *, weight=1.0, grid_density=16):
    """An equiripple Hilbert transformer of ``taps`` coefficients with gain 1 over ``band``
    (cycles per sample; default 0.05 to 0.45 for odd lengths, whose response is zero at 0 and 0.5,
    and 0.05 to 0.5 for even ones), phase -90 degrees.

    >>> import brovatil.design, brovatil.analysis
    >>> b = brovatil.design.hilbert(31)
    >>> result = brovatil.analysis.analyse_response(b, "hilbert")
    >>> result.ripple < 0.01, result.phase_error_degrees < 1e-6
    (True, True)
    """
    taps = _taps(taps)
    band = analysis.default_band("hilbert", taps) if band is None else analysis.check_band(band)
    if taps % 2 and band[1] >= 0.5:
        raise ValueError(f"band: an odd-length Hilbert transformer is zero at 0.5 cycles per sample; "
                         f"end the band below 0.5 (got {band!r})")
    if band[0] <= 0.0:
        raise ValueError(f"band: a Hilbert transformer is zero at 0; start the band above 0 (got {band!r})")
    h = scipy.signal.remez(taps, list(band), [1.0], weight=[weight], type="hilbert", fs=1.0,
                           grid_density=grid_density)
    return _in_convention(_antisymmetric(h), "hilbert", band)


def differentiator(taps, band=None, *, grid_density=16):
    """An equiripple differentiator of ``taps`` coefficients with gain w = 2 pi f (radians per
    sample) over ``band`` (cycles per sample; default 0 to 0.4 for odd lengths, whose response is
    zero at 0.5, and 0 to 0.45 for even ones), phase +90 degrees.

    >>> import brovatil.design, brovatil.analysis
    >>> b = brovatil.design.differentiator(16)
    >>> brovatil.analysis.analyse_response(b, "differentiator").max_gain_error < 0.01
    True
    """
    taps = _taps(taps)
    band = analysis.default_band("differentiator", taps) if band is None else analysis.check_band(band)
    if taps % 2 and band[1] >= 0.5:
        raise ValueError(f"band: an odd-length differentiator is zero at 0.5 cycles per sample; "
                         f"end the band below 0.5 (got {band!r})")
    # With fs = 1 SciPy's differentiator has gain desired * f; 2 pi makes it w.
    h = scipy.signal.remez(taps, list(band), [2 * math.pi], type="differentiator", fs=1.0,
                           grid_density=grid_density)
    return _in_convention(_antisymmetric(h), "differentiator", band)
