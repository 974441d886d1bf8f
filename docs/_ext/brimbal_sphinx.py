"""The site's own directives: pages made from what the project generates.

    .. markdown:: ../reliability.md
       :shift: 1

inserts a Markdown file written by the project's tools (the reliability
report, the benchmark's tables), converted to reStructuredText: headings,
paragraphs, bullet lists, pipe tables, fenced code (a ``pycon`` session
stays a doctest) and inline code, links and emphasis, which is all that
those tools write.  ``:shift:`` moves its headings down.

    .. stub-module:: _brimbal

documents a compiled module from its stub (src/NAME.pyi): every name of the
stub, with the stub's types and the comments above each definition, and the
docstrings of the module as it runs.  The database type, which the module
does not export, is found as the type of an object opened in a scratch
folder.

    .. command-line:: brimbal.__main__:build_parser

documents an argparse parser: the main usage and epilog, then one section a
command, with its usage and an option entry for every argument, so that
pages link to them with :option:`brimbal load --replace`.

    :figure:`sync_cost|ext4;disk|crash-tolerant, ms|max`  :run:`sync_cost`

cite a figure from the results a run wrote, and that run's date and commit
(figures.py says how a figure is named).  A figure that its source does not
have is an error, and so is a page that cites a source's figures without
showing its run (a ``markdown`` include of a source shows it, once a page).
``:given:`` marks a number that no run measures (a bound, a workload's
size): it shows its text as it is, and the tests' scan of the pages for
hand-typed figures leaves it alone.

Docstrings are plain text, not reStructuredText: docstring() escapes them
for autodoc and for the stub's module alike.
"""

import argparse
import ast
import importlib
import os
import pathlib
import re
import tempfile
from typing import Any

from docutils import nodes
from docutils.parsers.rst import directives
from sphinx.application import Sphinx
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

import figures

logger = logging.getLogger(__name__)

ROOT = pathlib.Path(__file__).resolve().parents[2]
# Underlines by section level; a page's own title takes the first.
UNDERLINES = "=-~^\""


def escape(text: str) -> str:
    """text with reStructuredText's markup characters taken literally."""
    return re.sub(r"([\\*`|_\[\]])", r"\\\1", text)


def literal_spans(line: str) -> str:
    """A docstring's line escaped, its `quoted` spans made inline literals."""
    parts = re.split(r"`([^`]+)`", line)
    return tidy("".join(f"\\ ``{part}``\\ " if i % 2 else escape(part)
                        for i, part in enumerate(parts)).replace("\\ \\ ", "\\ "))


def docstring(text: str | None) -> list[str]:
    """A plain-text docstring as reStructuredText lines: paragraphs stay,
    indented blocks (examples) become literal blocks."""
    if not text:
        return []
    lines = inspect_clean(text).splitlines()
    out: list[str] = []
    in_block = False
    for line in lines:
        if line.startswith("    ") and (in_block or not out or out[-1] == ""):
            if not in_block:
                if out and out[-1] != "":
                    out.append("")
                out += ["::", ""]
                in_block = True
            out.append(line)
            continue
        if in_block and line.strip():
            out.append("")
            in_block = False
        out.append(line if in_block else literal_spans(line))
    return out + [""]


def inspect_clean(text: str) -> str:
    import inspect
    return inspect.cleandoc(text)


# -- Markdown written by the project's tools


def inline(text: str) -> str:
    """Markdown inline markup as reStructuredText."""
    out = []
    # Code spans first: nothing inside them is markup.
    for i, part in enumerate(re.split(r"(`[^`]+`)", text)):
        if i % 2:
            out.append(f"\\ ``{part[1:-1]}``\\ ")
            continue
        part = part.replace("\\|", "|")
        part = escape(part)
        part = re.sub(r"\\\*\\\*(.+?)\\\*\\\*", r"\\ **\1**\\ ", part)
        part = re.sub(r"\\\[(.+?)\\\]\((\S+?)\)", r"\\ `\1 <\2>`__\\ ", part)
        out.append(part)
    return tidy("".join(out))


