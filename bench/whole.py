"""Whole-database operations, each in a process of its own (bench.py
--whole) on a fresh copy of one database of N items."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from driver import parse_figures, pinned
from workloads import BENCH, PASSES


# ---------------------------------------------------------------------------
# Whole-database operations, each in a process of its own on a fresh copy of
# one database of N items (100-byte values, the keys stored in order)

WHOLE_OPERATIONS = ["clear", "database_clear", "clear_collected", "delete_all", "reorganize",
                    "sync"]
WHOLE_LABELS = {
    "clear": "`clear()`, per item",
    "database_clear": "`brimbal.Database.clear()` (with its rebuild), per item",
    "clear_collected": "clear with every key collected first, per item",
    "delete_all": "`for k in db.keys(): del db[k]`, per item",
    "reorganize": "`reorganize()` after deleting every other key, per item left",
    "sync": "`sync()` after a store, per call",
}
# raw_gdbm.cpp's "clear" is the module's loop in C++; its "clear_collected"
# holds every key at once, which the module must not.
WHOLE_RUNS = {"raw": ["clear", "clear_collected", "reorganize", "sync"],
              "brimbal": ["clear", "database_clear", "delete_all", "reorganize", "sync"]}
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
    import brimbal
    if operation in ("clear", "database_clear", "delete_all"):
        # Emptying runs PASSES times, each on a copy of its own made untimed,
        # and the fastest counts, as in raw_gdbm.cpp.
        figure = None
        for _ in range(PASSES):
            copy = path + ".pass"
            shutil.copyfile(path, copy)
            with (brimbal.open(copy, "w") if operation == "database_clear"
                  else _brimbal.open(copy, "w")) as db:
                start = time.perf_counter()
                if operation in ("clear", "database_clear"):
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
    return [sys.executable, BENCH, "--whole", operation, path, str(n)]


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
                    base = (best_raw_clear(w["medians"]) if operation in ("clear", "database_clear", "delete_all")
                            else w["medians"]["raw"].get(operation))
                    cell += f" ({figure / base:.2f}×)"
                cells.append(cell)
        lines.append(f"| {WHOLE_LABELS[operation]} | " + " | ".join(cells) + " |")
    return lines + [""]
