"""brovatil.Quantizer: construction, properties, quantize() against an exact model, statistics."""

import math
from fractions import Fraction

import numpy as np
import pytest

import brovatil
from package_support import assert_same_bits

ROUND_MODES = ["floor", "ceil", "fix", "away", "round", "nearest", "halfdown", "halfzero",
               "convergent", "halfodd"]

# (text, mode, wordlength, fractionlength, exponentlength, roundmode, overflowmode, precision, full text)
FORMAT_CASES = [
    ("fixed:16:15", "fixed", 16, 15, None, "floor", "saturate", 16, "fixed:16:15:floor:saturate"),
    ("fixed", "fixed", 16, 15, None, "floor", "saturate", 16, "fixed:16:15:floor:saturate"),
    ("fixed:8:-3:convergent:wrap", "fixed", 8, -3, None, "convergent", "wrap", 8,
     "fixed:8:-3:convergent:wrap"),
    ("ufixed", "ufixed", 16, 16, None, "floor", "saturate", 16, "ufixed:16:16:floor:saturate"),
    ("ufixed:8:8:nearest:wrap", "ufixed", 8, 8, None, "nearest", "wrap", 8, "ufixed:8:8:nearest:wrap"),
    ("fixed:100:90:round", "fixed", 100, 90, None, "round", "saturate", 100, "fixed:100:90:round:saturate"),
    ("float:16:5", "float", 16, None, 5, "convergent", "inf", 11, "float:16:5:convergent:inf"),
    ("float:80:15:floor:saturate", "float", 80, None, 15, "floor", "saturate", 65,
     "float:80:15:floor:saturate"),
    ("single", "single", 32, None, 8, "convergent", "inf", 24, "single:convergent:inf"),
    ("half", "half", 16, None, 5, "convergent", "inf", 11, "half:convergent:inf"),
    ("double", "double", 64, None, 11, "convergent", "inf", 53, "double:convergent:inf"),
    ("none", "none", None, None, None, None, None, 0, "none"),
]


@pytest.mark.parametrize("case", FORMAT_CASES, ids=[case[0] for case in FORMAT_CASES])
def test_properties_of_a_format(case):
    text, mode, word, fraction, exponent, roundmode, overflowmode, precision, full = case
    q = brovatil.Quantizer(text)
    assert (q.mode, q.wordlength, q.fractionlength, q.exponentlength) == (mode, word, fraction, exponent)
    assert (q.roundmode, q.overflowmode, q.precision, q.text) == (roundmode, overflowmode, precision, full)
    assert q.classname == "embedded.quantizer"
    assert str(q) == full
    # The keyword form of the same format, and the complete text read back, give the same quantizer.
    keywords = {"mode": mode, "wordlength": word, "fractionlength": fraction,
                "exponentlength": exponent, "roundmode": roundmode, "overflowmode": overflowmode}
    if mode in ("single", "half", "double"):
        keywords.update(wordlength=None, exponentlength=None)
    assert brovatil.Quantizer(**keywords).text == full
    assert brovatil.Quantizer(full).text == full


def test_keywords_default_to_fixed_16_15_floor_saturate():
    assert brovatil.Quantizer().text == "fixed:16:15:floor:saturate"
    assert brovatil.Quantizer(roundmode="convergent").text == "fixed:16:15:convergent:saturate"
    assert brovatil.Quantizer(mode="ufixed", overflowmode="wrap").text == "ufixed:16:16:floor:wrap"


@pytest.mark.parametrize("classname", brovatil.QUANTIZER_CLASS_NAMES)
def test_every_quantizer_class_name_is_accepted(classname):
    assert brovatil.Quantizer("none", classname=classname).classname == classname
    assert brovatil.Quantizer(mode="fixed", classname=classname).classname == classname


@pytest.mark.parametrize("text", [
    "fixed:16", "fixed:0:3", "fixed:65536:3", "bogus", "FIXED", "", "fixed:16:15:up",
    "fixed:16:15:floor:inf", "fixed:16:15:floor:saturate:x", "none:16:15", "none:floor",
    "single:32:8", "float", "float:16:1", "float:16:33", "float:8:7", "ufixed:8:8:inf",
    "float:16:5:wrap", "fixed:16:x",
])
def test_a_malformed_text_is_refused_quoting_it(text):
    with pytest.raises(ValueError) as raised:
        brovatil.Quantizer(text)
    assert str(raised.value).startswith(f'Invalid quantizer "{text}": ')


