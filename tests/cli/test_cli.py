"""End-to-end tests of the brovatil command: files in, the plug-in, files and reports out.

Run with /usr/bin/python3 -m pytest tests/cli; the build tree is taken from BROVATIL_BUILD_DIR
(default /work/main/build/release) and must hold bin/brovatil and lib/brovatil.so.
"""
import os
import pty
import re
import resource
import signal as signals
import subprocess
import time
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

BUILD_DIR = Path(os.environ.get("BROVATIL_BUILD_DIR", "/work/main/build/release")).resolve()
COMMAND = BUILD_DIR / "bin" / "brovatil"
PLUGIN = BUILD_DIR / "lib" / "brovatil.so"
FAILING_PLUGIN = BUILD_DIR / "lib" / "kov_failing_plugin.so"

pytestmark = pytest.mark.skipif(not COMMAND.exists() or not PLUGIN.exists(),
                                reason=f"no brovatil command and plug-in in {BUILD_DIR}")
# The demo's guided part, the sweep and the report run the Python package of the same build tree
# (the sanitizer builds have none).
needs_python_package = pytest.mark.skipif(not (BUILD_DIR / "python" / "brovatil").is_dir(),
                                          reason=f"no Python package in {BUILD_DIR}")

# A 7-tap antisymmetric numerator; its values are not multiples of 2^-15, so the default coefficient
# quantizer (fixed:16:15, floor) changes them.
NUMERATOR = np.array([-0.3, 0.0, -0.6, 0.0, 0.6, 0.0, 0.3])


def run(*args, env=None, cwd=None, check=None):
    """Runs the command; `check` is the exit status expected (None: not checked)."""
    environment = dict(os.environ)
    environment.pop("BROVATIL_PLUGIN", None)
    environment.update(env or {})
    result = subprocess.run([str(COMMAND), *map(str, args)], capture_output=True, text=True, env=environment,
                            cwd=cwd)
    if check is not None:
        assert result.returncode == check, result.stderr
    return result


def bits(array):
    """The array as raw bits, so that comparisons are exact (NaN and -0 included)."""
    array = np.ascontiguousarray(array)
    return array.dtype.str, array.shape, array.view(np.uint8).tobytes()


def same_bits(a, b):
    return bits(a) == bits(b)


def signal(rng, samples, channels=None, complex_values=False):
    shape = (samples,) if channels is None else (samples, channels)
    x = rng.uniform(-1, 1, shape)
    if complex_values:
        x = x + 1j * rng.uniform(-1, 1, shape)
    return x


# ---- an independent model of the default quantizers -----------------------------------------

def q15(value):
    """fixed:16:15 with floor and saturate, as an integer count of 2^-15."""
    code = int(np.floor(Fraction(value) * 2 ** 15))
    return min(max(code, -2 ** 15), 2 ** 15 - 1)


def exact_default_filter(b, x, zi):
    """The antisymmetric FIR under the default quantizers, in exact integer arithmetic.

    With Q15 coefficients and input, a fold fits fixed:17:15, a product fixed:33:30 and every sum
    fixed:40:30, so the defaults never round: y[m] = sum over k < P of b[k] (s[k] - s[L-1-k]) plus
    b[P] s[P] for odd L, with s[j] = x[m-j] for j <= m and zi[j-m] for j > m.
    """
    length, (samples, channels) = len(b), x.shape
    bq = [q15(v) for v in b]
    pairs = length // 2
    y = np.zeros((samples, channels))
    zf = np.zeros((length, channels))
    for c in range(channels):
        xq = [q15(v) for v in x[:, c]]
        # zi values are multiples of 2^-15 here, so they are their own Q15 codes.
        state = [int(Fraction(v) * 2 ** 15) for v in zi[:, c]]
        for m in range(samples):
            s = [xq[m - j] if j <= m else state[j - m] for j in range(length)]
            acc = sum(bq[k] * (s[k] - s[length - 1 - k]) for k in range(pairs))
            if length % 2:
                acc += bq[pairs] * s[pairs]
            y[m, c] = float(Fraction(acc, 2 ** 30))
        for j in range(length):
            if j == 0:
                code = xq[samples - 1] if samples else state[0]
            else:
                code = xq[samples - j] if samples - j >= 0 else state[j - samples]
            zf[j, c] = float(Fraction(code, 2 ** 15))
    return y, zf


@pytest.mark.parametrize("fmt", ["npy", "csv"])
@pytest.mark.parametrize("channels", [1, 3])
def test_filter_equals_exact_model_of_default_quantizers(tmp_path, fmt, channels):
    rng = np.random.default_rng(7)
    x = signal(rng, 200, channels)
    zi = np.floor(rng.uniform(-1, 1, (len(NUMERATOR), channels)) * 2 ** 15) / 2 ** 15
    files = {}
    for name, value in [("b", NUMERATOR), ("x", x), ("zi", zi)]:
        files[name] = tmp_path / f"{name}.{fmt}"
        if fmt == "npy":
            np.save(files[name], value)
        else:
            np.savetxt(files[name], value, delimiter=",", fmt="%.17g")
    run("filter", files["b"], files["x"], "--zi", files["zi"], "-o", tmp_path / "y.npy", "--zf",
        tmp_path / "zf.npy", check=0)
    y_model, zf_model = exact_default_filter(NUMERATOR, x.reshape(200, channels), zi)
    assert same_bits(np.load(tmp_path / "y.npy").reshape(200, channels), y_model)
    assert same_bits(np.load(tmp_path / "zf.npy"), zf_model)


# ---- blocks ---------------------------------------------------------------------------------

NARROW = ["--sum", "fixed:12:11", "--product", "fixed:14:12:round:wrap", "--multiplicand", "fixed:10:8:convergent",
          "--output", "fixed:10:9:nearest"]

VARIANTS = {
    # name: (numerator, signal, zi or None)
    "real": (NUMERATOR, lambda rng: signal(rng, 101, 2), None),
    "real_one_channel_1d": (NUMERATOR, lambda rng: signal(rng, 101), None),
    "complex_signal": (NUMERATOR, lambda rng: signal(rng, 101, 2, True), None),
    "complex_numerator": (NUMERATOR * (1 - 0.5j), lambda rng: signal(rng, 101, 2), None),
    "complex_state_only": (NUMERATOR, lambda rng: signal(rng, 101, 2),
                           lambda rng: signal(rng, 7, 2, True)),
    "even_length": (np.array([0.5, -0.25, 0.25, -0.5]), lambda rng: signal(rng, 101, 2), None),
}


def write_variant(tmp_path, name):
    rng = np.random.default_rng(11)
    numerator, make_signal, make_zi = VARIANTS[name]
    np.save(tmp_path / "b.npy", numerator)
    x = make_signal(rng)
    np.save(tmp_path / "x.npy", x)
    args = [tmp_path / "b.npy", tmp_path / "x.npy"]
    if make_zi is not None:
        np.save(tmp_path / "zi.npy", make_zi(rng))
        args += ["--zi", tmp_path / "zi.npy"]
    return args, x


