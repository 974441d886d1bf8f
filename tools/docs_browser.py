r"""Open built pages of the site in headless Chromium and check what it shows.

    python tools/docs_browser.py HTML-FOLDER PAGE...

Every page of HTML-FOLDER is first read for what the markup left visible:
a literal ``**`` or a backslash escape (``\*``, ``\_``) in the prose, a
section heading or a passage of the prose twice on one page, a default in
a signature shown by a private name (``_DEFAULTS.block_size``), an in-page link (``#anchor``) to no
anchor of that page, and a table outside the scrolling wrapper that the
site's stylesheet gives wide tables (or a page without that stylesheet).
Every page with a table or an example is then laid out by Chromium at the
screenshots' width (1280 px) and at a phone's (390 px), and fails where a
table is wider than its box and that box does not scroll it with a
scrollbar that shows, or where an example's lines run past its box.
For each page, Chromium (Debian's chromium-headless-shell) saves a
screenshot under HTML-FOLDER/_screenshots/ and dumps the DOM it rendered.
A page fails when its rendered DOM lacks the theme's stylesheet, the
sidebar's navigation tree or the links to the other pages, when it shows
error text outside its examples (a Python traceback, Sphinx's
"problematic" markers and system messages, a directive left unparsed), or when the screenshot looks like no theme was
applied: furo draws its sidebar on a grey background, so the left strip of
a styled page differs from the white of its content, and an unstyled page
is black text on white across the whole width.
"""

import json
import pathlib
from html import unescape as html_unescape
import re
import subprocess
import sys
import tempfile

from PIL import Image, ImageStat

BROWSER = "/usr/lib/chromium/chromium-headless-shell"
SIZE = (1280, 900)
ERROR_TEXT = re.compile(
    r"Traceback \(most recent call last\)|class=\"problematic\"|class=\"system-message\""
    r"|Unknown directive|Undefined substitution|\.\. markdown::|\.\. stub-module::")


# The widths at which every table and example must be readable: a laptop's
# window, and a phone's.
WIDTHS = (SIZE[0], 390)


