"""brovatil.sweep, brovatil.search and brovatil.headroom: the table and its Pareto front, the
bisection against an exhaustive scan, the proven bound against a run that reaches it, and refusals."""

import csv
import io
import json
import math

import numpy as np
import pytest

import brovatil
from brovatil import signals
from brovatil._quantizer import statistics_row

B = signals.demo_hilbert(15)
X = signals.demo_signal("sines", 600)


@pytest.fixture(scope="module")
def table():
    return brovatil.sweep(B, X, {"sum.w": "14..19", "product.w": [18, 33]}, {"sum": "fixed:30:15"}, workers=3)


def test_sweep_reports_every_point_as_a_single_run_does(table):
    assert len(table) == 12 and table.keys == ["sum.w", "product.w"]
    assert [tuple(p["values"].values()) for p in table.points[:3]] == [(14, 18), (14, 33), (15, 18)]
    ideal = brovatil.filter(B, X, multiplicand="none", product="none", sum="none", exact=False)[0]
    for point in (table.points[0], table.points[-1]):
        quantizers = {role: brovatil.Quantizer(text) for role, text in point["formats"].items()}
        y, _ = brovatil.filter(B, X, **quantizers)
        noise = np.sum((y - ideal) ** 2)
        assert point["sqnr_db"] == 10 * math.log10(np.sum(ideal ** 2) / noise)
        assert point["max_error_lsb"] == np.max(np.abs(y - ideal)) / 2 ** -15
        assert point["overflows"] == {role: q.overflows for role, q in quantizers.items()}
        assert point["total_bits"] == quantizers["sum"].wordlength + quantizers["product"].wordlength
    # The same points in this process, one after another.
    serial = brovatil.sweep(B, X, {"sum.w": "14..19", "product.w": [18, 33]}, {"sum": "fixed:30:15"}, workers=1)
    assert serial.points == table.points


def test_pareto_front_is_the_set_of_points_no_other_beats(table):
    points = table.points
    def beaten(i):
        return any(q["total_bits"] <= points[i]["total_bits"] and q["sqnr_db"] >= points[i]["sqnr_db"]
                   and (q["total_bits"], q["sqnr_db"]) != (points[i]["total_bits"], points[i]["sqnr_db"])
                   for q in points)
    assert sorted(table.front) == [i for i in range(len(points)) if not beaten(i)]
    assert [p["pareto"] for p in points] == [i in table.front for i in range(len(points))]


def test_csv_and_json_hold_the_same_table(table, tmp_path):
    table.write(tmp_path / "t.csv")
    table.write(tmp_path / "t.json")
    rows = list(csv.DictReader(io.StringIO((tmp_path / "t.csv").read_text())))
    document = json.loads((tmp_path / "t.json").read_text())
    assert len(rows) == len(document["points"]) == 12
    assert document["pareto_front"] == table.front
    for row, point in zip(rows, document["points"]):
        assert float(row["sqnr_db"]) == point["sqnr_db"]
        assert int(row["overflows_sum"]) == point["overflows"]["sum"]
        assert row["format_sum"] == point["formats"]["sum"]
        assert row["pareto"] == str(point["pareto"])


@pytest.mark.parametrize("base,target", [
    ({"sum": "fixed:30:15"}, {}),                                        # no overflow
    ({"sum": "fixed:30:15:floor:error"}, {}),                            # error mode: an overflow ends a run
    ({"sum": "fixed:30:12", "product": "fixed:30:14"}, {"min_sqnr_db": 15.0, "no_overflow": False}),
], ids=["no_overflow", "error_mode", "sqnr"])
def test_search_finds_what_an_exhaustive_scan_finds(base, target):
    low, high = 8, 22
    scan = brovatil.sweep(B, X, {"sum.w": range(low, high + 1)}, base, workers=1)
    meeting = [p["values"]["sum.w"] for p in scan.points if brovatil._sweep.meets(p, **target)]
    found = brovatil.search(B, X, "sum.w", low, high, base, **target)
    assert found.best == min(meeting)
    assert len(found.evaluated) <= 2 + math.ceil(math.log2(high - low))
    assert found.first_failing() == found.best - 1
    if "error" in base["sum"]:
        assert found.evaluated[found.best - 1]["status"] == "overflow"
        assert found.evaluated[found.best - 1]["message"].startswith("Overflow in quantizer fixed:")