# (case, keywords, exception, message: exact, or a prefix when it ends with "...")
KEYWORD_ERRORS = [
    ("text and keywords", {"text": "fixed", "wordlength": 8}, ValueError,
     "Quantizer: give either a text form or keywords, not both (got 'fixed' and wordlength)"),
    ("single with a length", {"mode": "single", "wordlength": 32}, ValueError,
     "Quantizer: mode 'single' takes roundmode, overflowmode; got wordlength"),
    ("none with a round mode", {"mode": "none", "roundmode": "floor"}, ValueError,
     "Quantizer: mode 'none' takes no other keyword; got roundmode"),
    ("fixed with an exponent length", {"mode": "fixed", "exponentlength": 5}, ValueError,
     "Quantizer: mode 'fixed' takes wordlength, fractionlength, roundmode, overflowmode; got exponentlength"),
    ("word length alone", {"mode": "fixed", "wordlength": 8}, ValueError,
     "Quantizer: give wordlength and fractionlength together (got only wordlength)"),
    ("float without lengths", {"mode": "float"}, ValueError,
     "Quantizer: mode 'float' needs wordlength and exponentlength"),
    ("unknown mode", {"mode": "fixd"}, ValueError,
     "Quantizer: unknown mode 'fixd'; allowed: fixed, ufixed, float, single, half, double, none."),
    ("unknown round mode", {"roundmode": "up"}, ValueError,
     "Quantizer: unknown round mode 'up'; allowed: floor, ceil, fix, away, round, nearest, halfdown, "
     "halfzero, convergent, halfodd."),
    ("unknown overflow mode", {"overflowmode": "clip"}, ValueError,
     "Quantizer: unknown overflow mode 'clip'; allowed: saturate, wrap, symmetric, zero, error, inf."),
    ("overflow mode of another mode", {"mode": "ufixed", "overflowmode": "inf"}, ValueError,
     'Invalid quantizer "ufixed:16:16:floor:inf": ...'),
    ("word length zero", {"mode": "fixed", "wordlength": 0, "fractionlength": 0}, ValueError,
     'Invalid quantizer "fixed:0:0:floor:saturate": ...'),
    ("word length beyond 32 bits", {"wordlength": 2**40, "fractionlength": 0}, ValueError,
     "Quantizer: wordlength 1099511627776 is out of range."),
    ("class name", {"classname": "x.y"}, ValueError,
     "Quantizer: 'x.y' is not a quantizer class name; allowed: VazeDuvizozi.Quantizer, "
     "embedded.quantizer, quantum.quantizer, quantum.cquantizer, quantum.unitquantizer."),
    ("text not a str", {"text": 16}, TypeError,
     "Quantizer: the text form must be a str such as 'fixed:16:15', not int"),
    ("length not an integer", {"wordlength": 16.0, "fractionlength": 15}, TypeError,
     "Quantizer: wordlength must be an integer, not float"),
    ("length a bool", {"wordlength": True, "fractionlength": 15}, TypeError,
     "Quantizer: wordlength must be an integer, not bool"),
]


@pytest.mark.parametrize("keywords, exception, message", [case[1:] for case in KEYWORD_ERRORS],
                         ids=[case[0] for case in KEYWORD_ERRORS])
def test_bad_keywords_are_refused_saying_what_is_allowed(keywords, exception, message):
    with pytest.raises(exception) as raised:
        brovatil.Quantizer(**keywords)
    if message.endswith("..."):
        assert str(raised.value).startswith(message[:-3])
    else:
        assert str(raised.value) == message


def round_scaled(value, mode):
    """The integer that `mode` rounds the exact Fraction `value` to."""
    low = math.floor(value)
    high = low if value == low else low + 1
    if low == high:
        return low
    toward_zero, away_from_zero = (low, high) if value > 0 else (high, low)
    directed = {"floor": low, "ceil": high, "fix": toward_zero, "away": away_from_zero}
    if mode in directed:
        return directed[mode]
    distance = value - low
    if distance != Fraction(1, 2):
        return low if distance < Fraction(1, 2) else high
    ties = {"round": away_from_zero, "nearest": high, "halfdown": low, "halfzero": toward_zero,
            "convergent": low if low % 2 == 0 else high, "halfodd": low if low % 2 else high}
    return ties[mode]


