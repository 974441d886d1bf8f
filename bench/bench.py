"""The benchmark: _brimbal beside raw GDBM and the alternatives a user has.

Run it through tools/bench, which builds what it needs:

    tools/devroot tools/bench            the full run, written to bench/results/
    tools/devroot tools/bench --smoke    a few seconds, written to /tmp only

Every system runs the same workload, one process per system and repetition,
the systems interleaved within each repetition so that all ratios come from
the same state of the machine: N keys of 12 bytes stored in order, then
fetched, tested and (absent) looked up in one random order, keys() and the
firstkey/nextkey walk, len() with and without a cached count, setdefault on
present keys, and deletions in the random order.  Lookups and deletions take
the first 100,000 keys of the random order (at 1,000,000 keys they run on the
full database, at a tenth of the time).  Each figure is the
median over the repetitions, in nanoseconds per operation.  For _brimbal,
callgrind then counts the instructions that the binding adds to GDBM's own.
Fetch runs twice: dropping each value at once, and keeping it until the next.

brimbal.Database runs beside the _brimbal object it wraps, each per-item
operation as the same loop on both, timed and counted by callgrind
(adapter.md).

Then the whole-database operations, each in a process of its own on a copy
of one database of N items: clear() beside the same loop in C++ and beside
deleting every key from Python, reorganize() after deleting every other key,
and sync() after a store.
"""

import argparse
import array
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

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


# ---------------------------------------------------------------------------
# The adapter: brimbal.Database beside the _brimbal object it wraps, each
# per-item operation as the same loop on both (the iterations beside the
# firstkey/nextkey loop that _brimbal offers in their place)

ADAPTER_OPERATIONS = ["store", "fetch", "contains", "get", "delete", "iter", "keys", "values",
                      "items"]
ADAPTER_LABELS = {
    "store": "store `db[k] = v`",
    "fetch": "fetch `db[k]`, random order",
    "contains": "membership `k in db`",
    "get": "`db.get(k, d)` of present keys",
    "delete": "deletion `del db[k]`, random order",
    "iter": "`for k in db` (_brimbal: firstkey/nextkey), per key",
    "keys": "`for k in db.keys()` (_brimbal: firstkey/nextkey), per key",
    "values": "`for v in db.values()` (_brimbal: the walk and `db[k]`), per key",
    "items": "`for k, v in db.items()` (_brimbal: the walk and `(k, db[k])`), per key",
}
ADAPTER_SYSTEMS = ["object", "adapter"]
ADAPTER_NAMES = {"object": "_brimbal object", "adapter": "brimbal.Database"}
ADAPTER_CONFIG = (100, 100_000)
SMOKE_ADAPTER_CONFIG = (100, 1000)
# The limit on brimbal.Database's figure over its _brimbal object's.
ADAPTER_LIMIT = 1.10


def walk_keys(db):
    for k in db.keys():
        pass


def walk_values(db):
    for v in db.values():
        pass


def walk_items(db):
    for k, v in db.items():
        pass


def walk_gdbm_values(db):
    k = db.firstkey()
    while k is not None:
        v = db[k]
        k = db.nextkey(k)


def walk_gdbm_items(db):
    k = db.firstkey()
    while k is not None:
        k, v = (k, db[k])
        k = db.nextkey(k)


def get_present(db, keys, default):
    for k in keys:
        db.get(k, default)


def run_adapter(system, path, n, value, order, lookups, passes):
    """The adapter's phases, in ADAPTER_OPERATIONS' order but for deletion, which is last."""
    import _brimbal
    stored, shuffled, _ = make_keys(n, order, lookups)
    db = _brimbal.open(path, "n")
    if system == "adapter":
        import brimbal
        db = brimbal.Database(db)
        walks = {"iter": walk_iter, "keys": walk_keys, "values": walk_values,
                 "items": walk_items}
    else:
        walks = {"iter": walk_gdbm, "keys": walk_gdbm, "values": walk_gdbm_values,
                 "items": walk_gdbm_items}
    t = Timer(passes)
    t.once("store", n, store, db, stored, value)
    t.best("fetch", lookups, fetch, db, shuffled)
    t.best("contains", lookups, contains, db, shuffled)
    t.best("get", lookups, get_present, db, shuffled, b"")
    for name, walk in walks.items():
        t.best(name, n, walk, db)
    t.once("delete", len(shuffled), delete, db, shuffled)
    assert len(db) == n - len(shuffled)
    db.close()
    return t.results


def adapter_phase_order():
    return ["store", "fetch", "contains", "get", "iter", "keys", "values", "items", "delete"]


def run_adapter_config(tools, folder, size, n, repetitions, log):
    """Medians of paired runs of both systems, and callgrind's instructions per operation."""
    order = write_order(folder, n)
    runs = {s: [] for s in ADAPTER_SYSTEMS}
    for rep in range(repetitions):
        for system in ADAPTER_SYSTEMS if rep % 2 == 0 else ADAPTER_SYSTEMS[::-1]:
            data = os.path.join(folder, "data")
            os.mkdir(data)
            command = command_for(system, tools, os.path.join(data, "db"), n, size, order)
            out = subprocess.run(pinned(command), check=True, capture_output=True,
                                 text=True).stdout
            shutil.rmtree(data)
            runs[system].append(parse_figures(out))
            log(f"  adapter {size} B x {n}: {system} run {rep + 1}/{repetitions}")
    medians = {system: {name: statistics.median(f[name] for f in figures)
                        for name in ADAPTER_OPERATIONS}
               for system, figures in runs.items()}
    instructions = {}
    for system in ADAPTER_SYSTEMS:
        data = os.path.join(folder, "cg")
        os.mkdir(data)
        command = ["valgrind", "--tool=callgrind", "--dump-before=getppid",
                   f"--callgrind-out-file={data}/cg.out", "--log-file=/dev/null"]
        command += command_for(system, tools, os.path.join(data, "db"), n, size, order)
        subprocess.run(command + ["--passes", "1"], check=True, capture_output=True)
        instructions[system] = {}
        for index, name in enumerate(adapter_phase_order()):
            total = parse_callgrind(f"{data}/cg.out.{2 * index + 2}")[3]
            ops = n if name in ("store", "iter", "keys", "values", "items") else min(n, MAX_LOOKUPS)
            instructions[system][name] = total / ops
        shutil.rmtree(data)
        log(f"  adapter {size} B x {n}: {system} under callgrind")
    return {"size": size, "n": n, "repetitions": repetitions, "medians": medians,
            "instructions": instructions, "runs": runs}


