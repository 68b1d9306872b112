"""One self-contained HTML page: the filter's response, the error of a bit-true run, the overflows
along it, the proven headroom, and optionally a sweep with its Pareto front and a word-length search.

Everything is computed before anything is written, so a refused or failed report leaves no file.
"""

import base64
import datetime
import html
import os

import numpy as np

from . import analysis, plots
from ._headroom import headroom as _headroom
from ._files import write_atomically
from ._filter import trace as _trace
from ._html import html_table
from ._quantizer import STATISTICS_HEADER, Quantizer, statistics_row
from ._sweep import DEFAULT_FORMATS, ROLES, SweepError, _base_fields, _text, check_input_format, check_inputs, \
    ideal_output, prepare_signal, search as _search, sweep as _sweep

_STYLE = """
body { font-family: sans-serif; margin: 2em auto; max-width: 60em; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 2em; border-bottom: 1px solid #ccc; }
table.brovatil { border-collapse: collapse; margin: 1em 0; font-size: 0.85em; }
table.brovatil th, table.brovatil td { border: 1px solid #bbb; padding: 0.2em 0.5em; text-align: right; }
table.brovatil th { background: #eee; } table.brovatil caption { text-align: left; font-weight: bold; }
img.figure { max-width: 100%; display: block; margin: 1em 0; }
p.warning { background: #fff3cd; border: 1px solid #e0c060; padding: 0.5em; }
"""


def guess_kind(b):
    """"hilbert" or "differentiator": whichever ideal the taps are closer to over its default band."""
    errors = {}
    for kind in analysis.KINDS:
        result = analysis.analyse_response(b, kind)
        ideal = analysis.ideal_response(kind, result.f)
        errors[kind] = float(np.mean(np.abs(result.zero_phase - ideal)[result.in_band]))
    return min(errors, key=errors.get)


class Report:
    """The computed content of a report: :meth:`html` renders it, :meth:`write` writes it."""

    def __init__(self, title, sections, figures):
        self.title, self.sections, self.figures = title, sections, figures

    def html(self):
        parts = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
                 f"<title>{html.escape(self.title)}</title><style>{_STYLE}</style></head><body>",
                 f"<h1>{html.escape(self.title)}</h1>"]
        for heading, section_id, body in self.sections:
            parts.append(f'<section id="{section_id}"><h2>{html.escape(heading)}</h2>{body}</section>')
        parts.append("</body></html>\n")
        return "\n".join(parts)

    def _repr_html_(self):
        return "".join(body for _, _, body in self.sections)

    def write(self, path, figures_dir=None):
        """Writes the page to ``path`` and, when ``figures_dir`` is given, every figure as PNG and SVG."""
        page = self.html().encode()
        files = []
        if figures_dir is not None:
            os.makedirs(figures_dir, exist_ok=True)
            for name, figure in self.figures.items():
                for kind in plots.FORMATS:
                    files.append((os.path.join(figures_dir, f"{name}.{kind}"), plots.to_bytes(figure, kind)))
        for file_path, data in files:
            write_atomically(file_path, data)
        write_atomically(path, page)


def _traced_in_blocks(b, x, quantizers, exact=True, block=65536):
    """(y, step counts) of a trace of ``x``, in blocks whose first state is the last of the block
    before: the same bits as one trace, with a state history of one block at a time."""
    zi = np.zeros(b.size)
    ys, counts = [], []
    for start in range(0, x.size, block):
        y, history, step_counts = _trace(b, x[start:start + block], zi, **quantizers, exact=exact)
        zi = history[:, -1]
        ys.append(y)
        counts.append(step_counts)
    return np.concatenate(ys), np.concatenate(counts)


def _image(name, figure, alt):
    data = base64.b64encode(plots.to_bytes(figure, "png")).decode()
    return f'<img class="figure" id="figure-{name}" alt="{html.escape(alt)}" src="data:image/png;base64,{data}">'


def _paragraph(text, css=None):
    return f'<p{f" class={chr(34)}{css}{chr(34)}" if css else ""}>{html.escape(text)}</p>'