@pytest.mark.parametrize("variant", VARIANTS)
def test_filter_in_blocks_is_bit_identical_to_one_call(tmp_path, variant):
    args, x = write_variant(tmp_path, variant)
    outputs = {}
    for block in [1, 7, 100, 101, 65536]:
        y, zf = tmp_path / f"y{block}.npy", tmp_path / f"zf{block}.npy"
        result = run("filter", *args, *NARROW, "--block-size", block, "-o", y, "--zf", zf, check=0)
        outputs[block] = (y.read_bytes(), zf.read_bytes(), result.stdout.splitlines()[1:])
    for block, output in outputs.items():
        assert output == outputs[65536], f"block size {block}"
    assert np.load(tmp_path / "y1.npy").shape == x.shape
    # The narrow formats did overflow and round, so the comparison covered quantizer activity.
    assert re.search(r"^sum .* [1-9]\d* \(", outputs[1][2][-1])


def test_filter_and_trace_on_any_number_of_threads_are_bit_identical(tmp_path):
    rng = np.random.default_rng(10)
    np.save(tmp_path / "b.npy", NUMERATOR)
    np.save(tmp_path / "x.npy", signal(rng, 30000, 2) * 4)
    args = [tmp_path / "b.npy", tmp_path / "x.npy", *NARROW]
    outputs = {}
    for name, options, env in [("one", ["--threads", "1"], None), ("three", ["--threads", "3"], None),
                               ("variable", [], {"BROVATIL_THREADS": "5"}), ("default", [], None)]:
        files = [tmp_path / f"{kind}-{name}.npy" for kind in ("y", "zf", "ty", "h", "c")]
        filtered = run("filter", *args, *options, "-o", files[0], "--zf", files[1], env=env, check=0)
        traced = run("trace", *args, *options, "-o", files[2], "--history", files[3], "--counts", files[4],
                     env=env, check=0)
        outputs[name] = ([f.read_bytes() for f in files], filtered.stdout.splitlines()[1:],
                         traced.stdout.splitlines()[1:])
    for name, output in outputs.items():
        assert output == outputs["one"], name
    assert re.search(r"^sum .* [1-9]\d* \(", outputs["one"][1][-1])
    bad = run("filter", *args, env={"BROVATIL_THREADS": "lots"}, check=1)
    assert bad.stderr == ("Error: BROVATIL_THREADS=lots is not a thread count; expected a whole number "
                          "from 1 to 1024, or 0 for every core.\n")


@pytest.mark.parametrize("variant", VARIANTS)
def test_trace_in_blocks_is_bit_identical_to_one_call(tmp_path, variant):
    args, _ = write_variant(tmp_path, variant)
    outputs = {}
    for block in [1, 10, 101]:
        files = [tmp_path / f"{kind}{block}.npy" for kind in ("y", "h", "c")]
        result = run("trace", *args, *NARROW, "--block-size", block, "-o", files[0], "--history", files[1],
                     "--counts", files[2], check=0)
        outputs[block] = ([f.read_bytes() for f in files], result.stdout.splitlines()[1:])
    assert outputs[1] == outputs[101]
    assert outputs[10] == outputs[101]


def test_trace_agrees_with_filter_on_channel_zero(tmp_path):
    args, x = write_variant(tmp_path, "real")
    run("filter", *args, *NARROW, "-o", tmp_path / "y.npy", "--zf", tmp_path / "zf.npy", check=0)
    result = run("trace", *args, *NARROW, "-o", tmp_path / "yt.npy", "--history", tmp_path / "h.npy", "--counts",
                 tmp_path / "c.npy", check=0)
    y, zf = np.load(tmp_path / "y.npy"), np.load(tmp_path / "zf.npy")
    yt, history, counts = (np.load(tmp_path / f) for f in ("yt.npy", "h.npy", "c.npy"))
    assert same_bits(yt[:, 0], y[:, 0])
    assert same_bits(yt[:, 1], np.zeros(len(x)))
    assert history.shape == (7, len(x) + 1) and counts.shape == (len(x), 1)
    assert same_bits(history[:, 0], np.zeros(7))
    assert same_bits(history[:, -1], zf[:, 0])
    # After sample j, state elements 0 and 1 both hold the (input-quantized) sample j.
    assert same_bits(history[0, 1:], history[1, 1:])
    assert "trace mode filters channel 0 only: column 1 of Y is zero" in result.stdout

    summary = re.search(r"overflows in the multiplicand, product and sum quantizers: (\d+) in (\d+) of (\d+) samples; "
                        r"first at sample (\d+); worst sample (\d+) \((\d+) overflows\)", result.stdout)
    assert summary, result.stdout
    total, with_overflow, samples, first, worst, worst_count = map(int, summary.groups())
    c = counts[:, 0]
    assert (total, with_overflow, samples) == (int(c.sum()), int((c > 0).sum()), len(x))
    assert first == int(np.flatnonzero(c)[0])
    assert (worst, worst_count) == (int(np.argmax(c)), int(c.max()))
    rows = {line.split()[0]: line for line in result.stdout.splitlines()}
    active = sum(int(re.search(r"(\d+) \(\d+/\d+\)", rows[name]).group(1)) for name in ("multiplicand", "product", "sum"))
    assert active == total


def test_trace_without_overflow_says_so(tmp_path):
    args, x = write_variant(tmp_path, "real_one_channel_1d")
    result = run("trace", *args, check=0)
    assert f"overflows in the multiplicand, product and sum quantizers: none in {len(x)} samples" in result.stdout


# ---- formats ----------------------------------------------------------------------------------

def test_every_input_layout_gives_the_same_output(tmp_path):
    rng = np.random.default_rng(3)
    x = signal(rng, 50, 2, complex_values=True)
    np.save(tmp_path / "b.npy", NUMERATOR)
    np.savetxt(tmp_path / "b_row.csv", NUMERATOR[None, :], delimiter=",", fmt="%.17g")
    np.save(tmp_path / "x_c.npy", x)
    np.save(tmp_path / "x_f.npy", np.asfortranarray(x))
    for version in [(1, 0), (2, 0), (3, 0)]:
        with open(tmp_path / f"x_v{version[0]}.npy", "wb") as f:
            np.lib.format.write_array(f, x, version=version)
    np.savetxt(tmp_path / "x.csv", x, delimiter=",", fmt="%.17g")  # numpy's ' (a+bj)' form
    with open(tmp_path / "x_python.csv", "w") as f:
        f.write("".join(",".join(repr(complex(v)) for v in row) + "\n" for row in x))
    reference = None
    for b in ["b.npy", "b_row.csv"]:
        for xs in ["x_c.npy", "x_f.npy", "x_v1.npy", "x_v2.npy", "x_v3.npy", "x.csv", "x_python.csv"]:
            out = tmp_path / f"y_{b}_{xs}.npy"
            run("filter", tmp_path / b, tmp_path / xs, "-o", out, check=0)
            if reference is None:
                reference = out.read_bytes()
            assert out.read_bytes() == reference, (b, xs)


