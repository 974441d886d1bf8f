"""An allocation that fails anywhere in an operation gives MemoryError, or
the operation's ordinary outcome; never a crash, a leak, a damaged database
or a half-built result.

Each operation runs as it normally does, for its reference outcome, then
again with the interpreter's allocation number N failing (the failalloc
fixture), for N = 1, 2, ... until a run meets no failure: one sweep.  Every
allocation through the interpreter's raw, "mem" and object allocators is
counted; GDBM's own malloc calls are not.  After each run the database must
hold what it held before the call or what the call leaves, and after
further sweeps nothing may have grown.
"""

import array
import itertools
import os
import sys

import pytest

import _brimbal
from conftest import Exporter, record_figure, stores_of, usage

# Enough keys that keys() and the walk grow their results several times,
# and values on both sides of the small-object allocator's limit.
ITEMS = {b"key%02d" % i: b"v" * (i * 37) for i in range(40)}
ITEMS.update({"clé".encode(): "välue".encode(), b"nul\x00key": b"\x00", b"big": b"x" * 5000})

# Sweeps measured for leaks, and how many of the last are compared.
SWEEPS = 20
WINDOW = 5

# GDBM rebuilds its file and tables on a reorganize, and the heap swings by
# kilobytes from one to the next, with no floor that a few sweeps would
# show; the leak test measures the heap of that call over 400 of them.
HEAP_SWINGS = {"reorganize"}

# A run that meets no failure ends a sweep; this only stops a runaway one.
MOST_POINTS = 20_000


def fresh(text):
    # A str made anew, so its UTF-8 form is not already cached.
    return "".join(["", text])


def contents(db):
    return {key: db[key] for key in db.keys()}


def fill(db):
    db.clear()
    for key, value in ITEMS.items():
        db[key] = value


# The operations that take more than one call.  Each is called straight
# from run_once, as the table's lambdas are (see there).
def walk(s, db_name):
    db = getattr(s, db_name)
    keys = []
    key = db.firstkey()
    while key is not None:
        keys.append(key)
        key = db.nextkey(key)
    return keys


def read_in_with(s, key):
    with _brimbal.open(s.ro_path) as db:
        return db[key]


NO_ARGS = lambda s: ()

