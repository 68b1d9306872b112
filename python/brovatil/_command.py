"""``python3 -m brovatil sweep|report|demo``: the word-length sweep, the report and the demo's guided
part from the command line. The ``brovatil`` command runs these for its subcommands of the same
names, with the same arguments.

Exit status: 0 done, 1 the plug-in or a write failed, 2 bad arguments or input files (nothing
written).
"""

import argparse
import math
import os
import sys
import warnings

import numpy as np

from . import analysis, design, report as report_module, signals
from ._call import HostError, LoadError
from ._headroom import headroom
from ._quantizer import Quantizer
from ._sweep import DEFAULT_FORMATS, ROLES, SweepError, parse_values, search, sweep

EXIT_FAILED, EXIT_USAGE = 1, 2


class UsageError(Exception):
    pass


def _read_vector(path, what):
    if not os.path.exists(path):
        raise UsageError(f"{path}: cannot open: No such file or directory")
    try:
        if path.endswith(".npy"):
            values = np.load(path, allow_pickle=False)
        elif path.endswith(".csv"):
            values = np.loadtxt(path, delimiter=",", ndmin=1)
        else:
            raise UsageError(f"{path}: expected a .npy or .csv file")
    except (OSError, ValueError) as error:
        raise UsageError(f"{path}: cannot read {what}: {error}") from None
    if values.dtype.kind not in "biuf":
        raise UsageError(f"{path}: {what} must be real numbers, not {values.dtype}")
    if values.ndim > 2 or (values.ndim == 2 and min(values.shape) != 1):
        raise UsageError(f"{path}: {what} must be one channel (a vector), not an array of shape {values.shape}")
    return values.astype(np.float64).reshape(-1)


def numerator_from(text):
    """A coefficient file, or a design: hilbert:TAPS, differentiator:TAPS (equiripple, on SciPy),
    demo-hilbert:TAPS[:blackman] (the demo's windowed design)."""
    name, _, rest = text.partition(":")
    if name in ("hilbert", "differentiator", "demo-hilbert") and rest:
        taps, _, window = rest.partition(":")
        try:
            taps = int(taps)
            if name == "demo-hilbert":
                return signals.demo_hilbert(taps, window or "hamming")
            if window:
                raise ValueError(f"{name} takes only a number of taps")
            return getattr(design, name)(taps)
        except ValueError as error:
            raise UsageError(f"{text}: {error}") from None
    return _read_vector(text, "the numerator")


def signal_from(text, options):
    if text in signals.GENERATORS:
        try:
            return signals.demo_signal(text, options.samples, options.amplitude, options.seed)
        except ValueError as error:
            raise UsageError(str(error)) from None
    return _read_vector(text, "the signal")


def _key_values(text, option):
    key, equals, values = text.partition("=")
    if not equals:
        raise UsageError(f"{option} {text}: expected KEY=VALUES, e.g. sum.w=20..40")
    return key.strip(), values


def _check_output(path, endings, option):
    if not path.endswith(endings):
        raise UsageError(f"{option} {path}: expected a file name ending in {' or '.join(endings)}")
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise UsageError(f"{option} {path}: the directory {directory} does not exist")
    if os.path.isdir(path):
        raise UsageError(f"{option} {path}: is a directory")


def _add_inputs(parser):
    parser.add_argument("numerator", help="coefficients (.npy or .csv), or a design: hilbert:TAPS, "
                        "differentiator:TAPS, demo-hilbert:TAPS[:blackman]")
    parser.add_argument("signal", help="one channel (.npy or .csv), or a generator of the demo: sines, chirp")
    generated = parser.add_argument_group("generated signals")
    generated.add_argument("--samples", type=int, default=4096, help="length (default 4096)")
    generated.add_argument("--amplitude", type=float, default=0.9, help="peak amplitude (default 0.9)")
    generated.add_argument("--seed", type=int, default=1, help="seed of frequencies and phases (default 1)")
    _add_formats(parser)
    parser.add_argument("--plugin", metavar="PATH", help="plug-in to run (default: $BROVATIL_PLUGIN, else the "
                        "package's own)")


def _add_formats(parser):
    group = parser.add_argument_group("quantizers (MODE[:W:F|E][:ROUND][:OVERFLOW]; the base of every point)")
    for role in ROLES:
        group.add_argument(f"--{role}", default=DEFAULT_FORMATS[role], metavar="FORMAT",
                           help=f"{role} quantizer (default {DEFAULT_FORMATS[role]})")
    group.add_argument("--as-called", action="store_true",
                       help="run at the quantizers' own working precision, as the entry point is called, "
                       "instead of the one at which every step is exact before it is quantized")


