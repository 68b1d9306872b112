"""End-to-end tests of the command's codes: test vectors in and out, compare, the trace dump and
the coefficient ROM images. Same build tree and harness as test_cli.py."""
import numpy as np
import pytest

from test_cli import COMMAND, NUMERATOR, PLUGIN, run, same_bits

pytestmark = pytest.mark.skipif(not COMMAND.exists() or not PLUGIN.exists(),
                                reason="no brovatil command and plug-in in the build tree")

Y_CODES = "fixed:40:30"  # the default sum quantizer, which Y leaves the plug-in in


def q15_signal(samples, seed=5):
    rng = np.random.default_rng(seed)
    return np.floor(rng.uniform(-1, 1, samples) * 2 ** 15).astype(np.int16)


def hex_lines(path):
    return [line for line in path.read_text().splitlines() if not line.startswith("//")]


def test_test_vector_flow_all_match_then_one_flipped_bit(tmp_path):
    np.save(tmp_path / "b.npy", NUMERATOR)
    np.save(tmp_path / "x.npy", q15_signal(300))
    common = ["filter", tmp_path / "b.npy", tmp_path / "x.npy", "--signal-codes", "fixed:16:15", "-q"]
    run(*common, "-o", tmp_path / "golden.hex", "--output-codes", Y_CODES, check=0)
    run(*common, "-o", tmp_path / "golden.npy", check=0)
    run(*common, "-o", tmp_path / "codes.npy", "--output-codes", Y_CODES, check=0)
    codes = np.load(tmp_path / "codes.npy")
    assert codes.dtype == np.dtype("<i8")
    assert same_bits(codes * 2.0 ** -30, np.load(tmp_path / "golden.npy"))

    # The "RTL" reads the hex file back: every form of GOLDEN agrees with it.
    for golden in ["golden.npy", "codes.npy", "golden.hex"]:
        result = run("compare", tmp_path / "golden.hex", tmp_path / golden, "--codes", Y_CODES, check=0)
        assert "300 of 300 samples match, 0 differ\n" in result.stdout

    lines = hex_lines(tmp_path / "golden.hex")
    flipped = int(lines[123], 16) ^ (1 << 17)
    lines[123] = f"{flipped:010x}"
    (tmp_path / "rtl.hex").write_text("\n".join(lines) + "\n")
    result = run("compare", tmp_path / "rtl.hex", tmp_path / "golden.npy", "--codes", Y_CODES, check=1)
    assert "299 of 300 samples match, 1 differ\n" in result.stdout
    mismatches = [line for line in result.stdout.splitlines() if line.startswith("  sample")]
    assert len(mismatches) == 1
    assert mismatches[0].startswith("  sample 123: rtl 0x")
    assert mismatches[0].endswith(", xor 0x0000020000")


def test_latency_is_found_within_its_bound(tmp_path):
    rng = np.random.default_rng(3)
    golden = rng.integers(-2 ** 11, 2 ** 11, 500)
    np.save(tmp_path / "golden.npy", golden.astype(np.int16))
    (tmp_path / "rtl.hex").write_text(
        "// 5 samples of pipeline fill\n" + "000\n" * 5 + "".join(f"{v & 0xfff:03x}\n" for v in golden))
    args = ["compare", tmp_path / "rtl.hex", tmp_path / "golden.npy", "--codes", "fixed:12:0"]
    result = run(*args, "--latency", "auto", check=0)
    assert "latency 5 samples (the lag in 0..64 with the most matches)\n" in result.stdout
    assert run(*args, "--latency", "5", check=0).returncode == 0
    assert "differ" in run(*args, check=1).stdout
    # Beyond the bound the best lag found is not the true one.
    assert "latency 5 samples" not in run(*args, "--latency", "auto", "--max-latency", "4", check=1).stdout
    # Golden samples the RTL never produced count against it.
    short = tmp_path / "short.hex"
    short.write_text("".join(f"{v & 0xfff:03x}\n" for v in golden[:-2]))
    result = run("compare", short, tmp_path / "golden.npy", "--codes", "fixed:12:0", check=1)
    assert "498 of 500 samples match, 0 differ, 2 have no RTL sample" in result.stdout


