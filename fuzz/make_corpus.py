#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Run it again after changing an input layout: it rewrites the seed-* files and leaves every other
file (finding-* inputs of findings and case-* cases made around them) alone.
"""
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"

# Index of a value in fuzzing::specialValues (fuzz/byte_reader.hpp).
ZERO, NEG_ZERO, ONE, NEG_ONE, HALF, NEG_HALF, ONE_HALF, NEG_TWO_HALF = range(8)
NAN, INF, NEG_INF, DENORM_MIN, NEG_DENORM_MIN, DBL_MIN, DBL_MAX, NEG_DBL_MAX = range(8, 16)


def special(index):
    return bytes([index])


def small(value):
    """A multiple of 1/16 in [-2, 2)."""
    code = round(value * 16) + 32
    assert 0 <= code < 64 and (code - 32) / 16 == value
    return bytes([0x40 | code])


def scaled(integer, exponent):
    """integer * 2^exponent, integer in [-32, 31], exponent in [-128, 127] (even byte)."""
    b = exponent + 128
    assert 0 <= b < 256 and b % 2 == 0, "use an even byte (plain exponent)"
    return bytes([0x80 | (integer + 32), b])


def raw(value):
    return bytes([0xC0]) + struct.pack("<d", value)


# ---- quantizer_format -----------------------------------------------------------------------

def values_block():
    out = b"".join(special(i) for i in range(32))
    out += small(0.25) + small(-0.75) + small(1.9375) + small(-2.0)
    out += scaled(3, -18) + scaled(-5, -100) + scaled(31, 100)
    out += raw(1e-310) + raw(-123456.789) + raw(0.1)
    return out


QUANTIZER_TEXTS = [
    "fixed:16:15", "fixed", "ufixed", "ufixed:8:8:nearest:wrap", "fixed:8:4:round:wrap",
    "fixed:4:2:convergent:symmetric", "fixed:3:0:halfodd:zero", "fixed:6:3:floor:error",
    "ufixed:4:2:ceil:symmetric", "fixed:1:0:away:saturate", "fixed:62:30:halfzero:wrap",
    "fixed:63:0:fix:wrap", "fixed:70:3:halfdown:wrap", "fixed:8:-1100:away", "fixed:8:1100:nearest",
    "fixed:65535:-2147483648", "fixed:20:2147483647:ceil:wrap", "ufixed:64:-10:round:zero",
    "float:16:5", "float:12:3:floor:saturate", "float:40:11:halfodd:error", "float:80:15",
    "float:64:12:away:inf", "float:4:2", "float:34:32", "single", "half:nearest:saturate",
    "double:fix", "none",
    # extremes of the lengths, and the edges of the double-mode fast paths
    "fixed:65535:2147483647:ceil:wrap", "ufixed:65535:-2147483648:away:wrap", "float:64:32:halfodd:saturate",
    "float:65535:32", "fixed:62:-1022:round:wrap", "fixed:62:1022:ceil:wrap", "fixed:62:-1023:floor:wrap",
    "fixed:2:1074:nearest:symmetric", "ufixed:1:1075:away:saturate", "float:64:11:away:saturate",
    "float:54:11:fix:error", "float:12:12", "float:13:11:ceil",
    # refused texts
    "", "fixed:16", "fixed:0:1", "float", "float:16:1", "none:floor", "single:8:4",
    "fixed:16:15:wrap:floor", "fixed:16:15:inf", "float:16:5:wrap", "fixed::", "fixed:16:15:",
    "Fixed:16:15", "fixed:99999:0", "fixed:16:2147483648", "fixed:16:15:floor:floor:wrap",
]


def quantizer_format_seeds():
    seeds = {}
    for index, text in enumerate(QUANTIZER_TEXTS):
        seeds[f"seed-{index:02d}.bin"] = text.encode() + b"\n" + values_block()
    return seeds


# ---- entry_point ----------------------------------------------------------------------------

MODES = {"fixed": 0, "ufixed": 1, "float": 2, "single": 3, "half": 4, "double": 5, "none": 6}
ROUNDS = {n: i for i, n in enumerate(
    ["floor", "ceil", "fix", "away", "round", "nearest", "halfdown", "halfzero", "convergent", "halfodd"])}
OVERFLOWS = {n: i for i, n in enumerate(["saturate", "wrap", "symmetric", "zero", "error", "inf"])}
NAMES = ["VazeDuvizozi.Quantizer", "embedded.quantizer", "quantum.quantizer", "quantum.cquantizer",
         "quantum.unitquantizer", "embedded.filter"]


def call_byte(n_outputs, inputs=9, consistent=True):
    selector = {9: 0, 8: 2, 10: 3}[inputs]
    return bytes([(n_outputs + 1) | (selector << 3) | (0x20 if consistent else 0)])


def dimension_byte(index, size):
    """X's row count is 0..8 or 32 + 8k (written 0xc0 + k); every other dimension is below 8."""
    if size < 8 or (index == 0 and size == 8):
        return size
    assert index == 0 and size >= 32 and (size - 32) % 8 == 0
    return 0xC0 + (size - 32) // 8