def adapter_table(config):
    medians, counts = config["medians"], config["instructions"]
    lines = ["# brimbal.Database beside its _brimbal object", "",
             f"{config['n']:,} keys of 12 bytes, {human_size(config['size'])} values; lookups and",
             f"deletions on the first {min(config['n'], MAX_LOOKUPS):,} keys of one random order.",
             "Each system runs in a process of its own, pinned to one core, the two alternating",
             f"over {config['repetitions']} repetitions: nanoseconds per operation (the median)",
             "and instructions per operation (callgrind, the whole timed loop, interpreter",
             "included).  The ratio is brimbal.Database's figure over the _brimbal object's for",
             "the same loop; for the iterations, over the firstkey/nextkey loop that stands in",
             f"for them.  `tools/devroot tools/bench --adapter-only` writes this.", "",
             "Python 3.14 (" + sys.version.split()[0] + "), GDBM "
             + ".".join(map(str, gdbm_version())) + ".", "",
             "| operation | _brimbal object ns | brimbal.Database ns | ratio |"
             " _brimbal object instructions | brimbal.Database instructions | ratio |"
             f" ≤ {ADAPTER_LIMIT:.2f}× |",
             "|---|---:|---:|---:|---:|---:|---:|---|"]
    for name in ADAPTER_OPERATIONS:
        plain, ours = medians["object"][name], medians["adapter"][name]
        plain_count, our_count = counts["object"][name], counts["adapter"][name]
        r, c = ours / plain, our_count / plain_count
        lines.append(f"| {ADAPTER_LABELS[name]} | {plain:,.0f} | {ours:,.0f} | {r:.2f}× |"
                     f" {plain_count:,.0f} | {our_count:,.0f} | {c:.2f}× |"
                     f" {'met' if c <= ADAPTER_LIMIT else '**not met**'} |")
    return lines + [""]


def write_adapter(out, config):
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "adapter.md"), "w") as f:
        f.write("\n".join(adapter_table(config)))
    with open(os.path.join(out, "adapter.json"), "w") as f:
        json.dump(config, f, indent=1)


def run_one(args):
    order = array.array("I")
    with open(args.order, "rb") as f:
        order.frombytes(f.read())
    value = b"v" * args.size
    if args.system in ADAPTER_SYSTEMS:
        results = run_adapter(args.system, args.file, args.n, value, order, args.lookups,
                              args.passes)
    elif args.system == "lmdb":
        results = run_lmdb(args.file, args.n, value, order, args.lookups, args.passes,
                           args.memory)
    else:
        results = run_mapping(args.system, args.file, args.n, value, order, args.lookups,
                              args.passes, args.memory)
    for name, figure in results.items():
        print(name, figure)


# ---------------------------------------------------------------------------
# Whole-database operations, each in a process of its own on a fresh copy of
# one database of N items (100-byte values, the keys stored in order)

WHOLE_OPERATIONS = ["clear", "clear_collected", "delete_all", "reorganize", "sync"]
WHOLE_LABELS = {
    "clear": "`clear()`, per item",
    "clear_collected": "clear with every key collected first, per item",
    "delete_all": "`for k in db.keys(): del db[k]`, per item",
    "reorganize": "`reorganize()` after deleting every other key, per item left",
    "sync": "`sync()` after a store, per call",
}
# raw_gdbm.cpp's "clear" is the module's loop in C++; its "clear_collected"
# holds every key at once, which the module must not.
WHOLE_RUNS = {"raw": ["clear", "clear_collected", "reorganize", "sync"],
              "brimbal": ["clear", "delete_all", "reorganize", "sync"]}
WHOLE_SIZES = [10_000, 100_000, 1_000_000]
SMOKE_WHOLE_SIZES = [2000]
WHOLE_VALUE = 100
# As in raw_gdbm.cpp: the median of this many calls.
SYNC_CALLS = 20
# A flush to tmpfs, where the rest runs, costs next to nothing: sync() runs
# on a file system with a disk below it, this folder's.
SYNC_FOLDER = os.path.dirname(os.path.abspath(__file__))


def delete_every_key(db):
    for k in db.keys():
        del db[k]