def test_search_when_no_or_every_word_length_meets():
    assert brovatil.search(B, X, "sum.w", 4, 10, {"sum": "fixed:30:15"}).best is None
    assert brovatil.search(B, X, "sum.w", 20, 30, {"sum": "fixed:30:15"}).best == 20


def refused_cases():
    return [
        ("reversed", lambda: brovatil.sweep(B, X, {"sum.w": "20..10"}),
         "sum.w=20..10: the range is reversed (20 > 10); write LO..HI with LO <= HI"),
        ("empty_text", lambda: brovatil.sweep(B, X, {"sum.w": ""}),
         "sum.w: the range is empty; give LO..HI, LO..HI:STEP or a list such as 20,24"),
        ("empty_list", lambda: brovatil.sweep(B, X, {"sum.w": []}), "sum.w: no values to sweep"),
        ("unknown_field", lambda: brovatil.sweep(B, X, {"sum.width": "1..2"}),
         "'sum.width': expected ROLE.FIELD with ROLE one of coefficient, input, output, multiplicand, product, "
         "sum and FIELD one of w, f, i, e, round, overflow (e.g. sum.w)"),
        ("short_signal", lambda: brovatil.sweep(B, X[:10], {"sum.w": "20..21"}),
         "signal: 10 samples is shorter than the filter's 15 taps; give at least 15 samples"),
        ("input_cannot_hold", lambda: brovatil.sweep(B, 2 * X, {"sum.w": "20..21"}),
         "input format fixed:16:15:floor:saturate cannot hold the signal: its range is [-1, 0.999969], the signal "
         "reaches [-1.72418, 1.73097]; widen --input or scale the signal"),
        ("too_many", lambda: brovatil.sweep(B, X, {"sum.w": "1..200", "product.w": "1..60"}),
         "the sweep has 12000 points, more than the limit of 10000; narrow the ranges or force it "
         "(--force, force=True)"),
        ("too_much_work", lambda: brovatil.sweep(B, np.zeros(10_000_000), {"sum.w": "1..9000"}),
         "the sweep has 9000 points of 10000000 samples and 15 taps (7.2e+11 tap-samples, more than the limit of "
         "5e+11); narrow the ranges, shorten the signal, or force it (--force, force=True)"),
        ("no_word_length", lambda: brovatil.sweep(B, X, {"output.w": "8..9"}),
         "output.w: the output format none has no word length to vary; give a fixed or float format for --output"),
        ("bad_word_length", lambda: brovatil.sweep(B, X, {"sum.w": "0..2"}),
         'sum: Invalid quantizer "fixed:0:30:floor:saturate": word length must be 1 to 65535.'),
        ("search_fraction", lambda: brovatil.search(B, X, "sum.f", 1, 4),
         "sum.f: the search narrows a word length; give ROLE.w (e.g. sum.w)"),
        ("search_reversed", lambda: brovatil.search(B, X, "sum.w", 9, 4),
         "sum.w=9..4: the range is reversed (9 > 4); write LO..HI with LO <= HI"),
    ]


@pytest.mark.parametrize("name,call,message", refused_cases(), ids=[c[0] for c in refused_cases()])
def test_bad_sweeps_are_refused_before_running(name, call, message):
    with pytest.raises(brovatil.SweepError) as caught:
        call()
    assert str(caught.value) == message


def test_headroom_bound_is_reached_by_the_worst_case_input():
    # Exact formats: Q15 coefficients and input, folds and products that never round.
    exact = {"multiplicand": "fixed:17:15", "product": "fixed:33:30", "sum": "fixed:40:30"}
    proven = brovatil.headroom(B, exact)
    taps = brovatil.analysis.full_numerator(brovatil.Quantizer("fixed:16:15").quantize(B))
    low, high = -1.0, 1 - 2 ** -15
    upper = np.sum(np.where(taps > 0, taps * high, taps * low))
    assert proven.bound["sum"][1] == max(upper, high - low) and proven.bound == proven.reach
    assert not proven.can_overflow
    run = proven.run["sum"]
    assert (run["min"], run["max"]) == proven.bound["sum"] and run["overflows"] == 0
    # An accumulator one integer bit too narrow for the bound: may overflow, and the worst case does.
    narrow = brovatil.headroom(B, {**exact, "sum": "fixed:31:30"})
    assert narrow.may_overflow == {"multiplicand": False, "product": False, "sum": True}
    assert narrow.run["sum"]["overflows"] > 0
    # Rounding products: the bound grows by what rounding may add, and still holds the run.
    rounded = brovatil.headroom(B, {**exact, "product": "fixed:24:20:round"})
    assert rounded.bound["product"][1] == rounded.reach["product"][1] + 2 ** -21
    assert rounded.bound["sum"][0] <= rounded.run["sum"]["min"] and rounded.run["sum"]["max"] <= rounded.bound["sum"][1]


