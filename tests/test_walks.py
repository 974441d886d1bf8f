"""Every walk of the keys ends on a file whose walk would never end."""

import subprocess
import sys

import pytest

import brimbal
from conftest import hang_limit
from test_cli import BRIMBAL

DOES_NOT_END = "gdbm_nextkey() does not end: the database is damaged"

# argv: the looping file, a scratch folder.  Each prints the error it ends
# with (or what it returns, for those that end without one).
WALKS = {
    "_brimbal keys()": "import _brimbal; _brimbal.open(path, 'r').keys()",
    "iteration": "list(brimbal.open(path))",
    "keys view": "list(brimbal.open(path).keys())",
    "items()": "list(brimbal.open(path).items())",
    "values()": "list(brimbal.open(path).values())",
    "in values()": "b'missing' in brimbal.open(path).values()",
    "dump() to a path": "brimbal.open(path).dump(folder + '/d')",
    "dump() binary to a descriptor": "import os; "
        "brimbal.open(path).dump(os.open(folder + '/d', os.O_WRONLY | os.O_CREAT), "
        "format='binary')",
    "update() from it": "brimbal.open(folder + '/copy', 'c').update(brimbal.open(path))",
}

SCRIPT = r'''
import os, sys, brimbal
path, folder = sys.argv[1], sys.argv[2]
try:
    exec(sys.argv[3])
except brimbal.error as exc:
    print(exc)
else:
    print("ended without an error")
'''


@pytest.mark.parametrize("walk", WALKS.values(), ids=WALKS.keys())
def test_walk_of_a_looping_file_raises(looping, tmp_path, walk):
    # Each in a child with a timeout: a walk that does not end must not take
    # the suite with it.
    done = subprocess.run([sys.executable, "-c", SCRIPT, looping, str(tmp_path), walk],
                          capture_output=True, text=True, timeout=hang_limit(60))
    assert (done.returncode, done.stdout) == (0, DOES_NOT_END + "\n"), done.stderr
    assert not (tmp_path / "d").exists() or walk.startswith("import os")


@pytest.mark.parametrize("command", [["keys"], ["keys", "--json"], ["dump"]],
                         ids=" ".join)
def test_command_line_walk_of_a_looping_file_exits(looping, tmp_path, command):
    args = [*command, looping] + ([str(tmp_path / "d")] if command == ["dump"] else [])
    done = subprocess.run([*BRIMBAL, *args], capture_output=True, timeout=hang_limit(60))
    assert done.returncode != 0
    assert DOES_NOT_END.encode() in done.stderr
    # The keys printed before the walk was caught are bounded by the rule.
    assert done.stdout.count(b"\n") <= 2 * brimbal._native.WALK_CHECKED_FROM


def test_clear_and_check_of_a_looping_file_end(looping):
    report = brimbal.check(looping)
    assert not report.sound and report.keys_walked == report.items + 1
    with brimbal.open(looping, "w") as db:
        db.clear()
        assert len(db) == 0
