"""brovatil.analysis and brovatil.design: responses against closed forms, the error of a run, the
sign-convention checks, and designs that pass them."""

import math
import warnings

import numpy as np
import pytest
import scipy.signal

from brovatil import analysis, design


def test_response_of_short_filters_matches_closed_forms():
    # b = [1, 0, -1]: H = 1 - e^{-2jw} = 2j sin(w) e^{-jw}; b = [1, -1]: 2j sin(w/2) e^{-jw/2}.
    for b, zero_phase in (([1.0, 0.0, -1.0], lambda w: 2j * np.sin(w)),
                          ([1.0, -1.0], lambda w: 2j * np.sin(w / 2))):
        result = analysis.analyse_response(b, "differentiator")
        w = 2 * np.pi * result.f
        np.testing.assert_allclose(result.zero_phase, zero_phase(w), atol=1e-12)
        np.testing.assert_allclose(result.gain_error, np.abs(zero_phase(w)) - w, atol=1e-12)
        band = result.in_band
        assert result.max_gain_error == pytest.approx(np.max(np.abs(np.abs(zero_phase(w[band])) - w[band])))
        assert result.phase_error_degrees < 1e-9
    # Negated, [−1, 0, 1] is a (crude) Hilbert transformer: |H| = 2 sin(w), phase -90 degrees.
    hilbert = analysis.analyse_response([-1.0, 0.0, 1.0], "hilbert", band=(0.1, 0.2))
    w = 2 * np.pi * hilbert.f[hilbert.in_band]
    assert hilbert.ripple == pytest.approx(np.max(np.abs(2 * np.sin(w) - 1)), abs=1e-12)
    assert hilbert.phase_error_degrees < 1e-9


def test_ideal_hilbert_taps_approach_the_ideal_response():
    # h[k] = 2 / (pi k) for odd k: the ideal response -j sign(w), approached as L grows.
    ripples = []
    for length in (31, 301):
        k = np.arange(length) - (length - 1) // 2
        h = np.where(k % 2 != 0, 2 / (np.pi * np.where(k == 0, 1, k)), 0.0)
        ripples.append(analysis.analyse_response(h, "hilbert", band=(0.1, 0.4)).ripple)
    assert ripples[1] < ripples[0] < 0.1


def test_error_analysis_of_a_known_error():
    # On a grid of 2^-8, so that reference + error and its difference with reference are exact.
    reference = np.round(np.sin(0.1 * np.arange(1000)) * 256) / 256
    lsb = 2.0 ** -10
    codes = np.tile([-2, -1, 0, 1, 3], 200)
    result = analysis.analyse_error(reference + codes * lsb, reference, lsb)
    expected = 10 * math.log10(np.sum(reference ** 2) / np.sum((codes * lsb) ** 2))
    assert result.sqnr_db == pytest.approx(expected, rel=1e-12)
    assert result.max_error_lsb == 3.0
    counts, edges = result.histogram
    assert dict(zip(edges[:-1], counts))[-2.0] == 200 and counts.sum() == 1000
    assert analysis.analyse_error(reference, reference).sqnr_db == math.inf
    # A white error has a flat spectrum: its Welch estimate averages to the variance.
    white = np.random.default_rng(1).normal(0, lsb, 100_000)
    spectrum = analysis.analyse_error(white, np.zeros_like(white), lsb)
    # One-sided density over 0 to 0.5 cycles per sample: the variance over a width of 0.5.
    assert np.mean(spectrum.power) == pytest.approx(lsb ** 2 / 0.5, rel=0.05)


def test_overflow_timeline_sums_the_counts():
    counts = np.zeros(1000, dtype=np.int64)
    counts[[3, 4, 500, 999]] = [1, 2, 3, 4]
    edges, per_bin, cumulative = analysis.overflow_timeline(counts, bins=10)
    assert per_bin.tolist() == [3, 0, 0, 0, 0, 3, 0, 0, 0, 4]
    assert edges[0] == 0 and edges[-1] == 1000 and cumulative[-1] == 10


def warning_cases():
    plus_ninety = scipy.signal.remez(31, [0.05, 0.45], [1], type="hilbert", fs=1)
    antisymmetric = (plus_ninety - plus_ninety[::-1]) / 2
    antisymmetric[15] = 0.0
    odd_middle = design.hilbert(31)
    odd_middle[15] = 0.25
    return [
        ("symmetric", np.array([0.1, 0.2, 0.3, 0.2, 0.1]), None,
         ["the numerator is not antisymmetric: b[4] is not -b[0] (2 pairs differ); only b[0] to b[2] are read, "
          "the rest is taken as their negated mirror",
          "the middle tap b[2] = 0.3 is not zero: an antisymmetric filter of odd length has a zero middle tap, "
          "and the filter reads this one as it stands"]),
        ("plus_ninety", antisymmetric, "hilbert",
         ["this Hilbert transformer has the opposite sign: its phase is +90 degrees over the band, not -90; "
          "negate the numerator for this project's convention"]),
        ("middle_tap", odd_middle, None,
         ["the middle tap b[15] = 0.25 is not zero: an antisymmetric filter of odd length has a zero middle tap, "
          "and the filter reads this one as it stands"]),
        ("negated_differentiator", -design.differentiator(16), "differentiator",
         ["this differentiator has the opposite sign: its phase is -90 degrees over the band, not +90; "
          "negate the numerator for this project's convention"]),
    ]


@pytest.mark.parametrize("name,b,kind,expected", warning_cases(), ids=[c[0] for c in warning_cases()])
def test_sign_convention_warnings(name, b, kind, expected):
    with pytest.warns(analysis.SignConventionWarning) as caught:
        notes = analysis.sign_convention_warnings(b, kind)
    assert notes == expected
    assert [str(w.message) for w in caught] == expected


@pytest.mark.parametrize("kind,taps", [("hilbert", 31), ("hilbert", 32), ("differentiator", 31),
                                       ("differentiator", 32)])
def test_designs_are_antisymmetric_in_this_convention(kind, taps):
    b = getattr(design, kind)(taps)
    assert b.size == taps
    np.testing.assert_array_equal(b[::-1], -b)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert analysis.sign_convention_warnings(b, kind) == []
    result = analysis.analyse_response(b, kind)
    assert result.phase_error_degrees < 1e-6
    if kind == "hilbert":
        assert result.ripple < 0.01
    else:
        assert result.max_gain_error < 1e-3


@pytest.mark.parametrize("call,message", [
    (lambda: design.hilbert(31, band=(0.1, 0.5)),
     "band: an odd-length Hilbert transformer is zero at 0.5 cycles per sample; end the band below 0.5 "
     "(got (0.1, 0.5))"),
    (lambda: design.hilbert(32, band=(0.0, 0.4)),
     "band: a Hilbert transformer is zero at 0; start the band above 0 (got (0.0, 0.4))"),
    (lambda: design.differentiator(1), "taps must be a whole number of at least 2, got 1"),
    (lambda: design.differentiator(16, band=(0.3, 0.2)),
     "band must satisfy 0 <= low < high <= 0.5 (cycles per sample), got (0.3, 0.2)"),
])
def test_design_refuses_bad_arguments(call, message):
    with pytest.raises(ValueError) as caught:
        call()
    assert str(caught.value) == message
