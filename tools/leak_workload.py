"""Every operation of _brimbal, its error paths included, several times over,
and the companion's dump and load.

Run under valgrind by tools/leakcheck: a leaked reference or GDBM buffer
shows up as memory lost once per round.
"""

import os
import sys
import tempfile

import _brimbal

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 20


class Exporter:
    """A read-only buffer exported from Python code."""

    def __init__(self, data):
        self.data = data

    def __buffer__(self, flags):
        return memoryview(bytes(self.data))


def attempt(call, *args, **kwargs):
    try:
        return call(*args, **kwargs)
    except (LookupError, TypeError, ValueError, OverflowError, OSError, RuntimeError):
        return None


def one_round(folder):
    path = os.path.join(folder, "leak.gdbm")
    attempt(_brimbal.open, os.path.join(folder, "missing", "x"))
    attempt(_brimbal.open, path, "x")
    attempt(_brimbal.open, path, "cz")
    attempt(_brimbal.open, path + "\0")
    attempt(_brimbal.open, path, b"c")
    attempt(_brimbal.open, path, "c", "mode")
    attempt(_brimbal.open)
    with _brimbal.open(path, "n") as db:
        for i in range(20):
            db[b"key%d" % i] = "välue %d" % i
        db["text"] = Exporter(b"exported")
        db[Exporter(b"exported key")] = b"v"
        attempt(db.__setitem__, bytearray(b"k"), b"v")
        attempt(db.__setitem__, b"k", None)
        attempt(db.__getitem__, b"missing")
        attempt(db.__getitem__, bytearray(b"k"))
        attempt(db.__delitem__, b"missing")
        attempt(db.__contains__, 1)
        db[b"key1"], db["text"], db[Exporter(b"exported key")]
        b"key2" in db, "key3" in db
        len(db), bool(db)
        db.get(b"key4"), db.get(b"missing", 0), attempt(db.get, 1, 2)
        db.setdefault(b"key5", b"x"), db.setdefault(b"new", "é")
        attempt(db.setdefault, b"other")
        key = db.firstkey()
        while key is not None:
            key = db.nextkey(key)
        db.nextkey("text"), db.nextkey(Exporter(b"text"))
        attempt(db.nextkey)
        attempt(db.nextkey, b"a", b"b")
        attempt(db.nextkey, key=b"a")
        attempt(db.nextkey, bytearray(b"a"))
        attempt(db.keys, 1)
        db.keys()
        del db[b"key0"]
        db.reorganize(), db.sync()
        db.clear()
        bool(db), len(db)
        db.close()
        attempt(len, db)
        attempt(db.__getitem__, b"k")
    with _brimbal.open(path, "c") as db:
        db[b"k"] = b"v"
    with _brimbal.open(path, "r") as db:
        attempt(db.__setitem__, b"k", b"w")
        attempt(db.__delitem__, b"k")
        attempt(db.setdefault, b"n", b"v")
        attempt(db.clear)
        attempt(db.reorganize)
    # Dropped open: deallocation closes the handle.
    _brimbal.open(path, "r")


def dump_load_round(folder):
    """brimbal's dump and load in the companion, their error paths included."""
    import brimbal

    path = os.path.join(folder, "dumped.gdbm")
    with brimbal.open(path, "n") as db:
        db.update({b"": b"e", b"k": b"", b"long": b"x" * 5000})
        for dump_format in ("ascii", "binary"):
            dump = os.path.join(folder, "leak." + dump_format)
            db.dump(dump, format=dump_format, overwrite=True)
            attempt(db.dump, dump)
            attempt(db.load, dump)
            db.load(dump, replace=True, progress=len, on_count=str)
            attempt(db.load, dump, replace=True, on_count=lambda count: int("not a count"))
            with open(dump, "rb") as f:
                whole = f.read()
            with open(dump + ".cut", "wb") as f:
                f.write(whole[:-7])
            attempt(db.load, dump + ".cut", replace=True)
            attempt(brimbal.load, dump + ".cut", os.path.join(folder, "never.gdbm"))
            brimbal.load(dump, os.path.join(folder, "loaded.gdbm"), overwrite=True).close()
        db.extent_count
    attempt(db.dump, os.path.join(folder, "closed.dump"))
    attempt(lambda: db.extent_count)
    # A writer's numsync=True converts the file; a reader's is refused.
    standard = os.path.join(folder, "standard.gdbm")
    brimbal.open(standard, "n").close()
    attempt(brimbal.open, standard, "r", numsync=True)
    brimbal.open(standard, "w", numsync=True).close()


def adapter_round(folder):
    """brimbal.Database's per-item operations, which the companion's base type
    makes, their slow paths and failures included."""
    import brimbal

    path = os.path.join(folder, "adapter.gdbm")
    with brimbal.open(path, "n") as db:
        db[b"k"] = b"v"
        db["str"] = Exporter(b"value")
        db[b"k"], b"k" in db, "x" in db, Exporter(b"k") in db, db.get(b"k"), db.get(b"x", 1)
        attempt(db.__getitem__, b"missing")
        attempt(db.__setitem__, 1, b"v")
        attempt(db.__delitem__, b"missing")
        attempt(db.get)
        list(db), list(db.keys()), list(db.values()), list(db.items())
        walk = iter(db.items())
        next(walk)
        db[b"k"] = b"again"
        db[b"new"] = b"v"
        attempt(next, walk)
        attempt(next, walk)
        cycle = [iter(db)]
        cycle.append(cycle)
        del cycle
        db._db.close()
        attempt(db.__getitem__, b"k")
        attempt(db.__setitem__, b"k", b"v")
        attempt(db.get, b"k")
        attempt(next, iter(db.values()))
    brimbal.open(path, "r").close()
    with brimbal.open(path, "r") as reader:
        attempt(reader.__setitem__, b"k", b"v")
        attempt(reader.__delitem__, b"k")


def damaged_round(path):
    """The error paths of a file that GDBM cannot read all through."""
    for call in (lambda db: db.keys(), lambda db: db.nextkey(db.firstkey()),
                 lambda db: db.clear(), lambda db: db.sync()):
        with _brimbal.open(path, "w") as db:
            attempt(call, db)
            attempt(call, db)


def make_damaged(path):
    with _brimbal.open(path, "n") as db:
        for i in range(2000):
            db[b"key%d" % i] = b"v" * 50
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.seek(size // 2)
        f.write(b"\xff" * 8192)


with tempfile.TemporaryDirectory() as folder:
    damaged = os.path.join(folder, "damaged.gdbm")
    make_damaged(damaged)
    for _ in range(ROUNDS):
        one_round(folder)
        damaged_round(damaged)
        dump_load_round(folder)
        adapter_round(folder)
print("workload done")
