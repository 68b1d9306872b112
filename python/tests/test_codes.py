"""brovatil.codes, from_codes, compare and dump."""

import numpy as np
import pytest

import brovatil


def exact_ends(signed, w):
    """Codes at the ends of the range and next to zero whose values are doubles at any F."""
    if signed:
        ends = [-(2 ** (w - 1)), -1, 0, 2 ** (w - 1) - 1] + ([1] if w > 1 else [])
        if w > 53:  # the largest code is no double: the next power of two below it
            ends[3] = 2 ** (w - 2)
    else:
        ends = [0, 1, 2 ** w - 1] if w <= 53 else [0, 1, 2 ** (w - 1), 2 ** w - 2 ** (w - 53)]
    return sorted(set(ends))


@pytest.mark.parametrize("mode", ["fixed", "ufixed"])
@pytest.mark.parametrize("w, f", [(1, 0), (2, 1), (53, 52), (64, 63), (65, 64), (200, 120)])
def test_round_trips_at_word_boundaries(mode, w, f):
    q = f"{mode}:{w}:{f}"
    ends = exact_ends(mode == "fixed", w)
    values = np.array([float(np.ldexp(float(k), -f)) for k in ends])
    codes = brovatil.codes(values, q)
    fits = w <= 64 if mode == "fixed" else w <= 63
    assert codes.dtype == (np.int64 if fits else object)
    assert [int(c) for c in codes] == ends
    assert brovatil.from_codes(codes, q).tolist() == values.tolist()
    assert brovatil.from_codes(np.array(ends, dtype=object), q).tolist() == values.tolist()


def test_shapes_and_integer_dtypes_are_kept():
    codes = np.array([[1, -2], [3, -128]], dtype=np.int8)
    values = brovatil.from_codes(codes, "fixed:8:1")
    assert values.shape == (2, 2) and values.tolist() == [[0.5, -1.0], [1.5, -64.0]]
    assert brovatil.codes(values, "fixed:8:1").tolist() == codes.tolist()
    assert brovatil.from_codes(np.array([255], dtype=np.uint8), "ufixed:8:0").tolist() == [255.0]
    big = np.array([2 ** 64 - 1], dtype=np.uint64)
    assert brovatil.from_codes(big, "ufixed:64:64").tolist() == [1.0]


@pytest.mark.parametrize("call, error, message", [
    (lambda: brovatil.codes([0.1], "fixed:8:7"), ValueError,
     "codes: element 0: value 0.1 is not a multiple of 2^-7, the step of fixed:8:7"),
    (lambda: brovatil.codes([0.0, 2.0], "fixed:8:7"), ValueError,
     "codes: element 1: value 2 is outside the range [-1, 0.9921875] of fixed:8:7"),
    (lambda: brovatil.from_codes([128], "fixed:8:7"), ValueError,
     "from_codes: element 0: code 128 is outside the range [-128, 127] of the codes of fixed:8:7"),
    (lambda: brovatil.from_codes(np.array([2 ** 70], dtype=object), "fixed:70:0"), ValueError,
     "from_codes: element 0: code '1180591620717411303424' is outside the range [-2^69, 2^69 - 1] of the "
     "codes of fixed:70:0"),
    (lambda: brovatil.from_codes([0.5], "fixed:8:7"), TypeError,
     "from_codes: codes must be integers (an integer array, or Python ints in an object array), not float64; "
     "the codes of values are brovatil.codes(values, quantizer)"),
    (lambda: brovatil.codes([0.5], "single"), ValueError,
     "codes: the quantizer single:convergent:inf stores no integer codes; codes need a fixed or ufixed format "
     "such as fixed:16:15"),
])
def test_refusals_name_the_element_and_the_value(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message


def test_compare_finds_the_latency_and_the_flipped_bit():
    q = brovatil.Quantizer("fixed:24:20")
    rng = np.random.default_rng(2)
    golden = np.ldexp(rng.integers(-2 ** 23, 2 ** 23, 400), -20)
    rtl = np.concatenate([np.zeros(7, dtype=np.int64), brovatil.codes(golden, q)])
    rtl[7 + 250] ^= 1 << 4
    found = brovatil.compare(rtl, golden, q, latency="auto")
    assert (found.latency, found.searched, found.matches, found.mismatches, found.missing) == (7, True, 399, 1, 0)
    sample, rtl_code, golden_code, xor = found.first_mismatches[0]
    assert sample == 250 and xor == 16 and rtl_code == rtl[257]
    assert golden_code == brovatil.codes(golden[250:251], q)[0]
    assert not found.all_match
    rtl[7 + 250] ^= 1 << 4
    assert brovatil.compare(rtl, golden, q, latency=7).all_match
    assert not brovatil.compare(rtl, golden, q).all_match


def test_dump_last_sum_is_y_and_flags_are_the_step_counts():
    rng = np.random.default_rng(8)
    b = np.array([-0.3, 0.1, -0.6, 0.0, 0.6, -0.1, 0.3, 0.2])
    x = rng.uniform(-1, 1, 90)
    quantizers = dict(multiplicand="fixed:10:8:nearest", product="fixed:12:9", sum=brovatil.Quantizer("fixed:9:6:wrap"),
                      coefficient="fixed:12:11", input="fixed:12:11")
    y, _ = brovatil.filter(b, x, **quantizers)
    _, _, step_counts = brovatil.trace(b, x, **quantizers)
    before = quantizers["sum"].operations
    steps = brovatil.dump(b, x, **quantizers, samples=slice(5, 90))
    assert quantizers["sum"].operations == before
    assert steps.size == 85 * 4
    assert steps["sample"][::4].tolist() == list(range(5, 90))
    assert steps["sum"][3::4].tobytes() == y[5:].tobytes()
    flags = sum(steps[f"{name}_overflow"].astype(int) for name in ("fold", "multiplicand", "product", "sum"))
    assert flags.reshape(85, 4).sum(axis=1).tolist() == step_counts[5:].tolist()
    assert (steps["sum_code"] * 2.0 ** -6).tobytes() == steps["sum"].tobytes()
    assert steps.dtype["product_code"] == np.int64
    assert "product_code" not in brovatil.dump(b, x, multiplicand="none", product="none", sum="none").dtype.names


@pytest.mark.parametrize("exact", [True, False])
def test_dump_runs_at_the_precision_of_trace(exact):
    # 40-bit operands with no arithmetic quantizer: their products need 80 bits, which the exact
    # precision gives and the quantizers' own 40 bits do not.
    rng = np.random.default_rng(9)
    b = np.array([0.3, -0.7, 0.1, 0.0, -0.1, 0.7, -0.3])
    x = rng.uniform(-1, 1, 25)
    formats = dict(multiplicand="none", product="none", sum="none", coefficient="fixed:40:39", input="fixed:40:39")
    y, _, _ = brovatil.trace(b, x, **formats, exact=exact)
    steps = brovatil.dump(b, x, **formats, exact=exact)
    assert steps["sum"][3::4].tobytes() == y.tobytes()
