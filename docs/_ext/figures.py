"""Figures that the pages cite from the results a run wrote.

A page never types a measured figure: it names one,

    :figure:`sync_cost|ext4;disk|crash-tolerant, ms|max|:.0f`

and the site takes it, when it is built, from a table that a run wrote:
the SOURCE's table whose heading starts with TABLE (``#N`` picks the Nth
table under such headings), the row whose cells hold each of the ``;``
separated values (a cell equal to one, or starting with it and a space;
``=VALUE`` for a cell equal to it alone; ``*`` for every row), the COLUMN by its header.  Steps after it work on what was
found: ``min``, ``max``, ``sum`` of the rows found, ``/1000`` or ``*100``,
and a format such as ``:.1f``.  An integer of the table is shown with a
thousands separator.  More than one row without ``min``, ``max`` or
``sum``, no row, no such table, column or source: each is an error, so that
the build fails when a figure a page cites is missing.

Sources: the benchmark's tables (bench/results/NAME.md, as tools/bench
wrote them; the run's date and commit in bench/results/runs.json) and the
reliability report's (docs/reliability-figures.json, which
tools/reliability_report.py writes beside docs/reliability.md, with its
run's date and commit).

This module needs nothing but the standard library, so that the tests can
check what the pages cite without building the site.
"""

import json
import pathlib
import re
from typing import Any

ROOT = pathlib.Path(__file__).resolve().parents[2]
RESULTS = ROOT / "bench" / "results"
RELIABILITY = ROOT / "docs" / "reliability-figures.json"


class FigureError(LookupError):
    pass


def tables(markdown: str) -> list[dict[str, Any]]:
    """The pipe tables of a Markdown text: each with the heading above it,
    its header's cells and its rows' cells."""
    found: list[dict[str, Any]] = []
    heading = ""
    current: dict[str, Any] | None = None
    for line in markdown.splitlines():
        title = re.match(r"#+\s+(.*)", line)
        if title:
            heading = title.group(1).strip()
        if not line.startswith("|"):
            current = None
            continue
        cells = [c.strip().replace("\\|", "|")
                 for c in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
        if current is None:
            current = {"heading": heading, "columns": cells, "rows": []}
            found.append(current)
        elif not all(re.fullmatch(r":?-+:?", c) for c in cells):
            current["rows"].append(cells)
    return found


def source(name: str) -> tuple[list[dict[str, Any]], dict[str, str]]:
    """A source's tables and its run ({"date", "commit"})."""
    if name == "reliability":
        if not RELIABILITY.exists():
            raise FigureError(f"no {RELIABILITY.relative_to(ROOT)}")
        data = json.loads(RELIABILITY.read_text())
        return data["tables"], data["run"]
    path = RESULTS / f"{name}.md"
    if not re.fullmatch(r"\w+", name) or not path.exists():
        raise FigureError(f"no source {name!r} (bench/results/{name}.md)")
    runs = json.loads((RESULTS / "runs.json").read_text())
    if path.name not in runs:
        raise FigureError(f"bench/results/runs.json has no run of {path.name}")
    return tables(path.read_text()), runs[path.name]


def path_of(name: str) -> pathlib.Path:
    return RELIABILITY if name == "reliability" else RESULTS / f"{name}.md"


def run_of(name: str) -> str:
    """The run of a source, as a page shows it beside its figures."""
    run = source(name)[1]
    return f"run of {run['date']}, commit {run['commit']}"


def plain(cell: str) -> str:
    """A cell without its Markdown emphasis and code marks."""
    return cell.replace("**", "").replace("`", "")


def matches(cell: str, wanted: str) -> bool:
    cell, wanted = plain(cell), plain(wanted)
    if wanted.startswith("="):
        return cell == wanted[1:]
    return cell == wanted or cell.startswith(wanted + " ")


def number(text: str | float) -> float:
    if isinstance(text, float):
        return text
    found = re.match(r"-?[\d,]*\.?\d+", plain(text).strip())
    if not found:
        raise FigureError(f"{text!r} is not a number")
    return float(found.group(0).replace(",", ""))


def show(value: str | float) -> str:
    if isinstance(value, str):
        value = plain(value)
        return f"{int(value):,}" if re.fullmatch(r"-?\d+", value) else value
    return f"{value:,.0f}" if value == int(value) else f"{value:,g}"


def lookup(reference: str) -> str:
    """The figure a page cites, as the page shows it."""
    steps = [s.strip() for s in reference.split("|")]
    if len(steps) < 4:
        raise FigureError(f"{reference!r}: SOURCE|TABLE|ROW|COLUMN, then steps")
    name, table, row, column, rest = steps[0], steps[1], steps[2], steps[3], steps[4:]
    found, _ = source(name)
    table, _, nth = table.partition("#")
    candidates = [t for t in found if plain(t["heading"]).startswith(plain(table))]
    if nth:
        candidates = candidates[int(nth) - 1:int(nth)]
    with_column = [t for t in candidates if column in [plain(c) for c in t["columns"]]]
    if len(with_column) != 1:
        raise FigureError(f"{reference!r}: {len(with_column)} tables of {name} under "
                          f"{table!r} have a column {column!r}")
    chosen = with_column[0]
    index = [plain(c) for c in chosen["columns"]].index(column)
    wanted = [w.strip() for w in row.split(";")]
    rows = [r for r in chosen["rows"]
            if row == "*" or all(any(matches(c, w) for c in r) for w in wanted)]
    if not rows:
        raise FigureError(f"{reference!r}: no row of {name} has {row!r}")
    values: list[str] = [r[index] for r in rows]
    value: str | float = values[0]
    if len(values) > 1 and not (rest and rest[0] in ("min", "max", "sum")):
        raise FigureError(f"{reference!r}: {len(values)} rows of {name} have {row!r}")
    for step in rest:
        if step in ("min", "max", "sum"):
            numbers = [number(v) for v in values]
            value = {"min": min, "max": max, "sum": sum}[step](numbers)
        elif step[:1] in "/*" and re.fullmatch(r"[/*]\d+(\.\d+)?", step):
            value = number(value) / float(step[1:]) if step[0] == "/" else \
                number(value) * float(step[1:])
        elif step.startswith(":"):
            value = format(number(value), step[1:])
        else:
            raise FigureError(f"{reference!r}: no step {step!r}")
    return show(value)


# The roles as they stand in a page's source, for the checks that do not
# build the site.
ROLE = re.compile(r":(figure|run|given):`([^`]*)`")
