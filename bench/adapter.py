"""The adapter: brimbal.Database beside the _brimbal object it wraps, each
per-item operation as the same loop on both (adapter.md)."""

import json
import os
import shutil
import statistics
import subprocess
import sys

from callgrind import parse_callgrind
from driver import command_for, parse_figures, pinned, write_order
from reports import gdbm_version, human_size
from runs import record_run
from workloads import (
    MAX_LOOKUPS, Timer, contains, delete, fetch, make_keys, store, walk_gdbm, walk_iter
)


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
    record_run(out, "adapter.md", "adapter.json")
