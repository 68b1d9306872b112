"""Shared helpers of the brovatil package tests: quantizer sets and an exact reference filter."""

from fractions import Fraction

import numpy as np

import brovatil


def none_quantizers(count=6):
    return [brovatil.Quantizer("none") for _ in range(count)]


def call_none(nargout, numerator, x, zi):
    """The entry point with `none` in all six quantizer slots."""
    return brovatil.call(nargout, numerator, x, zi, *none_quantizers())


def antisymmetric(b):
    """The full impulse response the filter applies: the first half of b mirrored with its sign
    flipped (the middle coefficient, for odd L, kept)."""
    b = np.asarray(b)
    full = b.copy()
    length = b.size
    for k in range(length // 2):
        full[length - 1 - k] = -b[k]
    return full


def reference_filter(b, x, zi):
    """y of one channel by numpy.convolve: the state element j > m holds zi[j - m] before sample
    m, so the stream is zi[L-1], ..., zi[1], x[0], x[1], ...; zi[0] is never used."""
    length = len(b)
    stream = np.concatenate([np.asarray(zi)[:0:-1], x]) if length > 0 else np.asarray(x)
    full = np.convolve(stream, antisymmetric(b))
    return full[length - 1:length - 1 + len(x)]


def small_integers(rng, shape, complex_=False, low=-8, high=8):
    """Integer-valued samples: every sum and product of the tests' sizes is exact in a double, so
    results compare bit for bit whatever the order of the arithmetic."""
    values = rng.integers(low, high, size=shape).astype(np.float64)
    if complex_:
        values = values + 1j * rng.integers(low, high, size=shape)
    return values


def bits(values):
    """The IEEE bit patterns of float64 values (or of both parts of complex128 values), so that
    comparisons tell -0.0 from +0.0."""
    array = np.ascontiguousarray(values)
    if array.dtype == np.complex128:
        array = array.view(np.float64)
    assert array.dtype == np.float64
    return array.view(np.uint64)


def assert_same_bits(actual, expected):
    actual = np.asarray(actual)
    expected = np.asarray(expected)
    assert actual.dtype == expected.dtype
    assert actual.shape == expected.shape
    np.testing.assert_array_equal(bits(actual), bits(expected))


def exact_fir(b, x):
    """The antisymmetric FIR of real b and x with zero initial state, computed exactly and rounded
    once to the nearest double."""
    full = [Fraction(v) for v in antisymmetric(np.asarray(b, np.float64))]
    exact_x = [Fraction(v) for v in np.asarray(x, np.float64)]
    return [float(sum(full[j] * exact_x[m - j] for j in range(len(full)) if m >= j))
            for m in range(len(exact_x))]