def test_integer_inputs_equal_their_values(tmp_path):
    x = q15_signal(120).reshape(60, 2)
    np.save(tmp_path / "b.npy", NUMERATOR)
    np.save(tmp_path / "x16.npy", x)
    np.save(tmp_path / "x.npy", x / 2.0 ** 15)
    np.savetxt(tmp_path / "x.csv", x, delimiter=",", fmt="%d")
    run("filter", tmp_path / "b.npy", tmp_path / "x.npy", "-q", "-o", tmp_path / "y.npy", check=0)
    expected = np.load(tmp_path / "y.npy")
    for signal in ["x16.npy", "x.csv"]:
        run("filter", tmp_path / "b.npy", tmp_path / signal, "--signal-codes", "fixed:16:15", "-q",
            "-o", tmp_path / "y2.npy", check=0)
        assert same_bits(np.load(tmp_path / "y2.npy"), expected), signal


def test_text_readers_take_prefixes_underscores_and_comments(tmp_path):
    codes = [-2048, -1, 0, 5, 2047]
    (tmp_path / "r.hex").write_text(
        "// $readmemh\n0x800 /* min */ fff\n000  # zero\n0_05\n7FF\n")
    (tmp_path / "r.bin").write_text("0b1000_0000_0000\n111111111111\n0\n101 // five\n011111111111\n")
    (tmp_path / "r.csv").write_text("# codes\n" + "\n".join(map(str, codes)) + "\n")
    np.save(tmp_path / "g.npy", np.array(codes, dtype=np.int16))
    for rtl in ["r.hex", "r.bin", "r.csv"]:
        result = run("compare", tmp_path / rtl, tmp_path / "g.npy", "--codes", "fixed:12:11", check=0)
        assert "5 of 5 samples match" in result.stdout, rtl


@pytest.mark.parametrize("name, content, message", [
    ("x.hex", "001\n1000\n", "x.hex: line 2: hex code '1000' has 13 significant bits; the codes of "
                             "fixed:12:11 have 12"),
    ("x.hex", "001\n\n0z1\n", "x.hex: line 3: '0z1' is not a hex code; expected the digits 0-9 and a-f "
                              "(unknown bits x and z have no value)"),
    ("x.hex", "@10\n001\n", "x.hex: line 1: address record '@10' is not supported; write the values in order "
                            "from address 0"),
    ("x.bin", "0101\n2\n", "x.bin: line 2: '2' is not a binary code; expected the digits 0 and 1"),
    ("x.csv", "1\n# c\n4096\n", "x.csv: line 3, column 1: code 4096 is outside the range [-2048, 2047] of the "
                                "codes of fixed:12:11"),
    ("x.csv", "1,2\n0.5,1\n", "x.csv: line 2, column 1: '0.5' is not an integer code; expected decimal digits "
                              "with an optional sign"),
    ("x.hex", "1 /* open\n", "x.hex: line 1: comment '/*' is never closed"),
    ("x.csv", "1\n2\x0b3\n", "x.csv: line 2, column 1: '2\\x0b3' is not an integer code; expected decimal digits "
                              "with an optional sign"),
])
def test_bad_codes_are_refused_in_one_line_and_nothing_is_written(tmp_path, name, content, message):
    np.save(tmp_path / "b.npy", NUMERATOR)
    (tmp_path / name).write_text(content)
    out = tmp_path / "y.npy"
    result = run("filter", tmp_path / "b.npy", tmp_path / name, "--signal-codes", "fixed:12:11", "-o", out,
                 check=2)
    assert result.stderr == f"brovatil: {tmp_path / message}\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["b.npy", name])


def test_integer_npy_out_of_range_names_the_element(tmp_path):
    np.save(tmp_path / "b.npy", NUMERATOR)
    np.save(tmp_path / "x.npy", np.array([0, 1, 255, 256], dtype=np.uint16))
    result = run("filter", tmp_path / "b.npy", tmp_path / "x.npy", "--signal-codes", "ufixed:8:8", check=2)
    assert result.stderr == (f"brovatil: {tmp_path}/x.npy: element (3, 0): code 256 is outside the range [0, 255] "
                             "of the codes of ufixed:8:8\n")


