"""What one durable commit costs: brimbal beside SQLite and LMDB.

    tools/devroot tools/bench --commit-cost            bench/results/commit_cost.md
    tools/devroot tools/bench --smoke --commit-cost    a smaller file, under /tmp

On loop-mounted images on the machine's disk (as sync_costs.py mounts
them): ext4, where brimbal's crash tolerance copies the file
(crash_tolerance="copy"), and XFS with reflink, where it clones it.  On
each, one database of ITEMS items (12-byte keys, 100-byte values) for each
system, all open at once:

- brimbal.Database with crash tolerance, and without it, sync() its commit;
- SQLite (the standard library's sqlite3) in WAL mode and with its rollback
  journal, synchronous=FULL both, a table of BLOB keys without rowids,
  COMMIT its commit;
- LMDB (its Python binding) with sync and metasync on, a write
  transaction's commit() its commit.

Then ROUNDS rounds of SYNC_CHANGES replaced values at random keys and a
commit, the systems taking turns in each round (the first one changing
from round to round) so that every system meets the same state of the
disk; each round's keys are the same for all.  One round first, untimed:
the first sync() of a crash-tolerant file writes its second snapshot whole,
which the open beside it counts.  Each commit is timed alone; its median
and 90th percentile, and the bytes that a round sent to storage
(write_bytes of /proc/self/io, median).

Then brimbal's open, one store and close (which syncs) of the same file,
crash-tolerant and plain, the two files taking turns, ROUNDS times each,
after os.sync() each time: a crash-tolerant open makes the file's
snapshots, and its close a commit point.
"""

import json
import os
import random
import statistics
import time

from runs import record_run
from sync_costs import KINDS, SYNC_CHANGES, commit_rounds, on_images, summary

ITEMS = 300_000
ROUNDS = 30
SMOKE_ITEMS = 10_000
SMOKE_ROUNDS = 5
# ext4 by copy, XFS by reflink (sync_costs.KINDS).
COMMIT_KINDS = ("ext4", "xfs")
VALUE = b"v" * 100
CHANGED = b"w" * 100


def key(i):
    return b"%012d" % i


class Brimbal:
    def __init__(self, path, n, tolerance):
        import brimbal
        with brimbal.open(path, "n") as db:
            for i in range(n):
                db[key(i)] = VALUE
        self.db = brimbal.open(path, "w", crash_tolerance=tolerance)

    def begin(self):
        pass

    def put(self, k, v):
        self.db[k] = v

    def commit(self):
        self.db.sync()

    def close(self):
        self.db.close()


class SQLite:
    UPSERT = ("INSERT INTO items VALUES (?, ?) "
              "ON CONFLICT (key) DO UPDATE SET value = excluded.value")

    def __init__(self, path, n, journal):
        import sqlite3
        # Transactions as the SQL says, BEGIN to COMMIT.
        self.db = sqlite3.connect(path, autocommit=True)
        self.db.execute(f"PRAGMA journal_mode = {journal}")
        self.db.execute("PRAGMA synchronous = FULL")
        self.db.execute("CREATE TABLE items (key BLOB PRIMARY KEY, value BLOB NOT NULL) "
                        "WITHOUT ROWID")
        self.db.execute("BEGIN")
        self.db.executemany("INSERT INTO items VALUES (?, ?)",
                            ((key(i), VALUE) for i in range(n)))
        self.db.execute("COMMIT")

    def begin(self):
        self.db.execute("BEGIN")

    def put(self, k, v):
        self.db.execute(self.UPSERT, (k, v))

    def commit(self):
        self.db.execute("COMMIT")

    def close(self):
        self.db.close()


class LMDB:
    def __init__(self, path, n):
        import lmdb
        self.env = lmdb.open(path, subdir=False, map_size=1 << 33, sync=True, metasync=True)
        with self.env.begin(write=True) as txn:
            for i in range(n):
                txn.put(key(i), VALUE)
        self.txn = None

    def begin(self):
        self.txn = self.env.begin(write=True)

    def put(self, k, v):
        self.txn.put(k, v)

    def commit(self):
        self.txn.commit()

    def close(self):
        self.env.close()


# The systems as the table names them: system, mode, and how its store is
# made of a path, the item count and the crash tolerance of the image.
SYSTEMS = [
    ("brimbal", "crash-tolerant", Brimbal),
    ("brimbal", "plain", lambda path, n, tolerance: Brimbal(path, n, False)),
    ("SQLite", "WAL", lambda path, n, tolerance: SQLite(path, n, "WAL")),
    ("SQLite", "rollback journal", lambda path, n, tolerance: SQLite(path, n, "DELETE")),
    ("LMDB", "sync on", lambda path, n, tolerance: LMDB(path, n)),
]


def commit_cost_in(mountpoint, n, rounds, tolerance):
    """Runs inside the namespace: {"commits": {"system/mode": summary()},
    "open": open_store_close(), "size": the brimbal file's bytes}."""
    paths = {f"{system}/{mode}": os.path.join(mountpoint, f"{system}-{mode}.db".replace(" ", "-"))
             for system, mode, _ in SYSTEMS}
    stores = [make(path, n, tolerance) for (_, _, make), path in zip(SYSTEMS, paths.values())]
    os.sync()
    rngs = [random.Random(n) for _ in stores]

    def change(store, rng):
        def changes():
            store.begin()
            for _ in range(SYNC_CHANGES):
                store.put(key(rng.randrange(n)), CHANGED)
        return changes

    found = [([], [], []) for _ in stores]
    for number in range(rounds + 1):
        for turn in range(len(stores)):
            at = (number + turn) % len(stores)
            figures = commit_rounds(change(stores[at], rngs[at]), stores[at].commit, 1)
            if number:
                for kept, new in zip(found[at], figures):
                    kept += new
    for store in stores:
        store.close()
    plain, tolerant = paths["brimbal/plain"], paths["brimbal/crash-tolerant"]
    return {"commits": {name: summary(*figures) for name, figures in zip(paths, found)},
            "open": open_store_close(plain, tolerant, rounds, tolerance),
            "size": os.path.getsize(plain)}