def tidy(text: str) -> str:
    """text without the escaped spaces that reStructuredText does not need
    around inline markup: at the ends of a line, and beside whitespace or
    the punctuation it allows there."""
    text = re.sub(r"(^|[\s\-:/'\"<(\[{])\\ ", r"\1", text)
    return re.sub(r"\\ ($|[\s\-.,:;!?/'\")\]}>])", r"\1", text)


def markdown_to_rst(text: str, shift: int) -> list[str]:
    out: list[str] = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        heading = re.match(r"(#+)\s+(.*)", line)
        if heading:
            title = inline(heading.group(2).strip())
            level = len(heading.group(1)) - 1 + shift
            out += ["", title, UNDERLINES[level] * len(title), ""]
            i += 1
            continue
        if line.startswith("|"):
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                cells = [c.strip() for c in re.split(r"(?<!\\)\|", lines[i].strip())[1:-1]]
                if not all(re.fullmatch(r":?-+:?", c) for c in cells):
                    rows.append(cells)
                i += 1
            width = max(len(r) for r in rows)
            out += ["", ".. list-table::", "   :header-rows: 1", ""]
            for row in rows:
                row = row + [""] * (width - len(row))
                out.append("   * - " + (inline(row[0]) or "\\ "))
                out += ["     - " + (inline(c) or "\\ ") for c in row[1:]]
            out.append("")
            continue
        if line.startswith("```"):
            language = line[3:].strip() or "text"
            i += 1
            block = []
            while i < len(lines) and not lines[i].startswith("```"):
                block.append(lines[i])
                i += 1
            i += 1
            # A session at the prompt stays one, so that it runs as a doctest.
            if language == "pycon":
                out += [""] + block + [""]
            else:
                out += ["", f".. code-block:: {language}", ""] + ["   " + b for b in block] + [""]
            continue
        if not line.strip():
            out.append("")
            i += 1
            continue
        # A paragraph or a list item, with the lines that continue it, is
        # converted whole: a code span or a link may cross a line break.
        bullet = re.match(r"(\s*)- (.*)", line)
        indent = bullet.group(1) if bullet else ""
        parts = [bullet.group(2) if bullet else line.strip()]
        i += 1
        while i < len(lines) and lines[i].strip() and not re.match(
                r"\s*(- |#|\||```)", lines[i]):
            parts.append(lines[i].strip())
            i += 1
        out.append(indent + ("- " if bullet else "") + inline(" ".join(parts)))
        if not bullet:
            out.append("")
    return out + [""]


def section(text: str, title: str) -> str:
    """The section of a Markdown text whose heading starts with title, to
    the next heading of its level or above, or "" if there is none."""
    found: list[str] = []
    level = 0
    for line in text.splitlines():
        heading = re.match(r"(#+)\s+(.*)", line)
        if heading and found and len(heading.group(1)) <= level:
            break
        if heading and not found and heading.group(2).startswith(title):
            level = len(heading.group(1))
        if level:
            found.append(line)
    return "\n".join(found)


class Markdown(SphinxDirective):
    required_arguments = 1
    option_spec = {"shift": directives.nonnegative_int, "section": directives.unchanged,
                   "until": directives.unchanged, "tables": directives.flag}

    def run(self) -> list[Any]:
        relative, path = self.env.relfn2path(self.arguments[0])
        self.env.note_dependency(relative)
        text = pathlib.Path(path).read_text()
        if "section" in self.options:
            text = section(text, self.options["section"])
            if not text:
                raise self.error(f"{relative} has no section {self.options['section']!r}")
        if "until" in self.options:
            # The section up to a heading of its own that starts so.
            before = re.split(rf"^#+\s+{re.escape(self.options['until'])}", text, maxsplit=1,
                              flags=re.M)
            if len(before) < 2:
                raise self.error(f"{relative} has no heading {self.options['until']!r}")
            text = before[0]
        if "tables" in self.options:
            # The section's tables alone, without its heading and prose.
            text = "\n".join(line if line.startswith("|") else "" for line in text.splitlines())
        lines = markdown_to_rst(text, self.options.get("shift", 0))
        name = source_of(pathlib.Path(path))
        if name and name not in self.state.document.setdefault("runs_shown", []):
            # The run's date and commit, once a page, below the first heading.
            self.state.document["runs_shown"].append(name)
            line = f"*Figures of the {figures.run_of(name)}.*"
            heading = next((i for i, text in enumerate(lines[1:], 1)
                            if text and set(text) <= set(UNDERLINES)), None)
            at = heading + 1 if heading is not None else 0
            lines[at:at] = ["", line, ""]
        self.state_machine.insert_input(lines, path)
        return []