def array(dims, real, imag=None, marked_only=False, forced=False):
    kind = 12 if imag is not None else 13 if marked_only else 0
    out = bytes([kind | ((len(dims) - 2) << 4)])
    if not forced:
        out += bytes(dimension_byte(i, d) for i, d in enumerate(dims))
    out += b"".join(real)
    if imag is not None:
        out += b"".join(imag)
    return out


def object_array(kind):
    """14: a quantizer object as a signal input; 15: an object array without an object."""
    return bytes([kind, 1, 1]) + (bytes([0]) if kind == 14 else b"")


def quantizer(mode="none", word=16, fraction=0, exponent=5, round_="floor", overflow="saturate",
              name=1, kind=0):
    head = bytes([kind | (name << 3)])
    if kind in (6, 7):
        return head
    if mode == "float":
        word_byte = (word - exponent - 2) - 1
    elif word > 64:
        word_byte = None
    else:
        word_byte = word - 1
    out = head + bytes([MODES[mode]])
    out += bytes([word_byte]) if word_byte is not None else bytes([0xFF]) + struct.pack("<H", word)
    if -127 <= fraction <= 127:
        out += struct.pack("<b", fraction)
    else:
        out += struct.pack("<b", -128) + struct.pack("<i", fraction)
    out += bytes([exponent - 2, ROUNDS[round_], OVERFLOWS[overflow]])
    return out


def same_as(slot, name=1):
    return bytes([5 | (name << 3), slot])


def none_slots(count=3):
    return b"".join(quantizer("none") for _ in range(count))


def fixed_slots(m=(16, 15), p=(32, 30), s=(40, 30), overflow="saturate"):
    return (quantizer("fixed", *m, overflow=overflow) + quantizer("fixed", *p, overflow=overflow) +
            quantizer("fixed", *s, overflow=overflow))


