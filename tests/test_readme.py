"""The examples in README.md run as they are written, and so does the demo."""

import doctest
import pathlib
import re
import subprocess
import sys

from conftest import hang_limit

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def test_readme_examples_run(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # A closing fence would read as expected output of the example above it.
    text = re.sub(r"^```.*$", "", README.read_text(), flags=re.M)
    test = doctest.DocTestParser().get_doctest(text, {}, "README.md", str(README), 0)
    assert test.examples, "README.md shows no examples"
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    try:
        runner.run(test, out=report.append)
    finally:
        test.globs.clear()
    assert runner.failures == 0, "".join(report)


def test_the_demo_shows_what_it_says():
    # The README's first command runs examples/demo.py.
    demo = README.parent / "examples" / "demo.py"
    done = subprocess.run([sys.executable, str(demo)], capture_output=True, text=True,
                          timeout=hang_limit(600))
    assert done.returncode == 0, done.stderr
    for shown in ("stored 102 items", "ended by signal SIGKILL",
                  "balance -> b'100' (the synced value)", "$ brimbal get demo.gdbm balance\n100\n",
                  "103 items loaded", "(exit status 1)"):
        assert shown in done.stdout, shown