def source_of(path: pathlib.Path) -> str | None:
    """The figures' source that a Markdown file is, if it is one."""
    path = path.resolve()
    if path == (ROOT / "docs" / "reliability.md").resolve():
        return "reliability"
    if path.parent == figures.RESULTS.resolve() and path.suffix == ".md":
        runs = (figures.RESULTS / "runs.json").read_text()
        return path.stem if f'"{path.name}"' in runs else None
    return None


# -- Figures cited from the results a run wrote


def figure_role(name: str, rawtext: str, text: str, lineno: int, inliner: Any,
                options: Any = None, content: Any = None) -> tuple[list[Any], list[Any]]:
    document = inliner.document
    env = document.settings.env
    source = text.split("|", 1)[0].strip()
    try:
        shown = figures.lookup(text)
        env.note_dependency(str(figures.path_of(source)))
    except (figures.FigureError, OSError, ValueError) as error:
        message = inliner.reporter.error(f"figure {text!r} is missing: {error}", line=lineno)
        return [inliner.problematic(rawtext, rawtext, message)], [message]
    document.setdefault("figures_cited", [])
    if source not in document["figures_cited"]:
        document["figures_cited"].append(source)
    return [nodes.inline(rawtext, shown, classes=["figure"])], []


def run_role(name: str, rawtext: str, text: str, lineno: int, inliner: Any,
             options: Any = None, content: Any = None) -> tuple[list[Any], list[Any]]:
    document = inliner.document
    try:
        shown = figures.run_of(text.strip())
    except (figures.FigureError, OSError, KeyError) as error:
        message = inliner.reporter.error(f"no run of {text!r}: {error}", line=lineno)
        return [inliner.problematic(rawtext, rawtext, message)], [message]
    document.setdefault("runs_shown", [])
    if text.strip() not in document["runs_shown"]:
        document["runs_shown"].append(text.strip())
    return [nodes.inline(rawtext, shown, classes=["figure-run"])], []


def given_role(name: str, rawtext: str, text: str, lineno: int, inliner: Any,
               options: Any = None, content: Any = None) -> tuple[list[Any], list[Any]]:
    return [nodes.Text(text)], []


def check_runs_shown(app: Sphinx, doctree: Any) -> None:
    """Warn (an error under -W) for a page that cites a source's figures but
    shows nowhere which run they come from."""
    for source in doctree.get("figures_cited", []):
        if source not in doctree.get("runs_shown", []):
            logger.warning("%s cites figures of %s without its run (:run:`%s`)",
                           app.env.docname, source, source, location=app.env.docname)


# -- A compiled module from its stub


def annotation(node: ast.expr | None) -> str:
    return "" if node is None else ast.unparse(node)


class ExpandAliases(ast.NodeTransformer):
    """Puts the stub's private type aliases (_Item) in place of their names,
    so that a signature shows what it takes."""

    def __init__(self, aliases: dict[str, ast.expr]) -> None:
        self.aliases = aliases

    def visit_Name(self, node: ast.Name) -> ast.expr:
        return self.aliases.get(node.id, node)


def aliases_of(tree: ast.Module) -> dict[str, ast.expr]:
    return {node.target.id: node.value for node in tree.body
            if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name)
            and annotation(node.annotation) == "TypeAlias" and node.value is not None}


def signature(function: ast.FunctionDef) -> str:
    args = ast.unparse(function.args)
    returns = f" -> {annotation(function.returns)}" if function.returns else ""
    return f"{function.name}({args}){returns}"


