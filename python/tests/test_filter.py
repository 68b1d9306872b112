"""brovatil.filter and brovatil.trace: shapes, equality with call, streaming, statistics."""

import subprocess
import sys

import numpy as np
import pytest

import brovatil
from package_support import assert_same_bits, exact_fir, reference_filter, small_integers

ARITHMETIC = ("fixed:12:9:convergent", "fixed:16:11:round", "fixed:8:6:floor:wrap")


def quantizer_set(texts=ARITHMETIC):
    return dict(zip(("multiplicand", "product", "sum"), (brovatil.Quantizer(t) for t in texts)))


def statistics(q):
    return (q.operations, q.overflows, q.positive_overflows, q.negative_overflows, q.underflows,
            q.inexact, q.counter, q.min, q.max)


def signals(rng, complex_, length=7, samples=40, channels=2):
    b = rng.uniform(-1, 1, length)
    x = rng.uniform(-2, 2, (samples, channels))
    zi = rng.uniform(-2, 2, (length, channels))
    if complex_:
        x = x + 1j * rng.uniform(-2, 2, x.shape)
    return b, x, zi


@pytest.mark.parametrize("complex_", [False, True], ids=["real", "complex"])
def test_filter_equals_call_on_the_same_quantizers(complex_):
    rng = np.random.default_rng(21)
    b, x, zi = signals(rng, complex_)
    extra = ("fixed:10:8:nearest", "fixed:12:10", "fixed:9:5:halfodd:symmetric")
    mine = quantizer_set()
    pre = dict(zip(("coefficient", "input", "output"), (brovatil.Quantizer(t) for t in extra)))
    y, zf = brovatil.filter(b, x, zi, **mine, **pre)

    theirs = quantizer_set()
    coefficient, signal, output = (brovatil.Quantizer(t) for t in extra)
    y_call, zf_call = brovatil.call(2, coefficient.quantize(b), signal.quantize(x), zi,
                                    coefficient, signal, output,
                                    theirs["multiplicand"], theirs["product"], theirs["sum"])
    assert_same_bits(y, output.quantize(y_call))
    assert_same_bits(zf, zf_call)
    for role in mine:
        assert statistics(mine[role]) == statistics(theirs[role]), role
    for q, other in zip(pre.values(), (coefficient, signal, output)):
        assert statistics(q) == statistics(other)
    assert mine["sum"].overflows > 0  # the narrow accumulator is exercised


@pytest.mark.parametrize("complex_", [False, True], ids=["real", "complex"])
def test_a_stream_in_blocks_equals_one_call(complex_):
    rng = np.random.default_rng(22)
    b, x, zi = signals(rng, complex_, samples=60)
    whole = quantizer_set()
    y_whole, zf_whole = brovatil.filter(b, x, zi, **whole)

    blocks = quantizer_set()
    pieces, state, start = [], zi, 0
    for size in (0, 1, 7, 3, 0, 20, 29):
        y, state = brovatil.filter(b, x[start:start + size], state, **blocks)
        pieces.append(y)
        start += size
    assert start == len(x)
    assert_same_bits(np.concatenate(pieces), y_whole)
    assert_same_bits(state, zf_whole)
    for role in whole:
        assert statistics(whole[role]) == statistics(blocks[role]), role


def test_one_channel_as_1d_or_as_a_column():
    rng = np.random.default_rng(23)
    b, x, zi = signals(rng, False, channels=1)
    y_column, zf_column = brovatil.filter(b, x, zi, **quantizer_set())
    y_flat, zf_flat = brovatil.filter(b, x[:, 0], zi[:, 0], **quantizer_set())
    assert y_column.shape == x.shape and zf_column.shape == zi.shape
    assert y_flat.shape == (len(x),) and zf_flat.shape == (len(b),)
    assert_same_bits(y_flat, y_column[:, 0])
    assert_same_bits(zf_flat, zf_column[:, 0])


def test_zi_defaults_to_zeros():
    rng = np.random.default_rng(24)
    b, x, _ = signals(rng, False)
    y, zf = brovatil.filter(b, x, **quantizer_set())
    y_zeros, zf_zeros = brovatil.filter(b, x, np.zeros((len(b), 2)), **quantizer_set())
    assert_same_bits(y, y_zeros)
    assert_same_bits(zf, zf_zeros)
    assert y.dtype == np.float64


@pytest.mark.parametrize("length", [1, 2, 5, 6])
def test_none_quantizers_give_the_antisymmetric_fir(length):
    rng = np.random.default_rng(25)
    b = small_integers(rng, length)
    x = small_integers(rng, 30, complex_=True)
    zi = small_integers(rng, length)
    y, zf = brovatil.filter(b, x, zi, multiplicand="none", product="none", sum="none")
    np.testing.assert_array_equal(y, reference_filter(b, x, zi))
    assert y.dtype == np.complex128
    np.testing.assert_array_equal(zf[1:], x[:-length:-1])