def entry_point_seeds():
    b4 = [small(0.5), small(-0.25), small(0.25), small(-0.5)]
    b3 = [small(0.5), small(1.0), small(-0.5)]
    x = [small(v / 16) for v in (1, -3, 5, 8, -8, 2, 0, -1)]
    xi = [small(v / 16) for v in (2, 1, -4, 3, 0, -2, 7, 1)]
    zi4 = [small(0.0)] * 4
    seeds = {}

    def add(name, data):
        seeds[f"seed-{name}.bin"] = data

    # The five variants, one channel of 8 samples, fixed-point quantizers.
    add("rrr", call_byte(2) + array([4, 1], b4) + array([8, 1], x) + array([4, 1], zi4, forced=True)
        + none_slots() + fixed_slots())
    add("rrc", call_byte(2) + array([4, 1], b4) + array([8, 1], x) +
        array([4, 1], zi4, imag=[small(0.25)] * 4, forced=True) + none_slots() + fixed_slots())
    add("rc", call_byte(2) + array([3, 1], b3) + array([8, 1], x, imag=xi) +
        array([3, 1], [small(0.0)] * 3, forced=True) + none_slots() + fixed_slots())
    add("cr", call_byte(2) + array([1, 3], b3, imag=[small(0.25)] * 3) + array([8, 1], x) +
        array([3, 1], [small(0.0)] * 3, forced=True) + none_slots() + fixed_slots())
    add("cc", call_byte(2) + array([4, 1], b4, imag=b4[::-1]) + array([4, 2], x, imag=xi) +
        array([4, 2], [small(0.0)] * 8, imag=[small(0.0)] * 8, forced=True) + none_slots() + fixed_slots())
    # Trace mode, with wrapping sums that overflow, and a shared quantizer.
    add("trace", call_byte(3) + array([4, 1], b4) + array([8, 1], [small(1.9375)] * 8) +
        array([4, 1], zi4, forced=True) + none_slots() + quantizer("fixed", 4, 2, overflow="wrap") +
        same_as(3) + quantizer("fixed", 4, 2, round_="convergent", overflow="wrap"))
    add("trace-2ch", call_byte(3) + array([3, 1], b3) + array([4, 2], x) + array([3, 2], [small(0.5)] * 6, forced=True)
        + none_slots() + fixed_slots())
    # Multiple-precision mode through a wide precision-only quantizer, and wide exact formats.
    add("wide", call_byte(2) + array([4, 1], b4) + array([8, 1], x) + array([4, 1], zi4, forced=True) +
        quantizer("fixed", 100, 90) + quantizer("none") + quantizer("none") +
        fixed_slots(m=(80, 70), p=(120, 100), s=(200, 100), overflow="wrap"))
    add("float", call_byte(2) + array([3, 1], b3) + array([8, 1], x) + array([3, 1], [small(0.0)] * 3, forced=True)
        + none_slots() + quantizer("float", 16, exponent=5) + quantizer("half", round_="nearest") +
        quantizer("float", 40, exponent=11, round_="halfodd", overflow="saturate"))
    # Special values through every step.
    specials = [special(i) for i in (NAN, INF, NEG_INF, DENORM_MIN, DBL_MAX, NEG_DBL_MAX, NEG_ZERO, ONE)]
    add("specials", call_byte(2) + array([2, 1], [special(DBL_MAX), special(NEG_DENORM_MIN)]) +
        array([8, 1], specials) + array([2, 1], [special(NAN), special(INF)], forced=True) +
        none_slots() + quantizer("fixed", 8, 4, overflow="zero") + quantizer("ufixed", 8, 2) +
        quantizer("float", 12, exponent=3))
    add("error-mode", call_byte(1) + array([2, 1], [small(1.5), small(-1.5)]) + array([8, 1], [small(1.5)] * 8) +
        array([2, 1], [small(0.0)] * 2, forced=True) + none_slots() + quantizer("fixed", 4, 2) +
        quantizer("fixed", 8, 4) + quantizer("fixed", 3, 1, overflow="error"))
    # The checks of the call, in order.
    add("inputs-8", call_byte(1, inputs=8) + array([2, 1], b4[:2]) + array([2, 1], x[:2]) +
        array([2, 1], zi4[:2], forced=True) + none_slots() + fixed_slots())
    add("inputs-10", call_byte(4, inputs=10) + array([2, 1], b4[:2]) + array([2, 1], x[:2]) +
        array([2, 1], zi4[:2], forced=True) + none_slots() + fixed_slots())
    add("outputs-4", call_byte(4) + array([2, 1], b4[:2]) + array([2, 1], x[:2]) +
        array([2, 1], zi4[:2], forced=True) + none_slots() + fixed_slots())
    add("columns", call_byte(1, consistent=False) + array([2, 1], b4[:2]) + array([2, 2], x[:4]) +
        array([2, 3], [small(0.0)] * 6) + none_slots() + fixed_slots())
    add("length", call_byte(1, consistent=False) + array([2, 1], b4[:2]) + array([2, 1], x[:2]) +
        array([3, 1], [small(0.0)] * 3) + none_slots() + fixed_slots())
    add("not-quantizer", call_byte(1) + array([2, 1], b4[:2]) + array([2, 1], x[:2]) +
        array([2, 1], zi4[:2], forced=True) + quantizer(kind=6) + none_slots(2) + fixed_slots())
    add("class-names", call_byte(1) + array([2, 1], b4[:2]) + array([2, 1], x[:2]) +
        array([2, 1], zi4[:2], forced=True) + b"".join(quantizer("none", name=n) for n in (0, 2, 3)) +
        quantizer("fixed", 8, 4, name=4) + quantizer("fixed", 8, 4, name=1) + quantizer("none", name=0))
    add("wrong-class", call_byte(1) + array([2, 1], b4[:2]) + array([2, 1], x[:2]) +
        array([2, 1], zi4[:2], forced=True) + none_slots() + fixed_slots()[:-7] + quantizer("none", name=5))
    add("empty-object", call_byte(1) + array([2, 1], b4[:2]) + array([2, 1], x[:2]) +
        array([2, 1], zi4[:2], forced=True) + none_slots() + quantizer(kind=7) + none_slots(2))
    add("object-signal", call_byte(1) + array([2, 1], b4[:2]) + object_array(14) +
        array([2, 1], zi4[:2]) + none_slots() + fixed_slots())
    add("marked-no-imag", call_byte(1) + array([2, 1], b4[:2], marked_only=True) + array([2, 1], x[:2]) +
        array([2, 1], zi4[:2], forced=True) + none_slots() + fixed_slots())
    # Empty shapes: L = 0, M = 0, N = 0, and trace mode without channels.
    add("empty-numerator", call_byte(2) + array([0, 1], []) + array([4, 1], x[:4]) +
        array([0, 1], [], forced=True) + none_slots() + fixed_slots())
    add("no-samples", call_byte(3) + array([2, 1], b4[:2]) + array([0, 1], []) +
        array([2, 1], zi4[:2], forced=True) + none_slots() + fixed_slots())
    add("no-channels", call_byte(2) + array([2, 1], b4[:2]) + array([3, 0], []) +
        array([2, 0], [], forced=True) + none_slots() + fixed_slots())
    add("trace-no-channels", call_byte(3) + array([2, 1], b4[:2]) + array([3, 0], []) +
        array([2, 0], [], forced=True) + none_slots() + fixed_slots())
    add("nd", call_byte(1) + array([2, 1], b4[:2]) + bytes([0x20, 2, 2, 2, 1]) + b"".join(x) +
        array([2, 4], [small(0.0)] * 8, forced=True) + none_slots() + fixed_slots())
    # Long channels take the batched kernel (32 samples and more, blocks of 256); the channel loop is
    # then checked against trace mode's sample-by-sample path. The last byte of some seeds sets the
    # default precision the call starts with.
    long_x = [small(((7 * i) % 61 - 30) / 16) for i in range(264)]
    long_xi = [small(((5 * i) % 59 - 29) / 16) for i in range(264)]
    taps = [small(v / 16) for v in (3, -5, 7, 2, -7, 5, -3, 1)]
    narrow = (quantizer("fixed", 8, 4, round_="convergent", overflow="wrap") +
              quantizer("fixed", 10, 5, round_="round", overflow="saturate") +
              quantizer("fixed", 9, 4, round_="floor", overflow="wrap"))
    add("batched-rrr", call_byte(1) + array([4, 2], taps) + array([264, 1], long_x) + array([8, 1], [small(0.0)] * 8, forced=True)
        + none_slots() + narrow)
    add("batched-cc", call_byte(1) + array([2, 4], taps, imag=taps[::-1]) + array([264, 1], long_x, imag=long_xi) +
        array([8, 1], [small(0.0)] * 8, imag=[small(0.0)] * 8, forced=True) + none_slots() + narrow)
    add("batched-rrc", call_byte(1) + array([7, 1], taps[:7]) + array([40, 1], long_x[:40]) +
        array([7, 1], [small(0.25)] * 7, imag=[small(-0.5)] * 7, forced=True) + none_slots() + narrow)
    add("batched-float", call_byte(1) + array([5, 1], taps[:5]) + array([296, 1], long_x + long_x[:32]) +
        array([5, 1], [small(0.0)] * 5, forced=True) + none_slots() + quantizer("float", 12, exponent=4) +
        quantizer("half", round_="halfodd", overflow="saturate") + quantizer("float", 14, exponent=5))
    add("carried-precision", call_byte(1) + array([3, 1], b3) + array([40, 1], long_x[:40]) +
        array([3, 1], [small(0.0)] * 3, forced=True) + none_slots() +
        quantizer("fixed", 6, 3) + quantizer("fixed", 8, 3, overflow="zero") + quantizer("fixed", 8, 3) +
        bytes([0xFF]))
    return seeds


