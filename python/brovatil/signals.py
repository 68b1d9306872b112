"""The demo's filter and test signals, value for value as the command's demo makes them.

The command and the package must agree bit for bit on these (a sweep of ``signal="sines"`` is the
signal of ``brovatil demo``), so they are written in plain scalar arithmetic with the C library's
sin and cos, in the same order as the command's code, and the random numbers come from the
64-bit Mersenne Twister, whose output the C++ standard fixes.
"""

import math

import numpy as np

GENERATORS = ("sines", "chirp")
WINDOWS = ("hamming", "blackman")


class _MersenneTwister64:
    """std::mt19937_64: only a handful of numbers are drawn, so plain Python is fast enough."""

    _MASK = 2 ** 64 - 1

    def __init__(self, seed):
        self._state = [seed & self._MASK]
        for i in range(1, 312):
            previous = self._state[-1]
            self._state.append((6364136223846793005 * (previous ^ (previous >> 62)) + i) & self._MASK)
        self._index = 312

    def _twist(self):
        state = self._state
        for i in range(312):
            y = (state[i] & ~(2 ** 31 - 1) & self._MASK) | (state[(i + 1) % 312] & (2 ** 31 - 1))
            value = state[(i + 156) % 312] ^ (y >> 1)
            if y & 1:
                value ^= 0xB5026F5AA96619E9
            state[i] = value
        self._index = 0

    def __call__(self):
        if self._index == 312:
            self._twist()
        y = self._state[self._index]
        self._index += 1
        y ^= (y >> 29) & 0x5555555555555555
        y ^= (y << 17) & 0x71D67FFFEDA60000
        y ^= (y << 37) & 0xFFF7EEE000000000
        return (y ^ (y >> 43)) & self._MASK

    def uniform(self):
        """A double in [0, 1) from the top 53 bits."""
        return (self() >> 11) * 2.0 ** -53


def demo_hilbert(length, window="hamming"):
    """The demo's windowed Hilbert transformer of odd length >= 3: h[n] = 2 / (pi k) for odd
    k = n - (L - 1) / 2, 0 for even k, times a Hamming or Blackman window; exactly antisymmetric."""
    if not isinstance(length, int) or length < 3 or length % 2 == 0:
        raise ValueError(f"demo_hilbert: expected an odd length of at least 3, got {length!r}")
    if window not in WINDOWS:
        raise ValueError(f"demo_hilbert: window must be one of {', '.join(WINDOWS)}, not {window!r}")
    h = [0.0] * length
    middle = (length - 1) // 2
    span = float(length - 1)
    for n in range(middle):
        k = n - middle
        if k % 2 == 0:
            continue
        phase = 2.0 * math.pi * n / span
        if window == "hamming":
            w = 0.54 - 0.46 * math.cos(phase)
        else:
            # The Blackman window is 0 at its ends; rounding would make that a tiny negative number.
            w = max(0.0, 0.42 - 0.5 * math.cos(phase) + 0.08 * math.cos(2.0 * phase))
        if w == 0.0:
            continue
        h[n] = 2.0 / (math.pi * k) * w
        h[length - 1 - n] = -h[n]
    return np.array(h)


def demo_signal(kind, samples, amplitude=0.9, seed=1):
    """The demo's test signal: ``sines`` (three sines of equal amplitude at frequencies drawn from
    [0.05, 0.45] cycles per sample, random phases) or ``chirp`` (a linear sweep from 0.02 to 0.48
    cycles per sample, random start phase); peak magnitude at most ``amplitude``."""
    if kind not in GENERATORS:
        raise ValueError(f"demo_signal: kind must be one of {', '.join(GENERATORS)}, not {kind!r}")
    if not isinstance(samples, int) or samples < 1:
        raise ValueError(f"demo_signal: expected a positive number of samples, got {samples!r}")
    if not (amplitude > 0 and math.isfinite(amplitude)):
        raise ValueError(f"demo_signal: expected a positive finite amplitude, got {amplitude!r}")
    engine = _MersenneTwister64(seed)
    x = [0.0] * samples
    if kind == "sines":
        tones = []
        for _ in range(3):
            frequency = 0.05 + 0.4 * engine.uniform()
            tones.append((frequency, 2.0 * math.pi * engine.uniform()))
        for n in range(samples):
            total = 0.0
            for frequency, phase in tones:
                total += math.sin(2.0 * math.pi * frequency * n + phase)
            x[n] = amplitude / 3 * total
    else:
        start, stop = 0.02, 0.48
        phase = 2.0 * math.pi * engine.uniform()
        length = float(max(samples, 1))
        for n in range(samples):
            t = float(n)
            x[n] = amplitude * math.sin(2.0 * math.pi * (start * t + (stop - start) * t * t / (2.0 * length)) + phase)
    return np.array(x)
