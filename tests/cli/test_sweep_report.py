"""The command's sweep and report, which run the Python package, and the report in a real browser."""
import csv
import json
import os
import subprocess

import numpy as np
import pytest

from test_cli import COMMAND, PLUGIN, needs_python_package, run

pytestmark = [pytest.mark.skipif(not COMMAND.exists() or not PLUGIN.exists(), reason="no brovatil command and plug-in"),
              needs_python_package]

CHROMIUM = "/usr/bin/chromium"


def test_sweep_writes_its_table_as_csv_and_json(tmp_path):
    result = run("sweep", "demo-hilbert:15", "sines", "--samples", 500, "--vary", "sum.w=20..23",
                 "--vary", "sum.round=floor,convergent", "-o", tmp_path / "t.csv", "-o", tmp_path / "t.json",
                 "--workers", 2, check=0)
    rows = list(csv.DictReader((tmp_path / "t.csv").open()))
    document = json.loads((tmp_path / "t.json").read_text())
    assert [(r["sum.w"], r["sum.round"]) for r in rows][:3] == [("20", "floor"), ("20", "convergent"), ("21", "floor")]
    assert [float(r["sqnr_db"]) for r in rows] == [p["sqnr_db"] for p in document["points"]]
    assert rows[1]["format_sum"] == "fixed:20:30:convergent:saturate"
    # The terminal table: a header and one line per point.
    assert len(result.stdout.splitlines()) == 1 + 8 + 2
    # The command and the package's own command line give the same table.
    environment = {"PYTHONPATH": str(COMMAND.parent.parent / "python"), "BROVATIL_PLUGIN": str(PLUGIN)}
    subprocess.run(["/usr/bin/python3", "-m", "brovatil", "sweep", "demo-hilbert:15", "sines", "--samples", "500",
                    "--vary", "sum.w=20..23", "--vary", "sum.round=floor,convergent", "-o", str(tmp_path / "p.csv"),
                    "-q"], check=True, env={**os.environ, **environment})
    assert (tmp_path / "p.csv").read_text() == (tmp_path / "t.csv").read_text()


def test_sweep_notes_a_numerator_the_filter_reads_differently(tmp_path):
    np.save(tmp_path / "b.npy", np.array([0.25, 0.5, 0.25, 0.5, 0.25]))
    result = run("sweep", tmp_path / "b.npy", "sines", "--samples", 100, "--vary", "sum.w=30", check=0)
    assert result.stderr == (
        "brovatil sweep: note: the numerator is not antisymmetric: b[4] is not -b[0] (2 pairs differ); only b[0] to "
        "b[2] are read, the rest is taken as their negated mirror\n"
        "brovatil sweep: note: the middle tap b[2] = 0.25 is not zero: an antisymmetric filter of odd length has a "
        "zero middle tap, and the filter reads this one as it stands\n")


def test_search_by_bisection_on_the_command_line():
    result = run("sweep", "demo-hilbert:31", "sines", "--search", "sum.w=1..40", "--sum", "fixed:40:30:floor:error",
                 check=0)
    lines = result.stdout.splitlines()
    assert lines[-1] == "narrowest sum.w meeting no overflow: 32 (7 runs)"
    assert "  fixed:31:30:floor:error: error-mode overflow, 1 overflows, does not meet" in lines


def refused_cases():
    return [
        ("reversed", ["sweep", "demo-hilbert:15", "sines", "--vary", "sum.w=20..10", "-o", "D/t.csv"],
         "brovatil sweep: sum.w=20..10: the range is reversed (20 > 10); write LO..HI with LO <= HI"),
        ("empty", ["sweep", "demo-hilbert:15", "sines", "--vary", "sum.w=", "-o", "D/t.csv"],
         "brovatil sweep: sum.w: the range is empty; give LO..HI, LO..HI:STEP or a list such as 20,24"),
        ("short_signal", ["sweep", "demo-hilbert:15", "sines", "--samples", "9", "--vary", "sum.w=20", "-o", "D/t.csv"],
         "brovatil sweep: signal: 9 samples is shorter than the filter's 15 taps; give at least 15 samples"),
        ("cannot_hold", ["sweep", "demo-hilbert:15", "sines", "--amplitude", "3", "--vary", "sum.w=20", "-o", "D/t.csv"],
         "brovatil sweep: input format fixed:16:15:floor:saturate cannot hold the signal: its range is "
         "[-1, 0.999969], the signal reaches [-2.87364, 2.88646]; widen --input or scale the signal"),
        ("too_large", ["sweep", "demo-hilbert:15", "sines", "--vary", "sum.w=1..101", "--vary", "product.w=1..100",
                       "-o", "D/t.csv"],
         "brovatil sweep: the sweep has 10100 points, more than the limit of 10000; narrow the ranges or force it "
         "(--force, force=True)"),
        ("no_range", ["sweep", "demo-hilbert:15", "sines", "-o", "D/t.csv"],
         "brovatil sweep: give --vary KEY=VALUES for a sweep, or --search ROLE.w=LO..HI"),
        ("bad_table_name", ["sweep", "demo-hilbert:15", "sines", "--vary", "sum.w=20", "-o", "D/t.txt"],
         "brovatil sweep: -o D/t.txt: expected a file name ending in .csv or .json"),
        ("missing_file", ["sweep", "D/none.npy", "sines", "--vary", "sum.w=20", "-o", "D/t.csv"],
         "brovatil sweep: D/none.npy: cannot open: No such file or directory"),
        ("report_short_signal", ["report", "demo-hilbert:15", "sines", "--samples", "9", "-o", "D/t.html"],
         "brovatil report: signal: 9 samples is shorter than the filter's 15 taps; give at least 15 samples"),
        ("report_reversed", ["report", "demo-hilbert:15", "sines", "--vary", "sum.w=9..8", "-o", "D/t.html"],
         "brovatil report: sum.w=9..8: the range is reversed (9 > 8); write LO..HI with LO <= HI"),
    ]


