"""No operation leaks: not an object, not a C buffer, not a file descriptor.

Each operation runs WARMUP times so that the interpreter's caches and
GDBM's bucket cache settle, then in batches of ROUNDS calls, each between
two measurements of the interpreter's allocated blocks, the C heap in use
(glibc's mallinfo2) and the open file descriptors.  A leak of one block,
one GDBM buffer or one descriptor per call moves a figure by ROUNDS or more
in every batch; a settled operation leaves a batch that moves nothing.
"""

import ctypes
import os

import pytest

import _brimbal
from conftest import COUNTED_FIGURES, ITEMS, Exporter, record_figure, stores_of, usage_moved_by

WARMUP = 50
ROUNDS = 400


def raises(exception, call, *args, **kwargs):
    """Calls and insists on the error path: the call must raise `exception`."""
    try:
        call(*args, **kwargs)
    except exception:
        return
    raise AssertionError(f"{call!r} did not raise {exception.__name__}")


def fresh(text):
    # A str made anew, so its UTF-8 form is not cached from the last round.
    return "".join(["", text])


def walk(db):
    key = db.firstkey()
    while key is not None:
        key = db.nextkey(key)


def read_in_with(path, key=b"alpha"):
    with _brimbal.open(path) as db:
        return db[key]


def refill_and_clear(db):
    for key, value in ITEMS.items():
        db[key] = value
    db.clear()


def store_and_delete(db):
    db[b"transient"] = b"v" * 300
    del db[b"transient"]


error = _brimbal.error

