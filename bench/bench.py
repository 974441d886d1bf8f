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

What sync() costs with crash tolerance and without, and as a crash-tolerant
file ages, and how long a crash-tolerant sync() holds other threads off, run
alone (--sync-cost, --sync-aging, --sync-stall; sync_costs.py says how).

What one durable commit costs in brimbal, with crash tolerance and
without, beside SQLite and LMDB, on ext4 and XFS, and what a crash-tolerant
open and close adds, run alone (--commit-cost; commit_cost.py says how).

The modules, by concern: workloads (one system, one repetition, in a process
of its own), driver (those processes and their figures), callgrind, whole
(whole-database operations), adapter, map_cost, dump_load, sync_costs,
commit_cost, and reports; this file holds the command line.
"""

import argparse
import array
import json
import os
import sys
import tempfile
import time

from adapter import (
    ADAPTER_CONFIG, ADAPTER_SYSTEMS, SMOKE_ADAPTER_CONFIG, adapter_table, run_adapter,
    run_adapter_config, write_adapter
)
from callgrind import run_callgrind
from driver import run_config
from dump_load import DUMP_LOAD_COUNTS, bench_dump_load, dump_load_report, dump_load_table
from map_cost import MAP_CONFIG, SMOKE_MAP_CONFIG, add_map_cost, run_map_cost
from reports import callgrind_table, gdbm_version, write_report
from runs import record_run
from whole import SMOKE_WHOLE_SIZES, WHOLE_SIZES, run_whole_config, run_whole_one
from workloads import FULL_CONFIGS, PASSES, SMOKE_CONFIGS, SYSTEMS, run_lmdb, run_mapping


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
    parser.add_argument("--sync-stall", action="store_true",
                        help="how long a crash-tolerant sync() holds other threads off, alone")
    parser.add_argument("--commit-cost", action="store_true",
                        help="a durable commit beside SQLite and LMDB, alone")
    parser.add_argument("--stall-sizes", help="BYTES,... in place of the stall file sizes")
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

    if args.commit_cost:
        import commit_cost
        return commit_cost.run(args.out, args.smoke, log)
    if args.sync_cost or args.sync_aging or args.sync_stall:
        import sync_costs
        counts = ([1000] if args.smoke else sync_costs.SYNC_COUNTS if not args.sync_counts
                  else [int(n) for n in args.sync_counts.split(",")])
        aging = ([5000] if args.smoke else sync_costs.AGING_COUNTS if not args.aging_counts
                 else [int(n) for n in args.aging_counts.split(",")])
        what = ((("cost",) if args.sync_cost else ()) + (("aging",) if args.sync_aging else ())
                + (("stall",) if args.sync_stall else ()))
        where = {}
        if args.smoke or args.stall_sizes:
            where["stall_sizes"] = ((10_000_000,) if args.smoke else
                                    tuple(int(n) for n in args.stall_sizes.split(",")))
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
            with open(os.path.join(args.out, "dump_load.md"), "w") as f:
                f.write(dump_load_report(rows, gdbm_version(), args.repetitions))
            record_run(args.out, "dump_load.json", "dump_load.md")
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