def test_outputs_read_back_exactly_in_numpy(tmp_path):
    args, x = write_variant(tmp_path, "complex_signal")
    run("filter", *args, *NARROW, "-o", tmp_path / "y.npy", "--zf", tmp_path / "zf.npy", check=0)
    run("filter", *args, *NARROW, "-o", tmp_path / "y.csv", "--zf", tmp_path / "zf.csv", check=0)
    y = np.load(tmp_path / "y.npy")
    assert y.dtype == np.complex128 and y.shape == x.shape
    # .npy output is byte for byte what numpy itself writes.
    with open(tmp_path / "numpy.npy", "wb") as f:
        np.save(f, y)
    assert (tmp_path / "numpy.npy").read_bytes() == (tmp_path / "y.npy").read_bytes()
    # .csv output reads back to the same doubles.
    assert same_bits(np.loadtxt(tmp_path / "y.csv", delimiter=",", dtype=complex), y)
    assert same_bits(np.loadtxt(tmp_path / "zf.csv", delimiter=",", dtype=complex), np.load(tmp_path / "zf.npy"))


def test_real_inputs_give_real_outputs_with_the_signal_dimensions(tmp_path):
    for variant, shape in [("real", (101, 2)), ("real_one_channel_1d", (101,))]:
        args, _ = write_variant(tmp_path, variant)
        run("filter", *args, "-o", tmp_path / "y.npy", "--zf", tmp_path / "zf.npy", check=0)
        y, zf = np.load(tmp_path / "y.npy"), np.load(tmp_path / "zf.npy")
        assert (y.dtype, y.shape) == (np.float64, shape)
        assert (zf.dtype, zf.shape) == (np.float64, (7, 1 if len(shape) == 1 else shape[1]))


def test_final_state_continues_a_split_signal(tmp_path):
    rng = np.random.default_rng(5)
    x = signal(rng, 90, 2)
    np.save(tmp_path / "b.npy", NUMERATOR)
    np.save(tmp_path / "x.npy", x)
    np.save(tmp_path / "x1.npy", x[:40])
    np.save(tmp_path / "x2.npy", x[40:])
    b = tmp_path / "b.npy"
    run("filter", b, tmp_path / "x.npy", *NARROW, "-o", tmp_path / "y.npy", check=0)
    run("filter", b, tmp_path / "x1.npy", *NARROW, "-o", tmp_path / "y1.npy", "--zf", tmp_path / "zf1.csv", check=0)
    run("filter", b, tmp_path / "x2.npy", *NARROW, "--zi", tmp_path / "zf1.csv", "-o", tmp_path / "y2.npy", check=0)
    joined = np.concatenate([np.load(tmp_path / "y1.npy"), np.load(tmp_path / "y2.npy")])
    assert same_bits(joined, np.load(tmp_path / "y.npy"))


# ---- the three quantizers the command applies itself -------------------------------------------

def test_coefficient_input_and_output_quantizers_are_applied(tmp_path):
    args, x = write_variant(tmp_path, "real")
    run("filter", *args, "--output", "fixed:8:6", "-o", tmp_path / "y.npy", check=0)
    y = np.load(tmp_path / "y.npy")
    assert np.all(y * 64 == np.floor(y * 64)) and y.min() >= -2 and y.max() <= 127 / 64
    # Quantizing b and x ourselves and passing them through `none` gives the same Y.
    np.save(tmp_path / "bq.npy", np.floor(NUMERATOR * 2 ** 15) / 2 ** 15)
    np.save(tmp_path / "xq.npy", np.floor(x * 2 ** 15) / 2 ** 15)
    run("filter", *args, "-o", tmp_path / "y_default.npy", check=0)
    run("filter", tmp_path / "bq.npy", tmp_path / "xq.npy", "--coefficient", "none", "--input", "none", "-o",
        tmp_path / "y_none.npy", check=0)
    assert (tmp_path / "y_default.npy").read_bytes() == (tmp_path / "y_none.npy").read_bytes()
    run("filter", *args, "--coefficient", "none", "-o", tmp_path / "y_raw.npy", check=0)
    assert (tmp_path / "y_raw.npy").read_bytes() != (tmp_path / "y_default.npy").read_bytes()


def test_summary_counts_every_quantizer(tmp_path):
    args, x = write_variant(tmp_path, "real")
    result = run("filter", *args, check=0)
    lines = result.stdout.splitlines()
    assert lines[0] == (f"brovatil filter: 7 coefficients, 101 samples, 2 channels, 1 call (blocks of up to 65536 "
                        f"samples), plug-in {PLUGIN}")
    table = {line.split()[0]: line.split() for line in lines[2:]}
    assert table["coefficient"][1:3] == ["fixed:16:15:floor:saturate", "7"]
    assert table["input"][1:3] == ["fixed:16:15:floor:saturate", str(x.size)]
    assert table["output"][1:3] == ["none", str(x.size)]
    # Per sample: 3 folds, 4 multiplications (3 pairs and the middle tap), 4 accumulations.
    assert table["multiplicand"][2] == str(4 * x.size)
    assert table["product"][2] == str(4 * x.size)
    assert table["sum"][2] == str((3 + 4) * x.size)
    assert table["input"][7:9] == [repr(x.min()), repr(x.max())]


@pytest.mark.parametrize("command", ["filter", "trace"])
def test_every_step_is_exact_unless_run_as_called(tmp_path, command):
    # The fold 1 - 2^-60 needs 62 bits; at the quantizers' 53 it rounds to 1 before the sum
    # quantizer floors it.
    np.save(tmp_path / "b.npy", np.array([1.0, -1.0]))
    np.save(tmp_path / "x.npy", np.array([1.0]))
    np.save(tmp_path / "zi.npy", np.array([0.0, 2.0 ** -60]))
    args = [command, tmp_path / "b.npy", tmp_path / "x.npy", "--zi", tmp_path / "zi.npy", "-o", tmp_path / "y.npy",
            "--coefficient", "none", "--input", "none"]
    for role in ("multiplicand", "product", "sum"):
        args += [f"--{role}", "fixed:53:51"]
    exact = run(*args, check=0).stdout.splitlines()
    assert np.load(tmp_path / "y.npy").tolist() == [1 - 2.0 ** -51]
    assert exact[1] == "working precision 62 bits: every fold, product and sum is exact before it is quantized"
    rounded = run(*args, "--as-called", check=0).stdout.splitlines()
    assert np.load(tmp_path / "y.npy").tolist() == [1.0]
    assert rounded[1] == ("working precision 53 bits (as called: the widest quantizer's; a value that needs more "
                          "bits is rounded to nearest before it is quantized)")


def built_with_address_sanitizer():
    return "libasan" in subprocess.run(["ldd", str(COMMAND)], capture_output=True, text=True).stdout


@pytest.mark.skipif(built_with_address_sanitizer(), reason="AddressSanitizer cannot run under an address-space limit")
def test_running_out_of_memory_in_multiple_precision_ends_cleanly(tmp_path):
    # A block of 65536 samples at 65,535 bits needs about 540 MB per number array: under a 1 GiB
    # address space the trace runs out of memory, which must end the command with the host's
    # message, not inside GMP, and leave no temporary file.
    import resource

    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

    np.save(tmp_path / "b.npy", np.array([0.5, 0.25, 0.0, -0.25, -0.5]))
    np.save(tmp_path / "x.npy", np.random.default_rng(5).uniform(-1, 1, 100_000))
    wide = "fixed:65535:65000"
    result = subprocess.run([str(COMMAND), "trace", str(tmp_path / "b.npy"), str(tmp_path / "x.npy"),
                             "-o", str(tmp_path / "y.npy"), "--counts", str(tmp_path / "c.npy"),
                             "--multiplicand", wide, "--product", wide, "--sum", wide],
                            capture_output=True, text=True, preexec_fn=limit_address_space)
    assert (result.returncode, result.stderr) == (1, "Error: Out of memory.\n")
    assert sorted(path.name for path in tmp_path.iterdir()) == ["b.npy", "x.npy"]


