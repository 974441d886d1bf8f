"""The benchmark's workload: one system, one repetition, run in a process of
its own (bench.py --one), and the operations, systems and sizes it runs."""

import os
import sys
import time

# The benchmark's entry, which each run in a process of its own goes through.
BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench.py")

OPERATIONS = ["store", "fetch", "fetch_kept", "contains", "get_missing", "setdefault", "keys",
              "walk", "len", "len_cached", "delete"]
LABELS = {
    "store": "store `db[k] = v`",
    "fetch": "fetch `db[k]`, random order",
    "fetch_kept": "fetch `v = db[k]`, previous value kept",
    "contains": "membership `k in db`",
    "get_missing": "missed fetch `db.get(k, d)`",
    "setdefault": "`setdefault` on present keys",
    "keys": "`keys()`, per key",
    "walk": "firstkey/nextkey walk, per key",
    "len": "`len()` uncached, per call",
    "len_cached": "`len()` cached, per call",
    "delete": "deletion `del db[k]`, random order",
}
SYSTEMS = ["raw", "brimbal", "perl", "perl_methods", "dict", "sqlite3", "dumb", "lmdb"]
NAMES = {"raw": "raw GDBM (C++)", "brimbal": "_brimbal", "perl": "Perl GDBM_File",
         "perl_methods": "Perl GDBM_File methods",
         "dict": "dict", "sqlite3": "dbm.sqlite3", "dumb": "dbm.dumb", "lmdb": "LMDB"}
# At most this many lookups and deletions of each kind per run.
MAX_LOOKUPS = 100_000
# dbm.dumb rewrites its whole index on every deletion: it runs at 10,000 keys
# only, and deletes this many of them.
DUMB_ITEMS = 10_000
DUMB_DELETIONS = 1000
# Cached len() is timed over this many calls; systems without a cache skip it.
CACHED_LEN_CALLS = 100_000
UNCACHED_LEN_CALLS = 5
# Passes of each read-only phase within a run, as in raw_gdbm.cpp and
# perl_gdbm.pl; callgrind, which counts the same every time, needs one.
PASSES = 3

# (value size, item count): fewer items for the large values.
FULL_CONFIGS = [(100, 10_000), (100, 100_000), (100, 1_000_000),
                (4096, 10_000), (4096, 50_000), (1 << 20, 100), (1 << 20, 1000)]
SMOKE_CONFIGS = [(100, 1000), (4096, 100)]
GOAL_CONFIG = (100, 100_000)


# ---------------------------------------------------------------------------
# One system, one repetition (run in a process of its own)

def marker():
    """Phase boundary for callgrind (--dump-before=getppid); nothing else here calls it."""
    os.getppid()


class Timer:
    """Nanoseconds per operation of each phase; the fastest of its passes counts."""

    def __init__(self, passes):
        self.passes = passes
        self.results = {}

    def once(self, name, count, function, *args, check=None):
        marker()
        start = time.perf_counter()
        result = function(*args)
        elapsed = time.perf_counter() - start
        marker()
        # Checked, and then dropped, outside the timing.
        if check is not None:
            assert check(result), name
        figure = elapsed / count * 1e9
        self.results[name] = min(self.results.get(name, figure), figure)

    def best(self, name, count, function, *args, check=None):
        """For the read-only phases: a pass that another process slowed is dropped."""
        for _ in range(self.passes):
            self.once(name, count, function, *args, check=check)


# The loops live in functions, as in real code; the mapping ones serve every
# system with the mapping interface.
def store(db, keys, value):
    for k in keys:
        db[k] = value


def fetch(db, keys):
    for k in keys:
        db[k]


# Each value is kept until the next one replaces it, as most callers do.
def fetch_kept(db, keys):
    for k in keys:
        v = db[k]


def contains(db, keys):
    for k in keys:
        k in db


def get_missing(db, keys, default):
    for k in keys:
        db.get(k, default)


def setdefault(db, keys, default):
    for k in keys:
        db.setdefault(k, default)


def delete(db, keys):
    for k in keys:
        del db[k]


def length(db, calls):
    for _ in range(calls):
        len(db)


def walk_iter(db):
    for k in db:
        pass


def walk_gdbm(db):
    k = db.firstkey()
    while k is not None:
        k = db.nextkey(k)


def list_keys(db):
    return db.keys()


def list_dict(db):
    return list(db)


def measure_memory(make_list):
    """Peak of the interpreter's traced memory while the list is made, and the list's size."""
    import tracemalloc
    tracemalloc.start()
    result = make_list()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    size = sys.getsizeof(result) + sum(map(sys.getsizeof, result))
    return peak, size


def make_keys(n, order, lookups):
    """The keys to store, and those to look up (present and absent) in the random order."""
    stored = [b"%012d" % i for i in range(n)]
    shuffled = [b"%012d" % i for i in order[:lookups]]
    absent = [b"x%011d" % i for i in order[:lookups]]
    return stored, shuffled, absent