def fixed_model(value, signed, word, fraction, mode):
    """fixed/ufixed with saturation: the exact result as the nearest double."""
    k = round_scaled(Fraction(value) * Fraction(2) ** fraction, mode)
    low, high = (-2 ** (word - 1), 2 ** (word - 1) - 1) if signed else (0, 2 ** word - 1)
    k = min(max(k, low), high)
    return float(Fraction(k) / Fraction(2) ** fraction)


@pytest.mark.parametrize("mode", ROUND_MODES)
@pytest.mark.parametrize("kind, word, fraction", [
    ("fixed", 8, 2), ("fixed", 5, 0), ("fixed", 6, -2), ("ufixed", 8, 3), ("fixed", 64, 62),
])
def test_quantize_matches_exact_rounding_on_ties_and_between(mode, kind, word, fraction):
    step = 2.0 ** -fraction
    # Every multiple of a quarter step: exact values, ties, and values on either side of a tie.
    grid = np.arange(-20, 21) * (step / 4)
    if word == 64:
        grid = np.concatenate([grid, [1 / 3, -1 / 3, 1.5, -2.0, 2.5]])
    q = brovatil.Quantizer(f"{kind}:{word}:{fraction}:{mode}")
    got = q.quantize(grid)
    expected = [fixed_model(v, kind == "fixed", word, fraction, mode) for v in grid]
    assert_same_bits(got, np.array(expected))  # the model gives +0 for every zero, as the host must
    assert q.operations == grid.size


# (format, input, output, overflows)
OVERFLOW_CASES = [
    ("fixed:4:2:floor:saturate", [2.0, -2.0, -2.25, 3.0], [1.75, -2.0, -2.0, 1.75], 3),
    ("fixed:4:2:floor:wrap", [2.0, -2.0, -2.25, 3.0], [-2.0, -2.0, 1.75, -1.0], 3),
    ("fixed:4:2:floor:symmetric", [2.0, -2.0, -2.25, 1.75], [1.75, -1.75, -1.75, 1.75], 3),
    ("fixed:4:2:floor:zero", [2.0, -2.0, -2.25, 3.0], [0.0, -2.0, 0.0, 0.0], 3),
    ("ufixed:4:2:floor:wrap", [4.0, -0.25, 3.75], [0.0, 3.75, 3.75], 2),
    ("ufixed:4:2:floor:symmetric", [4.0, -0.25, 3.75], [3.75, 0.0, 3.75], 2),
    ("fixed:4:2", [np.nan, np.inf, -np.inf], [0.0, 1.75, -2.0], 3),
    ("fixed:4:2:floor:wrap", [np.nan, np.inf, -np.inf], [0.0, 1.75, -2.0], 3),
    ("half:convergent:saturate", [1e6, -1e6, 65504.0], [65504.0, -65504.0, 65504.0], 2),
    ("half", [1e6, -1e6, np.nan], [np.inf, -np.inf, np.nan], 2),
]


@pytest.mark.parametrize("text, values, expected, overflows", OVERFLOW_CASES,
                         ids=[f"{case[0]} {case[1]}" for case in OVERFLOW_CASES])
def test_overflow_modes(text, values, expected, overflows):
    q = brovatil.Quantizer(text)
    got = q.quantize(values)
    np.testing.assert_array_equal(got, expected)  # NaN compares equal to NaN here
    assert q.overflows == overflows
    assert q.counter == overflows


def test_error_overflow_mode_raises_with_the_host_text_and_counts_the_value():
    q = brovatil.Quantizer("fixed:4:2:floor:error")
    values = np.array([1.0, 2.0, 0.5])
    with pytest.raises(ValueError) as raised:
        q.quantize(values)
    assert str(raised.value) == "Overflow in quantizer fixed:4:2:floor:error: value 2 is outside [-2, 1.75]."
    assert (q.operations, q.overflows, q.positive_overflows) == (2, 1, 1)
    np.testing.assert_array_equal(values, [1.0, 2.0, 0.5])


