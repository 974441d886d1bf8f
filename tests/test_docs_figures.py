"""Every figure the guides, the README and the benchmark page show comes
from the results a run wrote, named by the site's :figure: role.

The rule that keeps other numbers out of the scan: a number is taken as a
measured figure when a unit of time, size, ratio or count follows it (ms,
µs, MiB, ×, times, %, items, states, files, ...) or when it reads "N of M".
Numbers that no run measures (an API bound, a workload's size, an exit
status, a count in an example) stay out of it by being written as code
(inline literals, examples, doctests) or in the :given: role; measured ones
are written with :figure:.  A hand-typed measured figure therefore fails
the scan, and a :figure: that its source lacks fails the lookup (and the
site's build).
"""

import importlib.util
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
spec = importlib.util.spec_from_file_location("figures", ROOT / "docs" / "_ext" / "figures.py")
assert spec and spec.loader
figures = importlib.util.module_from_spec(spec)
spec.loader.exec_module(figures)

PAGES = sorted((ROOT / "docs" / "guide").glob("*.rst")) + [
    ROOT / "docs" / "quickstart.rst", ROOT / "docs" / "reports" / "benchmark.rst"]
UNITS = (r"ns|µs|us|ms|s|seconds?|minutes?|hours?|B|KiB|MiB|GiB|KB|MB|GB|×|x|times|%|items?"
         r"|states?|lost|kills?|files?|runs?|views|commits?|lookups|fills|cases")
NUMBER = r"(?<![\w.])\d[\d,]*(?:\.\d+)?"
FIGURE = re.compile(rf"{NUMBER}(?:\s|-|\u00a0)?(?:{UNITS})(?![\w])|{NUMBER} of {NUMBER}")


def prose_of_rst(text: str) -> list[tuple[int, str]]:
    """The lines of a page that are prose: without examples, literal and
    code blocks, directives' options, inline literals and roles."""
    out: list[tuple[int, str]] = []
    block_indent: int | None = None
    in_example = False
    for number, line in enumerate(text.splitlines(), 1):
        indent = len(line) - len(line.lstrip())
        stripped = line.strip()
        if block_indent is not None:
            if not stripped or indent > block_indent:
                continue
            block_indent = None
        # An example and its output run to the next blank line.
        if stripped.startswith(">>>"):
            in_example = True
        if in_example:
            in_example = bool(stripped)
            continue
        if re.match(r"\.\. (code-block|doctest|testcode|testoutput|image|figure)::", stripped):
            block_indent = indent
            continue
        if stripped.endswith("::") and not stripped.startswith(".. "):
            block_indent = indent
            line = line[:-2]
        elif re.match(r":[\w-]+:( |$)", stripped):
            continue  # a directive's option
        out.append((number, strip_markup(line)))
    return out


def strip_markup(line: str) -> str:
    line = re.sub(r"``.*?``", " ", line)
    line = re.sub(r":[\w:-]+:`[^`]*`", " ", line)
    return line


def prose_of_markdown(text: str) -> list[tuple[int, str]]:
    out = []
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("```"):
            fenced = not fenced
            continue
        if not fenced and not line.startswith("    "):
            out.append((number, re.sub(r"`[^`]*`", " ", line)))
    return out


def hand_typed(path: pathlib.Path) -> list[str]:
    text = path.read_text()
    lines = prose_of_markdown(text) if path.suffix == ".md" else prose_of_rst(text)
    # A sentence may break a figure from its unit over two lines.
    return [f"{path.relative_to(ROOT)}:{number}: {found.group(0)!r}"
            for number, line in lines for found in FIGURE.finditer(
                line + " " + next((l for n, l in lines if n > number), "").lstrip()[:20])
            if found.start() < len(line)]


def test_no_page_types_a_figure_by_hand():
    found = [f for page in PAGES + [ROOT / "README.md"] for f in hand_typed(page)]
    assert not found, "figures typed by hand, not by :figure: " + "\n".join(found)


def cited(page: pathlib.Path) -> list[tuple[str, str]]:
    return [(kind, text) for kind, text in figures.ROLE.findall(page.read_text())
            if kind in ("figure", "run")]


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_every_figure_a_page_cites_is_in_a_results_file_with_its_run(page):
    roles = cited(page)
    shown_runs = {text.strip() for kind, text in roles if kind == "run"}
    # A markdown include of a source shows its run too.
    for included in re.findall(r"\.\. markdown:: (\S+)", page.read_text()):
        name = pathlib.Path(included).stem
        shown_runs.add("reliability" if name == "reliability" else name)
    for kind, text in roles:
        if kind == "figure":
            assert figures.lookup(text)
            source = text.split("|", 1)[0].strip()
            assert source in shown_runs, f"{page.name} cites {source} without :run:`{source}`"
        else:
            assert re.fullmatch(r"run of \d{4}-\d\d-\d\d, commit \w+(\+changes)?",
                                figures.run_of(text.strip()))


