"""Dump and load beside GDBM's own tools."""

import os
import statistics
import subprocess
import time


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
    """Markdown tables, ns per item: the module's dump and load beside
    GDBM's tools, then the bulk rebuild with GDBM's map on and off."""
    lines = ["| items | operation | GDBM's tool | brimbal | ratio |",
             "|---:|---|---:|---:|---:|"]
    rebuilds = [row for row in rows if row["operation"].startswith("rebuild")]
    for row in rows:
        if row not in rebuilds:
            lines.append(f"| {row['items']:,} | {row['operation']} | {row['gdbm']:.0f} | "
                         f"{row['brimbal']:.0f} | {row['ratio']:.2f}× |")
    lines += ["", "| items | bulk rebuild (`brimbal.load`) | map on | map off | off / on |",
              "|---:|---|---:|---:|---:|"]
    for row in rebuilds:
        fmt = row["operation"].rsplit("(", 1)[-1].rstrip(")")
        lines.append(f"| {row['items']:,} | {fmt} dump | {row['gdbm']:.0f} | "
                     f"{row['brimbal']:.0f} | {row['ratio']:.2f}× |")
    return lines


def dump_load_report(rows, gdbm, repetitions):
    """bench/results/dump_load.md: what was measured, and the tables."""
    return "\n".join([
        "# Dump and load beside GDBM's own tools", "",
        "`tools/devroot tools/bench --dump-load-only` (figures also in `dump_load.json`): "
        "12-byte keys, 100-byte values, on the root's `/tmp` (tmpfs), GDBM "
        + ".".join(map(str, gdbm)) + f", Python 3.14.  Nanoseconds per item, median of "
        f"{repetitions}; GDBM's side is a whole `gdbm_dump` or `gdbm_load` process, brimbal's "
        "is `Database.dump()` from open to close or `brimbal.load()` (the checking pass, the "
        "stores into a temporary file, the rename and the reopen).  `gdbm_load` maps nothing "
        "unless given `--mmap`, so each load is measured both ways, like with like.  In the "
        "rebuild table both columns are `brimbal.load()`: GDBM's map on, then off.", "",
        *dump_load_table(rows), ""])
