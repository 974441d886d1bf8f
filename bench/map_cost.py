"""GDBM's memory map: what a writer pays without it."""

import json
import os
import shutil
import statistics
import subprocess

from driver import command_for, parse_figures, pinned, write_order
from reports import human_size
from workloads import LABELS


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