# ---- plug-in choice -----------------------------------------------------------------------------

def test_plugin_is_found_beside_the_command_and_can_be_overridden(tmp_path):
    args, _ = write_variant(tmp_path, "real")
    assert f"plug-in {PLUGIN}" in run("filter", *args, check=0).stdout
    missing = tmp_path / "nowhere.so"
    result = run("filter", *args, env={"BROVATIL_PLUGIN": str(missing)}, check=1)
    assert result.stderr.startswith(f'brovatil: Cannot load plug-in "{missing}"')
    # --plugin wins over the environment.
    assert f"plug-in {PLUGIN}" in run("filter", *args, "--plugin", PLUGIN, env={"BROVATIL_PLUGIN": str(missing)},
                                      check=0).stdout


def test_host_error_leaves_no_output_behind(tmp_path):
    args, _ = write_variant(tmp_path, "real")
    (tmp_path / "y.npy").write_bytes(b"old")
    before = sorted(p.name for p in tmp_path.iterdir())
    result = run("filter", *args, "--sum", "fixed:12:11:floor:error", "-o", tmp_path / "y.npy", "--zf",
                 tmp_path / "zf.npy", check=1)
    assert re.fullmatch(r"Error: Overflow in quantizer fixed:12:11:floor:error: value \S+ is outside "
                        r"\[-1, 0\.99951171875\]\.\n", result.stderr)
    assert result.stdout == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    assert (tmp_path / "y.npy").read_bytes() == b"old"
    if FAILING_PLUGIN.exists():
        result = run("filter", *args, "--plugin", FAILING_PLUGIN, "-o", tmp_path / "y.npy", check=1)
        assert result.stderr == "Error: failing plugin: no mode for this input count.\n"
        assert sorted(p.name for p in tmp_path.iterdir()) == before


# ---- bad input ----------------------------------------------------------------------------------

def bad_input_cases():
    """(name, arguments, exit status, the one line on stderr); FILE stands for the test's folder."""
    return [
        ("no_command", [], 2, "brovatil: A subcommand is required (see 'brovatil --help')"),
        ("unknown_command", ["filtre"], 2,
         "brovatil: unknown command 'filtre'; expected filter, trace, compare, demo, sweep or report (see 'brovatil "
         "--help')"),
        ("missing_signal", ["filter", "D/b.npy"], 2,
         "brovatil filter: signal is required (see 'brovatil filter --help')"),
        ("unknown_option", ["filter", "D/b.npy", "D/x.npy", "--bogus"], 2,
         "brovatil filter: The following argument was not expected: --bogus (see 'brovatil filter --help')"),
        ("missing_file", ["filter", "D/b.npy", "D/none.npy"], 2,
         "brovatil: D/none.npy: cannot open: No such file or directory"),
        ("wrong_extension", ["filter", "D/b.txt", "D/x.npy"], 2,
         "brovatil filter: numerator: D/b.txt: unknown file type; expected a name ending in .npy or .csv "
         "(see 'brovatil filter --help')"),
        ("malformed_npy", ["filter", "D/b.npy", "D/text.npy"], 2,
         "brovatil: D/text.npy: not a .npy file (it does not start with the .npy magic string)"),
        ("malformed_csv", ["filter", "D/b.npy", "D/bad.csv"], 2,
         "brovatil: D/bad.csv: line 2, column 2: 'x' is not a number; expected a real like -0.5 or 1e-3, or a "
         "complex like 0.5-0.25j"),
        ("float32_npy", ["filter", "D/b.npy", "D/x32.npy"], 2,
         "brovatil: D/x32.npy: unsupported dtype '<f4'; expected float64 '<f8' or complex128 '<c16'"),
        ("three_dimensional", ["filter", "D/b.npy", "D/x3d.npy"], 2,
         "brovatil: D/x3d.npy: array of shape (2, 2, 2) has 3 dimensions; expected 1-D or 2-D"),
        ("matrix_numerator", ["filter", "D/x.npy", "D/x.npy"], 2,
         "brovatil: D/x.npy: coefficients of 20 by 2 elements; expected a vector (one row or one column)"),
        ("wrong_zi_rows", ["filter", "D/b.npy", "D/x.npy", "--zi", "D/zi_short.npy"], 2,
         "brovatil: D/zi_short.npy: initial state of 6 by 2 elements; expected 7 by 2 (the 7 coefficients of "
         "D/b.npy by the 2 channels of D/x.npy)"),
        ("bad_quantizer", ["filter", "D/b.npy", "D/x.npy", "--product", "fixed:16"], 2, None),
        ("bad_block_size", ["filter", "D/b.npy", "D/x.npy", "--block-size", "0"], 2,
         "brovatil filter: --block-size: expected a positive whole number of samples, got 0 "
         "(see 'brovatil filter --help')"),
        ("no_threads", ["filter", "D/b.npy", "D/x.npy", "--threads", "0"], 2,
         "brovatil filter: --threads: expected a whole number of threads from 1 to 1024, got 0 "
         "(see 'brovatil filter --help')"),
        ("output_directory_missing", ["filter", "D/b.npy", "D/x.npy", "-o", "D/no/y.npy"], 2,
         "brovatil: D/no/y.npy: cannot create output file: No such file or directory"),
        ("same_output_twice", ["filter", "D/b.npy", "D/x.npy", "-o", "D/y.npy", "--zf", "D/y.npy"], 2,
         "brovatil: --zf and -o name the same file D/y.npy"),
        ("trace_without_channels", ["trace", "D/b.npy", "D/x0.npy", "-o", "D/y.npy"], 2,
         "brovatil: D/x0.npy: signal of 20 by 0 elements has no channels; expected at least one channel (column)"),
        ("filter_without_channels", ["filter", "D/b.npy", "D/x0.npy", "-o", "D/y.npy"], 2,
         "brovatil: D/x0.npy: signal of 20 by 0 elements has no channels; expected at least one channel (column)"),
        ("empty_numerator_csv", ["filter", "D/empty.csv", "D/x.npy", "-o", "D/y.npy"], 2,
         "brovatil: D/empty.csv: holds no coefficients; expected a vector of at least one coefficient"),
        ("empty_numerator_npy", ["trace", "D/b0.npy", "D/x.npy"], 2,
         "brovatil: D/b0.npy: holds no coefficients; expected a vector of at least one coefficient"),
        ("empty_signal_csv", ["filter", "D/b.npy", "D/empty.csv", "-o", "D/y.npy"], 2,
         "brovatil: D/empty.csv: holds no samples; expected a signal of at least one sample (row)"),
        ("signal_without_samples", ["trace", "D/b.npy", "D/x_rows0.npy"], 2,
         "brovatil: D/x_rows0.npy: holds no samples; expected a signal of at least one sample (row)"),
        ("csv_with_a_nul", ["filter", "D/b.npy", "D/nul.csv"], 2,
         "brovatil: D/nul.csv: line 1, column 2: '2\\x00junk' is not a number; expected a real like -0.5 or 1e-3, "
         "or a complex like 0.5-0.25j"),
        ("demo_negative_seed", ["demo", "--seed", "-1"], 2,
         "brovatil demo: --seed: expected a whole number from 0 to 18446744073709551615, got -1 "
         "(see 'brovatil demo --help')"),
        ("demo_seed_beyond_64_bits", ["demo", "--seed", str(2**64)], 2,
         "brovatil demo: --seed: expected a whole number from 0 to 18446744073709551615, got 18446744073709551616 "
         "(see 'brovatil demo --help')"),
        ("demo_seed_not_whole", ["demo", "--seed", "1.5"], 2,
         "brovatil demo: --seed: expected a whole number from 0 to 18446744073709551615, got 1.5 "
         "(see 'brovatil demo --help')"),
        ("demo_even_length", ["demo", "--length", "30"], 2,
         "brovatil: --length: expected an odd filter length of at least 3, got 30"),
        ("demo_bad_signal", ["demo", "--signal", "noise"], 2,
         "brovatil demo: --signal: noise not in {sines,chirp} (see 'brovatil demo --help')"),
        ("demo_bad_narrow_sum", ["demo", "--narrow-sum", "fixed:12:11:floor:inf"], 2, None),
        ("demo_report_not_html", ["demo", "--report", "D/report.txt"], 2,
         "brovatil: --report: expected a file name ending in .html, got 'D/report.txt'"),
    ]