# name: (call(s, *args), args(s)); args are made before the allocator is
# armed, so that the failures land in the operation, not in its set-up.
OPERATIONS = {
    "open": (lambda s: _brimbal.open(s.ro_path, "r"), NO_ARGS),
    "open-new": (lambda s: _brimbal.open(s.new_path, "nfu"), NO_ARGS),
    "open-text-name": (lambda s, name: _brimbal.open(name, "c"),
                       lambda s: (fresh(os.path.join(s.folder, "nämé.gdbm")),)),
    "open-missing": (lambda s: _brimbal.open(s.missing_path), NO_ARGS),
    "open-foreign": (lambda s: _brimbal.open(s.foreign_path), NO_ARGS),
    "open-bad-flag": (lambda s: _brimbal.open(s.new_path, "cz"), NO_ARGS),
    "open-bad-mode": (lambda s: _brimbal.open(s.new_path, "c", 2**40), NO_ARGS),
    "open-locked": (lambda s: _brimbal.open(s.db_path, "w"), NO_ARGS),
    "with": (read_in_with, lambda s: (b"big",)),
    "close": (lambda s, other: other.close(), lambda s: (_brimbal.open(s.ro_path),)),
    "get-bytes": (lambda s: s.db[b"big"], NO_ARGS),
    "get-str": (lambda s, key: s.db[key], lambda s: (fresh("clé"),)),
    "get-exporter": (lambda s, key: s.db[key], lambda s: (Exporter(b"key05"),)),
    "get-missing": (lambda s, key: s.db[key], lambda s: (fresh("mïssing"),)),
    "get-wrong-type": (lambda s: s.db[1.5], NO_ARGS),
    "get-closed": (lambda s: s.closed[b"key"], NO_ARGS),
    "set-bytes": (lambda s: s.db.__setitem__(b"new", b"n" * 600), NO_ARGS),
    "set-str": (lambda s, key, value: s.db.__setitem__(key, value),
                lambda s: (fresh("nëw"), fresh("välue" * 100))),
    "set-exporter": (lambda s, key, value: s.db.__setitem__(key, value),
                     lambda s: (Exporter(b"key01"), Exporter(b"exported"))),
    "set-wrong-type": (lambda s: s.db.__setitem__(b"key01", None), NO_ARGS),
    "set-read-only": (lambda s: s.ro.__setitem__(b"key01", b"w"), NO_ARGS),
    "del": (lambda s, key: s.db.__delitem__(key), lambda s: (fresh("clé"),)),
    "del-missing": (lambda s: s.db.__delitem__(b"missing"), NO_ARGS),
    "del-read-only": (lambda s: s.ro.__delitem__(b"key01"), NO_ARGS),
    "in": (lambda s, key: key in s.db, lambda s: (fresh("clé"),)),
    "in-wrong-type": (lambda s: 1 in s.db, NO_ARGS),
    "len": (lambda s: len(s.db), lambda s: s.db.__setitem__(b"key00", b"") or ()),
    "bool": (lambda s: bool(s.db), lambda s: s.db.__setitem__(b"key00", b"") or ()),
    "keys": (lambda s: s.db.keys(), NO_ARGS),
    "keys-damaged": (lambda s: s.damaged.keys(), NO_ARGS),
    "keys-closed": (lambda s: s.closed.keys(), NO_ARGS),
    "walk": (walk, lambda s: ("db",)),
    "walk-damaged": (walk, lambda s: ("damaged",)),
    "firstkey": (lambda s: s.db.firstkey(), NO_ARGS),
    "nextkey-exporter": (lambda s, key: s.db.nextkey(key), lambda s: (Exporter(b"key05"),)),
    "nextkey-keyword": (lambda s: s.db.nextkey(key=b"key05"), NO_ARGS),
    "nextkey-mutable": (lambda s, key: s.db.nextkey(key), lambda s: (bytearray(b"key05"),)),
    "get": (lambda s, key: s.db.get(key), lambda s: (fresh("clé"),)),
    "get-default": (lambda s, key: s.db.get(key, 0), lambda s: (fresh("mïssing"),)),
    "setdefault-stored": (lambda s, key: s.db.setdefault(key, b"x"), lambda s: (fresh("clé"),)),
    "setdefault-missing": (lambda s, key, value: s.db.setdefault(key, value),
                           lambda s: (fresh("nëw"), fresh("välue" * 100))),
    "setdefault-read-only": (lambda s: s.ro.setdefault(b"new", b"v"), NO_ARGS),
    "clear": (lambda s: s.db.clear(), NO_ARGS),
    "clear-read-only": (lambda s: s.ro.clear(), NO_ARGS),
    "reorganize": (lambda s: s.db.reorganize(), NO_ARGS),
    "reorganize-read-only": (lambda s: s.ro.reorganize(), NO_ARGS),
    "sync": (lambda s: s.db.sync(), NO_ARGS),
    "sync-argument": (lambda s: s.db.sync(1), NO_ARGS),
}


@pytest.fixture
def state(tmp_path):
    with stores_of(str(tmp_path), ITEMS) as s:
        yield s


def settle(result):
    """An outcome that compares across runs; a database opened is closed."""
    if isinstance(result, BaseException):
        return ("raised", type(result), str(result))
    if type(result).__name__ == "gdbm":
        result.close()
        return ("returned", "an open database")
    return ("returned", result)