def run_mapping(system, path, n, value, order, lookups, passes, memory):
    stored, shuffled, absent = make_keys(n, order, lookups)
    default = b""
    if system == "brimbal":
        import _brimbal
        db = _brimbal.open(path, "n")
        walk, keys, cached = walk_gdbm, list_keys, True
    elif system == "dict":
        db = {}
        walk, keys, cached = walk_iter, list_dict, True
    elif system == "sqlite3":
        import dbm.sqlite3
        db = dbm.sqlite3.open(path, "n")
        walk, keys, cached = walk_iter, list_keys, False
    elif system == "dumb":
        import dbm.dumb
        db = dbm.dumb.open(path, "n")
        walk, keys, cached = walk_iter, list_keys, True
    else:
        raise SystemExit(f"unknown system {system}")
    t = Timer(passes)
    t.once("store", n, store, db, stored, value)
    t.best("fetch", lookups, fetch, db, shuffled)
    t.best("fetch_kept", lookups, fetch_kept, db, shuffled)
    t.best("contains", lookups, contains, db, shuffled)
    t.best("get_missing", lookups, get_missing, db, absent, default)
    t.best("setdefault", lookups, setdefault, db, shuffled, default)
    t.best("keys", n, keys, db, check=lambda result: len(result) == n)
    t.best("walk", n, walk, db)
    # A store of a present key drops the count, so each len() counts afresh.
    for _ in range(UNCACHED_LEN_CALLS):
        db[stored[0]] = value
        t.once("len", 1, length, db, 1)
    if cached:
        len(db)
        t.best("len_cached", CACHED_LEN_CALLS, length, db, CACHED_LEN_CALLS)
    if memory:
        t.results["keys_peak"], t.results["keys_size"] = measure_memory(lambda: keys(db))
    if system == "dumb":
        shuffled = shuffled[:DUMB_DELETIONS]
    t.once("delete", len(shuffled), delete, db, shuffled)
    assert len(db) == n - len(shuffled)
    if system != "dict":
        db.close()
    return t.results


# LMDB through its own transaction API: one transaction per phase.
def lmdb_store(env, keys, value):
    with env.begin(write=True) as txn:
        for k in keys:
            txn.put(k, value)


def lmdb_fetch(env, keys):
    with env.begin() as txn:
        for k in keys:
            txn.get(k)


def lmdb_fetch_kept(env, keys):
    with env.begin() as txn:
        for k in keys:
            v = txn.get(k)


def lmdb_contains(env, keys):
    with env.begin() as txn, txn.cursor() as cursor:
        for k in keys:
            cursor.set_key(k)


def lmdb_get_missing(env, keys, default):
    with env.begin() as txn:
        for k in keys:
            txn.get(k, default)


def lmdb_setdefault(env, keys, default):
    with env.begin(write=True) as txn:
        for k in keys:
            if txn.get(k) is None:
                txn.put(k, default)


def lmdb_keys(env):
    with env.begin() as txn, txn.cursor() as cursor:
        return list(cursor.iternext(values=False))


def lmdb_walk(env):
    with env.begin() as txn, txn.cursor() as cursor:
        for k in cursor.iternext(values=False):
            pass


def lmdb_length(env, calls):
    for _ in range(calls):
        env.stat()["entries"]


def lmdb_delete(env, keys):
    with env.begin(write=True) as txn:
        for k in keys:
            txn.delete(k)


def run_lmdb(path, n, value, order, lookups, passes, memory):
    import lmdb
    stored, shuffled, absent = make_keys(n, order, lookups)
    env = lmdb.open(path, subdir=False, map_size=1 << 35)
    t = Timer(passes)
    t.once("store", n, lmdb_store, env, stored, value)
    t.best("fetch", lookups, lmdb_fetch, env, shuffled)
    t.best("fetch_kept", lookups, lmdb_fetch_kept, env, shuffled)
    t.best("contains", lookups, lmdb_contains, env, shuffled)
    t.best("get_missing", lookups, lmdb_get_missing, env, absent, b"")
    t.best("setdefault", lookups, lmdb_setdefault, env, shuffled, b"")
    t.best("keys", n, lmdb_keys, env, check=lambda result: len(result) == n)
    t.best("walk", n, lmdb_walk, env)
    for _ in range(UNCACHED_LEN_CALLS):
        t.once("len", 1, lmdb_length, env, 1)
    t.best("len_cached", CACHED_LEN_CALLS, lmdb_length, env, CACHED_LEN_CALLS)
    if memory:
        t.results["keys_peak"], t.results["keys_size"] = measure_memory(lambda: lmdb_keys(env))
    t.once("delete", lookups, lmdb_delete, env, shuffled)
    env.close()
    return t.results
