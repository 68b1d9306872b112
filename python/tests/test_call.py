"""brovatil.call: the entry point with NumPy arrays, its shapes, complexity, order and messages."""

import numpy as np
import pytest

import brovatil
from package_support import (assert_same_bits, call_none, exact_fir, none_quantizers,
                             reference_filter, small_integers)

L = 4


def quantizer_inputs():
    return none_quantizers()


# (case, numerator, X, ZI, shape of Y, complex Y)
SHAPE_CASES = [
    ("RRR matrix", np.ones(L), np.ones((5, 2)), np.zeros((L, 2)), (5, 2), False),
    ("RRC complex state", np.ones(L), np.ones((5, 2)), np.zeros((L, 2), complex), (5, 2), True),
    ("CR complex numerator", np.ones(L, complex), np.ones((5, 2)), np.zeros((L, 2)), (5, 2), True),
    ("RC complex signal", np.ones(L), np.ones((5, 2), complex), np.zeros((L, 2)), (5, 2), True),
    ("CC", 1j * np.ones(L), 1j * np.ones((5, 2)), np.zeros((L, 2), complex), (5, 2), True),
    ("complex with zero imaginary parts", np.ones(L) + 0j, np.ones((5, 1)), np.zeros((L, 1)), (5, 1), True),
    ("1-D X is a column", np.ones(L), np.ones(5), np.zeros(L), (5, 1), False),
    ("0-d X is 1 by 1", np.ones(L), np.float64(3.0), np.zeros(L), (1, 1), False),
    ("N-d X", np.ones(L), np.ones((4, 2, 3)), np.zeros((L, 6)), (4, 2, 3), False),
    ("N-d complex X", np.ones(L), np.ones((4, 2, 3), complex), np.zeros((L, 6)), (4, 2, 3), True),
    ("empty M=0", np.ones(L), np.zeros((0, 3)), np.zeros((L, 3)), (0, 3), False),
    ("empty M=0 complex", np.ones(L), np.zeros((0, 3), complex), np.zeros((L, 3)), (0, 3), True),
    ("no channels", np.ones(L), np.zeros((5, 0)), np.zeros((L, 0)), (5, 0), False),
    ("integer input is cast", np.arange(L), np.arange(10).reshape(5, 2), np.zeros((L, 2), int), (5, 2), False),
]


@pytest.mark.parametrize("numerator, x, zi, y_shape, y_complex",
                         [case[1:] for case in SHAPE_CASES], ids=[case[0] for case in SHAPE_CASES])
def test_shapes_and_complexity_round_trip(numerator, x, zi, y_shape, y_complex):
    y, zf = call_none(2, numerator, x, zi)
    assert y.shape == y_shape
    assert y.dtype == (np.complex128 if y_complex else np.float64)
    channels = int(np.prod(y_shape[1:]))
    assert zf.shape == (L, channels)
    assert zf.dtype == y.dtype


# Which of numerator, X and ZI carry the complex mark without imaginary data, and which are
# truly complex; marked-only arrays read as real.
MARKED_CASES = [
    ("numerator marked", {0}, set(), False),
    ("X marked", {1}, set(), False),
    ("ZI marked", {2}, set(), False),
    ("all three marked", {0, 1, 2}, set(), False),
    ("marked numerator, complex ZI", {0}, {2}, True),
    ("marked X, complex numerator", {1}, {0}, True),
]


@pytest.mark.parametrize("marked, complex_, y_complex", [case[1:] for case in MARKED_CASES],
                         ids=[case[0] for case in MARKED_CASES])
def test_complex_marked_arrays_without_imaginary_data_read_as_real(marked, complex_, y_complex):
    rng = np.random.default_rng(9)
    plain = [small_integers(rng, L), small_integers(rng, (7, 2)), small_integers(rng, (L, 2))]
    inputs = [brovatil.complex_marked(v) if k in marked else v + 0j if k in complex_ else v
              for k, v in enumerate(plain)]
    y, zf = call_none(2, *inputs)
    expected_y, expected_zf = call_none(2, *(v + 0j if k in complex_ else v
                                            for k, v in enumerate(plain)))
    assert y.dtype == (np.complex128 if y_complex else np.float64)
    assert_same_bits(y, expected_y)
    assert_same_bits(zf, expected_zf)


def test_complex_marked_takes_only_real_values():
    with pytest.raises(TypeError, match="complex_marked: the values must be real"):
        brovatil.complex_marked([1j])


