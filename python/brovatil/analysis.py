"""What engineers look at: the response of the ideal and the quantized coefficients, the error of a
bit-true run against the ideal filter, the overflows along a trace, and the sign convention.

The filter is y[m] = sum_j b[j] x[m - j] over the L taps, with b[L-1-k] = -b[k]; only
b[0 .. ceil(L/2)-1] are read, the rest being the negated mirror. In this convention an ideal
Hilbert transformer is H(w) = -j sign(w) (phase -90 degrees at positive frequencies, once the
delay (L-1)/2 is removed), as h[k] = 2 / (pi k) for odd k gives, and an ideal differentiator is
H(w) = j w (phase +90 degrees, gain w in radians per sample), as the first difference x[m] - x[m-1]
approximates. Frequencies here are in cycles per sample, 0 to 0.5.
"""

import math
import warnings

import numpy as np

from ._html import html_table

KINDS = ("hilbert", "differentiator")


class SignConventionWarning(UserWarning):
    """A numerator that the filter will not read as the caller probably meant."""


def full_numerator(b):
    """The L taps the filter uses: b[0 .. ceil(L/2)-1] as given, the rest their negated mirror."""
    b = np.asarray(b, dtype=float).reshape(-1)
    full = b.copy()
    length = b.size
    for k in range(length // 2):
        full[length - 1 - k] = -b[k]
    return full


def frequency_response(b, points=2048):
    """(f, H): the response of the taps as given at ``points`` frequencies from 0 to 0.5 (the end
    included) in cycles per sample."""
    b = np.asarray(b, dtype=float).reshape(-1)
    import scipy.signal  # only here and in the error spectrum: sweeps need neither
    f = np.linspace(0.0, 0.5, points)
    _, h = scipy.signal.freqz(b, worN=2 * np.pi * f)
    return f, h


def zero_phase(length, f, h):
    """H(f) of ``length`` taps with the linear phase of the delay (L-1)/2 removed: purely imaginary
    for exactly antisymmetric taps."""
    delay = (length - 1) / 2
    return h * np.exp(2j * np.pi * f * delay)


def ideal_response(kind, f):
    """The ideal zero-phase response in this project's convention: -j sign(f) for a Hilbert
    transformer, j 2 pi f for a differentiator."""
    f = np.asarray(f, dtype=float)
    if kind == "hilbert":
        return -1j * np.sign(f)
    if kind == "differentiator":
        return 1j * 2 * np.pi * f
    raise ValueError(f"kind must be one of {', '.join(KINDS)}, not {kind!r}")


def default_band(kind, length):
    """A useful band in cycles per sample: a Hilbert transformer cannot pass 0, and an odd length
    forces a zero at 0.5 too; a differentiator of odd length also has its zero at 0.5, and an even
    one, which need not, still meets its gain far better when it stops short of 0.5."""
    odd = length % 2 == 1
    if kind == "hilbert":
        return (0.05, 0.45) if odd else (0.05, 0.5)
    if kind == "differentiator":
        return (0.0, 0.4) if odd else (0.0, 0.45)
    raise ValueError(f"kind must be one of {', '.join(KINDS)}, not {kind!r}")


def check_band(band):
    try:
        low, high = (float(v) for v in band)
    except (TypeError, ValueError):
        raise ValueError(f"band must be a pair (low, high) in cycles per sample, got {band!r}") from None
    if not (0.0 <= low < high <= 0.5):
        raise ValueError(f"band must satisfy 0 <= low < high <= 0.5 (cycles per sample), got {band!r}")
    return low, high


class ResponseAnalysis:
    """The response of a numerator against the ideal one over a band (see :func:`analyse_response`)."""

    def __init__(self, kind, band, f, h_ideal_taps, h_taps, length):
        self.kind, self.band, self.f, self.length = kind, band, f, length
        self.h_reference = h_ideal_taps
        self.h = h_taps
        in_band = (f >= band[0]) & (f <= band[1])
        self.in_band = in_band
        zero = zero_phase(length, f, h_taps)
        self.zero_phase = zero
        magnitude = np.abs(zero)
        # The phase of the zero-phase response: +-90 degrees for antisymmetric taps.
        self.phase_degrees = np.degrees(np.angle(zero))
        # Where the response is zero (a differentiator at 0) it has no phase to be wrong.
        phased = in_band & (magnitude > 1e-9 * max(float(np.max(magnitude)), 1e-300))
        if kind == "hilbert":
            self.ripple = float(np.max(np.abs(magnitude[in_band] - 1.0)))
            self.phase_error_degrees = float(np.max(np.abs(self.phase_degrees[phased] + 90.0)))
            self.gain_error = None
        else:
            self.ripple = None
            self.phase_error_degrees = float(np.max(np.abs(self.phase_degrees[phased] - 90.0)))
            self.gain_error = magnitude - 2 * np.pi * f
        self.max_gain_error = None if self.gain_error is None else float(np.max(np.abs(self.gain_error[in_band])))

    def summary(self):
        if self.kind == "hilbert":
            return (f"Hilbert transformer, band {self.band[0]:g} to {self.band[1]:g} cycles/sample: ripple "
                    f"{self.ripple:.3g}, phase error from -90 degrees {self.phase_error_degrees:.3g} degrees")
        return (f"differentiator, band {self.band[0]:g} to {self.band[1]:g} cycles/sample: largest gain error "
                f"{self.max_gain_error:.3g}, phase error from +90 degrees {self.phase_error_degrees:.3g} degrees")

    def _repr_html_(self):
        rows = [("kind", self.kind), ("taps", self.length),
                ("band (cycles/sample)", f"{self.band[0]:g} to {self.band[1]:g}")]
        if self.kind == "hilbert":
            rows += [("ripple", f"{self.ripple:.4g}"),
                     ("phase error from -90 degrees", f"{self.phase_error_degrees:.4g} degrees")]
        else:
            rows += [("largest gain error", f"{self.max_gain_error:.4g}"),
                     ("phase error from +90 degrees", f"{self.phase_error_degrees:.4g} degrees")]
        return html_table(["property", "value"], rows, caption="frequency response")


def analyse_response(b, kind, band=None, points=2048):
    """The response of the taps the filter reads (:func:`full_numerator` of ``b``) over ``band``
    (default :func:`default_band`): for a Hilbert transformer the ripple (largest | |H| - 1 |) and
    the largest phase error from -90 degrees, for a differentiator the gain error |H| - w against
    w = 2 pi f and the phase error from +90 degrees. Phases are those of H with the delay (L-1)/2
    removed."""
    taps = full_numerator(b)
    band = default_band(kind, taps.size) if band is None else check_band(band)
    f, h = frequency_response(taps, points)
    return ResponseAnalysis(kind, band, f, ideal_response(kind, f), h, taps.size)


def sign_convention_warnings(b, kind=None, band=None):
    """What in ``b`` the filter reads differently from what it seems to say, as texts (also issued
    as :class:`SignConventionWarning`): a numerator that is not antisymmetric (only its first half
    is read), a non-zero middle tap of an odd length, and a Hilbert transformer or differentiator
    of the opposite sign (a Hilbert transformer at +90 degrees, as some design routines make it)."""
    b = np.asarray(b, dtype=float).reshape(-1)
    length = b.size
    notes = []
    mismatched = [k for k in range(length // 2) if b[length - 1 - k] != -b[k]]
    if mismatched:
        k = mismatched[0]
        notes.append(f"the numerator is not antisymmetric: b[{length - 1 - k}] is not -b[{k}] "
                     f"({len(mismatched)} pairs differ); only b[0] to b[{(length + 1) // 2 - 1}] are read, "
                     f"the rest is taken as their negated mirror")
    if length % 2 == 1 and b[length // 2] != 0.0:
        notes.append(f"the middle tap b[{length // 2}] = {b[length // 2]!r} is not zero: an antisymmetric filter "
                     f"of odd length has a zero middle tap, and the filter reads this one as it stands")
    if kind is not None and length >= 2:
        analysis = analyse_response(b, kind, band)
        band_phase = analysis.phase_degrees[analysis.in_band]
        expected = -90.0 if kind == "hilbert" else 90.0
        if band_phase.size and np.median(np.abs(band_phase + expected)) < 45.0:
            name = "Hilbert transformer" if kind == "hilbert" else "differentiator"
            notes.append(f"this {name} has the opposite sign: its phase is {-expected:+g} degrees over the band, "
                         f"not {expected:+g}; negate the numerator for this project's convention")
    for note in notes:
        warnings.warn(note, SignConventionWarning, stacklevel=2)
    return notes


def sqnr_db(actual, reference):
    """10 log10(sum reference^2 / sum (actual - reference)^2) in dB; inf when they are equal."""
    actual = np.asarray(actual, dtype=float)
    reference = np.asarray(reference, dtype=float)
    noise = float(np.sum((actual - reference) ** 2))
    if noise == 0.0:
        return math.inf
    signal = float(np.sum(reference ** 2))
    return 10.0 * math.log10(signal / noise) if signal > 0 else -math.inf


def output_lsb(quantizers):
    """The weight of one least significant bit of the output: that of the output quantizer when it
    is fixed point, else that of the sum quantizer (which the output leaves the filter in); None
    when neither is fixed point."""
    for role in ("output", "sum"):
        q = quantizers.get(role)
        if q is not None and q.mode in ("fixed", "ufixed"):
            return math.ldexp(1.0, -q.fractionlength)
    return None


class ErrorAnalysis:
    """The error of a bit-true run against the ideal filter (see :func:`analyse_error`)."""

    def __init__(self, actual, reference, lsb):
        self.error = np.asarray(actual, dtype=float) - np.asarray(reference, dtype=float)
        self.sqnr_db = sqnr_db(actual, reference)
        self.lsb = lsb
        self.max_error = float(np.max(np.abs(self.error))) if self.error.size else 0.0
        self.max_error_lsb = None if lsb is None else self.max_error / lsb
        import scipy.signal
        segment = int(min(1024, self.error.size))
        self.f, self.power = scipy.signal.welch(self.error, fs=1.0, nperseg=segment) if segment >= 2 else (
            np.zeros(0), np.zeros(0))
        self.histogram = None
        if lsb is not None and self.error.size:
            in_lsb = self.error / lsb
            low, high = math.floor(in_lsb.min()), math.ceil(in_lsb.max())
            edges = np.linspace(low, high, min(max(high - low, 1), 200) + 1)
            self.histogram = np.histogram(in_lsb, bins=edges)

    def _repr_html_(self):
        rows = [("SQNR", f"{self.sqnr_db:.2f} dB"), ("largest error", f"{self.max_error:.4g}")]
        if self.lsb is not None:
            rows += [("output LSB", f"{self.lsb:g}"), ("largest error in LSB", f"{self.max_error_lsb:.4g}")]
        return html_table(["property", "value"], rows, caption="error against the ideal filter")


def analyse_error(actual, reference, lsb=None):
    """SQNR, power spectrum (Welch, cycles per sample) and histogram in LSB of actual - reference."""
    return ErrorAnalysis(actual, reference, lsb)


def overflow_timeline(step_counts, bins=200):
    """(edges, counts): the overflows of a trace's ``step_counts`` summed over ``bins`` equal spans of
    samples, and the cumulative count per sample."""
    counts = np.asarray(step_counts, dtype=np.int64).reshape(-1)
    bins = max(1, min(bins, counts.size))
    edges = np.linspace(0, counts.size, bins + 1).astype(np.int64)
    per_bin = np.add.reduceat(counts, edges[:-1]) if counts.size else np.zeros(0, dtype=np.int64)
    return edges, per_bin, np.cumsum(counts)