def _add_sweep(parser, required):
    group = parser.add_argument_group("sweep and search")
    group.add_argument("--vary", action="append", default=[], metavar="KEY=VALUES",
                       help="a field to sweep: ROLE.FIELD (FIELD w, f, e, round or overflow, or i: the integer length, "
                       "which makes the fraction length w - i) = LO..HI, LO..HI:STEP or a list, e.g. "
                       "--vary sum.w=20..40 --vary sum.round=floor,convergent; repeat for more")
    group.add_argument("--search", metavar="ROLE.w=LO..HI",
                       help="the narrowest word length in LO..HI that meets the target, by bisection")
    group.add_argument("--target-sqnr", type=float, metavar="DB", help="search target: SQNR of at least DB")
    group.add_argument("--allow-overflow", action="store_true",
                       help="search target: overflows allowed (default: none, error-mode overflows never meet)")
    group.add_argument("--workers", type=int, help="processes running points (default: every core; 1: this one)")
    group.add_argument("--force", action="store_true", help="run a sweep above the size limits")


def _sweep_arguments(options, required):
    vary = {}
    for text in options.vary:
        key, values = _key_values(text, "--vary")
        vary[key] = parse_values(key, values)
    searched = None
    if options.search:
        key, values = _key_values(options.search, "--search")
        words = parse_values(key, values)
        if key.partition(".")[2] != "w" or ".." not in values:
            raise UsageError(f"--search {options.search}: expected ROLE.w=LO..HI, e.g. sum.w=8..40")
        searched = (key, words[0], words[-1])
    if required and not vary and not searched:
        raise UsageError("give --vary KEY=VALUES for a sweep, or --search ROLE.w=LO..HI")
    if options.workers is not None and options.workers < 1:
        raise UsageError(f"--workers: expected a positive number, got {options.workers}")
    return vary, searched


def _formats(options):
    return {role: getattr(options, role) for role in ROLES}


def _print_sweep(result, out):
    keys = result.keys
    header = ["point", *keys, "bits", "SQNR (dB)", "max err (LSB)", "overflows", "Pareto"]
    rows = []
    for i, p in enumerate(result.points):
        sqnr = "error-mode overflow" if p["status"] != "ok" else f"{p['sqnr_db']:.2f}"
        lsb = "" if math.isnan(p["max_error_lsb"]) else f"{p['max_error_lsb']:.3g}"
        rows.append([str(i), *[str(p["values"][k]) for k in keys], str(p["total_bits"]), sqnr, lsb,
                     str(sum(p["overflows"].values())), "*" if p["pareto"] else ""])
    widths = [max(len(r[c]) for r in [header, *rows]) for c in range(len(header))]
    for row in [header, *rows]:
        print("  ".join(cell.rjust(width) for cell, width in zip(row, widths)).rstrip(), file=out)


def _print_search(result, out):
    for w in sorted(result.evaluated):
        p = result.evaluated[w]
        sqnr = "error-mode overflow" if p["status"] != "ok" else f"SQNR {p['sqnr_db']:.2f} dB"
        print(f"  {p['formats'][result.key.split('.')[0]]}: {sqnr}, {sum(p['overflows'].values())} overflows, "
              f"{'meets' if p['meets'] else 'does not meet'}", file=out)
    print(result.summary(), file=out)


def run_sweep(options):
    vary, searched = _sweep_arguments(options, required=True)
    for path in options.out:
        _check_output(path, (".csv", ".json"), "-o")
    b = numerator_from(options.numerator)
    x = signal_from(options.signal, options)
    formats = _formats(options)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", analysis.SignConventionWarning)
        for note in analysis.sign_convention_warnings(b):
            print(f"brovatil sweep: note: {note}", file=sys.stderr)
    if vary:
        result = sweep(b, x, vary, formats, workers=options.workers, force=options.force,
                       exact=not options.as_called)
        for path in options.out:
            result.write(path)
        if not options.quiet:
            _print_sweep(result, sys.stdout)
            for path in options.out:
                print(f"written: {path}")
    if searched:
        key, low, high = searched
        found = search(b, x, key, low, high, formats, min_sqnr_db=options.target_sqnr,
                       no_overflow=not options.allow_overflow, exact=not options.as_called)
        if not options.quiet:
            _print_search(found, sys.stdout)
    return 0