def test_results_show_as_html_tables(table):
    q = brovatil.Quantizer("fixed:8:4")
    q.quantize([1.0, 100.0])
    assert q._repr_html_() == (
        '<table class="brovatil"><caption>Quantizer embedded.quantizer</caption><thead><tr><th>format</th>'
        "<th>operations</th><th>overflows (+/-)</th><th>underflows</th><th>inexact</th><th>min</th><th>max</th></tr>"
        "</thead><tbody><tr><td>fixed:8:4:floor:saturate</td><td>2</td><td>1 (1/0)</td><td>0</td><td>0</td>"
        "<td>1.0</td><td>100.0</td></tr></tbody></table>")
    assert table._repr_html_().count("<tr>") == 1 + len(table)
    found = brovatil.search(B, X, "sum.w", 10, 20, {"sum": "fixed:30:15"})
    assert f"<caption>{found.summary()}</caption>" in found._repr_html_()
    assert brovatil.headroom(B)._repr_html_().count("<tr>") == 4


def test_report_traces_in_blocks_with_the_bits_of_one_trace():
    from brovatil import report
    texts = {"multiplicand": "fixed:12:9", "product": "fixed:16:12:round", "sum": "fixed:9:8:floor:wrap"}
    one = {role: brovatil.Quantizer(t) for role, t in texts.items()}
    blocked = {role: brovatil.Quantizer(t) for role, t in texts.items()}
    y, _, counts = brovatil.trace(B, X, **one)
    y_blocks, counts_blocks = report._traced_in_blocks(B, X, blocked, block=97)
    np.testing.assert_array_equal(y_blocks.view(np.uint64), y.view(np.uint64))
    np.testing.assert_array_equal(counts_blocks, counts)
    assert counts.sum() > 0
    assert [statistics_row(q) for q in blocked.values()] == [statistics_row(q) for q in one.values()]


def test_integer_length_makes_the_fraction_length_follow():
    result = brovatil.sweep(B, X, {"sum.w": [12, 16], "sum.i": [2]}, workers=1)
    assert [p["formats"]["sum"] for p in result.points] == ["fixed:12:10:floor:saturate", "fixed:16:14:floor:saturate"]
    assert result.points[0]["sqnr_db"] < result.points[1]["sqnr_db"]


def test_points_are_bit_true_unless_run_as_called():
    # The fold 2^-60 - 1 needs 61 bits: exact, it is floored to the grid of 2^-51; as called, it is
    # rounded to 53 bits first.
    x = np.array([1.0, 2.0 ** -60, 1.0, 2.0 ** -60])
    formats = {"coefficient": "none", "input": "none", "multiplicand": "fixed:53:51", "product": "fixed:53:51"}
    runs = [brovatil.sweep([1.0, -1.0], x, {"sum.w": [53]}, {**formats, "sum": "fixed:53:51"}, workers=1,
                           exact=exact).points[0] for exact in (True, False)]
    y = {exact: brovatil.filter([1.0, -1.0], x, **formats, sum="fixed:53:51", exact=exact)[0] for exact in (True, False)}
    assert not np.array_equal(y[True], y[False])
    ideal = brovatil.filter([1.0, -1.0], x, multiplicand="none", product="none", sum="none", exact=False)[0]
    for point, exact in zip(runs, (True, False)):
        assert point["max_error_lsb"] == np.max(np.abs(y[exact] - ideal)) / 2 ** -51
    assert runs[0]["max_error_lsb"] != runs[1]["max_error_lsb"]