@pytest.mark.parametrize("name,arguments,status,message", bad_input_cases(), ids=[c[0] for c in bad_input_cases()])
def test_bad_input_is_refused_in_one_line(tmp_path, name, arguments, status, message):
    np.save(tmp_path / "b.npy", NUMERATOR)
    np.save(tmp_path / "x.npy", np.zeros((20, 2)))
    np.save(tmp_path / "x0.npy", np.zeros((20, 0)))
    np.save(tmp_path / "x32.npy", np.zeros(3, dtype=np.float32))
    np.save(tmp_path / "x3d.npy", np.zeros((2, 2, 2)))
    np.save(tmp_path / "zi_short.npy", np.zeros((6, 2)))
    (tmp_path / "b.txt").write_text("1\n")
    (tmp_path / "text.npy").write_text("1,2\n")
    (tmp_path / "bad.csv").write_text("1,2\n3,x\n")
    (tmp_path / "empty.csv").write_text("")
    (tmp_path / "nul.csv").write_bytes(b"1,2\0junk\n")
    np.save(tmp_path / "b0.npy", np.zeros(0))
    np.save(tmp_path / "x_rows0.npy", np.zeros((0, 2)))
    before = sorted(p.name for p in tmp_path.iterdir())
    result = run(*[a.replace("D/", f"{tmp_path}/") for a in arguments], check=status)
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    if message is not None:
        assert lines[0] == message.replace("D/", f"{tmp_path}/")
    assert result.stdout == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def test_bad_quantizer_text_quotes_it_and_says_what_is_allowed():
    result = run("filter", "b.npy", "x.npy", "--product", "fixed:16", check=2)
    assert result.stderr.startswith('brovatil filter: --product: Invalid quantizer "fixed:16"')
    assert result.stderr.endswith(" (see 'brovatil filter --help')\n")


# ---- help and progress --------------------------------------------------------------------------

@pytest.mark.parametrize("command", [[], ["filter"], ["trace"], ["demo"]])
def test_every_command_has_help(command):
    result = run(*command, "--help", check=0)
    if not command:
        assert result.stdout.startswith("Bit-true simulator of quantized antisymmetric FIR filters.\n")
    assert f"Usage: {' '.join(['brovatil', *command])} [OPTIONS]" in result.stdout
    assert result.stderr == ""
    for option in {"filter": ["--zi", "--zf", "-o", "--block-size", "--sum", "--plugin"],
                   "trace": ["--history", "--counts", "--block-size", "--multiplicand"],
                   "demo": ["--length", "--window", "--signal", "--samples", "--seed", "--narrow-sum"]}.get(
            command[0] if command else "", ["filter", "trace", "demo"]):
        assert option in result.stdout


def run_with_terminal_stderr(*args):
    main, secondary = pty.openpty()
    try:
        result = subprocess.run([str(COMMAND), *map(str, args)], stdout=subprocess.PIPE, stderr=secondary)
        os.close(secondary)
        secondary = -1
        chunks = []
        while True:
            try:
                chunk = os.read(main, 65536)
            except OSError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return result.returncode, b"".join(chunks).decode()
    finally:
        os.close(main)
        if secondary >= 0:
            os.close(secondary)


def test_progress_bar_only_on_a_terminal(tmp_path):
    args, _ = write_variant(tmp_path, "real")
    status, terminal = run_with_terminal_stderr("filter", *args, "--block-size", 10)
    assert status == 0
    assert "brovatil filter [" in terminal and "100%  101/101 samples" in terminal
    assert run("filter", *args, "--block-size", 10, check=0).stderr == ""
    status, quiet = run_with_terminal_stderr("filter", *args, "--block-size", 10, "-q")
    assert (status, quiet) == (0, "")


# ---- demo ---------------------------------------------------------------------------------------

def demo_numbers(stdout):
    sqnr = [float(v) for v in re.findall(r"SQNR [^:]*:\s+(-?[\d.]+) dB", stdout)]
    narrow = re.search(r"overflows \(multiplicand, product, sum\): (\d+) in (\d+) of (\d+) samples", stdout)
    return sqnr, narrow


@needs_python_package
def test_demo_reports_computed_numbers(tmp_path):
    result = run("demo", check=0, cwd=tmp_path)
    sqnr, narrow = demo_numbers(result.stdout)
    assert len(sqnr) == 4, result.stdout
    fixed, against_quantized_b, coefficients_only, narrow_sqnr = sqnr
    assert narrow_sqnr < fixed and fixed <= coefficients_only
    assert narrow and int(narrow.group(3)) == 4096
    # The narrow run's overflow total is its sum quantizer's count (the other two are as wide as before).
    narrow_table = result.stdout.split("Narrow accumulator")[1]
    sum_row = [line for line in narrow_table.splitlines() if line.startswith("sum ")][0]
    assert sum_row.split()[1] == "fixed:12:11:floor:saturate"
    assert sum_row.split()[3] == narrow.group(1)
    assert re.search(r"narrowest without overflow: fixed:(\d+):30:floor:saturate; fixed:(\d+):30:floor:saturate "
                     r"overflows \d+ times", result.stdout)

    other = run("demo", "--seed", 2, check=0, cwd=tmp_path)
    assert demo_numbers(other.stdout)[0] != sqnr
    assert run("demo", check=0, cwd=tmp_path).stdout == result.stdout
    assert "report written: brovatil-demo.html" in result.stdout and (tmp_path / "brovatil-demo.html").is_file()


