"""brovatil.Quantizer: a host quantizer, made from its text form or from keywords."""

import operator

import numpy as np

from . import _brovatil
from ._html import html_table

DEFAULT_CLASSNAME = "embedded.quantizer"

# Which length keywords each mode takes; everything else about a mode is fixed by its name.
_LENGTHS_BY_MODE = {
    "fixed": ("wordlength", "fractionlength"),
    "ufixed": ("wordlength", "fractionlength"),
    "float": ("wordlength", "exponentlength"),
    "single": (),
    "half": (),
    "double": (),
    "none": (),
}


# The host keeps every length in a 32-bit integer.
_LENGTH_RANGE = range(-2**31, 2**31)


def _length(name, value):
    if value is None:
        return None
    if isinstance(value, bool):
        raise TypeError(f"Quantizer: {name} must be an integer, not bool")
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"Quantizer: {name} must be an integer, "
                        f"not {type(value).__name__}") from None
    if value not in _LENGTH_RANGE:
        raise ValueError(f"Quantizer: {name} {value} is out of range.")
    return value


def _text(name, value):
    """`value`, a str that the host can take (UTF-8 encodable)."""
    try:
        value.encode("utf-8")
    except UnicodeEncodeError as error:
        raise ValueError(f"Quantizer: {name} {value!r} is not valid text: it holds a lone "
                         f"surrogate at index {error.start}") from None
    return value


def _name(name, value):
    if value is None:
        return value
    if isinstance(value, str):
        return _text(name, value)
    raise TypeError(f"Quantizer: {name} must be a str, not {type(value).__name__}")


# The element types the host takes as they are, in native byte order.
_HOST_DTYPES = (np.dtype(np.float64), np.dtype(np.complex128))


def host_ready(values):
    """Whether `values` is a plain array that numeric_array returns as it is: most calls pass
    such arrays, and a small call should not pay for the checks of the others."""
    return type(values) is np.ndarray and values.dtype in _HOST_DTYPES


def numeric_array(values, what):
    """`values` as a float64 or complex128 NumPy array (a view where no conversion is needed).

    A masked array is refused, since its mask would be lost, and so are long double arrays, whose
    values would be rounded to doubles without a word."""
    if host_ready(values):
        return values
    if isinstance(values, np.ma.MaskedArray):
        raise TypeError(f"{what} must not be a masked array: the mask would be ignored; pass "
                        f"values.filled(fill_value) or the plain data")
    array = np.asarray(values)
    if array.dtype.itemsize > {"f": 8, "c": 16}.get(array.dtype.kind, array.dtype.itemsize):
        raise TypeError(f"{what}: values of dtype {array.dtype} would be rounded to 53-bit "
                        f"doubles; convert them with .astype(numpy.float64) (or complex128) "
                        f"if that rounding is intended")
    if array.dtype.kind == "c":
        return array.astype(np.complex128, copy=False)
    if array.dtype.kind in "biuf":
        return array.astype(np.float64, copy=False)
    raise TypeError(f"{what} must be numeric (float64 or complex128), "
                    f"not an array of dtype {array.dtype}")