def test_value_without_a_code_writes_no_output(tmp_path):
    np.save(tmp_path / "b.npy", NUMERATOR)
    np.save(tmp_path / "x.npy", q15_signal(50) / 2.0 ** 15)
    result = run("filter", tmp_path / "b.npy", tmp_path / "x.npy", "-o", tmp_path / "y.hex", "--output-codes",
                 "fixed:24:20", "--zf", tmp_path / "zf.npy", check=2)
    assert result.stderr.startswith(f"brovatil: {tmp_path}/y.hex: element (")
    assert "is not a multiple of 2^-20, the step of fixed:24:20\n" in result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["b.npy", "x.npy"]
    # A code file needs its format.
    result = run("filter", tmp_path / "b.npy", tmp_path / "x.npy", "-o", tmp_path / "y.hex", check=2)
    assert result.stderr == f"brovatil: {tmp_path}/y.hex: a code file; give the format of its codes with " \
                            "--output-codes FORMAT\n"


@pytest.mark.parametrize("arguments, message", [
    (["filter", "-o", "y.hex"],
     "brovatil: y.hex: a code file; give the format of its codes with --output-codes FORMAT"),
    (["trace", "--counts", "c.bin"], "brovatil: c.bin: --counts writes values, to a .npy or .csv file"),
    (["filter", "-o", "y.txt", "--output-codes", "fixed:8:0"], "y.txt: unknown file type"),
    (["filter", "--output-codes", "fixed:8:0"], "--output-codes requires --out"),
    (["trace", "--samples", "1:2"], "--samples requires --dump"),
])
def test_outputs_are_checked_before_the_run(tmp_path, arguments, message):
    np.save(tmp_path / "b.npy", NUMERATOR)
    np.save(tmp_path / "x.npy", np.zeros(3))
    command, *rest = arguments
    result = run(command, tmp_path / "b.npy", tmp_path / "x.npy", *rest, cwd=tmp_path, check=2)
    assert message in result.stderr and result.stderr.count("\n") == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["b.npy", "x.npy"]


def test_compare_has_help():
    result = run("compare", "--help", check=0)
    for option in ["RTL", "GOLDEN", "--codes", "--latency", "--max-latency", "--golden", "--show"]:
        assert option in result.stdout


def test_words_above_64_bits_round_trip_as_text(tmp_path):
    np.save(tmp_path / "b.npy", NUMERATOR)
    np.save(tmp_path / "x.npy", q15_signal(40) / 2.0 ** 15)
    args = ["filter", tmp_path / "b.npy", tmp_path / "x.npy", "-q", "--sum", "fixed:80:30"]
    run(*args, "-o", tmp_path / "y.npy", check=0)
    run(*args, "-o", tmp_path / "y.bin", "--output-codes", "fixed:80:30", check=0)
    lines = hex_lines(tmp_path / "y.bin")
    assert {len(line) for line in lines} == {80}
    run("compare", tmp_path / "y.bin", tmp_path / "y.npy", "--codes", "fixed:80:30", check=0)
    result = run(*args, "-o", tmp_path / "y80.npy", "--output-codes", "fixed:80:30", check=2)
    assert "a .npy file holds integers of 64 bits at most: write .hex, .bin or .csv" in result.stderr


def test_coefficients_as_rom_images_and_a_c_array(tmp_path):
    np.save(tmp_path / "b.npy", np.array([0.5, -0.25, 0.0, 0.25, -0.5]))
    np.save(tmp_path / "x.npy", np.zeros(4))
    files = {ext: tmp_path / f"taps.{ext}" for ext in ["coe", "mif", "h", "hex"]}
    for path in files.values():
        run("filter", tmp_path / "b.npy", tmp_path / "x.npy", "-q", "--coefficient", "fixed:8:7",
            "--write-coefficients", path, check=0)
    assert files["coe"].read_text() == (
        "; 5 codes of fixed:8:7 (value = code * 2^-7), two's complement\n"
        "memory_initialization_radix=16;\nmemory_initialization_vector=\n40,\ne0,\n00,\n20,\nc0;\n")
    assert files["mif"].read_text() == (
        "-- 5 codes of fixed:8:7 (value = code * 2^-7), two's complement\nWIDTH=8;\nDEPTH=5;\n\n"
        "ADDRESS_RADIX=UNS;\nDATA_RADIX=HEX;\n\nCONTENT BEGIN\n\t0 : 40;\n\t1 : E0;\n\t2 : 00;\n\t3 : 20;\n"
        "\t4 : C0;\nEND;\n")
    assert files["h"].read_text() == (
        "/* 5 codes of fixed:8:7 (value = code * 2^-7), two's complement */\n#include <stdint.h>\n\n"
        "#define TAPS_LENGTH 5\n#define TAPS_FRACTION_BITS 7\n\n"
        "static const int8_t taps[5] = {\n    64,\n    -32,\n    0,\n    32,\n    -64,\n};\n")
    assert hex_lines(files["hex"]) == ["40", "e0", "00", "20", "c0"]
    result = run("filter", tmp_path / "b.npy", tmp_path / "x.npy", "--coefficient", "single",
                 "--write-coefficients", tmp_path / "t.coe", check=2)
    assert "stores no integer codes" in result.stderr
    assert not (tmp_path / "t.coe").exists()