# name: call(s), where s holds db (ITEMS, writable), ro (ITEMS, read-only),
# closed, damaged (a file GDBM cannot read all through), scratch (writable,
# emptied by the operations that use it) and paths.
OPERATIONS = {
    # open, close, with, and dropping an open object
    "open-close": lambda s: _brimbal.open(s.ro_path, "r").close(),
    "open-new": lambda s: _brimbal.open(s.new_path, "n").close(),
    "open-flags": lambda s: _brimbal.open(s.new_path, "cfsu").close(),
    "with-block": lambda s: _brimbal.open(s.ro_path, "r").__enter__().__exit__(None, None, None),
    "with-statement": lambda s: read_in_with(s.ro_path),
    "with-raising": lambda s: raises(KeyError, read_in_with, s.ro_path, b"missing"),
    "dropped-open": lambda s: _brimbal.open(s.ro_path, "r"),
    "close-twice": lambda s: (s.closed.close(), s.closed.__exit__(None, None, None)),
    "open-missing": lambda s: raises(error, _brimbal.open, s.missing_path),
    "open-missing-folder": lambda s: raises(error, _brimbal.open, s.missing_path + "/x", "c"),
    "open-directory": lambda s: raises(error, _brimbal.open, s.folder, "r"),
    "open-foreign-file": lambda s: raises(error, _brimbal.open, s.foreign_path, "r"),
    "open-locked": lambda s: raises(error, _brimbal.open, s.db_path, "w"),
    "open-bad-first-flag": lambda s: raises(error, _brimbal.open, s.new_path, "x"),
    "open-bad-flag": lambda s: raises(error, _brimbal.open, s.new_path, "cz"),
    "open-flags-not-str": lambda s: raises(TypeError, _brimbal.open, s.new_path, b"c"),
    "open-flags-nul": lambda s: raises(ValueError, _brimbal.open, s.new_path, "c\0"),
    "open-mode-not-int": lambda s: raises(TypeError, _brimbal.open, s.new_path, "c", "mode"),
    "open-mode-overflow": lambda s: raises(OverflowError, _brimbal.open, s.new_path, "c", 2**40),
    "open-name-nul": lambda s: raises(ValueError, _brimbal.open, s.new_path + "\0"),
    "open-name-not-path": lambda s: raises(TypeError, _brimbal.open, 1.5),
    "open-no-arguments": lambda s: raises(TypeError, _brimbal.open),
    "open-too-many": lambda s: raises(TypeError, _brimbal.open, s.new_path, "c", 0o666, 1),
    # subscript get
    "get-bytes": lambda s: s.db[b"alpha"],
    "get-str": lambda s: s.db[fresh("beta")],
    "get-exporter": lambda s: s.db[Exporter(b"gamma")],
    "get-missing": lambda s: raises(KeyError, s.db.__getitem__, b"missing"),
    "get-missing-str": lambda s: raises(KeyError, s.db.__getitem__, fresh("mïssing")),
    "get-wrong-type": lambda s: raises(TypeError, s.db.__getitem__, 1),
    "get-mutable": lambda s: raises(TypeError, s.db.__getitem__, bytearray(b"alpha")),
    "get-surrogate": lambda s: raises(UnicodeEncodeError, s.db.__getitem__, "\udc80"),
    "get-closed": lambda s: raises(error, s.closed.__getitem__, b"key"),
    # subscript set
    "set-bytes": lambda s: s.db.__setitem__(b"alpha", b"1"),
    "set-str": lambda s: s.db.__setitem__(fresh("bêta"), fresh("välue")),
    "set-exporter": lambda s: s.db.__setitem__(Exporter(b"gamma"), Exporter(b"")),
    "set-large": lambda s: s.db.__setitem__(b"large", b"x" * 100_000),
    "set-key-wrong-type": lambda s: raises(TypeError, s.db.__setitem__, 1, b"v"),
    "set-value-wrong-type": lambda s: raises(TypeError, s.db.__setitem__, b"alpha", None),
    "set-value-mutable": lambda s: raises(TypeError, s.db.__setitem__, b"alpha", bytearray(b"v")),
    "set-read-only": lambda s: raises(error, s.ro.__setitem__, b"alpha", b"9"),
    "set-closed": lambda s: raises(error, s.closed.__setitem__, b"key", b"v"),
    # subscript del
    "del-stored": lambda s: store_and_delete(s.db),
    "del-missing": lambda s: raises(KeyError, s.db.__delitem__, b"missing"),
    "del-wrong-type": lambda s: raises(TypeError, s.db.__delitem__, 1),
    "del-read-only": lambda s: raises(error, s.ro.__delitem__, b"alpha"),
    "del-closed": lambda s: raises(error, s.closed.__delitem__, b"key"),
    # in, len, bool
    "in-bytes": lambda s: b"alpha" in s.db,
    "in-str": lambda s: fresh("bêta") in s.db,
    "in-missing": lambda s: b"missing" in s.db,
    "in-wrong-type": lambda s: raises(TypeError, s.db.__contains__, Exporter(b"alpha")),
    "in-closed": lambda s: raises(error, s.closed.__contains__, b"key"),
    "len-cached": lambda s: len(s.db),
    "len-counted": lambda s: (s.db.__setitem__(b"alpha", b"1"), len(s.db)),
    "len-closed": lambda s: raises(error, len, s.closed),
    "bool": lambda s: (s.db.__setitem__(b"alpha", b"1"), bool(s.db)),
    "bool-empty": lambda s: (s.scratch.clear(), bool(s.scratch)),
    "bool-closed": lambda s: raises(error, bool, s.closed),
    # keys and the walk
    "keys": lambda s: s.db.keys(),
    "keys-empty": lambda s: s.scratch.keys(),
    "keys-argument": lambda s: raises(TypeError, s.db.keys, 1),
    "keys-keyword": lambda s: raises(TypeError, s.db.keys, key=1),
    "keys-closed": lambda s: raises(error, s.closed.keys),
    "keys-damaged": lambda s: raises(error, s.damaged.keys),
    "walk": lambda s: walk(s.db),
    "walk-damaged": lambda s: raises(error, walk, s.damaged),
    "firstkey-empty": lambda s: s.scratch.firstkey(),
    "firstkey-argument": lambda s: raises(TypeError, s.db.firstkey, b"a"),
    "firstkey-closed": lambda s: raises(error, s.closed.firstkey),
    "nextkey-str": lambda s: s.db.nextkey(fresh("alpha")),
    "nextkey-exporter": lambda s: s.db.nextkey(Exporter(b"alpha")),
    "nextkey-missing": lambda s: s.db.nextkey(b"missing"),
    "nextkey-mutable": lambda s: raises(TypeError, s.db.nextkey, bytearray(b"alpha")),
    "nextkey-no-argument": lambda s: raises(TypeError, s.db.nextkey),
    "nextkey-two-arguments": lambda s: raises(TypeError, s.db.nextkey, b"a", b"b"),
    "nextkey-keyword": lambda s: raises(TypeError, s.db.nextkey, key=b"alpha"),
    "nextkey-closed": lambda s: raises(error, s.closed.nextkey, b"key"),
    # get and setdefault
    "get-method": lambda s: s.db.get(b"alpha"),
    "get-method-default": lambda s: s.db.get(fresh("mïssing"), s),
    "get-method-wrong-type": lambda s: raises(TypeError, s.db.get, 1, 2),
    "get-method-no-argument": lambda s: raises(TypeError, s.db.get),
    "get-method-closed": lambda s: raises(error, s.closed.get, b"key"),
    "setdefault-stored": lambda s: s.db.setdefault(b"alpha", b"x"),
    "setdefault-missing": lambda s: (s.db.setdefault(fresh("nëw"), fresh("välue")),
                                     s.db.__delitem__("nëw")),
    "setdefault-none": lambda s: raises(TypeError, s.db.setdefault, b"missing"),
    "setdefault-read-only": lambda s: raises(error, s.ro.setdefault, b"missing", b"v"),
    "setdefault-no-argument": lambda s: raises(TypeError, s.db.setdefault),
    "setdefault-closed": lambda s: raises(error, s.closed.setdefault, b"key", b"v"),
    # whole-database maintenance
    "clear": lambda s: refill_and_clear(s.scratch),
    "clear-read-only": lambda s: raises(error, s.ro.clear),
    "clear-damaged": lambda s: raises(error, s.damaged.clear),
    "clear-argument": lambda s: raises(TypeError, s.db.clear, 1),
    "clear-closed": lambda s: raises(error, s.closed.clear),
    "reorganize": lambda s: s.db.reorganize(),
    "reorganize-read-only": lambda s: raises(error, s.ro.reorganize),
    "reorganize-argument": lambda s: raises(TypeError, s.db.reorganize, 1),
    "reorganize-closed": lambda s: raises(error, s.closed.reorganize),
    "sync": lambda s: s.db.sync(),
    # Once a read has failed, GDBM wants the file recovered and refuses to flush.
    "sync-damaged": lambda s: (raises(error, s.damaged.keys), raises(error, s.damaged.sync)),
    "sync-argument": lambda s: raises(TypeError, s.db.sync, x=1),
    "sync-closed": lambda s: raises(error, s.closed.sync),
}