def run_once(failalloc, s, call, args, n):
    """Runs call with allocation n failing (none if n is None); returns
    (the raw outcome, whether a failure was injected)."""
    # Python 3.13 loses the exception in flight when, unwinding a frame
    # that has a frame object, it cannot allocate one for the caller too:
    # the caller's is made here, before the failures start, so that what
    # comes back is what the operation raised.
    caller = sys._getframe()
    if n is not None:
        failalloc.arm(n)
    try:
        result = call(s, *args)
    except BaseException as exc:
        result = exc
    finally:
        injected = n is not None and failalloc.disarm()[1]
    if isinstance(result, MemoryError):
        # With no MemoryError left on its free list the interpreter raises
        # one shared instance, whose traceback grows by every raise: left
        # there, it would keep the frames of every failed run.
        result.__traceback__ = None
    del caller
    return result, injected


def sweep(failalloc, s, name, reference, changed):
    """Fails allocation 1, 2, ... of call until a run meets no failure;
    checks every run.  Returns the number of failure points injected."""
    call, make_args = OPERATIONS[name]
    for n in itertools.count(1):
        assert n <= MOST_POINTS, "the operation never ran without a failure"
        args = make_args(s)
        result, injected = run_once(failalloc, s, call, args, n)
        # A failed allocation is a MemoryError, never another error (an
        # assignment's TypeError for a key it could not convert, say).
        if not isinstance(result, MemoryError):
            assert settle(result) == reference, f"allocation {n} failed"
        del result, args
        # Intact: as before the call, or as the call leaves it; no half of it.
        # The count must match too: a cached one must not outlive a change.
        now = contents(s.db)
        assert now in [ITEMS, changed], f"allocation {n} failed"
        assert len(s.db) == len(now) and bool(s.db) == bool(now)
        assert contents(s.ro) == ITEMS
        if now != ITEMS:
            fill(s.db)
        if not injected:
            return n - 1


@pytest.fixture(scope="module")
def points_injected():
    counter = [0, 0]
    yield counter
    record_figure(2, "operations swept", len(OPERATIONS))
    record_figure(2, "injected failure points exercised", counter[0])
    record_figure(2, "runs with a failed allocation", counter[1])


@pytest.mark.parametrize("name", OPERATIONS)
def test_failed_allocation_is_memory_error(failalloc, state, name, points_injected, frozen_heap):
    call, make_args = OPERATIONS[name]
    # The second run gives the reference: a first read of a damaged file
    # reports the damage, every later one that GDBM wants the file recovered.
    for _ in range(2):
        result, _ = run_once(failalloc, state, call, make_args(state), None)
        reference = settle(result)
        assert not isinstance(result, MemoryError)
        del result
        changed = contents(state.db)
        fill(state.db)

    points = sweep(failalloc, state, name, reference, changed)
    points_injected[0] += points
    points_injected[1] += points * (1 + (SWEEPS if points > 0 else 0))
    # Where nothing asks the interpreter for memory, the plain call is all
    # there is, and the leak test measures it.
    if points > 0:
        assert_failure_paths_leak_nothing(failalloc, state, name, reference, changed)

    for db in (state.db, state.ro):
        db.close()
    with _brimbal.open(state.db_path, "r") as reopened:
        assert contents(reopened) == ITEMS


def assert_failure_paths_leak_nothing(failalloc, state, name, reference, changed):
    # The sweep again, measured after every round.  A leak on any of its
    # failure paths raises the floor of the readings round after round, to
    # the end.  What else moves them stops or swings: glibc's per-thread
    # cache keeps up to seven freed chunks of each size, which mallinfo2
    # counts as in use, and fills over the first rounds.  So the floor of
    # the last WINDOW readings may not pass that of the WINDOW before them.
    # The readings go into arrays, so that they themselves take no blocks.
    readings = [array.array("q", bytes(8 * SWEEPS)) for _ in range(3)]
    for i in range(SWEEPS):
        sweep(failalloc, state, name, reference, changed)
        readings[0][i], readings[1][i], readings[2][i] = usage()
    for figure, column in zip(("blocks", "heap bytes", "descriptors"), readings):
        if figure == "heap bytes" and name in HEAP_SWINGS:
            continue
        early, late = min(column[-2 * WINDOW:-WINDOW]), min(column[-WINDOW:])
        assert late <= early, f"{figure} grew sweep after sweep: {list(column)}"
