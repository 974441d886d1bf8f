import json
import os
import threading

import pytest

import _brimbal
from conftest import CLOSED, record_figure

INTERPRETERS = 8
ROUNDS = 5000

# The public module from 3.14 on; 3.13 has only the private one beneath it.
_interpreters = pytest.importorskip("_interpreters")
try:
    from concurrent import interpreters
except ImportError:
    interpreters = None


class Interpreter:
    """An interpreter with a GIL of its own ("isolated"), on either API."""

    def __init__(self):
        if interpreters is not None:
            self.child = interpreters.create()
        else:
            self.child = _interpreters.create("isolated")

    def config(self):
        return _interpreters.get_config(self.child if interpreters is None else self.child.id)

    def run(self, code, **names):
        """Run code in the interpreter's __main__ with names bound; raise on failure."""
        if interpreters is not None:
            self.child.prepare_main(**names)
            self.child.exec(code)
            return
        failure = _interpreters.exec(self.child, code, names)
        if failure is not None:
            raise AssertionError(failure.formatted)

    def close(self):
        if interpreters is not None:
            self.child.close()
        else:
            _interpreters.destroy(self.child)


# Runs in each interpreter, all at once, each on a file of its own.  The
# error paths are many on purpose: with a lock per interpreter, GDBM is
# called from several threads truly at once, so its error code and errno
# must be the calling thread's own for a missing key to read as KeyError.
WORKLOAD = """
import errno, json, sys
sys.path.insert(0, folder)
import _brimbal

db = _brimbal.open(name, "c")
model = {}
for i in range(rounds):
    key = b"k%d" % (i % 64)
    if i % 3 == 0:
        value = b"%d:%d" % (index, i)
        db[key.decode() if i % 2 else key] = value
        model[key] = value
    elif i % 3 == 1 and key in model:
        del db[key]
        del model[key]
    else:
        try:
            del db[b"missing"]
        except KeyError:
            pass
        assert db.get(b"missing", b"default") == b"default"
        assert db.setdefault(key, b"set %d" % i) == model.setdefault(key, b"set %d" % i)
    assert db.get(key) == model.get(key)
    assert (key in db) == (key in model)
    if i % 200 == 199:
        assert len(db) == len(model)
        assert {k: db[k] for k in db.keys()} == model
        db.reorganize()
db.close()

caught = []
for attempt in (lambda: db[b"k0"], lambda: _brimbal.open(name + ".absent", "r")):
    try:
        attempt()
    except OSError as exc:
        caught.append(exc)
closed, absent = caught
assert type(closed) is _brimbal.error and str(closed) == closed_text
assert type(absent) is _brimbal.error and absent.errno == errno.ENOENT
with _brimbal.open(name, "r") as reader:
    assert {k: reader[k] for k in reader.keys()} == model

with open(name + ".json", "w") as report:
    json.dump({"error": id(_brimbal.error), "type": id(type(reader)), "items": len(model)},
              report)
"""


def test_module_in_interpreters_with_their_own_gil(tmp_path):
    names = [os.path.join(tmp_path, "interpreter%d.gdbm" % i) for i in range(INTERPRETERS)]
    children = [Interpreter() for _ in range(INTERPRETERS)]
    failures = []

    def run(index):
        try:
            children[index].run(
                WORKLOAD, folder=os.path.dirname(_brimbal.__file__), name=names[index],
                index=index, rounds=ROUNDS, closed_text=CLOSED,
            )
        except BaseException as exc:
            failures.append(exc)

    try:
        # Each with a GIL of its own, and refusing modules that do not say
        # they can live in such an interpreter.
        for child in children:
            config = child.config()
            assert (config.gil, config.check_multi_interp_extensions) == ("own", True)
        threads = [threading.Thread(target=run, args=(i,)) for i in range(INTERPRETERS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert failures == []
        reports = []
        for name in names:
            with open(name + ".json") as report:
                reports.append(json.load(report))
        # Taken while every interpreter still holds its module: distinct
        # objects, distinct ids.
        with _brimbal.open(os.path.join(tmp_path, "main.gdbm"), "c") as own:
            errors = {report["error"] for report in reports} | {id(_brimbal.error)}
            types = {report["type"] for report in reports} | {id(type(own))}
    finally:
        for child in children:
            child.close()
    assert len(errors) == len(types) == INTERPRETERS + 1
    # Each interpreter's file, read back here, holds what it stored.
    for name, report in zip(names, reports):
        with _brimbal.open(name, "r") as reader:
            assert len(reader) == report["items"]
    record_figure(6, "interpreters with their own GIL, in parallel", INTERPRETERS)
    record_figure(6, "rounds in each interpreter", ROUNDS)