def test_complexity_reaches_the_result():
    rng = np.random.default_rng(1)
    b = small_integers(rng, L, complex_=True)
    x = small_integers(rng, (9, 2), complex_=True)
    zi = small_integers(rng, (L, 2), complex_=True)
    y, zf = call_none(2, b, x, zi)
    for n in range(2):
        np.testing.assert_array_equal(y[:, n], reference_filter(b, x[:, n], zi[:, n]))
    assert np.array_equal(zf[1:, 0], x[:-L:-1, 0])


@pytest.mark.parametrize("nargout, count", [(-1, 1), (0, 1), (1, 1), (2, 2), (3, 3)])
def test_returns_max_nargout_one_outputs(nargout, count):
    outputs = call_none(nargout, np.ones(L), np.ones((5, 1)), np.zeros((L, 1)))
    assert isinstance(outputs, tuple)
    assert len(outputs) == count


def test_element_order_is_kept_in_two_and_more_dimensions():
    # Each channel holds different data, so a transposed or C-order copy would give other values.
    rng = np.random.default_rng(2)
    b = small_integers(rng, 5)
    x = small_integers(rng, (6, 2, 3))
    zi = small_integers(rng, (5, 6))
    y, zf = call_none(2, b, x, zi)
    assert y.shape == (6, 2, 3)
    for column in range(2):
        for page in range(3):
            channel = column + 2 * page  # column-major: the first index after the rows runs fastest
            np.testing.assert_array_equal(y[:, column, page],
                                          reference_filter(b, x[:, column, page], zi[:, channel]))
            np.testing.assert_array_equal(zf[1:, channel], x[:-5:-1, column, page])


def test_fortran_and_c_order_inputs_give_the_same_result():
    rng = np.random.default_rng(3)
    b = small_integers(rng, 3)
    wide = small_integers(rng, (14, 6))
    x = wide[::2, ::2]  # a strided view, neither C- nor Fortran-contiguous
    zi = small_integers(rng, (3, 3))
    c_result = call_none(2, b, np.ascontiguousarray(x), zi)
    f_result = call_none(2, np.asfortranarray(b), np.asfortranarray(x), np.asfortranarray(zi))
    strided = call_none(2, b, x, zi)
    for got in (f_result, strided):
        for expected, actual in zip(c_result, got):
            assert np.array_equal(expected, actual)


class TaggedArray(np.ndarray):
    """An ndarray subclass: not a plain array, so it is converted like any other input."""


def unaligned(values):
    """A copy of float64 `values` whose data starts one byte past the alignment of a double."""
    raw = np.zeros(values.size * 8 + 1, np.uint8)
    copy = np.frombuffer(raw.data, np.float64, values.size, offset=1).reshape(values.shape, order="F")
    copy[...] = values
    return copy


def strided(values):
    """A view of a copy of `values` with every other element of a twice as long first axis."""
    wide = np.zeros((2 * values.shape[0],) + values.shape[1:], values.dtype)
    wide[::2] = values
    return wide[::2]


# Plain float64/complex128 arrays in column-major order are read in place; every other form is
# converted first, and must give the same bits and statistics. (case, complex values, form)
INPUT_FORMS = [
    (f"{kind} {name}", complex_, form)
    for kind, complex_ in (("real", False), ("complex", True))
    for name, form in [
        ("row-major", np.ascontiguousarray),
        ("strided view", strided),
        ("big-endian", lambda v: v.astype(v.dtype.newbyteorder(">"))),
        ("subclass", lambda v: v.view(TaggedArray)),
        ("nested lists", lambda v: v.tolist()),
        ("single precision", lambda v: v.astype(np.complex64 if v.dtype.kind == "c" else np.float32)),
    ]
] + [
    ("real integers", False, lambda v: v.astype(np.int64)),
    ("real unaligned", False, unaligned),
]


@pytest.mark.parametrize("complex_, form", [case[1:] for case in INPUT_FORMS], ids=[case[0] for case in INPUT_FORMS])
def test_every_input_form_gives_what_plain_column_major_arrays_give(complex_, form):
    rng = np.random.default_rng(11)
    plain = [np.asfortranarray(small_integers(rng, shape, complex_)) for shape in ((5, 1), (9, 2), (5, 2))]
    texts = ("none", "none", "none", "fixed:6:1", "fixed:9:1:round", "fixed:5:0:floor:wrap")

    def run(inputs):
        quantizers = [brovatil.Quantizer(text) for text in texts]
        outputs = brovatil.call(2, *inputs, *quantizers)
        return outputs, [q._statistics() for q in quantizers]

    expected_outputs, expected_statistics = run(plain)
    outputs, statistics = run([form(values) for values in plain])
    assert expected_statistics[5][1] > 0  # the sum quantizer wrapped: the statistics were put to the test
    assert statistics == expected_statistics
    for actual, expected in zip(outputs, expected_outputs):
        assert actual.dtype == expected.dtype and actual.shape == expected.shape
        assert_same_bits(actual, expected)