def test_pre_and_post_quantization():
    rng = np.random.default_rng(26)
    b, x, zi = signals(rng, False)
    coefficient, signal, output = "fixed:6:5", "fixed:8:5", "fixed:8:4:round"
    y, zf = brovatil.filter(b, x, zi, **quantizer_set(), coefficient=coefficient, input=signal,
                            output=output)
    y_plain, zf_plain = brovatil.filter(brovatil.Quantizer(coefficient).quantize(b),
                                        brovatil.Quantizer(signal).quantize(x), zi, **quantizer_set())
    assert_same_bits(y, brovatil.Quantizer(output).quantize(y_plain))
    assert_same_bits(zf, zf_plain)
    assert not np.array_equal(y, brovatil.filter(b, x, zi, **quantizer_set())[0])


@pytest.mark.parametrize("role", ["coefficient", "input", "output"])
def test_pre_and_post_quantizers_widen_the_arithmetic(role):
    # 200 bits with 150 fraction bits leave these doubles unchanged but make the arithmetic exact,
    # which as called it is not.
    rng = np.random.default_rng(28)
    b = rng.uniform(-1, 1, 6)
    x = rng.uniform(-1, 1, 24)
    wide = brovatil.Quantizer("fixed:200:150")
    y, _ = brovatil.filter(b, x, multiplicand="none", product="none", sum="none", **{role: wide})
    assert y.tolist() == exact_fir(b, x)
    assert wide.inexact == 0 and wide.operations > 0
    y_double, _ = brovatil.filter(b, x, multiplicand="none", product="none", sum="none", exact=False)
    assert y_double.tolist() != exact_fir(b, x)


def test_statistics_of_a_narrow_accumulator():
    # One middle tap of 1.0 with exact multiplicand and product: each sample is one accumulation
    # 0 + x[m] in the sum quantizer fixed:4:3, whose range is [-1, 0.875].
    x = np.arange(-32, 33) / 16.0
    acc = brovatil.Quantizer("fixed:4:3")
    y, zf = brovatil.filter([1.0], x, multiplicand="none", product="none", sum=acc)
    assert_same_bits(y, np.clip(np.floor(x * 8) / 8, -1.0, 0.875))
    above, below = np.count_nonzero(x >= 1), np.count_nonzero(x < -1)
    assert (acc.operations, acc.overflows) == (len(x), above + below)
    assert (acc.positive_overflows, acc.negative_overflows) == (above, below)
    assert (acc.min, acc.max, acc.counter) == (-2.0, 2.0, above + below)
    assert acc.inexact == np.count_nonzero(x * 8 != np.floor(x * 8))
    assert_same_bits(zf, np.array([x[-1]]))


def test_trace_counts_the_overflows_of_each_sample():
    x = np.array([0.5, 1.0, -1.5, 0.25, 3.0, -1.0])
    acc = brovatil.Quantizer("fixed:4:3")
    y, history, step_counts = brovatil.trace([1.0], x, multiplicand="none", product="none", sum=acc)
    assert step_counts.dtype == np.int64
    assert step_counts.tolist() == [0, 1, 1, 0, 1, 0]
    assert_same_bits(y, np.array([0.5, 0.875, -1.0, 0.25, 0.875, -1.0]))
    assert history.shape == (1, 7)

    # One quantizer in two slots is read once per slot: each of its overflows counts twice.
    shared = brovatil.Quantizer("fixed:4:3")
    _, _, step_counts = brovatil.trace([1.0], x, multiplicand=shared, product="none", sum=shared)
    assert step_counts.tolist() == [0, 2, 2, 0, 2, 0]
    assert shared.overflows == 3


@pytest.mark.parametrize("complex_", [False, True], ids=["real", "complex"])
def test_trace_follows_the_first_channel(complex_):
    rng = np.random.default_rng(27)
    b, x, zi = signals(rng, complex_, samples=25, channels=3)
    traced = quantizer_set()
    y, history, step_counts = brovatil.trace(b, x, zi, **traced)
    filtered = quantizer_set()
    y_first, zf_first = brovatil.filter(b, x[:, 0], zi[:, 0], **filtered)

    assert y.shape == x.shape
    assert_same_bits(y[:, 0], y_first)
    assert not y[:, 1:].any()
    assert history.shape == (len(b), len(x) + 1)
    assert_same_bits(history[:, 0], zi[:, 0].astype(history.dtype))
    assert_same_bits(history[:, -1], zf_first)
    np.testing.assert_array_equal(history[0, 1:], x[:, 0])
    np.testing.assert_array_equal(history[1, 1:], x[:, 0])
    rise = sum(q.counter for q in filtered.values())
    assert step_counts.shape == (len(x),)
    assert step_counts.sum() == rise > 0


def test_trace_without_channels_is_refused():
    with pytest.raises(brovatil.HostError) as raised:
        brovatil.trace([1.0, -1.0], np.zeros((4, 0)), multiplicand="none", product="none", sum="none")
    assert str(raised.value) == "brovatil: trace mode needs at least one channel."