@pytest.mark.parametrize("name,arguments,message", refused_cases(), ids=[c[0] for c in refused_cases()])
def test_bad_sweeps_exit_2_and_write_nothing(tmp_path, name, arguments, message):
    arguments = [a.replace("D/", f"{tmp_path}/") for a in arguments]
    result = run(*arguments, check=2)
    assert result.stderr == message.replace("D/", f"{tmp_path}/") + "\n"
    assert os.listdir(tmp_path) == []


def test_interpreter_is_overridable_and_never_searched_for(tmp_path):
    result = run("sweep", "--help", env={"BROVATIL_PYTHON": "python3"}, check=1)
    assert result.stderr == "brovatil: BROVATIL_PYTHON=python3: expected the path of a Python interpreter, e.g. " \
                            "/usr/bin/python3\n"
    result = run("sweep", "--help", env={"BROVATIL_PYTHON": str(tmp_path / "python")}, check=1)
    assert result.stderr.startswith(f"brovatil: cannot run the Python interpreter {tmp_path}/python: No such file")
    assert "--vary KEY=VALUES" in run("sweep", "--help", env={"BROVATIL_PYTHON": "/usr/bin/python3"}, check=0).stdout
    listed = run("--help", check=0).stdout
    assert "\n  sweep " in listed and "\n  report " in listed


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    folder = tmp_path_factory.mktemp("report")
    run("report", "demo-hilbert:31", "sines", "--vary", "sum.w=29..33", "--search", "sum.w=1..40",
        "-o", folder / "report.html", "--figures", folder / "figures", check=0)
    return folder


def test_report_is_one_page_with_its_figures_inline(report):
    page = (report / "report.html").read_text()
    assert page.count('src="data:image/png;base64,') == 5
    assert "http:" not in page and "https:" not in page
    assert sorted(os.listdir(report / "figures")) == sorted(
        f"{name}.{kind}" for name in ("response", "band-error", "error", "overflows", "pareto") for kind in ("png", "svg"))


def chromium(*arguments, folder):
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", f"--user-data-dir={folder / 'profile'}"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    return subprocess.run([CHROMIUM, *flags, *arguments], capture_output=True, text=True, timeout=120, check=True)


@pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="no chromium at /usr/bin/chromium")
def test_report_renders_in_a_browser(report):
    from matplotlib.image import imread
    page = f"file://{report / 'report.html'}"
    dom = chromium("--dump-dom", page, folder=report).stdout
    for element in ('id="quantizers"', 'id="sweep"', 'id="headroom"', 'id="search"', 'id="figure-response"',
                    'id="figure-pareto"', 'id="figure-error"', 'id="figure-overflows"'):
        assert element in dom
    assert dom.count("<tr>") > 6 + 5 + 3
    chromium("--window-size=1000,6000", f"--screenshot={report / 'shot.png'}", page, folder=report)
    pixels = imread(report / "shot.png")[:, :, :3]
    assert pixels.shape[:2] == (6000, 1000)
    # Not blank, and the figures drew: many pixels of matplotlib's first two line colours.
    assert (pixels.min(axis=2) < 0.9).mean() > 0.02
    for colour in ((0x1F, 0x77, 0xB4), (0xFF, 0x7F, 0x0E)):
        assert (np.abs(pixels * 255 - colour).max(axis=2) < 12).sum() > 2000


def test_a_sweep_table_that_cannot_be_printed_fails_the_run(tmp_path):
    with open("/dev/full", "w") as full:
        result = subprocess.run([str(COMMAND), "sweep", "demo-hilbert:15", "sines", "--samples", "100", "--vary",
                                 "sum.w=30"], stdout=full, stderr=subprocess.PIPE, text=True)
    assert (result.returncode, result.stderr) == (1, "brovatil: cannot write to standard output: No space left on "
                                                     "device\n")