# ---- npy_reader and csv_reader --------------------------------------------------------------

def npy(descr, shape, fortran, payload, version=(1, 0)):
    shape_text = "(" + ", ".join(str(d) for d in shape) + ("," if len(shape) == 1 else "") + ")"
    header = f"{{'descr': '{descr}', 'fortran_order': {fortran}, 'shape': {shape_text}, }}"
    length_bytes = 2 if version[0] == 1 else 4
    unpadded = 6 + 2 + length_bytes + len(header) + 1
    header += " " * ((64 - unpadded % 64) % 64) + "\n"
    length = struct.pack("<H" if length_bytes == 2 else "<I", len(header))
    return b"\x93NUMPY" + bytes(version) + length + header.encode() + payload


def doubles(*values):
    return struct.pack(f"<{len(values)}d", *values)


def npy_seeds():
    nan, inf = float("nan"), float("inf")
    return {
        "seed-f8-2d.npy": npy("<f8", (2, 3), "False", doubles(1, 2, 3, 4, 5, 6)),
        "seed-f8-fortran.npy": npy("<f8", (2, 3), "True", doubles(1, 2, 3, 4, 5, 6)),
        "seed-f8-1d.npy": npy("<f8", (4,), "False", doubles(0.5, -0.0, nan, inf)),
        "seed-c16.npy": npy("<c16", (2, 2), "False", doubles(1, -1, 2, 0.5, 3, 5e-324, 4, -inf)),
        "seed-empty.npy": npy("<f8", (0, 3), "False", b""),
        "seed-v2.npy": npy("<f8", (1, 2), "False", doubles(7, 8), version=(2, 0)),
        "seed-v3.npy": npy("<c16", (1,), "True", doubles(1, 2), version=(3, 0)),
        "seed-f4.npy": npy("<f4", (2,), "False", struct.pack("<2f", 1, 2)),
        "seed-3d.npy": npy("<f8", (1, 1, 1), "False", doubles(1)),
        "seed-short.npy": npy("<f8", (3,), "False", doubles(1, 2)),
        "seed-huge-shape.npy": npy("<f8", (2147483647, 2), "False", b""),
        "seed-garbage.npy": b"\x93NUMPY\x01\x00\x10\x00{'descr': '<f8'",
    }