@pytest.mark.parametrize("text, cast", [("single", np.float32), ("float:32:8", np.float32),
                                        ("half", np.float16), ("float:16:5", np.float16),
                                        ("double", np.float64)])
def test_ieee_formats_round_as_ieee_conversion_does(text, cast):
    rng = np.random.default_rng(11)
    # Significands of every bit width and exponents from beyond overflow down into the subnormals.
    values = rng.uniform(1, 2, 4000) * np.exp2(rng.integers(-160, 140, 4000).astype(float))
    values *= rng.choice([-1.0, 1.0], 4000)
    values = np.concatenate([values, [0.0, -0.0, np.inf, -np.inf, 1e-300, -1e-300]])
    with np.errstate(over="ignore", under="ignore"):
        expected = values.astype(cast).astype(np.float64)
    assert_same_bits(brovatil.Quantizer(text).quantize(values), expected)


def test_statistics_after_quantize_and_reset():
    q = brovatil.Quantizer("fixed:4:2")
    assert (q.min, q.max) == (None, None)
    got = q.quantize([0.3, -0.3, 5.0, -5.0, 0.1, 0.0, np.nan, np.inf])
    assert_same_bits(got, np.array([0.25, -0.5, 1.75, -2.0, 0.0, 0.0, 0.0, 1.75]))
    assert (q.operations, q.overflows, q.positive_overflows, q.negative_overflows) == (8, 4, 2, 1)
    assert (q.underflows, q.inexact, q.counter) == (1, 3, 4)
    assert (q.min, q.max) == (-5.0, np.inf)
    assert repr(q) == "Quantizer('fixed:4:2:floor:saturate', overflows=4, operations=8)"
    q.reset()
    assert (q.operations, q.overflows, q.positive_overflows, q.negative_overflows) == (0, 0, 0, 0)
    assert (q.underflows, q.inexact, q.counter, q.min, q.max) == (0, 0, 0, None, None)


def test_nan_alone_sets_no_min_or_max():
    q = brovatil.Quantizer("none")
    q.quantize([np.nan])
    assert (q.operations, q.min, q.max) == (1, None, None)


def test_quantize_keeps_shape_and_complexity_and_leaves_the_input_alone():
    q = brovatil.Quantizer("fixed:8:2:round")
    real = np.array([[0.125, -0.3], [7.0, 100.0]]).T  # a Fortran-ordered view
    before = real.copy()
    got = q.quantize(real)
    assert got.shape == (2, 2) and got.dtype == np.float64
    np.testing.assert_array_equal(got, [[0.25, 7.0], [-0.25, 31.75]])
    np.testing.assert_array_equal(real, before)

    complex_values = np.array([0.125 - 0.125j, 100 + 0.3j])
    got = q.quantize(complex_values)
    assert got.dtype == np.complex128
    np.testing.assert_array_equal(got, [0.25 - 0.25j, 31.75 + 0.25j])
    assert q.operations == 4 + 4

    assert q.quantize(3).shape == ()
    assert q.quantize(np.arange(3)).dtype == np.float64
    assert q.quantize(np.zeros((0, 4))).shape == (0, 4)


def test_quantize_refuses_non_numeric_values():
    with pytest.raises(TypeError, match="Quantizer.quantize: values must be numeric"):
        brovatil.Quantizer("none").quantize(["0.5"])


def test_repr_names_a_chosen_class():
    q = brovatil.Quantizer("none", classname="quantum.quantizer")
    assert repr(q) == "Quantizer('none', classname='quantum.quantizer', overflows=0, operations=0)"


# ---- objects made without __init__, and __init__ called twice ------------------------------------

def _uses_of_a_quantizer():
    """Every public method and property of a Quantizer, and the built-ins that read them."""
    uses = {name: (lambda q, name=name: getattr(q, name))
            for name in dir(brovatil.Quantizer) if not name.startswith("_")}
    uses.update(reset=lambda q: q.reset(), quantize=lambda q: q.quantize(np.array([0.5])), repr=repr, str=str,
                filter=lambda q: brovatil.filter([1.0, -1.0], [1.0], multiplicand=q, product="none",
                                                 sum="none"))
    return uses