@needs_python_package
def test_demo_options_change_the_report(tmp_path):
    wide = run("demo", "--report", tmp_path / "wide.html", "--signal", "chirp", "--window", "blackman", "--length", 15, "--samples", 500,
               "--narrow-sum", "fixed:24:20", check=0).stdout
    assert "Hilbert transformer, 15 taps, Blackman window; the plug-in reads the first 8 coefficients" in wide
    assert "500 samples, linear chirp from 0.02 to 0.48 cycles/sample" in wide
    assert "sum fixed:24:20:floor:saturate (trace mode)" in wide
    ideal = run("demo", "--report", tmp_path / "ideal.html", "--coefficient", "none", "--input", "none", "--multiplicand", "none", "--product", "none",
                "--sum", "none", "--samples", 300, check=0).stdout
    assert "SQNR against the ideal filter:                       inf dB (no difference)" in ideal


def test_numerator_that_is_not_antisymmetric_is_noted(tmp_path):
    np.save(tmp_path / "sym.npy", np.array([0.1, 0.2, 0.3, 0.2, 0.1]))
    np.save(tmp_path / "x.npy", np.zeros(4))
    result = run("filter", tmp_path / "sym.npy", tmp_path / "x.npy", check=0)
    assert result.stderr == (f"brovatil filter: note: {tmp_path}/sym.npy is not antisymmetric: b[4] is not -b[0] "
                             f"(and 1 more pair); only b[0] to b[2] are read, the rest is taken as their negated "
                             f"mirror\n")
    assert run("filter", tmp_path / "sym.npy", tmp_path / "x.npy", "-q", check=0).stderr == ""
    np.save(tmp_path / "anti.npy", np.array([0.1, 0.2, 7.0, -0.2, -0.1]))
    assert run("filter", tmp_path / "anti.npy", tmp_path / "x.npy", check=0).stderr == ""


@pytest.mark.parametrize("class_name", ["VazeDuvizozi.Quantizer", "quantum.quantizer", "quantum.cquantizer",
                                        "quantum.unitquantizer"])
def test_every_quantizer_class_name_gives_the_same_result(tmp_path, class_name):
    args, _ = write_variant(tmp_path, "complex_signal")
    run("filter", *args, *NARROW, "-o", tmp_path / "default.npy", check=0)
    run("filter", *args, *NARROW, "--quantizer-class", class_name, "-o", tmp_path / "named.npy", check=0)
    assert (tmp_path / "named.npy").read_bytes() == (tmp_path / "default.npy").read_bytes()


# ---- the demo against an independent model -----------------------------------------------------

class MersenneTwister64:
    """The 64-bit Mersenne Twister (std::mt19937_64), whose output the C++ standard fixes."""

    def __init__(self, seed):
        self.state = [seed & (2 ** 64 - 1)]
        for i in range(1, 312):
            previous = self.state[-1]
            self.state.append((6364136223846793005 * (previous ^ (previous >> 62)) + i) & (2 ** 64 - 1))
        self.index = 312

    def __call__(self):
        if self.index == 312:
            for i in range(312):
                y = (self.state[i] & ~(2 ** 31 - 1) & (2 ** 64 - 1)) | (self.state[(i + 1) % 312] & (2 ** 31 - 1))
                value = self.state[(i + 156) % 312] ^ (y >> 1)
                if y & 1:
                    value ^= 0xB5026F5AA96619E9
                self.state[i] = value
            self.index = 0
        y = self.state[self.index]
        self.index += 1
        y ^= (y >> 29) & 0x5555555555555555
        y ^= (y << 17) & 0x71D67FFFEDA60000
        y ^= (y << 37) & 0xFFF7EEE000000000
        return (y ^ (y >> 43)) & (2 ** 64 - 1)


def test_mersenne_twister_model_matches_the_standard():
    engine = MersenneTwister64(5489)
    for _ in range(9999):
        engine()
    assert engine() == 9981545732273789042  # the value the C++ standard requires


def demo_model_inputs(length=31, samples=4096, seed=1, amplitude=0.9):
    """The demo's Hamming-windowed Hilbert transformer and its sum of three sines, as the command makes them."""
    import math
    middle = (length - 1) // 2
    h = [0.0] * length
    for n in range(middle):
        k = n - middle
        if k % 2 == 0:
            continue
        w = 0.54 - 0.46 * math.cos(2.0 * math.pi * n / (length - 1))
        h[n] = 2.0 / (math.pi * k) * w
        h[length - 1 - n] = -h[n]
    engine = MersenneTwister64(seed)
    uniform = lambda: (engine() >> 11) * 2.0 ** -53
    tones = []
    for _ in range(3):
        frequency = 0.05 + 0.4 * uniform()
        tones.append((frequency, 2.0 * math.pi * uniform()))
    x = []
    for n in range(samples):
        total = 0.0
        for frequency, phase in tones:
            total += math.sin(2.0 * math.pi * frequency * n + phase)
        x.append(amplitude / 3 * total)
    return h, x


def fixed_codes(values, fraction, word):
    codes = [math_floor(Fraction(v) * 2 ** fraction) for v in values]
    return [min(max(c, -2 ** (word - 1)), 2 ** (word - 1) - 1) for c in codes]


def math_floor(value):
    return value.numerator // value.denominator