def run_report(options):
    vary, searched = _sweep_arguments(options, required=False)
    _check_output(options.out, (".html",), "-o")
    if options.figures and os.path.exists(options.figures) and not os.path.isdir(options.figures):
        raise UsageError(f"--figures {options.figures}: not a directory")
    band = None
    if options.band:
        try:
            band = tuple(float(v) for v in options.band.split(","))
        except ValueError:
            raise UsageError(f"--band {options.band}: expected LOW,HIGH in cycles per sample") from None
    b = numerator_from(options.numerator)
    x = signal_from(options.signal, options)
    built = report_module.build(b, x, _formats(options), kind=options.kind, band=band, vary=vary or None,
                                search=searched, min_sqnr_db=options.target_sqnr,
                                no_overflow=not options.allow_overflow, workers=options.workers,
                                force=options.force, title=options.title,
                                description=options.signal, exact=not options.as_called)
    built.write(options.out, options.figures)
    if not options.quiet:
        print(f"report written: {options.out}")
    return 0


def _print_narrowest_sum(found, sum_format):
    """The demo's search result, in the words of its summary."""
    def text(w):
        return found.evaluated[w]["formats"]["sum"]

    def overflows(w):
        # An error-mode sum stops at its first overflow, so its count says only that it overflowed.
        point = found.evaluated[w]
        count = point["overflows"]["sum"]
        if point["status"] != "ok":
            return "overflows"
        return "overflows once" if count == 1 else f"overflows {count} times"

    print(f"\nSum word length, fraction length {sum_format.fractionlength} kept (bisection, "
          f"{len(found.evaluated)} runs):")
    if found.best is None:
        print(f"  {sum_format.text} already {overflows(sum_format.wordlength)}")
    elif found.best == 1:
        print(f"  no overflow down to {text(1)}")
    else:
        failing = found.first_failing()
        print(f"  narrowest without overflow: {text(found.best)}; {text(failing)} {overflows(failing)}")


def run_demo(options):
    """The demo's guided part: the narrowest sum by bisection, a design on SciPy beside the demo's
    windowed one, the proven headroom, a sweep of the product and sum word lengths, and the report."""
    b = signals.demo_hilbert(options.length, options.window)
    x = signals.demo_signal(options.signal, options.samples, options.amplitude, options.seed)
    formats = _formats(options)
    sum_format, product_format = Quantizer(formats["sum"]), Quantizer(formats["product"])
    vary = None
    if sum_format.mode in ("fixed", "ufixed"):
        found = search(b, x, "sum.w", 1, sum_format.wordlength, formats, exact=not options.as_called)
        _print_narrowest_sum(found, sum_format)
        if found.best is not None and product_format.mode in ("fixed", "ufixed"):
            product = product_format.wordlength
            # Narrower products and sums that keep their range: bits come off the bottom.
            sum_integer = found.best - sum_format.fractionlength
            vary = {"product.w": list(range(max(product_format.wordlength - 15, 2), product_format.wordlength + 1, 3)),
                    "product.i": [product_format.wordlength - product_format.fractionlength],
                    "sum.w": list(range(max(found.best - 15, sum_integer + 1, 1), found.best + 1, 3)),
                    "sum.i": [sum_integer]}

    print("\nGuided analysis (design, quantize, analyse, sweep, report):")
    equiripple = design.hilbert(options.length)
    quantized = Quantizer(formats["coefficient"]).quantize(b)
    for label, taps in (("demo's window design", b), ("equiripple design (brovatil.design.hilbert)", equiripple),
                        (f"window design quantized in {formats['coefficient']}", quantized)):
        print(f"  {label}: {analysis.analyse_response(taps, 'hilbert').summary()}")
    proven = headroom(b, formats, x, exact=not options.as_called)
    low, high = proven.bound["sum"]
    print(f"  headroom: the formats {proven.summary()} (accumulator bound [{low:.6g}, {high:.6g}], "
          f"sum range [{proven.ranges['sum'][0]:.6g}, {proven.ranges['sum'][1]:.6g}])")
    built = report_module.build(b, x, formats, kind="hilbert", vary=vary, workers=options.workers,
                                title=f"brovatil demo: Hilbert transformer of {options.length} taps",
                                description=f"{options.signal}, {options.samples} samples, seed {options.seed}",
                                references=[("equiripple design", equiripple)], exact=not options.as_called)
    if vary:
        points = len(vary["product.w"]) * len(vary["sum.w"])
        print(f"  sweep: {points} points, product word length {vary['product.w'][0]} to {vary['product.w'][-1]} "
              f"and sum word length {vary['sum.w'][0]} to {vary['sum.w'][-1]}, each keeping its integer bits; "
              f"its Pareto front is in the report")
    _flush_standard_output()
    built.write(options.report)
    print(f"  report written: {options.report}")
    return 0