def test_host_messages_reach_filter():
    with pytest.raises(brovatil.HostError) as raised:
        brovatil.filter([1.0, -1.0], np.ones(4), np.zeros(3), multiplicand="none", product="none",
                        sum="none")
    assert str(raised.value) == "brovatil: length(zi) must be equal to length(numerator)."
    with pytest.raises(brovatil.HostError) as raised:
        brovatil.filter([1.0, -1.0], np.ones((4, 2)), np.zeros((2, 3)), multiplicand="none",
                        product="none", sum="none")
    assert str(raised.value) == "Dimensions of X and ZI must match."


# (case, arguments, exception, exact message)
ARGUMENT_ERRORS = [
    ("b 2-D", dict(b=np.ones((2, 2))), ValueError,
     "b must be a 1-D array of filter coefficients, not an array of shape (2, 2)"),
    ("x 3-D", dict(x=np.ones((2, 2, 2))), ValueError,
     "x must be 1-D (one channel) or 2-D (samples by channels), not an array of shape (2, 2, 2)"),
    ("x 0-d", dict(x=1.0), ValueError,
     "x must be 1-D (one channel) or 2-D (samples by channels), not an array of shape ()"),
    ("x text", dict(x="abc"), TypeError,
     "x must be numeric (float64 or complex128), not an array of dtype <U3"),
    ("sum an int", dict(sum=16), TypeError,
     "sum must be a Quantizer or a text form such as 'fixed:16:15', not int"),
    ("output an int", dict(output=3), TypeError,
     "output must be a Quantizer or a text form such as 'fixed:16:15', not int"),
    ("sum a bad text", dict(sum="fixed:16"), ValueError,
     'Invalid quantizer "fixed:16": word length and fraction length go together: fixed:W:F.'),
    ("x masked", dict(x=np.ma.masked_array([1.0, 2.0], mask=[False, True])), TypeError,
     "x must not be a masked array: the mask would be ignored; pass values.filled(fill_value) or "
     "the plain data"),
    ("b masked", dict(b=np.ma.masked_array([1.0, -1.0])), TypeError,
     "b must not be a masked array: the mask would be ignored; pass values.filled(fill_value) or "
     "the plain data"),
]
if np.dtype(np.longdouble).itemsize > 8:
    ARGUMENT_ERRORS += [
        (f"{kind} {np.dtype(dtype)}", {kind: np.ones(2, dtype=dtype)}, TypeError,
         f"{kind}: values of dtype {np.dtype(dtype)} would be rounded to 53-bit doubles; convert "
         f"them with .astype(numpy.float64) (or complex128) if that rounding is intended")
        for kind, dtype in [("x", np.longdouble), ("b", np.clongdouble)]]


@pytest.mark.parametrize("arguments, exception, message", [case[1:] for case in ARGUMENT_ERRORS],
                         ids=[case[0] for case in ARGUMENT_ERRORS])
def test_bad_arguments_are_refused(arguments, exception, message):
    call = dict(b=[1.0, -1.0], x=np.ones(4), multiplicand="none", product="none", sum="none")
    call.update(arguments)
    for function in (brovatil.filter, brovatil.trace):
        with pytest.raises(exception) as raised:
            function(**call)
        assert str(raised.value) == message


def test_quantizer_arguments_are_required_keywords():
    with pytest.raises(TypeError):
        brovatil.filter([1.0, -1.0], np.ones(4))
    with pytest.raises(TypeError):
        brovatil.filter([1.0, -1.0], np.ones(4), None, "none", "none", "none")


@pytest.mark.parametrize("role", ["coefficient", "input", "output", "multiplicand", "product", "sum"])
def test_an_overflow_in_error_mode_raises_one_class_in_every_role(role):
    quantizers = dict(multiplicand="none", product="none", sum="none")
    quantizers[role] = "fixed:4:2:floor:error"  # [-2, 1.75]: b, x, every fold, product and y overflow
    with pytest.raises(brovatil.QuantizerOverflowError) as raised:
        brovatil.filter([3.0, 0.0, -3.0], [3.0, -3.0], **quantizers)
    assert isinstance(raised.value, brovatil.HostError) and isinstance(raised.value, ValueError)
    assert str(raised.value).startswith("Overflow in quantizer fixed:4:2:floor:error: value ")
    with pytest.raises(brovatil.QuantizerOverflowError):
        brovatil.Quantizer("fixed:4:2:floor:error").quantize([3.0])


def test_running_out_of_memory_in_a_call_raises_memory_error():
    """A child process limits its address space to what it uses plus 512 MiB and traces 2^20 samples
    through 64 taps, whose state history needs 1 GiB."""
    script = """
import resource, numpy as np, brovatil
quantizers = dict(multiplicand="none", product="none", sum="none")
b, x = np.zeros(64), np.zeros(2**20)
brovatil.filter(b, x[:10], **quantizers)  # the plug-in is loaded before the limit
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + 2**29, size + 2**29))
try:
    brovatil.trace(b, x, **quantizers)
except MemoryError as error:
    print(type(error).__name__, isinstance(error, brovatil.HostError), error)
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=600)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "OutOfMemoryError True Out of memory.\n"