@pytest.mark.parametrize("x, error, message", [
    (np.ma.masked_array([1.0, 2.0], mask=[False, True]), TypeError,
     "call: input 1 must not be a masked array: the mask would be ignored; pass "
     "values.filled(fill_value) or the plain data"),
    (np.ones(2, np.longdouble), TypeError,
     f"call: input 1: values of dtype {np.dtype(np.longdouble)} would be rounded to 53-bit doubles; "
     "convert them with .astype(numpy.float64) (or complex128) if that rounding is intended"),
    (np.array(["a", "b"]), TypeError,
     "call: input 1 must be numeric (float64 or complex128), not an array of dtype <U1"),
], ids=["masked", "long double", "text"])
def test_inputs_that_would_lose_information_are_refused(x, error, message):
    with pytest.raises(error) as raised:
        call_none(2, np.ones(2), x, np.zeros(2))
    assert str(raised.value) == message


def test_numerator_as_row_or_column_gives_the_same_result():
    rng = np.random.default_rng(4)
    b = small_integers(rng, 5)
    x = small_integers(rng, (8, 2))
    zi = small_integers(rng, (5, 2))
    as_row = call_none(2, b.reshape(1, 5), x, zi)
    as_column = call_none(2, b.reshape(5, 1), x, zi)
    for row, column in zip(as_row, as_column):
        assert np.array_equal(row, column)


@pytest.mark.parametrize("length", range(1, 8))
@pytest.mark.parametrize("complex_", [False, True], ids=["real", "complex"])
def test_none_quantizers_equal_numpy_convolve(length, complex_):
    rng = np.random.default_rng(100 + length)
    b = small_integers(rng, length, complex_)
    x = small_integers(rng, (12, 2), complex_)
    zi = small_integers(rng, (length, 2), complex_)
    y, _ = call_none(2, b, x, zi)
    for n in range(2):
        np.testing.assert_array_equal(y[:, n], reference_filter(b, x[:, n], zi[:, n]))
        # With zero initial state the result is the plain FIR of the antisymmetric coefficients.
        y0, _ = call_none(2, b, x[:, n], np.zeros(length))
        np.testing.assert_array_equal(y0[:, 0], reference_filter(b, x[:, n], np.zeros(length)))