def comments_above(source: list[str], node: ast.stmt) -> list[str]:
    """The comment lines right above a definition (its decorators included)."""
    first = min([node.lineno] + [d.lineno for d in getattr(node, "decorator_list", [])]) - 1
    found: list[str] = []
    while first > 0 and source[first - 1].lstrip().startswith("#"):
        first -= 1
        found.insert(0, source[first].strip().lstrip("#").strip())
    return found


def hidden_type(module: Any, name: str) -> type:
    """The type of what module.open() returns, which the stub names name."""
    with tempfile.TemporaryDirectory() as folder:
        db = module.open(os.path.join(folder, "probe"), "c")
        try:
            found = type(db)
        finally:
            db.close()
    if found.__name__ != name:
        raise ValueError(f"the stub's {name} is not the type of {module.__name__}.open()")
    return found


class StubModule(SphinxDirective):
    required_arguments = 1

    def run(self) -> list[Any]:
        name = self.arguments[0]
        stub = ROOT / "src" / f"{name}.pyi"
        self.env.note_dependency(str(stub))
        module = importlib.import_module(name)
        source = stub.read_text().splitlines()
        tree = ast.parse(stub.read_text())
        aliases = aliases_of(tree)
        tree = ExpandAliases(aliases).visit(tree)
        out = [f".. py:module:: {name}", ""] + docstring(module.__doc__)
        for node in tree.body:
            notes = comments_above(source, node)
            if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                attr = node.target.id
                if attr in aliases:
                    continue
                out += [f".. py:data:: {attr}", f"   :type: {annotation(node.annotation)}",
                        f"   :value: {getattr(module, attr)!r}", ""]
                out += ["   " + escape(n) for n in notes] + [""]
            elif isinstance(node, ast.FunctionDef):
                out += self.function("py:function", [node], getattr(module, node.name), notes, "")
            elif isinstance(node, ast.ClassDef):
                runtime = getattr(module, node.name, None) or hidden_type(module, node.name)
                bases = ", ".join(ast.unparse(b) for b in node.bases)
                kind = "py:exception" if isinstance(runtime, type) and issubclass(
                    runtime, BaseException) else "py:class"
                out += [f".. {kind}:: {node.name}" + (f"({bases})" if bases else ""), ""]
                if runtime.__doc__ and runtime.__doc__ != (runtime.__base__ or object).__doc__:
                    out += ["   " + line for line in docstring(runtime.__doc__)]
                out += ["   " + escape(n) for n in notes] + [""]
                out += self.members(node, runtime, source)
        self.state_machine.insert_input(out, str(stub))
        return []

    def members(self, node: ast.ClassDef, runtime: type, source: list[str]) -> list[str]:
        out: list[str] = []
        groups: dict[str, list[ast.FunctionDef]] = {}
        for item in node.body:
            if isinstance(item, ast.FunctionDef):
                groups.setdefault(item.name, []).append(item)
        for method, overloads in groups.items():
            notes = [n for o in overloads for n in comments_above(source, o)]
            out += self.function("py:method", overloads, getattr(runtime, method), notes, "   ")
        return out

    def function(self, kind: str, overloads: list[ast.FunctionDef], runtime: Any,
                 notes: list[str], indent: str) -> list[str]:
        signatures = [signature(o) for o in overloads]
        head = [f"{indent}.. {kind}:: {signatures[0]}"]
        head += [f"{indent}   {' ' * (len(kind) + 1)}  {s}" for s in signatures[1:]]
        body = docstring(runtime.__doc__)
        # A C function's docstring may start with its text signature.
        if body and re.match(r"\w+\(.*\)$", body[0]) and len(body) > 1 and body[1] == "":
            body = body[2:]
        lines = head + [""] + [f"{indent}   {line}" for line in body]
        if notes:
            lines += [f"{indent}   {escape(' '.join(notes))}", ""]
        return lines + [""]


# -- A command line from its parser


def subparsers(parser: argparse.ArgumentParser) -> dict[str, argparse.ArgumentParser]:
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return dict(action.choices)
    return {}