def chromium(*args: str, width: int = SIZE[0]) -> str:
    with tempfile.TemporaryDirectory() as profile:
        done = subprocess.run(
            [BROWSER, "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
             f"--user-data-dir={profile}", f"--window-size={width},{SIZE[1]}", *args],
            capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        sys.exit(f"docs_browser: chromium failed ({done.returncode}): {done.stderr[-2000:]}")
    return done.stdout


def check(folder: pathlib.Path, page: str) -> list[str]:
    url = (folder / page).resolve().as_uri()
    shots = folder / "_screenshots"
    shots.mkdir(exist_ok=True)
    png = shots / (page.replace("/", "-").removesuffix(".html") + ".png")
    chromium(f"--screenshot={png}", url)
    dom = chromium("--dump-dom", url)
    faults = []
    if not re.search(r"<link[^>]+rel=\"stylesheet\"[^>]+furo\.css", dom):
        faults.append("no link to furo's stylesheet")
    tree = re.search(r"class=\"sidebar-tree\"(.*?)</nav>|class=\"sidebar-tree\"(.*)", dom, re.S)
    links = re.findall(r"class=\"reference internal\" href=", tree.group(0)) if tree else []
    if len(links) < 5:
        faults.append(f"the sidebar's navigation has {len(links)} links to pages")
    # Examples may show a traceback on purpose: only text outside them counts.
    prose = re.sub(r"<pre\b.*?</pre>", "", dom, flags=re.S)
    if error := ERROR_TEXT.search(prose):
        faults.append(f"error text on the page: {error.group(0)!r}")

    image = Image.open(png).convert("RGB")
    if image.size != SIZE:
        faults.append(f"screenshot of {image.size}, not {SIZE}")
    width, height = image.size
    sidebar = ImageStat.Stat(image.crop((0, 0, width // 8, height)))
    content = ImageStat.Stat(image.crop((width // 2, 0, width, height)))
    grey = sum(sidebar.median) / 3
    if not 200 <= grey < 252:
        faults.append(f"the left strip's median brightness is {grey:.0f}: no sidebar drawn")
    if sum(content.median) / 3 < 250:
        faults.append("the content's background is not white")
    # Text and the theme's colours: a styled page has many distinct colours
    # (antialiased text, the sidebar, links, code blocks).
    colours = len(image.getcolors(width * height) or [])
    if colours < 50:
        faults.append(f"only {colours} colours in the screenshot")
    print(f"docs_browser: {page}: {len(links)} navigation links, sidebar brightness {grey:.0f},"
          f" {colours} colours, screenshot {png}")
    return [f"{page}: {fault}" for fault in faults]


def visible_text(html: str) -> str:
    """The prose of a page as shown: no examples, code, tags or entities."""
    html = re.sub(r"<(pre|code|script|style)\b.*?</\1>", " ", html, flags=re.S)
    html = re.sub(r"<span class=\"pre\">.*?</span>", " ", html, flags=re.S)
    return re.sub(r"<[^>]+>", " ", html).replace("&amp;", "&")


# A run of this many words met twice in a page's paragraphs and list items
# is a passage said twice (a paragraph or bullet left in two places).
REPEATED_WORDS = 14


def repeated_words(body: str) -> list[str]:
    """The runs of words that a page's prose (its tables aside) says twice,
    each as found first."""
    body = re.sub(r"<table\b.*?</table>", " ", body, flags=re.S)
    seen: dict[tuple[str, ...], int] = {}
    pairs: dict[tuple[int, int], str] = {}
    blocks = re.findall(r"<(p|li)\b[^>]*>(.*?)</\1>", body, re.S)
    for number, (_, block) in enumerate(blocks):
        words = visible_text(block).split()
        for i in range(len(words) - REPEATED_WORDS + 1):
            run = tuple(words[i:i + REPEATED_WORDS])
            first = seen.setdefault(run, number)
            if first != number:
                # One report for each two blocks that share a passage.
                pairs.setdefault((first, number), " ".join(run))
    return list(pairs.values())


def markup_faults(folder: pathlib.Path) -> list[str]:
    """What every built page shows of markup gone wrong."""
    faults = []
    for path in sorted(folder.rglob("*.html")):
        page = path.relative_to(folder).as_posix()
        if page.startswith(("_", "genindex", "search", "py-modindex")):
            continue
        html = path.read_text()
        main = re.search(r"<article\b.*?</article>", html, re.S)
        body = main.group(0) if main else html
        text = visible_text(body)
        for pattern, what in ((r"\*\*", "a literal '**'"), (r"\\[*_`|\\]", "a backslash escape")):
            if found := re.search(rf".{{0,30}}{pattern}.{{0,30}}", text):
                faults.append(f"{page}: {what}: {' '.join(found.group(0).split())!r}")
        headings = [re.sub(r"<[^>]+>|¶", "", h).strip()
                    for h in re.findall(r"<h[1-6]\b[^>]*>(.*?)</h[1-6]>", body, re.S)]
        for heading in sorted({h for h in headings if headings.count(h) > 1}):
            faults.append(f"{page}: the section {heading!r} twice")
        # The command line's reference repeats the options that commands share.
        for words in [] if page.startswith("reference/") else repeated_words(body):
            faults.append(f"{page}: said twice: {words!r}")
        signatures = " ".join(re.sub(r"<[^>]+>", "", signature) for signature in re.findall(
            r"<dt class=\"sig[^\"]*\"[^>]*>(.*?)</dt>", body, re.S))
        for private in sorted(set(re.findall(r"=\s*(_\w*\.\w+)", signatures))):
            faults.append(f"{page}: a default shown by a private name: {private!r}")
        anchors = set(re.findall(r"\bid=\"([^\"]+)\"", html))
        for target in sorted(set(re.findall(r"href=\"#([^\"]+)\"", body)) - anchors):
            faults.append(f"{page}: a link to #{target}, which the page lacks")
        if "brimbal.css" not in html:
            faults.append(f"{page}: no link to the site's stylesheet for wide tables")
        bare = len(re.findall(r"<table\b", body)) - len(
            re.findall(r"<div class=\"table-wrapper[^\"]*\">\s*<table\b", body))
        if bare > 0:
            faults.append(f"{page}: {bare} tables outside a scrolling wrapper")
    print(f"docs_browser: markup of every page read, {len(faults)} faults")
    return faults


# Run in the page once its stylesheets are in: each table wider than its box
# whose box does not scroll it, with a scrollbar that shows, and each
# example whose lines run past its box.
LAYOUT_PROBE = """<script>
(() => {
  const found = [];
  let scrolled = 0;
  document.querySelectorAll("article pre").forEach((pre, i) => {
    if (pre.scrollWidth > pre.clientWidth + 1) {
      found.push(`example ${i + 1} is ${pre.scrollWidth} px wide in ${pre.clientWidth} px ` +
                 `(its lines do not wrap): ${pre.textContent.slice(0, 60)}`);
    }
  });
  document.querySelectorAll("article table").forEach((table, i) => {
    const box = table.parentElement;
    const style = getComputedStyle(box);
    if (table.scrollWidth <= box.clientWidth + 1) return;
    // The theme's thin, faint scrollbar is one that a reader does not see.
    if (["auto", "scroll"].includes(style.overflowX) && style.scrollbarWidth === "auto") {
      scrolled += 1;
      return;
    }
    found.push(`table ${i + 1} is ${table.scrollWidth} px wide in ${box.clientWidth} px ` +
               `and does not scroll visibly (overflow-x: ${style.overflowX}, ` +
               `scrollbar-width: ${style.scrollbarWidth})`);
  });
  const report = document.createElement("pre");
  report.id = "layout-report";
  report.textContent = JSON.stringify({found, scrolled});
  document.body.appendChild(report);
})();
</script>"""


def layout_faults(folder: pathlib.Path) -> list[str]:
    """Tables and examples that a reader at either width would see cut off."""
    faults = []
    wide = 0
    for path in sorted(folder.rglob("*.html")):
        page = path.relative_to(folder).as_posix()
        html = path.read_text()
        if page.startswith("_") or ("<table" not in html and "<pre" not in html):
            continue
        # A copy beside the page, so that its stylesheets and links resolve.
        probe = path.with_name(f"_layout-{path.name}")
        probe.write_text(html.replace("</body>", LAYOUT_PROBE + "</body>"))
        try:
            for width in WIDTHS:
                dom = chromium("--dump-dom", probe.resolve().as_uri(), width=width)
                found = re.search(r'<pre id="layout-report">(.*?)</pre>', dom, re.S)
                if found is None:
                    faults.append(f"{page} at {width} px: the layout probe did not run")
                    continue
                report = json.loads(html_unescape(found.group(1)))
                wide += report["scrolled"]
                faults += [f"{page} at {width} px: {fault}" for fault in report["found"]]
        finally:
            probe.unlink()
    print(f"docs_browser: every table and example laid out at "
          f"{' and '.join(f'{w} px' for w in WIDTHS)}, {wide} tables wider than the page "
          f"scroll with a scrollbar, {len(faults)} faults")
    return faults


def main() -> None:
    folder = pathlib.Path(sys.argv[1])
    faults = markup_faults(folder) + layout_faults(folder)
    faults += [fault for page in sys.argv[2:] for fault in check(folder, page)]
    if faults:
        sys.exit("docs_browser: the built site looks broken:\n  " + "\n  ".join(faults))


if __name__ == "__main__":
    main()
