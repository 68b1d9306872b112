"""matplotlib figures of the analyses, saved as PNG or SVG.

Each function returns a Figure made without pyplot's global state (so it works in scripts, workers
and notebooks alike); :func:`save` writes it, the format taken from the file name.
"""

import io

import numpy as np
from matplotlib.figure import Figure

from . import analysis

FORMATS = ("png", "svg")


def _figure(rows=1, height=3.2):
    figure = Figure(figsize=(7.5, height * rows), layout="constrained")
    axes = figure.subplots(rows, 1, squeeze=False)[:, 0]
    return figure, axes


def response(result, references=()):
    """Magnitude and phase (delay removed) of a :class:`~brovatil.analysis.ResponseAnalysis` against
    the ideal response, with further analyses to compare (``references``: (label, analysis) pairs,
    e.g. the unquantized taps)."""
    figure, (magnitude, phase) = _figure(2)
    ideal = analysis.ideal_response(result.kind, result.f)
    magnitude.plot(result.f, np.abs(ideal), color="0.6", linestyle="--", label="ideal filter")
    for label, item in [*references, ("quantized coefficients", result)]:
        magnitude.plot(item.f, np.abs(item.zero_phase), label=label)
        phase.plot(item.f, item.phase_degrees, label=label)
    for axes in (magnitude, phase):
        axes.axvspan(*result.band, color="0.93", zorder=0)
        axes.set_xlim(0, 0.5)
        axes.grid(True, alpha=0.3)
    phase.axhline(-90 if result.kind == "hilbert" else 90, color="0.6", linestyle="--")
    magnitude.set_ylabel("|H|")
    phase.set_ylabel("phase (degrees, delay removed)")
    phase.set_xlabel("frequency (cycles/sample)")
    magnitude.set_title(result.summary(), fontsize=9)
    magnitude.legend(fontsize=8)
    return figure


def band_error(result, references=()):
    """In the band: the Hilbert transformer's magnitude ripple and phase error from -90 degrees, or
    the differentiator's gain error against w and phase error from +90 degrees."""
    figure, (top, bottom) = _figure(2)
    band = result.in_band
    hilbert = result.kind == "hilbert"
    for label, item in [*references, ("quantized coefficients", result)]:
        top.plot(item.f[band], np.abs(item.zero_phase[band]) - 1 if hilbert else item.gain_error[band], label=label)
        bottom.plot(item.f[band], item.phase_degrees[band] + (90 if hilbert else -90), label=label)
    top.set_ylabel("|H| - 1" if hilbert else "|H| - w")
    bottom.set_ylabel("phase error (degrees)")
    bottom.set_xlabel("frequency (cycles/sample)")
    top.set_title("ripple and phase error in the band" if hilbert else "gain and phase error in the band", fontsize=9)
    for axes in (top, bottom):
        axes.grid(True, alpha=0.3)
        axes.legend(fontsize=8)
    return figure


def error_signal(result):
    """The power spectrum of a bit-true run's error and its histogram in LSB of the output."""
    figure, (spectrum, histogram) = _figure(2)
    if result.f.size:
        spectrum.semilogy(result.f, np.maximum(result.power, 1e-300))
    spectrum.set_xlabel("frequency (cycles/sample)")
    spectrum.set_ylabel("error power / (cycles/sample)")
    spectrum.set_title(f"error against the ideal filter: SQNR {result.sqnr_db:.2f} dB", fontsize=9)
    spectrum.grid(True, alpha=0.3)
    if result.histogram is not None:
        counts, edges = result.histogram
        histogram.stairs(counts, edges, fill=True)
        histogram.set_xlabel(f"error in LSB of the output (1 LSB = {result.lsb:g})")
    else:
        histogram.hist(result.error, bins=100)
        histogram.set_xlabel("error")
    histogram.set_ylabel("samples")
    histogram.grid(True, alpha=0.3)
    return figure


def overflow_timeline(step_counts, bins=200):
    """Overflows of a trace per span of samples, and their running total."""
    edges, per_bin, cumulative = analysis.overflow_timeline(step_counts, bins)
    figure, (per_span, total) = _figure(2, height=2.6)
    if per_bin.size:
        per_span.stairs(per_bin, edges, fill=True)
    per_span.set_ylabel(f"overflows per {max(1, int(edges[1] - edges[0])) if edges.size > 1 else 1} samples")
    per_span.set_title(f"overflows along the trace: {int(cumulative[-1]) if cumulative.size else 0} in all",
                       fontsize=9)
    total.plot(np.arange(cumulative.size), cumulative)
    total.set_ylabel("running total")
    total.set_xlabel("sample")
    for axes in (per_span, total):
        axes.grid(True, alpha=0.3)
    return figure


def pareto(result):
    """Total bits against SQNR of every point of a sweep, the Pareto front joined."""
    figure, (axes,) = _figure(1, height=3.6)
    ok = [p for p in result.points if p["status"] == "ok" and np.isfinite(p["sqnr_db"])]
    clean = [p for p in ok if not any(p["overflows"].values())]
    overflowing = [p for p in ok if any(p["overflows"].values())]
    for points, label, marker in ((clean, "no overflow", "o"), (overflowing, "overflows", "x")):
        if points:
            axes.scatter([p["total_bits"] for p in points], [p["sqnr_db"] for p in points], marker=marker,
                         label=label, alpha=0.7)
    front = [result.points[i] for i in result.front if np.isfinite(result.points[i]["sqnr_db"])]
    if front:
        axes.plot([p["total_bits"] for p in front], [p["sqnr_db"] for p in front], color="C3", drawstyle="steps-post",
                  label="Pareto front")
    axes.set_xlabel(f"total bits ({', '.join(result.keys)})")
    axes.set_ylabel("SQNR (dB)")
    axes.set_title(f"sweep of {len(result.points)} points", fontsize=9)
    axes.grid(True, alpha=0.3)
    axes.legend(fontsize=8)
    return figure


def save(figure, path):
    """Writes ``figure`` as PNG or SVG, by the ending of ``path``."""
    from ._files import write_atomically
    kind = str(path).rsplit(".", 1)[-1].lower()
    if kind not in FORMATS:
        raise ValueError(f"{path}: a figure is written as .png or .svg")
    write_atomically(path, to_bytes(figure, kind))


def to_bytes(figure, kind="png"):
    buffer = io.BytesIO()
    # No date or tool version in the SVG, so the same figure gives the same file.
    metadata = {"Date": None} if kind == "svg" else None
    figure.savefig(buffer, format=kind, dpi=110, metadata=metadata)
    return buffer.getvalue()