@pytest.fixture
def stores(tmp_path):
    with stores_of(str(tmp_path), ITEMS) as s:
        yield s


@pytest.fixture(scope="module")
def calls_made():
    counter = [0]
    yield counter
    record_figure(1, "operations checked", len(OPERATIONS))
    record_figure(1, "calls measured (after warm-up)", counter[0])


def run(operation, s, rounds):
    for _ in range(rounds):
        operation(s)


def deltas(operation, s):
    return usage_moved_by(lambda: run(operation, s, ROUNDS))


FIGURES = ("blocks", "heap bytes", "descriptors")
BATCHES = 3


@pytest.mark.parametrize("operation", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_operation_leaks_nothing(stores, operation, calls_made, frozen_heap):
    run(operation, stores, WARMUP)
    # A leak moves the figures in every batch.  The interpreter can still
    # take a block once in a while for itself (a dict of its own growing:
    # string hashes differ from run to run), so one still batch is proof.
    batches = []
    for _ in range(BATCHES):
        moved = deltas(operation, stores)
        calls_made[0] += ROUNDS
        if moved == (0, 0, 0):
            return
        batches.append(dict(zip(FIGURES, moved)))
    pytest.fail(f"every batch of {ROUNDS} calls left something behind: {batches}")


def test_leaks_would_show(stores):
    # The measurement sees what it is meant to catch: one object, one C
    # buffer and one descriptor kept per call, where it reads the figures
    # (see COUNTED_FIGURES).
    kept = []

    def leaky(s):
        kept.append(bytes(1))
        kept.append(ctypes.create_string_buffer(1000))
        kept.append(open(s.ro_path, "rb"))

    moved = deltas(leaky, stores)
    for f in kept[2::3]:
        f.close()
    blocks_counted, heap_counted = COUNTED_FIGURES
    if blocks_counted:
        assert moved[0] >= ROUNDS
    if heap_counted:
        assert moved[1] >= 1000 * ROUNDS
    assert moved[2] == ROUNDS