def build(b, signal, formats=None, *, kind=None, band=None, vary=None, search=None, min_sqnr_db=None,
          no_overflow=True, samples=4096, amplitude=0.9, seed=1, workers=None, force=False,
          title="brovatil report", description=None, references=(), exact=True):
    """Computes a report. ``b``, ``signal``, ``formats``, ``samples``, ``amplitude``, ``seed`` as in
    :func:`brovatil.sweep`; ``kind``: "hilbert" or "differentiator" (guessed from the response when
    None); ``band`` in cycles per sample; ``vary``: a sweep to include; ``search``: ``(key, low,
    high)`` of a word-length search with the target ``min_sqnr_db`` / ``no_overflow``;
    ``references``: (label, taps) of further designs to draw beside the filter; ``exact`` as in
    :func:`brovatil.filter`."""
    x = prepare_signal(signal, samples, amplitude, seed)
    b, x = check_inputs(b, x)
    base = _base_fields(formats)
    texts = {role: _text(base[role]) for role in ROLES}
    check_input_format(texts["input"], x)
    kind = guess_kind(b) if kind is None else kind
    if kind not in analysis.KINDS:
        raise SweepError(f"kind must be one of {', '.join(analysis.KINDS)}, not {kind!r}")
    if band is not None:
        try:
            band = analysis.check_band(band)
        except ValueError as error:
            raise SweepError(str(error)) from None
    # The sweep and search first: they refuse bad ranges and sizes before the slower analyses.
    swept = None if not vary else _sweep(b, x, vary, texts, workers=workers, force=force, exact=exact)
    searched = None
    if search is not None:
        key, low, high = search
        searched = _search(b, x, key, low, high, texts, min_sqnr_db=min_sqnr_db, no_overflow=no_overflow,
                           exact=exact)

    sections, figures = [], {}
    notes = analysis.sign_convention_warnings(b, kind, band)
    quantizers = {role: Quantizer(texts[role]) for role in ROLES}
    ideal = ideal_output(b, x)
    run_message = None
    try:
        y, step_counts = _traced_in_blocks(b, x, quantizers, exact)
    except Exception as error:
        if not str(error).startswith("Overflow in quantizer"):
            raise
        y, step_counts, run_message = None, None, str(error)
    overview = [("taps", b.size), ("samples", x.size), ("filter", kind),
                ("signal", description or (signal if isinstance(signal, str) else "from the caller")),
                ("made", datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"))]
    body = html_table(["", ""], overview, table_id="overview")
    body += "".join(_paragraph("Note: " + note, "warning") for note in notes)
    sections.append(("Filter and signal", "overview", body))

    body = html_table(("quantizer", *STATISTICS_HEADER),
                      [(role, *statistics_row(quantizers[role])) for role in ROLES], table_id="quantizers",
                      caption="the six quantizers after the bit-true run")
    if run_message:
        body += _paragraph(f"The run ended at an error-mode overflow: {run_message}", "warning")
    sections.append(("Quantizers", "quantizer-section", body))

    quantized_taps = quantizers["coefficient"].quantize(b) if quantizers["coefficient"].mode != "none" else b
    response = analysis.analyse_response(quantized_taps, kind, band)
    reference_analyses = [("unquantized coefficients", analysis.analyse_response(b, kind, response.band))]
    reference_analyses += [(label, analysis.analyse_response(taps, kind, response.band)) for label, taps in references]
    figures["response"] = plots.response(response, reference_analyses)
    figures["band-error"] = plots.band_error(response, reference_analyses)
    rows = []
    for label, item in [*reference_analyses, ("quantized coefficients", response)]:
        if kind == "hilbert":
            rows.append((label, f"{item.ripple:.4g}", f"{item.phase_error_degrees:.4g}"))
        else:
            rows.append((label, f"{item.max_gain_error:.4g}", f"{item.phase_error_degrees:.4g}"))
    header = ("coefficients", "ripple", "phase error from -90 degrees") if kind == "hilbert" else (
        "coefficients", "largest gain error", "phase error from +90 degrees")
    body = html_table(header, rows, table_id="response",
                      caption=f"band {response.band[0]:g} to {response.band[1]:g} cycles/sample")
    body += _image("response", figures["response"], "magnitude and phase response")
    body += _image("band-error", figures["band-error"], "error in the band")
    sections.append(("Frequency response", "response-section", body))

    if y is not None:
        error = analysis.analyse_error(y, ideal, analysis.output_lsb(quantizers))
        figures["error"] = plots.error_signal(error)
        figures["overflows"] = plots.overflow_timeline(step_counts)
        rows = [("SQNR against the ideal filter", f"{error.sqnr_db:.2f} dB"), ("largest error", f"{error.max_error:.4g}")]
        if error.lsb is not None:
            rows.append(("largest error in LSB of the output", f"{error.max_error_lsb:.4g}"))
        counts = np.asarray(step_counts)
        rows.append(("overflows (multiplicand, product, sum)",
                     f"{int(counts.sum())} in {int((counts > 0).sum())} of {counts.size} samples"))
        body = html_table(["", ""], rows, table_id="error")
        body += _image("error", figures["error"], "error spectrum and histogram")
        body += _image("overflows", figures["overflows"], "overflow timeline")
        sections.append(("Error against the ideal filter", "error-section", body))

    proven = _headroom(b, texts, x, exact=exact)
    sections.append(("Headroom", "headroom-section",
                     _paragraph(f"The chosen formats {proven.summary()}.") + proven.table("headroom")))
    if swept is not None:
        figures["pareto"] = plots.pareto(swept)
        body = _image("pareto", figures["pareto"], "Pareto front of total bits against SQNR")
        body += swept.table("sweep")
        sections.append(("Sweep", "sweep-section", body))
    if searched is not None:
        sections.append(("Word-length search", "search-section", searched.table("search")))
    return Report(title, sections, figures)