# The extension's own class keeps object's repr and str, which read nothing.
UNINITIALISED_CASES = [(cls, use) for cls in (brovatil.Quantizer, brovatil._brovatil.Quantizer)
                       for use in sorted(_uses_of_a_quantizer())
                       if cls is brovatil.Quantizer or use not in ("repr", "str")]


@pytest.mark.parametrize("cls, use", UNINITIALISED_CASES,
                         ids=[f"{cls.__module__}-{use}" for cls, use in UNINITIALISED_CASES])
def test_a_quantizer_made_without_init_is_refused_by_every_use(cls, use):
    q = cls.__new__(cls)
    with pytest.raises(TypeError) as raised:
        _uses_of_a_quantizer()[use](q)
    assert str(raised.value) == ("Quantizer: this object was made without __init__ and holds "
                                 "nothing; make one with Quantizer(...).")


def test_init_cannot_remake_a_quantizer():
    q = brovatil.Quantizer("fixed:8:4")
    q.quantize([100.0])
    with pytest.raises(TypeError) as raised:
        q.__init__("fixed:4:2")
    assert str(raised.value) == ("Quantizer: this quantizer is already made; __init__ cannot "
                                 "remake it, make a new Quantizer(...) instead")
    assert (q.text, q.overflows) == ("fixed:8:4:floor:saturate", 1)


# ---- arguments the host cannot take as they are -------------------------------------------------

# (case, arguments, keywords, exception, exact message)
UNTAKEABLE_ARGUMENTS = [
    ("word length beyond 64 bits", (), {"mode": "fixed", "wordlength": 2**70, "fractionlength": 0},
     ValueError, "Quantizer: wordlength 1180591620717411303424 is out of range."),
    ("fraction length below 32 bits", (), {"wordlength": 8, "fractionlength": -2**31 - 1},
     ValueError, "Quantizer: fractionlength -2147483649 is out of range."),
    ("text with a lone surrogate", ("fixed\udc80",), {}, ValueError,
     "Quantizer: the text form 'fixed\\udc80' is not valid text: it holds a lone surrogate at "
     "index 5"),
    ("mode with a lone surrogate", (), {"mode": "\ud800"}, ValueError,
     "Quantizer: mode '\\ud800' is not valid text: it holds a lone surrogate at index 0"),
    ("class name with a lone surrogate", ("none",), {"classname": "x\udfff"}, ValueError,
     "Quantizer: classname 'x\\udfff' is not valid text: it holds a lone surrogate at index 1"),
    ("text with a NUL", ("fixed:16:15\x00junk",), {}, ValueError,
     'Invalid quantizer "fixed:16:15\\x00junk": ...'),
    ("text with control bytes", ("fixed:16:15:\x1b[31m",), {}, ValueError,
     'Invalid quantizer "fixed:16:15:\\x1b[31m": ...'),
    ("mode with a NUL", (), {"mode": "fixed\x00junk"}, ValueError,
     "Quantizer: unknown mode 'fixed\\x00junk'; allowed: fixed, ufixed, float, single, half, double, "
     "none."),
    ("class name with a NUL", ("none",), {"classname": "x\x00y"}, ValueError,
     "Quantizer: 'x\\x00y' is not a quantizer class name; allowed: ..."),
]


@pytest.mark.parametrize("arguments, keywords, exception, message",
                         [case[1:] for case in UNTAKEABLE_ARGUMENTS],
                         ids=[case[0] for case in UNTAKEABLE_ARGUMENTS])
def test_arguments_the_host_cannot_take_are_refused_clearly(arguments, keywords, exception,
                                                           message):
    with pytest.raises(exception) as raised:
        brovatil.Quantizer(*arguments, **keywords)
    if message.endswith("..."):
        assert str(raised.value).startswith(message[:-3])
    else:
        assert str(raised.value) == message


def test_classname_none_means_the_default():
    assert brovatil.Quantizer("fixed:8:4", classname=None).classname == "embedded.quantizer"
    assert brovatil.Quantizer(mode="none", classname=None).classname == "embedded.quantizer"
    with pytest.raises(ValueError, match="Quantizer: '' is not a quantizer class name"):
        brovatil.Quantizer("none", classname="")
