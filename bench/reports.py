"""Reports: the tables and the chart of results.md."""

import json
import os
import sys

from runs import record_run

from whole import (
    WHOLE_LABELS, WHOLE_OPERATIONS, WHOLE_RUNS, WHOLE_SIZES, WHOLE_VALUE, best_raw_clear,
    whole_table
)
from workloads import (
    CACHED_LEN_CALLS, DUMB_DELETIONS, GOAL_CONFIG, LABELS, MAX_LOOKUPS, NAMES, OPERATIONS,
    SYSTEMS
)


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
        if "database_clear" in m["brimbal"]:
            r = m["brimbal"]["database_clear"] / best_raw_clear(m)
            add(f"`brimbal.Database.clear()` per item at {n:,} items ≤ 1.2× raw GDBM's best "
                "linear loop", f"{r:.2f}×", r <= 1.2)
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
    compared = write_comparison(os.path.join(out, "comparison.png"), configs)
    record_run(out, "results.md", "results.json", "ratios.png",
               *(["comparison.png"] if compared else []))


def gdbm_version():
    import _brimbal
    return _brimbal._GDBM_VERSION


def write_chart(path, configs, whole=()):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    panels = len(configs) + (1 if whole else 0)
    plt.rcParams.update({"font.size": 13})
    fig, axes = plt.subplots(panels, 1, figsize=(12, 5.2 * panels), squeeze=False)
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
        ax.tick_params(axis="x", labelrotation=20)
        ax.legend(ncol=4, loc="upper center", bbox_to_anchor=(0.5, -0.2), frameon=False)
    if whole:
        whole_chart(axes[-1, 0], whole)
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.rcParams.update(plt.rcParamsDefault)


def whole_chart(ax, whole):
    """_brimbal's whole-database operations over raw GDBM's, one bar per size."""
    names = [n for n in WHOLE_OPERATIONS if n in WHOLE_RUNS["brimbal"]]
    width = 0.8 / len(whole)
    for i, w in enumerate(whole):
        m = w["medians"]
        ratios = [m["brimbal"][n] / (best_raw_clear(m)
                                     if n in ("clear", "database_clear", "delete_all")
                                     else m["raw"][n]) for n in names]
        ax.bar([x + i * width for x in range(len(names))], ratios, width, color=f"C{i}",
               label=f"{w['n']:,} items")
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_xticks([x + 0.4 - width / 2 for x in range(len(names))], names)
    ax.set_ylabel("_brimbal × raw GDBM")
    ax.set_title(f"whole-database operations, {human_size(WHOLE_VALUE)} values\n"
                 "(clear and the deletion loop over raw GDBM's best clearing loop)")
    ax.legend(ncol=len(whole))


# The systems and operations of the comparison chart, the page's first.
COMPARED = ["brimbal", "raw", "sqlite3", "lmdb"]
COMPARED_OPERATIONS = ["store", "fetch", "contains", "get_missing", "setdefault", "keys", "delete"]


def write_comparison(path, configs, n=100_000, size=100):
    """One chart a reader takes in at a glance: time per operation of
    _brimbal beside raw GDBM, dbm.sqlite3 and LMDB, at n keys of size-byte
    values, on a logarithmic axis labelled in time."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter
    config = next((c for c in configs if c["n"] == n and c["size"] == size), None)
    if config is None:
        return False
    medians = config["medians"]
    systems = [s for s in COMPARED if s in medians]
    names = [o for o in COMPARED_OPERATIONS if o in medians["raw"] or o == "keys"]
    plt.rcParams.update({"font.size": 14})
    fig, ax = plt.subplots(figsize=(10, 7.5))
    height = 0.8 / len(systems)
    for i, s in enumerate(systems):
        figures = [medians[s].get(o) or float("nan") for o in names]
        ax.barh([y + i * height for y in range(len(names))], figures, height,
                color=f"C{SYSTEMS.index(s)}", label=NAMES[s].replace("_", "\u200b_", 1))
    ax.set_xscale("log")
    ax.xaxis.set_major_formatter(FuncFormatter(
        lambda ns, _: f"{ns / 1000:g} µs" if ns >= 1000 else f"{ns:g} ns"))
    ax.set_yticks([y + 0.4 - height / 2 for y in range(len(names))],
                  [LABELS[o].replace("`", "") for o in names])
    ax.invert_yaxis()
    ax.grid(axis="x", which="major", alpha=0.4)
    ax.set_xlabel("time per operation (median; shorter is faster)")
    ax.set_title(f"{n:,} keys, {human_size(size)} values")
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=2, frameon=False)
    fig.savefig(path, dpi=100, bbox_inches="tight")
    plt.rcParams.update(plt.rcParamsDefault)
    return True