def open_store_close(plain, tolerant, rounds, tolerance):
    """rounds of an open, one store and a close of each file, in turns: the
    median and 90th percentile of each."""
    import brimbal

    times = {"plain": [], "tolerant": []}
    for number in range(rounds):
        turns = [("plain", plain, False), ("tolerant", tolerant, tolerance)]
        for name, path, mode in turns[::-1] if number % 2 else turns:
            os.sync()
            started = time.perf_counter()
            with brimbal.open(path, "w", crash_tolerance=mode) as db:
                db[key(number)] = CHANGED
            times[name].append(time.perf_counter() - started)
    return {name: {"median": statistics.median(seconds),
                   "p90": statistics.quantiles(seconds, n=10, method="inclusive")[-1]}
            for name, seconds in times.items()}


def tables(found, n, rounds):
    """The report's lines: the commits, then the opens."""
    commits, opens = [], []
    for kind, r in found.items():
        for system, mode, _ in SYSTEMS:
            c = r["commits"][f"{system}/{mode}"]
            shown = f"crash-tolerant ({KINDS[kind][2]})" if mode == "crash-tolerant" else mode
            commits.append(f"| {system} | {shown} | {kind} | {c['median'] * 1e3:.2f} "
                           f"| {c['p90'] * 1e3:.2f} | {c['round bytes'] / 1024:,.0f} |")
        plain, tolerant = r["open"]["plain"], r["open"]["tolerant"]
        opens.append(f"| {kind} | {KINDS[kind][2]} | {r['size'] / 2**20:.1f} "
                     f"| {plain['median'] * 1e3:.1f} | {plain['p90'] * 1e3:.1f} "
                     f"| {tolerant['median'] * 1e3:.1f} | {tolerant['p90'] * 1e3:.1f} "
                     f"| {tolerant['median'] / plain['median']:.1f} |")
    return [f"One database of {n:,} items (12-byte keys, 100-byte values) for each system, "
            "all open at once on a loop-mounted image on the machine's disk; "
            f"{rounds} rounds of {SYNC_CHANGES} replaced values at random keys (the same for "
            "every system) and a durable commit, the systems taking turns in each round, "
            "after one round untimed.  The commit is timed alone (`sync()`, `COMMIT`, "
            "LMDB's `commit()`); the KiB that a whole round sent to storage (`write_bytes` "
            "of `/proc/self/io`, median).  brimbal's crash tolerance copies the file on ext4 "
            "(`crash_tolerance=\"copy\"`) and clones it on XFS (reflink); SQLite runs with "
            "`synchronous=FULL` and a table `WITHOUT ROWID`, LMDB with `sync` and `metasync` "
            "on.", "",
            "| system | mode | file system | commit, median ms | commit, p90 ms "
            "| KiB written per round |", "|---|---|---|---:|---:|---:|", *commits, "",
            "## Open, one store and close", "",
            f"brimbal's `open()` of the same file, one store and `close()` (which syncs it), "
            f"with crash tolerance and without, {rounds} times each in turns after an "
            "`os.sync()`: a crash-tolerant open makes the file's two snapshots, and its close "
            "makes a commit point.", "",
            "| file system | snapshots | MiB | plain, median ms | plain, p90 ms "
            "| crash-tolerant, median ms | crash-tolerant, p90 ms | ratio (medians) |",
            "|---|---|---:|---:|---:|---:|---:|---:|", *opens, ""]


def run(out, smoke, log):
    """Measures and writes out/commit_cost.md and commit_cost.json."""
    import _brimbal
    import lmdb
    import sqlite3
    n, rounds = (SMOKE_ITEMS, SMOKE_ROUNDS) if smoke else (ITEMS, ROUNDS)
    found = {kind: r for (_, kind), r in
             on_images(commit_cost_in, [n, rounds], log, ("disk",), COMMIT_KINDS).items()}
    versions = {"gdbm": ".".join(map(str, _brimbal._GDBM_VERSION)),
                "sqlite": sqlite3.sqlite_version, "lmdb": ".".join(map(str, lmdb.version()))}
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "commit_cost.json"), "w") as f:
        json.dump({**versions, "items": n, "rounds": rounds, "results": found}, f, indent=1)
    lines = tables(found, n, rounds)
    with open(os.path.join(out, "commit_cost.md"), "w") as f:
        f.write("\n".join(["# What one durable commit costs: brimbal beside SQLite and LMDB",
                           "", f"{lines[0]}  GDBM {versions['gdbm']}, SQLite "
                           f"{versions['sqlite']}, LMDB {versions['lmdb']}.", *lines[1:]]))
    record_run(out, "commit_cost.json", "commit_cost.md")
    with open(os.path.join(out, "commit_cost.md")) as f:
        log(f.read())