def run_whole_one(operation, path, n):
    """One whole-database operation of _brimbal on the database at path."""
    import _brimbal
    if operation in ("clear", "delete_all"):
        # Emptying runs PASSES times, each on a copy of its own made untimed,
        # and the fastest counts, as in raw_gdbm.cpp.
        figure = None
        for _ in range(PASSES):
            copy = path + ".pass"
            shutil.copyfile(path, copy)
            with _brimbal.open(copy, "w") as db:
                start = time.perf_counter()
                if operation == "clear":
                    db.clear()
                else:
                    delete_every_key(db)
                elapsed = (time.perf_counter() - start) / n * 1e9
                assert len(db) == 0
            os.remove(copy)
            figure = elapsed if figure is None else min(figure, elapsed)
        print(operation, figure)
        return
    with _brimbal.open(path, "w") as db:
        if operation == "reorganize":
            for k in db.keys()[::2]:
                del db[k]
            start = time.perf_counter()
            db.reorganize()
            figure = (time.perf_counter() - start) / (n - n // 2) * 1e9
        elif operation == "sync":
            times = []
            for _ in range(SYNC_CALLS):
                db[b"%012d" % 0] = b"w" * WHOLE_VALUE
                start = time.perf_counter()
                db.sync()
                times.append((time.perf_counter() - start) * 1e9)
            figure = statistics.median(times)
        else:
            raise SystemExit(f"unknown operation {operation}")
    print(operation, figure)


def make_template(path, n):
    import _brimbal
    with _brimbal.open(path, "n") as db:
        value = b"v" * WHOLE_VALUE
        for i in range(n):
            db[b"%012d" % i] = value


def whole_command(system, tools, operation, path, n):
    if system == "raw":
        return [tools["raw"], "whole", operation, path, str(n)]
    return [sys.executable, __file__, "--whole", operation, path, str(n)]


def run_whole_config(tools, folder, n, repetitions, log):
    template = os.path.join(folder, "template")
    make_template(template, n)
    runs = [(system, operation) for system, operations in WHOLE_RUNS.items()
            for operation in operations]
    figures = {system: {operation: [] for operation in operations}
               for system, operations in WHOLE_RUNS.items()}
    for rep in range(repetitions):
        shift = rep % len(runs)
        for system, operation in runs[shift:] + runs[:shift]:
            if operation == "sync":
                data = tempfile.mkdtemp(prefix=".sync-", dir=SYNC_FOLDER)
            else:
                data = os.path.join(folder, "data")
                os.mkdir(data)
            path = os.path.join(data, "db")
            shutil.copyfile(template, path)
            # The copy's own writes are flushed before the timing, not by it.
            with open(path, "rb") as f:
                os.fsync(f.fileno())
            started = time.monotonic()
            out = subprocess.run(pinned(whole_command(system, tools, operation, path, n)),
                                 check=True, capture_output=True, text=True).stdout
            shutil.rmtree(data)
            figures[system][operation].append(parse_figures(out)[operation])
            log(f"  whole, {n} items: {system} {operation} run {rep + 1}/{repetitions}"
                f" in {time.monotonic() - started:.1f} s")
    os.remove(template)
    medians = {system: {operation: statistics.median(values)
                        for operation, values in by_operation.items()}
               for system, by_operation in figures.items()}
    return {"n": n, "size": WHOLE_VALUE, "repetitions": repetitions, "medians": medians,
            "runs": figures}


def best_raw_clear(medians):
    """Raw GDBM's fastest linear loop that empties the database."""
    return min(medians["raw"]["clear"], medians["raw"]["clear_collected"])


def whole_table(whole):
    if not whole:
        return []
    lines = [f"## Whole-database operations ({WHOLE_VALUE} B values, median of"
             f" {whole[0]['repetitions']})", "",
             "Each run on a fresh copy of one database of N items, in a process of its own;",
             "the clearing loops run three times there, each on a copy made untimed, and the",
             "fastest counts.",
             "Ratios are to raw GDBM's figure for the same operation; for clearing, to raw",
             "GDBM's faster loop (the module's own loop in C++, or every key collected first).",
             "",
             "| operation | " + " | ".join(f"raw GDBM, {w['n']:,}" for w in whole)
             + " | " + " | ".join(f"_brimbal, {w['n']:,}" for w in whole) + " |",
             "|---|" + "---:|" * (2 * len(whole))]
    for operation in WHOLE_OPERATIONS:
        cells = []
        for system in ("raw", "brimbal"):
            for w in whole:
                figure = w["medians"][system].get(operation)
                if figure is None:
                    cells.append("—")
                    continue
                cell = f"{figure:,.0f}"
                if system == "brimbal":
                    base = (best_raw_clear(w["medians"]) if operation in ("clear", "delete_all")
                            else w["medians"]["raw"].get(operation))
                    cell += f" ({figure / base:.2f}×)"
                cells.append(cell)
        lines.append(f"| {WHOLE_LABELS[operation]} | " + " | ".join(cells) + " |")
    return lines + [""]


# ---------------------------------------------------------------------------
# The driver


def parse_figures(text):
    return {name: float(figure) for name, figure in (line.split() for line in text.splitlines())}


def command_for(system, tools, path, n, size, order, memory=False):
    shape = [path, str(n), str(size), order, str(min(n, MAX_LOOKUPS))]
    if system == "raw":
        return [tools["raw"]] + shape
    if system in ("perl", "perl_methods"):
        return ["perl", tools["perl"]] + shape + ["tie" if system == "perl" else "methods"]
    command = [sys.executable, __file__, "--one", system] + shape
    return command + (["--memory"] if memory else [])


def pinned(command):
    """The command kept on one core, so that no run is moved between cores midway."""
    if shutil.which("taskset") is None:
        return command
    return ["taskset", "-c", os.environ.get("BENCH_CPU", str(os.cpu_count() - 1))] + command


def systems_for(n, smoke):
    return [s for s in SYSTEMS if s != "dumb" or n == DUMB_ITEMS or smoke]


def write_order(folder, n):
    order = list(range(n))
    random.Random(n).shuffle(order)
    path = os.path.join(folder, f"order-{n}")
    with open(path, "wb") as f:
        f.write(array.array("I", order).tobytes())
    return path


def run_config(tools, folder, size, n, repetitions, smoke, log):
    order = write_order(folder, n)
    systems = systems_for(n, smoke)
    runs = {s: [] for s in systems}
    for rep in range(repetitions):
        # Rotated each repetition, so no system always follows the same one.
        shift = rep % len(systems)
        for system in systems[shift:] + systems[:shift]:
            data = os.path.join(folder, "data")
            os.mkdir(data)
            command = command_for(system, tools, os.path.join(data, "db"), n, size, order,
                                  memory=rep == 0)
            started = time.monotonic()
            out = subprocess.run(pinned(command), check=True, capture_output=True,
                                 text=True).stdout
            shutil.rmtree(data)
            runs[system].append(parse_figures(out))
            log(f"  {size} B x {n}: {system} run {rep + 1}/{repetitions}"
                f" in {time.monotonic() - started:.1f} s")
    medians = {}
    for system, figures in runs.items():
        medians[system] = {}
        for name in figures[0]:
            values = [f[name] for f in figures if name in f]
            medians[system][name] = statistics.median(values)
    return {"size": size, "n": n, "repetitions": repetitions, "medians": medians, "runs": runs}


# ---------------------------------------------------------------------------
# GDBM's memory map: what a writer pays without it

# The binding's writers work without the map where a write through it could
# fault (Btrfs, bcachefs, ZFS, XFS files that share blocks).  Raw GDBM with
# and without GDBM_NOMMAP on the same file system isolates that cost from
# the file system's own; the binding adds the same overhead to both.
MAP_OPERATIONS = ["store", "fetch", "delete"]
MAP_CONFIG = (100, 100_000)
SMOKE_MAP_CONFIG = (100, 1000)


def run_map_cost(tools, folder, size, n, repetitions, log):
    """Medians of raw GDBM's store, fetch and deletion, mapped and not."""
    order = write_order(folder, n)
    runs = {"map": [], "nommap": []}
    for rep in range(repetitions):
        for mode in (["map", "nommap"] if rep % 2 == 0 else ["nommap", "map"]):
            data = os.path.join(folder, "data")
            os.mkdir(data)
            command = command_for("raw", tools, os.path.join(data, "db"), n, size, order)
            out = subprocess.run(pinned(command + (["nommap"] if mode == "nommap" else [])),
                                 check=True, capture_output=True, text=True).stdout
            shutil.rmtree(data)
            runs[mode].append(parse_figures(out))
            log(f"  map cost {size} B x {n}: {mode} run {rep + 1}/{repetitions}")
    return {"size": size, "n": n, "repetitions": repetitions,
            "medians": {mode: {name: statistics.median(f[name] for f in figures)
                               for name in MAP_OPERATIONS}
                        for mode, figures in runs.items()}}


def map_cost_table(cost):
    lines = ["## GDBM's memory map: what a writer pays without it", "",
             "Raw GDBM (C++), the same workload with GDBM's memory map and with GDBM_NOMMAP,",
             f"{cost['n']:,} keys, {human_size(cost['size'])} values, in the same temporary folder"
             f" (a tmpfs in the development root), median of {cost['repetitions']} runs each.",
             "The binding's writers work without the map on Btrfs, bcachefs and ZFS, and on XFS",
             "for a file that shares blocks with another: there a write through the map could",
             "need a block that a full disk does not have, and kill the process with SIGBUS.",
             "Readers, and writers on other file systems, keep the map.", "",
             "| operation | with the map (ns) | without (ns) | ratio |", "|---|---:|---:|---:|"]
    medians = cost["medians"]
    for name in MAP_OPERATIONS:
        on, off = medians["map"][name], medians["nommap"][name]
        lines.append(f"| {LABELS[name]} | {on:,.0f} | {off:,.0f} | {off / on:.2f} |")
    return lines + [""]


def add_map_cost(out, cost):
    """Appends the map's cost to the report written by write_report."""
    with open(os.path.join(out, "results.md"), "a") as f:
        f.write("\n" + "\n".join(map_cost_table(cost)))
    path = os.path.join(out, "results.json")
    with open(path) as f:
        results = json.load(f)
    results["map_cost"] = cost
    with open(path, "w") as f:
        json.dump(results, f, indent=1)


# ---------------------------------------------------------------------------
# Callgrind: the binding's own instructions

def parse_callgrind(path):
    """Instructions of calls into the binding, and of its calls into GDBM, in one dump.

    Call edges carry their inclusive cost, so the entry cost is the sum over
    calls from any other object into the binding, and GDBM's the sum over calls
    from the binding into libgdbm; what is left is the binding's own (its
    frees and the bytes objects it makes included).
    """
    names = {}

    def name_of(value):
        # "(id) name" defines an id, "(id)" refers to one.
        if value.startswith("("):
            ident, _, rest = value.partition(")")
            rest = rest.strip()
            if rest:
                names[ident] = rest
            return names.get(ident, "")
        return value

    entry = gdbm = calls = total = 0
    current_ob = callee_ob = ""
    pending = None
    with open(path) as f:
        for line in f:
            if line.startswith("summary:"):
                total = int(line.split()[1])
                continue
            if pending is not None:
                cost = int(line.split()[1])
                caller_ours = "_brimbal" in current_ob
                callee_ours = "_brimbal" in pending[0]
                if callee_ours and not caller_ours:
                    entry += cost
                    calls += pending[1]
                elif caller_ours and "libgdbm" in pending[0]:
                    gdbm += cost
                pending = None
                callee_ob = ""
                continue
            if line.startswith("ob="):
                current_ob = name_of(line[3:].strip())
            elif line.startswith("cob="):
                callee_ob = name_of(line[4:].strip())
            elif line.startswith("calls="):
                pending = (callee_ob or current_ob, int(line[6:].split()[0]))
            elif line.startswith(("fn=", "cfn=", "fl=", "fi=", "fe=", "cfi=", "cfl=")):
                name_of(line.split("=", 1)[1].strip())
    return entry, gdbm, calls, total


def run_callgrind(tools, folder, n, size, log):
    order = write_order(folder, n)
    data = os.path.join(folder, "cg")
    os.mkdir(data)
    command = ["valgrind", "--tool=callgrind", "--dump-before=getppid",
               f"--callgrind-out-file={data}/cg.out", "--log-file=/dev/null"]
    command += command_for("brimbal", tools, os.path.join(data, "db"), n, size, order)
    command += ["--passes", "1"]
    started = time.monotonic()
    subprocess.run(command, check=True, capture_output=True)
    log(f"  callgrind, {size} B x {n}: {time.monotonic() - started:.1f} s")
    # The dump before each marker ends a part: part 1 is the set-up, part 2
    # the first timed phase, part 3 the gap before the next one, and so on.
    counted = {}
    for index, name in enumerate(phase_order()):
        figures = parse_callgrind(f"{data}/cg.out.{2 * index + 2}")
        sums = counted.setdefault(name, [0, 0, 0, 0])
        for i, figure in enumerate(figures):
            sums[i] += figure
    shutil.rmtree(data)
    per_op = {}
    for name, (entry, gdbm, calls, total) in counted.items():
        ops = operation_count(name, n)
        per_op[name] = {"binding": (entry - gdbm) / ops, "gdbm": gdbm / ops,
                        "calls_per_op": calls / ops, "interpreter": (total - entry) / ops}
    return {"n": n, "size": size, "per_op": per_op}


def phase_order():
    """The timed phases of run_mapping for _brimbal with one pass each, in order."""
    return (["store", "fetch", "fetch_kept", "contains", "get_missing", "setdefault", "keys", "walk"]
            + ["len"] * UNCACHED_LEN_CALLS + ["len_cached", "delete"])


def operation_count(name, n):
    counts = {"len": UNCACHED_LEN_CALLS, "len_cached": CACHED_LEN_CALLS, "keys": n, "walk": n}
    return counts.get(name, min(n, MAX_LOOKUPS))


# ---------------------------------------------------------------------------
# Reports

def human_size(size):
    return f"{size >> 20} MiB" if size >= 1 << 20 else f"{size >> 10} KiB" if size >= 1024 \
        else f"{size} B"


def ratio_base(medians, name):
    """Raw GDBM's figure for the operation; cached len() compares with a dict's."""
    if name == "len_cached":
        return medians.get("dict", {}).get(name)
    if name == "keys":
        return medians["raw"].get("walk")
    return medians["raw"].get(name)


def config_table(config):
    medians = config["medians"]
    systems = [s for s in SYSTEMS if s in medians]
    lines = [f"### {config['n']:,} keys, {human_size(config['size'])} values"
             f" (median of {config['repetitions']})", "",
             "| operation | " + " | ".join(NAMES[s] for s in systems) + " |",
             "|---|" + "---:|" * len(systems)]
    for name in OPERATIONS:
        base = ratio_base(medians, name)
        cells = []
        for s in systems:
            figure = medians[s].get(name)
            if figure is None:
                cells.append("—")
            elif base and s != "raw" or (name == "len_cached" and base):
                cells.append(f"{figure:,.0f} ({figure / base:.2f}×)")
            else:
                cells.append(f"{figure:,.0f}")
        lines.append(f"| {LABELS[name]} | " + " | ".join(cells) + " |")
    cells = []
    for s in systems:
        m = medians[s]
        if "keys_peak" in m:
            cells.append(f"{m['keys_peak'] / 2**20:,.1f} MiB ({m['keys_peak'] / m['keys_size']:.2f}×)")
        else:
            cells.append("—")
    lines.append("| `keys()` peak memory (× list size) | " + " | ".join(cells) + " |")
    return lines


def goal_rows(configs, callgrind):
    by_key = {(c["size"], c["n"]): c["medians"] for c in configs}
    m = by_key.get(GOAL_CONFIG)
    if m is None:
        return []
    raw, ours = m["raw"], m["brimbal"]
    rows = []

    def add(goal, measured, ok):
        rows.append(f"| {goal} | {measured} | {'met' if ok else '**not met**'} |")

    for name, limit in [("fetch", 1.35), ("contains", 1.35), ("get_missing", 1.35),
                        ("store", 1.05), ("delete", 1.05)]:
        r = ours[name] / raw[name]
        add(f"{LABELS[name]} ≤ {limit}× raw GDBM", f"{r:.2f}×", r <= limit)
    for name in ["keys", "walk"]:
        r = ours[name] / raw["walk"]
        add(f"{LABELS[name]} ≤ 1.20× raw walk", f"{r:.2f}×", r <= 1.20)
    peak = ours["keys_peak"] / ours["keys_size"]
    add("`keys()` peak memory ≤ 1.10× the list's size", f"{peak:.3f}×", peak <= 1.10)
    r = ours["len_cached"] / m["dict"]["len_cached"]
    add("cached `len()` ≤ 2× dict's", f"{r:.2f}×", r <= 2)
    # Against the smaller of Perl's two shares: its methods skip the tie.
    for name in ["fetch", "contains"]:
        own = ours[name] - raw[name]
        theirs = min(m["perl"][name], m["perl_methods"][name]) - raw[name]
        add(f"binding's share of {name} ≤ half of Perl's",
            f"{own:.0f} ns vs Perl's {theirs:.0f} ns ({own / theirs:.2f})", own <= theirs / 2)
    if callgrind:
        per_op = callgrind["per_op"]
        f, c = per_op["fetch"]["binding"], per_op["contains"]["binding"]
        add("binding's own instructions per fetch ≤ 150", f"{f:.0f}", f <= 150)
        add("binding's own instructions per membership test ≤ 30", f"{c:.0f}", c <= 30)
        g = per_op["len_cached"]["gdbm"]
        add("cached `len()` makes no GDBM call", f"{g:.0f} GDBM instructions per call", g == 0)
    small, large = by_key.get((100, 10_000)), by_key.get((100, 1_000_000))
    if small and large:
        for name in ["store", "fetch", "contains", "get_missing", "setdefault", "walk",
                     "delete"]:
            ours_growth = large["brimbal"][name] / small["brimbal"][name]
            raw_growth = large["raw"][name] / small["raw"][name]
            add(f"{name}: growth 10k→1M ≤ raw GDBM's", f"{ours_growth:.2f}× vs raw {raw_growth:.2f}×",
                ours_growth <= raw_growth)
    return ["## Goals (100,000 keys, 100-byte values)", "",
            "| goal | measured | |", "|---|---|---|"] + rows + [""]


def more_goal_rows(configs, whole):
    """Goals for large values and for the whole-database operations."""
    rows = []

    def add(goal, measured, ok):
        rows.append(f"| {goal} | {measured} | {'met' if ok else '**not met**'} |")

    for config in configs:
        if config["size"] < 1 << 20:
            continue
        m = config["medians"]
        for name in ["fetch", "fetch_kept"]:
            if name in m["brimbal"] and name in m["raw"]:
                r = m["brimbal"][name] / m["raw"][name]
                add(f"{config['n']:,} × {human_size(config['size'])}: {LABELS[name]}"
                    f" ≤ 1.5× raw GDBM's same loop", f"{r:.2f}×", r <= 1.5)
    by_n = {w["n"]: w["medians"] for w in whole}
    for n, m in by_n.items():
        r = m["brimbal"]["clear"] / best_raw_clear(m)
        add(f"`clear()` per item at {n:,} items ≤ 1.2× raw GDBM's best linear loop",
            f"{r:.2f}×", r <= 1.2)
    small, large = by_n.get(WHOLE_SIZES[0]), by_n.get(WHOLE_SIZES[-1])
    if small and large:
        ours = large["brimbal"]["clear"] / small["brimbal"]["clear"]
        raw = best_raw_clear(large) / best_raw_clear(small)
        measured = f"{ours:.2f}× vs raw {raw:.2f}×"
        deletion = {(c["size"], c["n"]): c["medians"]["raw"].get("delete") for c in configs}
        random_small, random_large = deletion.get((100, 10_000)), deletion.get((100, 1_000_000))
        if random_small and random_large:
            measured += f" (raw random-order deletion {random_large / random_small:.2f}×)"
        add("`clear()`: growth 10k→1M ≤ raw GDBM's deletion growth", measured, ours <= raw)
    m = by_n.get(GOAL_CONFIG[1])
    if m:
        for name in ["reorganize", "sync"]:
            r = m["brimbal"][name] / m["raw"][name]
            add(f"{WHOLE_LABELS[name]} at {GOAL_CONFIG[1]:,} items ≤ 1.10× raw GDBM",
                f"{r:.2f}×", r <= 1.10)
    if not rows:
        return []
    return ["## Goals for large values and whole-database operations", "",
            "| goal | measured | |", "|---|---|---|"] + rows + [""]


def callgrind_table(callgrind):
    lines = [f"## Instructions per operation, _brimbal (callgrind, {callgrind['n']:,} keys,"
             f" {human_size(callgrind['size'])} values)", "",
             "The binding's own: instructions of the calls into the module minus those of the",
             "GDBM calls made inside them (its frees and the bytes objects it makes count as",
             "its own).  The interpreter's: the rest of the timed loop (the loop, the call",
             "into the module, dropping the results).", "",
             "| operation | binding's own | GDBM's | interpreter's |", "|---|---:|---:|---:|"]
    for name in OPERATIONS:
        figures = callgrind["per_op"].get(name)
        if figures:
            lines.append(f"| {LABELS[name]} | {figures['binding']:,.1f} | {figures['gdbm']:,.1f}"
                         f" | {figures.get('interpreter', 0):,.1f} |")
    return lines + [""]


def write_report(out, configs, callgrind, elapsed, smoke, whole=()):
    lines = ["# Benchmark results", "",
             "Nanoseconds per operation (the median of the repetitions) and, in brackets, the",
             "ratio to raw GDBM's time for the same operation (`keys()` to raw GDBM's walk;",
             "cached `len()` to a dict's).  `tools/devroot tools/bench` wrote this"
             f" in {elapsed / 60:.1f} minutes"
             + (" (smoke run)." if smoke else "."), "",
             "Python 3.14 (" + sys.version.split()[0] + "), GDBM "
             + ".".join(map(str, gdbm_version())) + f", {os.cpu_count()} cores, shared machine.",
             "",
             "The workload, the same for every system: N keys of 12 bytes stored in order;",
             f"lookups (fetch, membership, missed `get`, `setdefault`) and deletions on the first",
             f"{MAX_LOOKUPS:,} keys of one random order (all of them below that); `keys()` and the",
             "walk over all N; `len()` after a store that drops a cached count, and"
             f" {CACHED_LEN_CALLS:,} times",
             "in a row.  Read-only phases run 3 times within a run and the fastest counts.",
             "Each system and repetition runs in a process of its own, pinned to one core, the",
             "systems interleaved within each repetition.  dbm.dumb runs at 10,000 keys only and times"
             f" {DUMB_DELETIONS:,}",
             "deletions (each rewrites its index).  LMDB runs each phase in one transaction;",
             "its membership test is a cursor's `set_key`, its `len()` `env.stat()`.  Perl runs",
             "twice: through the tied hash, and through the tie object's methods (no tie magic).",
             "Peak memory of `keys()` is the interpreter's traced peak (tracemalloc) while the",
             "list is made, beside the size of the list and its keys.", ""]
    lines += goal_rows(configs, callgrind)
    lines += more_goal_rows(configs, whole)
    if callgrind:
        lines += callgrind_table(callgrind)
    lines += ["## Times", ""]
    for config in configs:
        lines += config_table(config) + [""]
    lines += whole_table(whole)
    with open(os.path.join(out, "results.md"), "w") as f:
        f.write("\n".join(lines))
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump({"configs": configs, "callgrind": callgrind, "elapsed": elapsed,
                   "whole": list(whole)}, f, indent=1)
    write_chart(os.path.join(out, "ratios.png"), configs, whole)


def gdbm_version():
    import _brimbal
    return _brimbal._GDBM_VERSION


def write_chart(path, configs, whole=()):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    panels = len(configs) + (1 if whole else 0)
    fig, axes = plt.subplots(panels, 1, figsize=(12, 3.2 * panels), squeeze=False)
    names = [n for n in OPERATIONS if n != "len_cached"]
    for ax, config in zip(axes[:, 0], configs):
        medians = config["medians"]
        systems = [s for s in SYSTEMS if s in medians and s != "raw"]
        width = 0.8 / len(systems)
        for i, s in enumerate(systems):
            ratios = []
            for name in names:
                base, figure = ratio_base(medians, name), medians[s].get(name)
                ratios.append(figure / base if base and figure else float("nan"))
            # A fixed colour per system; matplotlib hides labels that start with "_".
            ax.bar([x + i * width for x in range(len(names))], ratios, width,
                   color=f"C{SYSTEMS.index(s)}", label=NAMES[s].replace("_", "\u200b_", 1))
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_yscale("log")
        ax.set_xticks([x + 0.4 - width / 2 for x in range(len(names))], names)
        ax.set_ylabel("× raw GDBM")
        ax.set_title(f"{config['n']:,} keys, {human_size(config['size'])} values")
        ax.legend(fontsize="small", ncol=len(systems))
    if whole:
        whole_chart(axes[-1, 0], whole)
    fig.tight_layout()
    fig.savefig(path, dpi=80)


def whole_chart(ax, whole):
    """_brimbal's whole-database operations over raw GDBM's, one bar per size."""
    names = [n for n in WHOLE_OPERATIONS if n in WHOLE_RUNS["brimbal"]]
    width = 0.8 / len(whole)
    for i, w in enumerate(whole):
        m = w["medians"]
        ratios = [m["brimbal"][n] / (best_raw_clear(m) if n in ("clear", "delete_all")
                                     else m["raw"][n]) for n in names]
        ax.bar([x + i * width for x in range(len(names))], ratios, width, color=f"C{i}",
               label=f"{w['n']:,} items")
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_xticks([x + 0.4 - width / 2 for x in range(len(names))], names)
    ax.set_ylabel("_brimbal × raw GDBM")
    ax.set_title(f"whole-database operations, {human_size(WHOLE_VALUE)} values"
                 " (clear and the deletion loop over raw GDBM's best clearing loop)")
    ax.legend(fontsize="small", ncol=len(whole))


# ---------------------------------------------------------------------------
# Dump and load beside GDBM's own tools

DUMP_LOAD_COUNTS = [100_000, 1_000_000]


def bench_dump_load(folder, counts, repetitions, log):
    """Nanoseconds per item of brimbal's dump and load beside gdbm_dump and
    gdbm_load (whole processes, whose start is under 1% of the smallest
    run), in both formats, loads with GDBM's map on and off on both sides,
    and of a bulk rebuild (brimbal.load into a new file) with the map off
    beside on.  Medians over the repetitions; the
    module's figures are taken in this process, from open to close."""
    import brimbal

    def timed(function):
        start = time.perf_counter()
        function()
        return time.perf_counter() - start

    def tool(*command):
        return lambda: subprocess.run(command, check=True, stdout=subprocess.DEVNULL)

    def module_dump(source, dump, fmt):
        def run():
            with brimbal.open(source) as db:
                db.dump(dump, format=fmt, overwrite=True)
        return run

    def module_load(dump, target, **options):
        return lambda: brimbal.load(dump, target, restore_owner=False, **options).close()

    rows = []
    for n in counts:
        source = os.path.join(folder, f"dl-{n}.gdbm")
        with brimbal.open(source, "n") as db:
            for i in range(n):
                db[b"%012d" % i] = b"v" * 100
        for fmt in ("ascii", "binary"):
            dump = os.path.join(folder, f"dl-{n}.{fmt}")
            target = os.path.join(folder, "dl-target.gdbm")
            cases = [
                (f"dump ({fmt})", tool("gdbm_dump", f"--format={fmt}", source, dump),
                 module_dump(source, dump, fmt)),
                # gdbm_load maps nothing unless told: each side with and without.
                (f"load ({fmt}), map on", tool("gdbm_load", "--mmap", "--no-meta", dump, target),
                 module_load(dump, target, mmap=True)),
                (f"load ({fmt}), map off", tool("gdbm_load", "--no-meta", dump, target),
                 module_load(dump, target, mmap=False)),
            ]
            if fmt == "ascii":
                cases.append((f"rebuild, map off against on ({fmt})",
                              module_load(dump, target, mmap=True),
                              module_load(dump, target, mmap=False)))
            subprocess.run(["gdbm_dump", f"--format={fmt}", source, dump], check=True)
            for name, theirs, ours in cases:
                figures = {"theirs": [], "ours": []}
                for _ in range(repetitions):
                    for side, function in (("theirs", theirs), ("ours", ours)):
                        if os.path.exists(target):
                            os.unlink(target)
                        figures[side].append(timed(function) / n * 1e9)
                a, b = (statistics.median(figures[side]) for side in ("theirs", "ours"))
                rows.append({"items": n, "operation": name, "gdbm": a, "brimbal": b,
                             "ratio": b / a})
                log(f"bench: {n} items, {name}: {a:.0f} / {b:.0f} ns per item ({b / a:.2f}x)")
            os.unlink(dump)
        os.unlink(source)
    return rows


def dump_load_table(rows):
    """Markdown rows: the module beside GDBM's tools (or, for the rebuild,
    GDBM's map off beside on), ns per item."""
    lines = ["| items | operation | GDBM's tool (map on) | brimbal (map off) | ratio |",
             "|---:|---|---:|---:|---:|"]
    for row in rows:
        lines.append(f"| {row['items']:,} | {row['operation']} | {row['gdbm']:.0f} | "
                     f"{row['brimbal']:.0f} | {row['ratio']:.2f}× |")
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--one", nargs=6, metavar=("SYSTEM", "FILE", "N", "SIZE", "ORDER",
                                                   "LOOKUPS"))
    parser.add_argument("--whole", nargs=3, metavar=("OPERATION", "FILE", "N"))
    parser.add_argument("--whole-sizes", help="N,... in place of the whole-database sizes")
    parser.add_argument("--memory", action="store_true")
    parser.add_argument("--passes", type=int, default=PASSES)
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--raw", help="the built raw_gdbm program")
    parser.add_argument("--out", help="folder for the results")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--configs", help="SIZE:N,... in place of the full set")
    parser.add_argument("--systems", help="SYSTEM,... in place of all of them")
    parser.add_argument("--callgrind-items", type=int, default=100_000)
    parser.add_argument("--report-only", action="store_true",
                        help="remake the report from results.json, counting instructions again")
    parser.add_argument("--adapter-only", action="store_true",
                        help="brimbal.Database beside its _brimbal object alone")
    parser.add_argument("--callgrind-only", action="store_true",
                        help="print the instruction counts alone")
    parser.add_argument("--dump-load-only", action="store_true",
                        help="dump and load beside GDBM's tools alone, as a table")
    parser.add_argument("--sync-cost", action="store_true",
                        help="what sync() costs with crash tolerance and without, alone")
    parser.add_argument("--sync-aging", action="store_true",
                        help="what a crash-tolerant sync() costs as the file ages, alone")
    parser.add_argument("--aging-counts", help="N,... in place of the aging checkpoints")
    parser.add_argument("--sync-counts", help="N,... in place of the sync-cost item counts")
    parser.add_argument("--sync-places", help="tmpfs,disk or one of them")
    parser.add_argument("--sync-kinds", help="xfs,btrfs,ext4,xfs-plain or some of them")
    args = parser.parse_args()
    if args.one:
        args.system, args.file, n, size, args.order, lookups = args.one
        args.n, args.size, args.lookups = int(n), int(size), int(lookups)
        return run_one(args)
    if args.whole:
        operation, path, n = args.whole
        return run_whole_one(operation, path, int(n))

    def log(message):
        print(message, file=sys.stderr, flush=True)

    if args.sync_cost or args.sync_aging:
        import sync_costs
        counts = ([1000] if args.smoke else sync_costs.SYNC_COUNTS if not args.sync_counts
                  else [int(n) for n in args.sync_counts.split(",")])
        aging = ([5000] if args.smoke else sync_costs.AGING_COUNTS if not args.aging_counts
                 else [int(n) for n in args.aging_counts.split(",")])
        what = (("cost",) if args.sync_cost else ()) + (("aging",) if args.sync_aging else ())
        where = {}
        if args.sync_places:
            where["places"] = tuple(args.sync_places.split(","))
        if args.sync_kinds:
            where["kinds"] = tuple(args.sync_kinds.split(","))
        return sync_costs.run(args.out, counts, aging, 3 if args.smoke else sync_costs.SYNC_ROUNDS,
                              5 if args.smoke else sync_costs.AGING_ROUNDS, log, what, **where)

    tools = {"raw": args.raw, "perl": os.path.join(os.path.dirname(__file__), "perl_gdbm.pl")}
    if args.report_only:
        # Remakes the report from the last run's timings, with callgrind afresh.
        with open(os.path.join(args.out, "results.json")) as f:
            last = json.load(f)
        with tempfile.TemporaryDirectory() as folder:
            callgrind = run_callgrind(tools, folder, args.callgrind_items, 100, log)
        write_report(args.out, last["configs"], callgrind, last["elapsed"], False,
                     last.get("whole", []))
        if "map_cost" in last:
            add_map_cost(args.out, last["map_cost"])
        return
    if args.dump_load_only:
        counts = [1000, 10_000] if args.smoke else DUMP_LOAD_COUNTS
        with tempfile.TemporaryDirectory() as folder:
            rows = bench_dump_load(folder, counts, args.repetitions, log)
        print("\n".join(dump_load_table(rows)))
        if args.out and not args.smoke:
            os.makedirs(args.out, exist_ok=True)
            with open(os.path.join(args.out, "dump_load.json"), "w") as f:
                json.dump({"gdbm": gdbm_version(), "rows": rows}, f, indent=1)
        return
    if args.adapter_only:
        with tempfile.TemporaryDirectory() as folder:
            config = run_adapter_config(tools, folder, *(SMOKE_ADAPTER_CONFIG if args.smoke
                                                         else ADAPTER_CONFIG),
                                        1 if args.smoke else args.repetitions, log)
        write_adapter(args.out, config)
        print("\n".join(adapter_table(config)))
        return
    if args.callgrind_only:
        with tempfile.TemporaryDirectory() as folder:
            print("\n".join(callgrind_table(run_callgrind(tools, folder, args.callgrind_items,
                                                           100, log))))
        return
    configs = SMOKE_CONFIGS if args.smoke else FULL_CONFIGS
    if args.configs:
        configs = [tuple(map(int, c.split(":"))) for c in args.configs.split(",")]
    if args.systems:
        SYSTEMS[:] = [s for s in SYSTEMS if s in args.systems.split(",")]
    repetitions = 1 if args.smoke else args.repetitions
    started = time.monotonic()
    os.makedirs(args.out, exist_ok=True)
    with tempfile.TemporaryDirectory() as folder:
        callgrind = run_callgrind(tools, folder, 500 if args.smoke else args.callgrind_items,
                                  100, log)
        results = [run_config(tools, folder, size, n, repetitions, args.smoke, log)
                   for size, n in configs]
        map_cost = run_map_cost(tools, folder, *(SMOKE_MAP_CONFIG if args.smoke else MAP_CONFIG),
                                repetitions, log)
        whole_sizes = SMOKE_WHOLE_SIZES if args.smoke else WHOLE_SIZES
        if args.whole_sizes is not None:
            whole_sizes = [int(n) for n in args.whole_sizes.split(",") if n]
        whole = [run_whole_config(tools, folder, n, repetitions, log) for n in whole_sizes]
        adapter = run_adapter_config(tools, folder, *(SMOKE_ADAPTER_CONFIG if args.smoke
                                                      else ADAPTER_CONFIG), repetitions, log)
    elapsed = time.monotonic() - started
    write_report(args.out, results, callgrind, elapsed, args.smoke, whole)
    add_map_cost(args.out, map_cost)
    write_adapter(args.out, adapter)
    log(f"bench: done in {elapsed:.0f} s, results in {args.out}")


if __name__ == "__main__":
    main()