def model_fixed_demo(b_codes, x_codes, sum_word, sum_fraction):
    """The demo's fixed-point run in integers of 2^-30: coefficients and input Q15, multiplicand
    fixed:17:15, product fixed:33:30 and the sum quantizer fixed:sum_word:sum_fraction, all floor and
    saturate. Returns y and the overflows of each sample."""
    assert sum_fraction <= 30
    length = len(b_codes)
    pairs = length // 2
    sum_step = 2 ** (30 - sum_fraction)

    def quantize(value30, step, word):
        code = value30 // step
        low, high = -2 ** (word - 1), 2 ** (word - 1) - 1
        return min(max(code, low), high) * step, code < low or code > high

    y, overflows = [], []
    for m in range(len(x_codes)):
        s = [x_codes[m - j] if j <= m else 0 for j in range(length)]
        count = 0
        acc = 0
        # (coefficient index, second operand in units of 2^-30, whether it is a fold to sum-quantize)
        taps = [(k, (s[k] - s[length - 1 - k]) * 2 ** 15, True) for k in range(pairs)]
        taps.append((pairs, s[pairs] * 2 ** 15, False))
        for k, value, is_fold in taps:
            if is_fold:
                value, over = quantize(value, sum_step, sum_word)
                count += over
            multiplicand, over = quantize(value, 2 ** 15, 17)
            count += over
            # Q15 coefficient times Q15 multiplicand: a Q30 product.
            product, over = quantize(b_codes[k] * (multiplicand // 2 ** 15), 1, 33)
            count += over
            acc, over = quantize(acc + product, sum_step, sum_word)
            count += over
        y.append(acc / 2 ** 30)
        overflows.append(count)
    return y, overflows


def model_double(b, x):
    """The plug-in's fold structure in double precision, which `none` quantizers leave as it is."""
    length, pairs = len(b), len(b) // 2
    y = []
    for m in range(len(x)):
        s = [x[m - j] if j <= m else 0.0 for j in range(length)]
        acc = 0.0
        for k in range(pairs):
            acc += b[k] * (s[k] - s[length - 1 - k])
        acc += b[pairs] * s[pairs]
        y.append(acc)
    return y


def sqnr(actual, reference):
    import math
    signal_power = sum(r * r for r in reference)
    noise_power = sum((a - r) ** 2 for a, r in zip(actual, reference))
    return 10 * math.log10(signal_power / noise_power)


@needs_python_package
def test_demo_report_matches_an_independent_model(tmp_path):
    report = run("demo", check=0, cwd=tmp_path).stdout
    h, x = demo_model_inputs()
    b_codes, x_codes = fixed_codes(h, 15, 16), fixed_codes(x, 15, 16)
    ideal = model_double(h, x)
    quantized_b = model_double([c / 2 ** 15 for c in b_codes], x)
    fixed, fixed_overflows = model_fixed_demo(b_codes, x_codes, 40, 30)
    narrow, narrow_overflows = model_fixed_demo(b_codes, x_codes, 12, 11)
    assert sum(fixed_overflows) == 0

    sqnr_values, narrow_summary = demo_numbers(report)
    expected = [sqnr(fixed, ideal), sqnr(fixed, quantized_b), sqnr(quantized_b, ideal), sqnr(narrow, ideal)]
    assert [f"{v:.2f}" for v in sqnr_values] == [f"{v:.2f}" for v in expected]

    counts = np.array(narrow_overflows)
    assert narrow_summary.groups() == (str(counts.sum()), str((counts > 0).sum()), "4096")
    assert (f"first at sample {np.flatnonzero(counts)[0]}, worst at sample {np.argmax(counts)} "
            f"({counts.max()} overflows)") in report

    # The narrowest accumulator with fraction length 30 that never overflows.
    word = 40
    while word > 1 and sum(model_fixed_demo(b_codes, x_codes, word - 1, 30)[1]) == 0:
        word -= 1
    first_overflows = sum(model_fixed_demo(b_codes, x_codes, word - 1, 30)[1])
    assert (f"narrowest without overflow: fixed:{word}:30:floor:saturate; fixed:{word - 1}:30:floor:saturate "
            f"overflows {first_overflows} times") in report


# ---- memory of long traces ----------------------------------------------------------------------

# Resident sizes under AddressSanitizer measure its shadow memory and quarantine, not the command.
UNDER_ASAN = "fsanitize=address" in ((BUILD_DIR / "CMakeCache.txt").read_text(errors="replace")
                                     if (BUILD_DIR / "CMakeCache.txt").exists() else "")
measures_memory = pytest.mark.skipif(UNDER_ASAN, reason="resident size under AddressSanitizer is the sanitizer's")


def peak_memory_of(*args):
    """Runs the command and returns its exit status and its peak resident size in bytes."""
    process = subprocess.Popen([str(COMMAND), *map(str, args)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    process.stderr.close()
    return process.returncode, usage.ru_maxrss * 1024


@measures_memory
@pytest.mark.parametrize("complex_values", [False, True], ids=["real", "complex"])
@pytest.mark.parametrize("with_history", [False, True], ids=["counts only", "with history"])
def test_trace_memory_does_not_grow_with_the_history(tmp_path, complex_values, with_history):
    """255 taps and 10^5 samples: the whole state history is 204 MB of doubles (408 MB complex),
    the signal and every per-sample output together under 10 MB. A trace keeps one block's
    history at a time (at most 2^20 states, 24 bytes each in the plug-in and its output, 48
    complex), and streams it to its file when it is asked for."""
    taps, samples = 255, 100_000
    rng = np.random.default_rng(4)
    b = np.zeros(taps)
    b[:taps // 2] = rng.uniform(-0.01, 0.01, taps // 2)
    b[taps // 2 + 1:] = -b[:taps // 2][::-1]
    np.save(tmp_path / "b.npy", b)
    np.save(tmp_path / "x.npy", signal(rng, samples, complex_values=complex_values))
    outputs = ["--counts", tmp_path / "c.npy"] + (["--history", tmp_path / "h.npy"] if with_history else [])
    status, peak = peak_memory_of("trace", tmp_path / "b.npy", tmp_path / "x.npy", *outputs, "-q")
    assert status == 0
    assert peak < 120 * 2**20, f"peak resident size {peak / 2**20:.0f} MiB"
    counts = np.load(tmp_path / "c.npy")
    assert counts.shape == (samples, 1)
    if with_history:
        history = np.load(tmp_path / "h.npy", mmap_mode="r")
        assert history.shape == (taps, samples + 1)
        assert history.dtype == (np.complex128 if complex_values else np.float64)


def test_streamed_history_equals_the_history_of_one_call(tmp_path):
    """Blocks of 1, 10 and 101 samples (the last call of one block shorter than the others) give the
    history the plug-in gives in one call, in .npy and in .csv."""
    args, _ = write_variant(tmp_path, "complex_signal")
    reference = None
    for block in [1, 10, 101]:
        for kind in ["npy", "csv"]:
            history = tmp_path / f"h{block}.{kind}"
            run("trace", *args, *NARROW, "--block-size", block, "--history", history, "-q", check=0)
            values = np.load(history) if kind == "npy" else np.loadtxt(history, delimiter=",", dtype=complex)
            if reference is None:
                reference = values
            assert same_bits(np.ascontiguousarray(values), np.ascontiguousarray(reference)), (block, kind)
    assert reference.shape == (7, 102)


@measures_memory
def test_demo_with_a_long_filter_stays_in_bounded_memory():
    # The command's own part: the guided part runs in the Python package, whose interpreter and
    # libraries alone take more than this bound.
    status, peak = peak_memory_of("demo", "--length", 401, "--samples", 8_000, "--summary-only")
    assert status == 0
    # Its trace in one call held 401 * 8001 states of 24 bytes (77 MB) and a copy of them (26 MB).
    assert peak < 64 * 2**20, f"peak resident size {peak / 2**20:.0f} MiB"


@needs_python_package
def test_demo_search_takes_an_overflow_in_error_mode_as_a_sum_that_does_not_fit(tmp_path):
    result = run("demo", "--sum", "fixed:40:30:floor:error", "--samples", 500, check=0, cwd=tmp_path)
    found = re.search(r"narrowest without overflow: fixed:(\d+):30:floor:error; fixed:(\d+):30:floor:error "
                      r"overflows\n", result.stdout)
    assert found, result.stdout
    assert int(found.group(2)) == int(found.group(1)) - 1
    saturating = run("demo", "--samples", 500, check=0, cwd=tmp_path).stdout
    assert f"narrowest without overflow: fixed:{found.group(1)}:30:floor:saturate;" in saturating


# ---- output files -------------------------------------------------------------------------------

def test_an_output_keeps_its_mode_and_is_written_through_a_link(tmp_path):
    args, _ = write_variant(tmp_path, "real")
    (tmp_path / "private.npy").write_bytes(b"old")
    os.chmod(tmp_path / "private.npy", 0o600)
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "linked.npy").write_bytes(b"old")
    (tmp_path / "link.npy").symlink_to("data/linked.npy")
    run("filter", *args, "-o", tmp_path / "private.npy", "--zf", tmp_path / "link.npy", "-q", check=0)
    assert os.stat(tmp_path / "private.npy").st_mode & 0o7777 == 0o600
    assert (tmp_path / "link.npy").is_symlink()
    assert np.load(tmp_path / "data" / "linked.npy").shape == (7, 2)
    assert np.load(tmp_path / "private.npy").shape == (101, 2)


def test_the_longest_file_name_can_be_an_output(tmp_path):
    args, _ = write_variant(tmp_path, "real")
    for length in [251, 255]:
        name = "y" * (length - 4) + ".npy"
        run("filter", *args, "-o", tmp_path / name, "-q", check=0)
        assert np.load(tmp_path / name).shape == (101, 2)


def temporary_files(directory):
    return sorted(p.name for p in directory.iterdir() if p.name.endswith(".tmp"))


def long_run_files(tmp_path):
    """A filter run of a second or more, so that a signal sent once its outputs are open finds it
    running even on a loaded machine: 31 taps, 6 * 10^6 samples (0.45 s for 2 * 10^6 on 15 cores)."""
    np.save(tmp_path / "b.npy", np.r_[np.linspace(0.1, 0.5, 15), 0.0, -np.linspace(0.1, 0.5, 15)[::-1]])
    np.save(tmp_path / "x.npy", np.random.default_rng(1).uniform(-1, 1, 6_000_000))
    return [tmp_path / "b.npy", tmp_path / "x.npy", "-o", tmp_path / "y.npy", "--zf", tmp_path / "zf.npy", "-q"]


@pytest.mark.parametrize("signal_number", [signals.SIGINT, signals.SIGTERM, signals.SIGHUP, signals.SIGQUIT,
                                           signals.SIGUSR1, signals.SIGUSR2, signals.SIGALRM, signals.SIGVTALRM,
                                           signals.SIGRTMIN], ids=lambda s: signals.Signals(s).name)
def test_a_signal_mid_run_leaves_no_temporary_file(tmp_path, signal_number):
    args = long_run_files(tmp_path)
    # No core file from SIGQUIT in the test's folder.
    process = subprocess.Popen([str(COMMAND), "filter", *map(str, args)], cwd=tmp_path,
                               preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
    while len(temporary_files(tmp_path)) < 2 and process.poll() is None:
        time.sleep(0.005)
    process.send_signal(signal_number)
    assert process.wait() == -signal_number
    assert temporary_files(tmp_path) == []
    assert not (tmp_path / "y.npy").exists() and not (tmp_path / "zf.npy").exists()


def test_sigpipe_mid_run_is_ignored(tmp_path):
    args = long_run_files(tmp_path)
    process = subprocess.Popen([str(COMMAND), "filter", *map(str, args)])
    while len(temporary_files(tmp_path)) < 2 and process.poll() is None:
        time.sleep(0.005)
    process.send_signal(signals.SIGPIPE)
    assert process.wait() == 0
    assert temporary_files(tmp_path) == []
    assert np.load(tmp_path / "y.npy").shape == (6_000_000,)


def test_a_file_size_limit_is_a_clear_write_error(tmp_path):
    args, _ = write_variant(tmp_path, "real")
    result = subprocess.run([str(COMMAND), "filter", *map(str, args), "-o", tmp_path / "y.npy", "-q"],
                            capture_output=True, text=True,
                            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024)))
    assert (result.returncode, result.stderr) == (1, f"brovatil: {tmp_path}/y.npy: cannot write: File too large\n")
    assert temporary_files(tmp_path) == [] and not (tmp_path / "y.npy").exists()


@pytest.mark.parametrize("command", [["filter", "D/b.npy", "D/x.npy"], ["trace", "D/b.npy", "D/x.npy"], ["demo"],
                                     ["--help"], ["filter", "--help"], ["--version"]],
                         ids=["filter", "trace", "demo", "help", "filter help", "version"])
@pytest.mark.parametrize("target", ["full disk", "closed pipe"])
def test_a_summary_that_cannot_be_written_fails_the_run(tmp_path, command, target):
    args, _ = write_variant(tmp_path, "real")
    np.save(tmp_path / "x.npy", np.zeros(10))
    arguments = [a.replace("D/", f"{tmp_path}/") for a in command]
    if target == "full disk":
        with open("/dev/full", "w") as full:
            result = subprocess.run([str(COMMAND), *arguments], stdout=full, stderr=subprocess.PIPE, text=True)
        reason = "No space left on device"
    else:
        read_end, write_end = os.pipe()
        os.close(read_end)
        result = subprocess.run([str(COMMAND), *arguments], stdout=write_end, stderr=subprocess.PIPE, text=True)
        os.close(write_end)
        reason = "Broken pipe"
    assert (result.returncode, result.stderr) == (1, f"brovatil: cannot write to standard output: {reason}\n")


# ---- wording ------------------------------------------------------------------------------------

@pytest.mark.parametrize("taps, samples, channels, lines", [
    (1, 1, 2, ["brovatil trace: 1 coefficient, 1 sample, 2 channels, 1 call (blocks of up to 1 sample)",
               "trace mode filters channel 0 only: column 1 of Y is zero",
               "overflows in the multiplicand, product and sum quantizers: none in 1 sample"]),
    (3, 2, 3, ["brovatil trace: 3 coefficients, 2 samples, 3 channels, 2 calls (blocks of up to 1 sample)",
               "trace mode filters channel 0 only: columns 1 to 2 of Y are zero",
               "overflows in the multiplicand, product and sum quantizers: none in 2 samples"]),
    (1, 1, 1, ["brovatil trace: 1 coefficient, 1 sample, 1 channel, 1 call (blocks of up to 1 sample)",
               "overflows in the multiplicand, product and sum quantizers: none in 1 sample"]),
])
def test_the_summary_says_one_and_many_correctly(tmp_path, taps, samples, channels, lines):
    np.save(tmp_path / "b.npy", np.zeros(taps))
    np.save(tmp_path / "x.npy", np.zeros((samples, channels)))
    stdout = run("trace", tmp_path / "b.npy", tmp_path / "x.npy", "--block-size", 1, check=0).stdout
    summary = [line.split(", plug-in ")[0] for line in stdout.splitlines() if not line.startswith(
        ("quantizer ", "coefficient ", "input ", "output ", "multiplicand ", "product ", "sum ",
         "working precision "))]
    assert summary == lines


def test_overflow_counts_of_one_are_singular(tmp_path):
    np.save(tmp_path / "b.npy", np.array([0.5, -0.5]))
    np.save(tmp_path / "x.npy", np.array([0.0, 1.5, 1.5]))  # one fold of 1.5 beyond [-1, 0.875]
    stdout = run("trace", tmp_path / "b.npy", tmp_path / "x.npy", "--input", "none", "--sum", "fixed:4:3",
                 check=0).stdout
    assert ("overflows in the multiplicand, product and sum quantizers: 1 in 1 of 3 samples; first at sample 1; "
            "worst sample 1 (1 overflow)") in stdout