def parser():
    top = argparse.ArgumentParser(prog="brovatil", description="Word-length sweeps, reports and the guided demo.")
    commands = top.add_subparsers(dest="command", required=True)
    sweep_parser = commands.add_parser("sweep", help="run every combination of formats; search a narrowest word length",
                                       description="Runs every combination of the --vary values as one bit-true run "
                                       "each, against the ideal double filter, and reports each point's SQNR, largest "
                                       "error in LSB and overflows, with the Pareto front of total bits against SQNR. "
                                       "--search finds the narrowest word length that meets a target by bisection.")
    _add_inputs(sweep_parser)
    _add_sweep(sweep_parser, required=True)
    sweep_parser.add_argument("-o", "--out", action="append", default=[], metavar="FILE",
                              help="write the table (.csv or .json); repeat for both")
    sweep_parser.add_argument("-q", "--quiet", action="store_true", help="no table on the terminal")

    report_parser = commands.add_parser("report", help="write an HTML report with figures",
                                        description="Writes one self-contained HTML page: responses, the error of a "
                                        "bit-true run, overflows, proven headroom, and a sweep if asked for.")
    _add_inputs(report_parser)
    _add_sweep(report_parser, required=False)
    report_parser.add_argument("-o", "--out", required=True, metavar="FILE.html", help="the report to write")
    report_parser.add_argument("--figures", metavar="DIR", help="also write every figure as PNG and SVG into DIR")
    report_parser.add_argument("--kind", choices=analysis.KINDS, help="the filter's kind (default: guessed)")
    report_parser.add_argument("--band", metavar="LOW,HIGH", help="band in cycles per sample (default: by kind)")
    report_parser.add_argument("--title", default="brovatil report", help="title of the page")
    report_parser.add_argument("-q", "--quiet", action="store_true", help="print nothing")

    demo_parser = commands.add_parser("demo", help="the guided part of brovatil demo")
    demo_parser.add_argument("--length", type=int, default=31)
    demo_parser.add_argument("--window", choices=signals.WINDOWS, default="hamming")
    demo_parser.add_argument("--signal", choices=signals.GENERATORS, default="sines")
    demo_parser.add_argument("--samples", type=int, default=4096)
    demo_parser.add_argument("--seed", type=int, default=1)
    demo_parser.add_argument("--amplitude", type=float, default=0.9)
    demo_parser.add_argument("--report", default="brovatil-demo.html", metavar="FILE.html")
    demo_parser.add_argument("--workers", type=int)
    demo_parser.add_argument("--plugin", metavar="PATH")
    _add_formats(demo_parser)
    return top


class _StandardOutputError(Exception):
    pass


class _CheckedOutput:
    """Standard output whose write errors (a full disk, a closed pipe) end the run as such."""

    def __init__(self, stream):
        self._stream = stream

    def _failed(self, error):
        # Nothing more goes to the broken stream, not even at the interpreter's exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), self._stream.fileno())
        raise _StandardOutputError(os.strerror(error.errno) if error.errno else str(error)) from None

    def write(self, text):
        try:
            return self._stream.write(text)
        except OSError as error:
            self._failed(error)

    def flush(self):
        try:
            self._stream.flush()
        except OSError as error:
            self._failed(error)

    def __getattr__(self, name):
        return getattr(self._stream, name)


def _flush_standard_output():
    """Flushes what was printed, so that a summary that did not reach its file fails the run before
    anything else is written."""
    sys.stdout.flush()


def main(argv):
    arguments = parser()
    options = arguments.parse_args(argv)
    name = f"brovatil {options.command}"
    if options.plugin:
        os.environ["BROVATIL_PLUGIN"] = options.plugin
    standard_output = sys.stdout
    sys.stdout = _CheckedOutput(standard_output)
    try:
        if options.command == "sweep":
            status = run_sweep(options)
        elif options.command == "report":
            status = run_report(options)
        else:
            _check_output(options.report, (".html",), "--report")
            status = run_demo(options)
        _flush_standard_output()
        return status
    except _StandardOutputError as error:
        print(f"brovatil: cannot write to standard output: {error}", file=sys.stderr)
        return EXIT_FAILED
    except (UsageError, SweepError) as error:
        print(f"{name}: {error}", file=sys.stderr)
        return EXIT_USAGE
    except (HostError, LoadError) as error:
        print(f"Error: {error}", file=sys.stderr)
        return EXIT_FAILED
    except OSError as error:
        print(f"{name}: {error}", file=sys.stderr)
        return EXIT_FAILED
    finally:
        sys.stdout = standard_output
