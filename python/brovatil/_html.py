"""Small HTML tables for notebooks (``_repr_html_``) and the report."""

import html


def html_table(header, rows, caption=None, table_id=None):
    """A table whose every cell is escaped text."""
    identifier = f' id="{html.escape(table_id)}"' if table_id else ""
    parts = [f'<table class="brovatil"{identifier}>']
    if caption:
        parts.append(f"<caption>{html.escape(caption)}</caption>")
    parts.append("<thead><tr>" + "".join(f"<th>{html.escape(str(h))}</th>" for h in header) + "</tr></thead>")
    parts.append("<tbody>")
    for row in rows:
        parts.append("<tr>" + "".join(f"<td>{html.escape(str(c))}</td>" for c in row) + "</tr>")
    parts.append("</tbody></table>")
    return "".join(parts)