def test_second_half_of_the_coefficients_and_first_state_row_are_never_read():
    rng = np.random.default_rng(5)
    for length in (2, 3, 6, 7):
        b = small_integers(rng, length)
        x = small_integers(rng, (10, 1))
        zi = small_integers(rng, (length, 1))
        other_b = b.copy()
        other_b[(length + 1) // 2:] = 1e300
        other_zi = zi.copy()
        other_zi[0] = np.nan
        expected = call_none(2, b, x, zi)[0]
        assert np.array_equal(call_none(2, other_b, x, other_zi)[0], expected), length


def test_precision_only_quantizers_widen_the_arithmetic():
    # 200-bit arithmetic makes every product and sum here exact; the result is then the nearest
    # double of the exact value, which double arithmetic misses for some samples.
    rng = np.random.default_rng(6)
    b = rng.uniform(-1, 1, 5)
    x = rng.uniform(-1, 1, 24)
    zi = np.zeros(5)
    wide = brovatil.Quantizer("fixed:200:150")
    none = brovatil.Quantizer("none")
    # Doubles first: a call after a wide one would still multiply with its wide coefficients.
    y_double = call_none(1, b, x, zi)[0][:, 0]
    y_wide = brovatil.call(1, b, x, zi, none, wide, none, none, none, none)[0][:, 0]
    expected = exact_fir(b, x)
    assert y_wide.tolist() == expected
    assert y_double.tolist() != expected


def cancelling_call(precision_only):
    """y[0] = b0 x0 + b1 zi1 = (1 + 2^-30)^2 - (1 + 2^-29): exactly 2^-60, which doubles lose."""
    a = 1 + 2.0 ** -30
    none = brovatil.Quantizer("none")
    return brovatil.call(2, [a, -1.0, -a], [a], [0.0, 1 + 2.0 ** -29, 0.0], precision_only, none, none,
                         none, none, none)[0][0, 0]


def test_call_keeps_the_default_the_previous_call_left():
    # The numerator of a call is built at the default precision left by the call before it.
    brovatil.call(2, [1.0], [1.0], [0.0], *none_quantizers())
    assert cancelling_call(brovatil.Quantizer("none")) == 0.0
    assert cancelling_call(brovatil.Quantizer("fixed:80:70")) == 2.0 ** -60
    assert cancelling_call(brovatil.Quantizer("none")) == 2.0 ** -60
    assert cancelling_call(brovatil.Quantizer("none")) == 0.0


def test_filter_does_not_depend_on_the_calls_before_it():
    rng = np.random.default_rng(7)
    b = rng.uniform(-1, 1, 6)
    x = rng.uniform(-1, 1, (30, 2))
    formats = dict(multiplicand="fixed:20:18", product="fixed:24:20", sum="fixed:24:18")
    first = brovatil.filter(b, x, **formats)
    wide = "fixed:300:200"
    brovatil.filter(b, x, multiplicand=wide, product=wide, sum=wide)
    for expected, actual in zip(first, brovatil.filter(b, x, **formats)):
        assert np.array_equal(expected, actual)


def inputs_with(**replace):
    """The nine inputs of a valid call, with some replaced by index name."""
    inputs = [np.ones(L), np.ones((10, 2)), np.zeros((L, 2))] + quantizer_inputs()
    for key, value in replace.items():
        inputs[int(key[1:])] = value
    return inputs


NOT_A_QUANTIZER = "This parameter must be a quantizer."
MESSAGE_CASES = [
    ("8 inputs", 2, inputs_with()[:8], "Incorrect number of inputs."),
    ("10 inputs", 2, inputs_with() + [np.ones(1)], "Incorrect number of inputs."),
    ("10 inputs and 4 outputs", 4, inputs_with() + [np.ones(1)], "Incorrect number of inputs."),
    ("no inputs", 1, [], "Incorrect number of inputs."),
    ("4 outputs", 4, inputs_with(), "Too many outputs."),
    ("ZI with other columns", 2, inputs_with(i2=np.zeros((L, 3))), "Dimensions of X and ZI must match."),
    ("column mismatch before a bad quantizer", 2, inputs_with(i2=np.zeros((L, 3)), i3=np.ones(1)),
     "Dimensions of X and ZI must match."),
    ("ZI with one row too many", 2, inputs_with(i2=np.zeros((L + 1, 2))),
     "brovatil: length(zi) must be equal to length(numerator)."),
    ("ZI with one row too many in trace mode", 3, inputs_with(i2=np.zeros((L + 1, 2))),
     "brovatil: length(zi) must be equal to length(numerator)."),
] + [
    (f"input {slot} not a quantizer", 2, inputs_with(**{f"i{slot}": np.ones((1, 1))}), NOT_A_QUANTIZER)
    for slot in range(3, 9)
] + [
    ("quantizer before a length error", 2, inputs_with(i2=np.zeros((L + 1, 2)), i8=np.ones(1)),
     NOT_A_QUANTIZER),
    ("quantizer class check before the double check", 2,
     inputs_with(i0=brovatil.Quantizer("none"), i5=np.ones(1)), NOT_A_QUANTIZER),
] + [
    # An object array is 1 by 1, so the other of X and ZI gets one column to pass the column check.
    (f"input {slot} a quantizer", 2,
     inputs_with(**{f"i{slot}": brovatil.Quantizer("none"), f"i{other}": shape}),
     "brovatil: numerator, X and ZI must be double arrays.")
    for slot, other, shape in [(0, 2, np.zeros((L, 2))), (1, 2, np.zeros((L, 1))), (2, 1, np.ones((10, 1)))]
] + [
    ("trace mode without channels", 3, inputs_with(i1=np.zeros((10, 0)), i2=np.zeros((L, 0))),
     "brovatil: trace mode needs at least one channel."),
]


@pytest.mark.parametrize("nargout, inputs, message", [case[1:] for case in MESSAGE_CASES],
                         ids=[case[0] for case in MESSAGE_CASES])
def test_every_message_is_reachable_with_its_exact_text(nargout, inputs, message):
    with pytest.raises(brovatil.HostError) as raised:
        brovatil.call(nargout, *inputs)
    assert str(raised.value) == message
    assert isinstance(raised.value, RuntimeError)


def test_a_failed_call_leaves_the_inputs_unchanged_and_the_next_call_works():
    x = np.arange(20.0).reshape(10, 2)
    before = x.copy()
    with pytest.raises(brovatil.HostError):
        brovatil.call(2, *inputs_with(i1=x, i2=np.zeros((L + 1, 2))))
    assert np.array_equal(x, before)
    y, _ = brovatil.call(2, *inputs_with(i1=x))
    assert y.shape == (10, 2)


def test_an_input_that_is_neither_numeric_nor_a_quantizer_is_refused():
    with pytest.raises(TypeError, match="call: input 3 must be numeric"):
        brovatil.call(2, *inputs_with(i3="fixed:16:15"))


def test_a_dimension_beyond_32_bits_is_refused_before_any_copy():
    huge = np.lib.stride_tricks.as_strided(np.zeros(1), shape=(2**31, 0), strides=(0, 8))
    with pytest.raises(ValueError, match=r"call: dimension 0 of input 1 is 2147483648"):
        brovatil.call(2, *inputs_with(i1=huge))


def test_plugin_path_can_be_overridden_by_the_environment(monkeypatch, tmp_path):
    missing = str(tmp_path / "missing.so")
    monkeypatch.setenv("BROVATIL_PLUGIN", missing)
    assert brovatil.plugin_path() == missing
    with pytest.raises(brovatil.LoadError) as raised:
        call_none(2, np.ones(L), np.ones(3), np.zeros(L))
    assert missing in str(raised.value)
    assert "BROVATIL_PLUGIN" in str(raised.value)
    monkeypatch.delenv("BROVATIL_PLUGIN")
    assert call_none(2, np.ones(L), np.ones(3), np.zeros(L))[0].shape == (3, 1)


@pytest.mark.parametrize("classname", brovatil.QUANTIZER_CLASS_NAMES)
def test_quantizers_of_every_class_name_are_accepted(classname):
    rng = np.random.default_rng(8)
    b, x, zi = small_integers(rng, 3) / 4, small_integers(rng, (9, 2)) / 8, np.zeros((3, 2))
    texts = ("none", "none", "none", "fixed:8:4", "fixed:10:6", "fixed:8:5:round")
    expected = brovatil.call(2, b, x, zi, *(brovatil.Quantizer(t) for t in texts))
    chosen = brovatil.call(2, b, x, zi, *(brovatil.Quantizer(t, classname=classname) for t in texts))
    for left, right in zip(expected, chosen):
        assert np.array_equal(left, right)


def test_an_empty_numerator_gives_zeros():
    x = np.arange(1.0, 9.0).reshape(4, 2)
    y, zf = call_none(2, np.zeros(0), x, np.zeros((0, 2)))
    np.testing.assert_array_equal(y, np.zeros((4, 2)))
    assert zf.shape == (0, 2)
    y, history, step_counts = call_none(3, np.zeros(0), x, np.zeros((0, 2)))
    np.testing.assert_array_equal(y, np.zeros((4, 2)))
    assert history.shape == (0, 5)
    np.testing.assert_array_equal(step_counts, np.zeros((4, 1)))


def test_trace_mode_without_samples():
    zi = np.array([[5.0, 6.0], [7.0, 8.0], [9.0, 1.0]])
    y, history, step_counts = call_none(3, np.ones(3), np.zeros((0, 2)), zi)
    assert y.shape == (0, 2)
    np.testing.assert_array_equal(history, zi[:, :1])
    assert step_counts.shape == (0, 1)


@pytest.mark.parametrize("cls, use", [
    (brovatil._brovatil.Plugin, lambda p: p.call(2, [])),
    (brovatil._brovatil.Plugin, lambda p: p.path),
    (brovatil._brovatil.ComplexMarked, lambda m: m.values),
    (brovatil._brovatil.ComplexMarked, lambda m: brovatil.call(2, m, [1.0], [0.0], *none_quantizers())),
], ids=["Plugin.call", "Plugin.path", "ComplexMarked.values", "ComplexMarked as input"])
def test_extension_objects_made_without_init_are_refused(cls, use):
    made = cls.__new__(cls)
    with pytest.raises(TypeError) as raised:
        use(made)
    name = cls.__name__
    assert str(raised.value) == (f"{name}: this object was made without __init__ and holds "
                                 f"nothing; make one with {name}(...).")