def csv_seeds():
    return {
        "seed-real.csv": b"1,2,3\n4,5,6\n",
        "seed-complex.csv": b"0.5-0.25j,(1+2j),3j\n-1e-3,+inf,nan\n",
        "seed-savetxt.csv": b"# written by savetxt\n1.000000000000000000e+00+-2.000000000000000000e+00j\r\n",
        "seed-specials.csv": b"4.9406564584124654e-324,-0,1.7976931348623157e308,1e400,-1e-400\n",
        "seed-blank.csv": b"\n  \n# only comments\n",
        "seed-bom.csv": b"\xef\xbb\xbf1, 2\n 3 ,4\n",
        "seed-ragged.csv": b"1,2\n3\n",
        "seed-bad.csv": b"1,,2\nx,1j+\n--1\n",
        "seed-nan-signs.csv": b"-nan,+nan,-inf+nanj,nan-nanj\n",
    }


# ---- codes_reader ----------------------------------------------------------------------------

def code_input(reader, signed, word_length, fraction_length, content):
    """The selector bytes of fuzz/codes_reader_fuzzer.cpp, then the file."""
    choice = {"npy": 0, "csv": 1, "hex": 2, "bin": 3}[reader] | (0 if signed else 4)
    return bytes([choice]) + struct.pack("<H", word_length - 1) + struct.pack("<b", fraction_length) + content


def codes_seeds():
    return {
        "seed-i2.npy": code_input("npy", True, 16, 15, npy("<i2", (3,), "False", struct.pack("<3h", -32768, 0, 32767))),
        "seed-u1-2d.npy": code_input("npy", False, 8, 0, npy("|u1", (2, 2), "False", bytes([0, 1, 254, 255]))),
        "seed-i8-fortran.npy": code_input("npy", True, 64, 0,
                                          npy("<i8", (2, 2), "True", struct.pack("<4q", -2 ** 63, -1, 0, 2 ** 63 - 1))),
        "seed-big-endian.npy": code_input("npy", True, 12, 3, npy(">i4", (2,), "False", struct.pack(">2i", -2048, 2047))),
        "seed-out-of-range.npy": code_input("npy", True, 4, 0, npy("|i1", (1,), "False", bytes([8]))),
        "seed-f8.npy": code_input("npy", True, 16, 15, npy("<f8", (1,), "False", doubles(0.5))),
        "seed-ints.csv": code_input("csv", True, 12, 11, b"# codes\n-2048,2047\n0,-1\n"),
        "seed-wide.csv": code_input("csv", True, 200, 100, b"-" + str(2 ** 199).encode() + b"\n1\n"),
        "seed-ragged.csv": code_input("csv", False, 8, 0, b"1,2\n3\n"),
        "seed-readmemh.hex": code_input("hex", True, 24, 20, b"// test vector\n0x800000 /* min */ 7fffff\n00_0001 # one\n"),
        "seed-wide.hex": code_input("hex", False, 130, -4, b"3ffffffffffffffffffffffffffffffff\n0\n"),
        "seed-address.hex": code_input("hex", True, 8, 0, b"@0\n12\n"),
        "seed-readmemb.bin": code_input("bin", True, 5, 2, b"0b1_0000\n01111\n00000 // zero\n"),
        "seed-unknown-bits.bin": code_input("bin", True, 4, 0, b"01x1\n"),
    }


def main():
    for target, seeds in (("quantizer_format", quantizer_format_seeds()), ("entry_point", entry_point_seeds()),
                          ("npy_reader", npy_seeds()), ("csv_reader", csv_seeds()),
                          ("codes_reader", codes_seeds())):
        folder = CORPUS / target
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.glob("seed-*"):
            old.unlink()
        for name, data in seeds.items():
            (folder / name).write_bytes(data)
        print(f"{target}: {len(seeds)} seeds")


if __name__ == "__main__":
    main()
