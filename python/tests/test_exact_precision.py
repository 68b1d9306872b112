"""The exact working precision of brovatil.filter and brovatil.trace, against call and exact=False."""

import math
from fractions import Fraction

import numpy as np
import pytest

import brovatil

# A 32 by 32 bit product quantized to fixed:40:31 with floor: a * b is 2^31 k - 1, which a double
# rounds up onto the grid, one LSB above the exact floor.
A = 2 ** 31 - 3
B = (-pow(A, -1, 2 ** 31)) % 2 ** 31
PRODUCT_FLOOR = math.floor(Fraction(A * B, 2 ** 62) * 2 ** 31) / 2 ** 31

FIXED_53 = "fixed:53:51"
FIXED_80 = "fixed:80:70"

# name, (b, x, zi), (multiplicand, product, sum), y exact, y as called, working precision
CASES = [
    ("32x32 product floored to fixed:40:31", ([A / 2 ** 31], [B / 2 ** 31], None),
     ("fixed:32:31", "fixed:40:31:floor", "fixed:48:31"),
     [PRODUCT_FLOOR], [PRODUCT_FLOOR + 2 ** -31], 61),
    ("fold 1 - 2^-60 in fixed:53:51", ([1.0, -1.0], [1.0], [0.0, 2 ** -60]),
     (FIXED_53, FIXED_53, FIXED_53), [1 - 2 ** -51], [1.0], 62),
    ("fold 1 - 2^-60 floored in single", ([1.0, -1.0], [1.0], [0.0, 2 ** -60]),
     ("single", "single", "single:floor"), [1 - 2 ** -24], [1.0], 62),
    ("fold 2^-20 - 2^-102 in fixed:80:70", ([1.0, -1.0], [2 ** -20], [0.0, 2 ** -102]),
     (FIXED_80, FIXED_80, FIXED_80), [2 ** -20 - 2 ** -70], [2 ** -20], 84),
    ("nothing to widen", ([0.5, -0.5], [0.25, 0.5], None),
     ("fixed:8:6", "fixed:16:12", "fixed:20:12"), [0.125, 0.125], [0.125, 0.125], 20),
]


def arithmetic(texts):
    return dict(zip(("multiplicand", "product", "sum"), (brovatil.Quantizer(t) for t in texts)))


def as_called(b, x, zi, texts):
    """The entry point called directly on the same operands."""
    none = brovatil.Quantizer("none")
    b, x = np.asarray(b, float), np.asarray(x, float)
    zi = np.zeros(b.size) if zi is None else np.asarray(zi, float)
    m, p, s = (brovatil.Quantizer(t) for t in texts)
    return brovatil.call(2, b, x, zi, none, none, none, m, p, s)[0][:, 0]


@pytest.mark.parametrize("operands, texts, exact, rounded, bits", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_everyday_forms_are_exact_and_call_rounds(operands, texts, exact, rounded, bits):
    b, x, zi = operands
    assert brovatil.working_precision(b, x, zi, **arithmetic(texts)) == bits
    assert brovatil.filter(b, x, zi, **arithmetic(texts))[0].tolist() == exact
    assert brovatil.trace(b, x, zi, **arithmetic(texts))[0].tolist() == exact
    assert brovatil.filter(b, x, zi, **arithmetic(texts), exact=False)[0].tolist() == rounded
    assert brovatil.trace(b, x, zi, **arithmetic(texts), exact=False)[0].tolist() == rounded
    assert as_called(b, x, zi, texts).tolist() == rounded


def test_the_quantizers_count_what_they_would_see_in_hardware():
    # The sum quantizer of the fold 1 - 2^-60 rounds it (inexact) and sees it below 1.
    b, x, zi = [1.0, -1.0], [1.0], [0.0, 2 ** -60]
    exact = arithmetic((FIXED_53, FIXED_53, FIXED_53))
    brovatil.filter(b, x, zi, **exact)
    rounded = arithmetic((FIXED_53, FIXED_53, FIXED_53))
    brovatil.filter(b, x, zi, **rounded, exact=False)
    assert (exact["sum"].inexact, exact["sum"].min) == (1, 1 - 2 ** -51)
    assert (rounded["sum"].inexact, rounded["sum"].min) == (0, 1.0)


def test_working_precision_reads_the_quantized_operands_and_changes_no_statistics():
    # 1 + 2^-40 times 0.5 needs 41 bits; the coefficient quantizer rounds it to 1, which leaves
    # nothing to widen.
    coefficient = brovatil.Quantizer("fixed:8:6")
    kwargs = dict(multiplicand="fixed:20:18", product="fixed:24:18", sum="fixed:24:18")
    assert brovatil.working_precision([1 + 2 ** -40], [0.5], **kwargs) == 41
    assert brovatil.working_precision([1 + 2 ** -40], [0.5], **kwargs, coefficient=coefficient) == 24
    assert coefficient.operations == 0


def test_a_precision_beyond_the_maximum_is_refused_with_the_way_out():
    # Sums that mix values near 1 with multiples of 2^70000 are exact only with about 70000 bits.
    b, x = [1.0, 1.0, -1.0], [1.0]
    kwargs = dict(multiplicand="none", product="none", sum="fixed:8:-70000")
    message = ("filter: the arithmetic is exact only at a working precision of 70002 bits, above the "
               "supported maximum of 65536; exact=False runs it at the quantizers' 8 bits, rounding "
               "where a value needs more")
    with pytest.raises(ValueError) as error:
        brovatil.filter(b, x, **kwargs)
    assert str(error.value) == message
    assert brovatil.filter(b, x, **kwargs, exact=False)[0].tolist() == [0.0]