def options(program: str, parser: argparse.ArgumentParser) -> list[str]:
    out = [f".. program:: {program}", ""]
    for action in parser._actions:
        if isinstance(action, (argparse._HelpAction, argparse._SubParsersAction)):
            continue
        if action.option_strings:
            metavar = action.metavar or (action.dest.upper() if action.nargs != 0 else None)
            if action.choices:
                metavar = "{" + ",".join(action.choices) + "}"
            # A metavar that starts with '=' is a value given only after it.
            names = ", ".join(
                (f"{o}[{metavar}]" if metavar.startswith("=") else f"{o} {metavar}")
                if metavar and action.nargs != 0 else o for o in action.option_strings)
        else:
            names = str(action.metavar or action.dest)
        help_text = (action.help or "") % {"default": action.default, "prog": program}
        out += [f".. option:: {names}", "", "   " + escape(help_text), ""]
    return out


class CommandLine(SphinxDirective):
    required_arguments = 1

    def run(self) -> list[Any]:
        module_name, function = self.arguments[0].split(":")
        module = importlib.import_module(module_name)
        self.env.note_dependency(module.__file__ or "")
        # Usage lines as a terminal of 80 columns would show them.
        os.environ["COLUMNS"] = "80"
        parser = getattr(module, function)()
        out = ["", ".. code-block:: text", ""]
        out += ["   " + line for line in parser.format_usage().splitlines()] + [""]
        out += docstring(parser.description) + options(parser.prog, parser)
        out += ["", ".. code-block:: text", ""] + ["   " + line for line in
                                                  (parser.epilog or "").splitlines()] + [""]
        for name, sub in subparsers(parser).items():
            title = f"{parser.prog} {name}"
            out += [title, UNDERLINES[1] * len(title), ""]
            out += docstring(sub.description)
            out += [".. code-block:: text", ""]
            out += ["   " + line for line in sub.format_usage().splitlines()] + [""]
            out += options(sub.prog, sub)
        self.state_machine.insert_input(out, module.__file__ or module_name)
        return []


def autodoc_docstring(app: Sphinx, what: str, name: str, obj: Any, options: Any,
                      lines: list[str]) -> None:
    lines[:] = docstring("\n".join(lines))


def public_names(module_name: str) -> set[str]:
    """Every public name of a module and of its public classes, qualified."""
    module = importlib.import_module(module_name)
    names = getattr(module, "__all__", None) or [n for n in dir(module) if not n.startswith("_")]
    found = {f"{module_name}.{name}" for name in names}
    classes = [getattr(module, name) for name in names]
    if module_name == "_brimbal":
        classes.append(hidden_type(module, "gdbm"))
    for cls in classes:
        if isinstance(cls, type) and not issubclass(cls, BaseException):
            found |= {f"{module_name}.{cls.__name__}.{member}" for member in dir(cls)
                      if not member.startswith("_")}
    return found


def check_complete(app: Sphinx, env: Any) -> None:
    """Warn (an error under -W) for each public name the site leaves out, so
    that what the API gains is documented or the build fails."""
    documented = set(env.get_domain("py").objects)
    for module_name in app.config.complete_modules:
        for name in sorted(public_names(module_name) - documented):
            logger.warning("%s is public but documented nowhere on the site", name)


def public_bases(app: Sphinx, name: str, obj: Any, options: Any, bases: list[Any]) -> None:
    """Leaves the companion's private types out of a class's bases: the
    site documents what a caller may use (Database's native base is how
    it is built, and its operations are documented as Database's)."""
    bases[:] = [base for base in bases
                if not getattr(base, "__module__", "").startswith("brimbal._")]


def setup(app: Sphinx) -> dict[str, Any]:
    app.add_config_value("complete_modules", [], "env")
    app.connect("env-check-consistency", check_complete)
    app.add_directive("markdown", Markdown)
    app.add_directive("stub-module", StubModule)
    app.add_directive("command-line", CommandLine)
    app.add_role("figure", figure_role)
    app.add_role("run", run_role)
    app.add_role("given", given_role)
    app.connect("doctree-read", check_runs_shown)
    app.connect("autodoc-process-docstring", autodoc_docstring)
    app.connect("autodoc-process-bases", public_bases)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