@pytest.mark.parametrize("quantizers", [
    [],
    ["--sum", "fixed:10:8:floor:wrap", "--product", "fixed:12:10:nearest", "--multiplicand", "fixed:9:7:round"],
])
def test_dump_shows_every_step_and_its_last_sum_is_y(tmp_path, quantizers):
    np.save(tmp_path / "b.npy", NUMERATOR)
    np.save(tmp_path / "x.npy", q15_signal(80) / 2.0 ** 15)
    run("trace", tmp_path / "b.npy", tmp_path / "x.npy", *quantizers, "-q", "-o", tmp_path / "y.npy",
        "--counts", tmp_path / "counts.npy", "--dump", tmp_path / "dump.csv", "--samples", "10:70", check=0)
    dump = np.genfromtxt(tmp_path / "dump.csv", delimiter=",", names=True)
    y = np.load(tmp_path / "y.npy")
    counts = np.load(tmp_path / "counts.npy")[:, 0]
    assert dump.size == 60 * 4
    assert list(dump["sample"][::4]) == list(range(10, 70))
    assert list(dump["tap"][:4]) == [0, 1, 2, 3] and list(dump["mirror_tap"][:4]) == [6, 5, 4, 3]
    last = dump[3::4]
    assert same_bits(last["sum"], y[10:70])
    overflows = (dump["fold_overflow"] + dump["multiplicand_overflow"] + dump["product_overflow"]
                 + dump["sum_overflow"]).reshape(60, 4).sum(axis=1)
    assert list(overflows) == list(counts[10:70])
    sum_fraction = 30 if not quantizers else 8
    assert same_bits(dump["sum_code"] * 2.0 ** -sum_fraction, dump["sum"])
    assert np.isnan(dump["fold_code"][3::4]).all()  # the middle tap has no fold


def test_dump_refuses_bad_ranges_and_complex_input(tmp_path):
    np.save(tmp_path / "b.npy", NUMERATOR)
    np.save(tmp_path / "x.npy", np.zeros(10))
    np.save(tmp_path / "xc.npy", np.zeros(10) + 0.5j)
    args = ["trace", tmp_path / "b.npy", tmp_path / "x.npy", "--dump", tmp_path / "d.csv"]
    result = run(*args, "--samples", "5:11", check=2)
    assert result.stderr == ("brovatil: --samples: '5:11' is not a range A:B within the 10 samples of the signal "
                             "(A included, B excluded; A or B may be left out)\n")
    result = run("trace", tmp_path / "b.npy", tmp_path / "xc.npy", "--dump", tmp_path / "d.csv", check=2)
    assert "--dump: the dump covers real filters" in result.stderr
    assert not (tmp_path / "d.csv").exists()
    run(*args, "--samples", "7:", "-q", check=0)
    assert len((tmp_path / "d.csv").read_text().splitlines()) == 1 + 3 * 4


def test_dump_runs_at_the_precision_the_trace_installed(tmp_path):
    # Products of two 40-bit operands need 80 bits: the trace runs at an exact working precision
    # far above the quantizers' own 40 bits, and the dump must too.
    rng = np.random.default_rng(4)
    np.save(tmp_path / "b.npy", np.array([0.3, -0.7, 0.1, 0.0, -0.1, 0.7, -0.3]))
    np.save(tmp_path / "x.npy", rng.uniform(-1, 1, 30))
    run("trace", tmp_path / "b.npy", tmp_path / "x.npy", "--coefficient", "fixed:40:39", "--input", "fixed:40:39",
        "--multiplicand", "none", "--product", "none", "--sum", "none", "-q", "-o", tmp_path / "y.npy",
        "--dump", tmp_path / "dump.csv", check=0)
    dump = np.genfromtxt(tmp_path / "dump.csv", delimiter=",", names=True)
    assert same_bits(dump["sum"][3::4], np.load(tmp_path / "y.npy"))
    assert np.isnan(dump["sum_code"]).all()  # none stores no codes