class Quantizer(_brovatil.Quantizer):
    """A host quantizer: a number format, a rounding rule and an overflow rule.

    Made from its text form ``MODE[:W:F|E][:ROUND][:OVERFLOW]`` or from keywords::

        Quantizer("fixed:16:15")
        Quantizer(mode="fixed", wordlength=16, fractionlength=15,
                  roundmode="floor", overflowmode="saturate")
        Quantizer(mode="float", wordlength=16, exponentlength=5)

    As in the text form, the two lengths of a mode go together: ``fixed`` without them is 16/15,
    ``ufixed`` 16/16, and ``float`` needs both; ``single``, ``half``, ``double`` and ``none`` take
    no lengths, ``none`` no rounding or overflow mode either. The mode defaults to ``fixed``, the
    rounding and overflow modes to ``floor`` and ``saturate`` for the fixed-point modes and to
    ``convergent`` and ``inf`` for the floating modes; None for any keyword means its default.
    ``classname`` is the class name the quantizer's host object carries (one of
    ``brovatil.QUANTIZER_CLASS_NAMES``). A malformed format raises ValueError with the host's
    message. A quantizer is made once: calling ``__init__`` again raises TypeError.

    The quantizer keeps statistics of every value it quantizes, in :meth:`quantize` and in the
    filter calls it takes part in: ``operations``, ``overflows`` (split into
    ``positive_overflows`` and ``negative_overflows``), ``underflows``, ``inexact``, ``min`` and
    ``max`` (the extreme values seen before quantization, a zero of either sign as +0; None until
    one is seen) and ``counter`` (the overflow count as a wrapping signed 32-bit value).
    :meth:`reset` clears them.

    >>> q = Quantizer("fixed:4:2")
    >>> q
    Quantizer('fixed:4:2:floor:saturate', overflows=0, operations=0)
    >>> q.quantize([0.3, -0.3, 5.0]).tolist()
    [0.25, -0.5, 1.75]
    >>> q.overflows, q.operations, q.min, q.max
    (1, 3, -0.3, 5.0)
    """

    def __init__(self, text=None, *, mode=None, wordlength=None, fractionlength=None,
                 exponentlength=None, roundmode=None, overflowmode=None,
                 classname=DEFAULT_CLASSNAME):
        if self._initialised:
            raise TypeError("Quantizer: this quantizer is already made; __init__ cannot remake it, "
                            "make a new Quantizer(...) instead")
        # None, as for every other keyword, means the default.
        classname = DEFAULT_CLASSNAME if classname is None else _name("classname", classname)
        keywords = {"mode": mode, "wordlength": wordlength, "fractionlength": fractionlength,
                    "exponentlength": exponentlength, "roundmode": roundmode,
                    "overflowmode": overflowmode}
        given = [name for name, value in keywords.items() if value is not None]
        if text is not None:
            if not isinstance(text, str):
                raise TypeError(f"Quantizer: the text form must be a str such as 'fixed:16:15', "
                                f"not {type(text).__name__}")
            if given:
                raise ValueError(f"Quantizer: give either a text form or keywords, not both "
                                 f"(got {text!r} and {', '.join(given)})")
            super().__init__(_text("the text form", text), classname)
            return
        mode = _name("mode", mode) or "fixed"
        lengths = {name: _length(name, keywords[name])
                   for name in ("wordlength", "fractionlength", "exponentlength")}
        roundmode = _name("roundmode", roundmode)
        overflowmode = _name("overflowmode", overflowmode)
        if mode in _LENGTHS_BY_MODE:
            modes = () if mode == "none" else ("roundmode", "overflowmode")
            allowed = _LENGTHS_BY_MODE[mode] + modes
            refused = [name for name in given if name != "mode" and name not in allowed]
            if refused:
                takes = ", ".join(allowed) if allowed else "no other keyword"
                raise ValueError(f"Quantizer: mode '{mode}' takes {takes}; "
                                 f"got {', '.join(refused)}")
            # As in the text form: the two lengths go together (fixed and ufixed have defaults
            # for both, float has none).
            pair = _LENGTHS_BY_MODE[mode]
            present = [name for name in pair if lengths[name] is not None]
            if pair and len(present) == 1:
                raise ValueError(f"Quantizer: give {pair[0]} and {pair[1]} together "
                                 f"(got only {present[0]})")
            if mode == "float" and not present:
                raise ValueError("Quantizer: mode 'float' needs wordlength and exponentlength")
        super().__init__(mode, lengths["wordlength"], lengths["fractionlength"],
                         lengths["exponentlength"], roundmode, overflowmode, classname)

    def quantize(self, values):
        """A quantized copy of ``values`` (any numeric array-like).

        Real input gives float64, complex input complex128 with the real and the imaginary part of
        each element quantized in turn. Each value is quantized exactly and the result rounded to
        the nearest double (which changes nothing for formats that fit a double). The statistics
        count every value, two per complex element. An overflow in an ``error`` quantizer raises
        :class:`QuantizerOverflowError` (a ValueError and a HostError) with the host's message; the
        input is never changed.

        >>> Quantizer("fixed:8:2:round").quantize([[0.125, -0.125], [0.375, 100]]).tolist()
        [[0.25, -0.25], [0.5, 31.75]]
        """
        return super().quantize(numeric_array(values, "Quantizer.quantize: values"))

    def __reduce__(self):
        # A pickled quantizer (sent to a Dask worker, say) carries its format and class name; its
        # statistics start afresh on the other side.
        return _fresh_quantizer, (self.text, self.classname)

    def __repr__(self):
        parts = [repr(self.text)]
        if self.classname != DEFAULT_CLASSNAME:
            parts.append(f"classname={self.classname!r}")
        parts += [f"overflows={self.overflows}", f"operations={self.operations}"]
        return f"Quantizer({', '.join(parts)})"

    def __str__(self):
        return self.text

    def _repr_html_(self):
        return html_table(STATISTICS_HEADER, [statistics_row(self)], caption=f"Quantizer {self.classname}")


def _fresh_quantizer(text, classname):
    return Quantizer(text, classname=classname)


def as_quantizer(value, role):
    """`value` itself when it is a Quantizer, a new Quantizer when it is a text form."""
    if isinstance(value, _brovatil.Quantizer):
        return value
    if isinstance(value, str):
        return Quantizer(value)
    raise TypeError(f"{role} must be a Quantizer or a text form such as 'fixed:16:15', "
                    f"not {type(value).__name__}")


STATISTICS_HEADER = ("format", "operations", "overflows (+/-)", "underflows", "inexact", "min", "max")


def statistics_row(q):
    """A quantizer's format and statistics as the cells of a table row (see ``STATISTICS_HEADER``)."""
    def extreme(value):
        return "none" if value is None else repr(value)
    return (q.text, q.operations, f"{q.overflows} ({q.positive_overflows}/{q.negative_overflows})",
            q.underflows, q.inexact, extreme(q.min), extreme(q.max))