@pytest.mark.parametrize("reference, fault", [
    ("sync_cost|What sync()|ext4;disk;300,000|no such column", "column"),
    ("sync_cost|What sync()|ext4;disk;12,345|crash-tolerant, ms", "no row"),
    ("sync_cost|What sync()|ext4;disk|crash-tolerant, ms", "rows"),
    ("no_such_results|x|y|z", "no source"),
    ("reliability|99.|*|states", "tables"),
])
def test_a_missing_figure_is_an_error(reference, fault):
    with pytest.raises(figures.FigureError, match=fault):
        figures.lookup(reference)


def test_a_figure_is_what_its_table_holds():
    # The tables as the runs wrote them, read here without figures.py.
    rows = [line.split("|")[1:-1] for line in
            (ROOT / "bench/results/sync_cost.md").read_text().splitlines()
            if line.startswith("| ext4 | disk | copy |")]
    column = 6  # crash-tolerant, ms
    by_items = {r[3].strip(): r[column].strip() for r in rows}
    assert figures.lookup("sync_cost|What sync()|ext4;disk;300,000|crash-tolerant, ms") \
        == by_items["300,000"]
    assert figures.lookup("sync_cost|What sync()|ext4;disk|crash-tolerant, ms|max|:.0f") \
        == f"{max(float(v) for v in by_items.values()):.0f}"
    assert figures.lookup("sync_cost|What sync()|ext4;disk;300,000|crash-tolerant, ms|*10") \
        == f"{float(by_items['300,000']) * 10:,g}"
    report = (ROOT / "docs" / "reliability.md").read_text()
    total = next(line for line in report.splitlines()
                 if line.startswith("| ext4 | sync() every 10 |") and line.count("|") == 6)
    assert figures.lookup("reliability|13.#2|ext4;sync() every 10|states") \
        == f"{int(total.split('|')[3]):,}"
    # "crash tolerance" alone, not "crash tolerance by copies" too.
    exact = [line for line in report.splitlines() if line.count("|") == 6
             and line.split("|")[2].strip() == "crash tolerance"]
    assert figures.lookup("reliability|13.#2|=crash tolerance|states|sum") \
        == f"{sum(int(line.split('|')[3]) for line in exact):,}"


def test_the_reliability_figures_are_the_reports_tables(tmp_path):
    # tools/reliability_report.py writes the figures from the report it
    # writes; made again from today's report, they are the committed file.
    import json
    import subprocess
    import sys
    committed = json.loads((ROOT / "docs" / "reliability-figures.json").read_text())
    out = tmp_path / "figures.json"
    subprocess.run([sys.executable, str(ROOT / "tools" / "reliability_report.py"), "--tables",
                    str(ROOT / "docs" / "reliability.md"), str(out),
                    committed["run"]["date"], committed["run"]["commit"]], check=True)
    assert json.loads(out.read_text()) == committed


def test_a_hand_typed_figure_is_caught(tmp_path):
    page = tmp_path / "page.rst"
    page.write_text("A sync() took 12 ms; 34 of 555 states lost items.\n\n"
                    "Measured: :figure:`sync_cost|What sync()|ext4;disk|crash-tolerant, ms|max`"
                    " ms, in ``2**28`` bounds and :given:`1,024 keys` batches.\n\n"
                    ">>> print('5 items')\n5 items\n\n.. code-block:: text\n\n   40 ms\n")
    spot = [f.split(": ", 1)[1] for f in hand_typed_in(page)]
    assert spot == ["'12 ms'", "'34 of 555'"]


def hand_typed_in(page: pathlib.Path) -> list[str]:
    text = page.read_text()
    return [f"{number}: {found.group(0)!r}" for number, line in prose_of_rst(text)
            for found in FIGURE.finditer(line)]


@pytest.mark.parametrize("body, fault", [
    (":figure:`sync_cost|What sync()|ext4;disk;300,000|crash-tolerant, ms` ms "
     "(:run:`sync_cost`)", None),
    (":figure:`sync_cost|What sync()|ext4;disk;12,345|crash-tolerant, ms` ms "
     "(:run:`sync_cost`)", "is missing"),
    (":figure:`sync_cost|What sync()|ext4;disk;300,000|crash-tolerant, ms` ms",
     "without its run"),
])
def test_the_site_fails_on_a_missing_figure(tmp_path, body, fault):
    pytest.importorskip("sphinx")
    import subprocess
    import sys
    (tmp_path / "conf.py").write_text(
        f"import sys\nsys.path.insert(0, {str(ROOT / 'docs' / '_ext')!r})\n"
        "extensions = ['sphinx.ext.autodoc', 'brimbal_sphinx']\n")
    (tmp_path / "index.rst").write_text(f"Page\n====\n\nA sync() took {body}.\n")
    done = subprocess.run([sys.executable, "-m", "sphinx", "-b", "text", "-W", "-q",
                           str(tmp_path), str(tmp_path / "out")],
                          capture_output=True, text=True)
    if fault is None:
        assert done.returncode == 0, done.stderr
        shown = (tmp_path / "out" / "index.txt").read_text()
        assert figures.lookup("sync_cost|What sync()|ext4;disk;300,000|crash-tolerant, ms") \
            in shown and figures.run_of("sync_cost") in shown
    else:
        assert done.returncode != 0 and fault in done.stderr, done.stderr
