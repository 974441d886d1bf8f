"""What sync() costs, with crash tolerance and without, and as the file ages.

Each kind of file system is a loop-mounted image, mounted in a mount
namespace of its own (as root), in two places: a tmpfs (/tmp in the
development root), which shows the code's own cost, and the machine's
disk (/var/tmp in the development root), which shows what a user pays for
the flushes.  Crash tolerance is GDBM's reflink snapshots on XFS and Btrfs
and snapshots by copy (crash_tolerance="copy") on ext4 and on XFS without
reflink copies.

Sync cost (--sync-cost): for each item count the database is filled once;
then plain sync() and the crash-tolerant one are each timed over SYNC_ROUNDS
rounds of SYNC_CHANGES replaced values and a sync(), the median in ms, with
the bytes that a sync() sent to the disk (write_bytes of /proc/self/io).

Aging (--sync-aging): a crash-tolerant file grows by AGING_BATCH stores and
a sync() at a time, so every batch writes over blocks that the last
snapshot shares.  At each checkpoint AGING_ROUNDS rounds of SYNC_CHANGES
replaced values and a sync() are timed on the aged file and on a fresh copy
of it (written out byte by byte, so in few extents): their mean, which
counts the syncs that write a fragmented file out anew, beside the median,
with the extents of each file before the rounds.

Stalls (--sync-stall): while a crash-tolerant sync() runs, a thread that
sleeps a millisecond at a time notes each wake-up; the longest gap between
two of its wake-ups around the sync() is how long the sync() held the
process's other threads off.  For files of STALL_SIZES bytes of values
(STALL_VALUE each), STALL_ROUNDS rounds of SYNC_CHANGES replaced values and
a sync(); then, by reflink, batches of STALL_AGING replaced values and a
sync() until one sync() writes the aged file out anew (its extents fall to
a fraction), which is the rewrite measured.  Then a Ctrl-C: a signal
whose handler raises KeyboardInterrupt, sent by the kernel's timer halfway
through one more sync() (and, by reflink, through the rewrite of a file
aged again), and the time until the KeyboardInterrupt reached the caller.
"""

import json
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from runs import record_run

SYNC_COUNTS = [10_000, 100_000, 300_000, 1_000_000]
AGING_COUNTS = [10_000, 100_000, 300_000, 1_000_000]
SYNC_ROUNDS = 21
AGING_ROUNDS = 61
SYNC_CHANGES = 10
AGING_BATCH = 1000
VALUE = b"v" * 100

# kind: mkfs, the crash tolerance measured there, the snapshots it makes.
KINDS = {
    "xfs": (["mkfs.xfs", "-q", "-m", "reflink=1"], True, "reflink"),
    "btrfs": (["mkfs.btrfs", "-q"], True, "reflink"),
    "ext4": (["mkfs.ext4", "-q"], "copy", "copy"),
    "xfs-plain": (["mkfs.xfs", "-q", "-m", "reflink=0"], "copy", "copy"),
}
# Where the images are kept: a tmpfs, and a folder on the machine's disk.
PLACES = {"tmpfs": tempfile.gettempdir(), "disk": "/var/tmp"}
IMAGE_SIZE = 6 << 30

# Goals: by copy, a sync() after SYNC_CHANGES changes writes at most
# COPY_BYTES and takes at most COPY_RATIO times a plain one, at these counts
# on the disk; by reflink, the aged file's mean sync() at most AGED_RATIO
# times a fresh copy's.
GOAL_COUNTS = (300_000, 1_000_000)
COPY_BYTES = 2 << 20
COPY_RATIO = 3.0
AGED_RATIO = 3.0

STALL_SIZES = [100_000_000, 500_000_000]
STALL_VALUE = 10_000
STALL_ROUNDS = 5
STALL_AGING = 2000
STALL_KINDS = ("xfs", "ext4")
# Goals: on the disk, no sync() holds a ticking thread off longer than
# STALL_GOAL, and a Ctrl-C during one lands within INTERRUPT_GOAL.
STALL_GOAL = 0.020
INTERRUPT_GOAL = 0.050


def written_bytes():
    """What this process has sent to storage so far."""
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("write_bytes:")).split()[1])


def commit_rounds(change, commit, rounds):
    """rounds of change() and a timed commit(): the seconds of each
    commit(), the bytes that it sent to storage, and those that the whole
    round did (a change may write before its commit: GDBM's stores, SQLite's
    rollback journal)."""
    seconds, committed, written = [], [], []
    for _ in range(rounds):
        before = written_bytes()
        change()
        committing = written_bytes()
        started = time.perf_counter()
        commit()
        seconds.append(time.perf_counter() - started)
        after = written_bytes()
        committed.append(after - committing)
        written.append(after - before)
    return seconds, committed, written


def summary(seconds, committed, written):
    """What the tables show of commit_rounds()' lists: the commits' median,
    mean and 90th percentile, and the medians of the bytes written."""
    return {"median": statistics.median(seconds), "mean": statistics.fmean(seconds),
            "p90": statistics.quantiles(seconds, n=10, method="inclusive")[-1],
            "bytes": statistics.median(committed), "round bytes": statistics.median(written)}


def timed_syncs(path, n, rounds, tolerance):
    """Rounds of SYNC_CHANGES replaced values and a sync() of path: the
    summary() of the syncs, and the file's extents before the first."""
    import brimbal

    rng = random.Random(n)
    with brimbal.open(path, "w", crash_tolerance=tolerance) as db:
        extents = db.extent_count

        def change():
            for _ in range(SYNC_CHANGES):
                db[b"key%d" % rng.randrange(n)] = b"w" * 100

        figures = summary(*commit_rounds(change, db.sync, rounds))
    return {**figures, "extents": extents}


def sync_cost_in(mountpoint, counts, rounds, tolerance):
    """Runs inside the namespace: {count: {"plain": figures, "tolerant": figures}}."""
    import brimbal

    results = {}
    for n in counts:
        path = os.path.join(mountpoint, f"sync-{n}.gdbm")
        with brimbal.open(path, "n") as db:
            for i in range(n):
                db[b"key%d" % i] = VALUE
        os.sync()
        results[n] = {"plain": timed_syncs(path, n, rounds, False),
                      "tolerant": timed_syncs(path, n, rounds, tolerance),
                      "size": os.path.getsize(path)}
        os.unlink(path)
    return results


def sync_aging_in(mountpoint, counts, rounds, tolerance):
    """Runs inside the namespace: a row per checkpoint."""
    import brimbal

    path = os.path.join(mountpoint, "aged.gdbm")
    rows = []
    db = brimbal.open(path, "n", crash_tolerance=tolerance)
    stored = 0
    for n in counts:
        while stored < n:
            for i in range(stored, min(stored + AGING_BATCH, n)):
                db[b"key%d" % i] = VALUE
            stored = min(stored + AGING_BATCH, n)
            db.sync()
        extents = db.extent_count
        db.close()
        row = {"items": n, "size": os.path.getsize(path), "grown extents": extents}
        fresh = path + ".fresh"
        with open(path, "rb") as source, open(fresh, "wb") as target:
            while chunk := source.read(1 << 20):
                target.write(chunk)
        os.sync()
        row["aged"] = timed_syncs(path, n, rounds, tolerance)
        row["fresh"] = timed_syncs(fresh, n, rounds, tolerance)
        os.unlink(fresh)
        rows.append(row)
        print(json.dumps(row), file=sys.stderr, flush=True)
        db = brimbal.open(path, "w", crash_tolerance=tolerance)
    db.close()
    return rows


class Ticker:
    """A thread that wakes every millisecond and notes when."""

    def __init__(self):
        self.ticks = []
        self._running = True
        self._thread = threading.Thread(target=self._tick)
        self._thread.start()

    def _tick(self):
        while self._running:
            self.ticks.append(time.perf_counter())
            time.sleep(0.001)

    def stop(self):
        self._running = False
        self._thread.join()

    def stall(self, start, end):
        """The longest gap between wake-ups around [start, end]: the last one
        before start and the first one after end included."""
        while self.ticks[-1] <= end:
            time.sleep(0.001)
        ticks = self.ticks[:]
        first = max(i for i, t in enumerate(ticks) if t <= start) if ticks[0] <= start else 0
        last = next(i for i, t in enumerate(ticks) if t > end)
        around = ticks[first:last + 1]
        return max(b - a for a, b in zip(around, around[1:]))


def timed_stall(ticker, db):
    """One sync() of db: its seconds and the ticker's longest stall."""
    # The ticker runs meanwhile, so that the gap measured begins at the
    # sync() rather than in the stores before it.
    time.sleep(0.005)
    started = time.perf_counter()
    db.sync()
    ended = time.perf_counter()
    return ended - started, ticker.stall(started, ended)


def interrupted_sync(db, after):
    """Seconds from a signal `after` seconds into a sync() of db, whose
    handler raises KeyboardInterrupt as SIGINT's does, to that exception in
    the caller; None where the sync() ended first.  The kernel's timer
    sends it, so no thread of this process need run to send it."""
    def ctrl_c(number, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, ctrl_c)
    try:
        started = time.perf_counter()
        signal.setitimer(signal.ITIMER_REAL, after)
        try:
            db.sync()
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
        return None
    except KeyboardInterrupt:
        return time.perf_counter() - (started + after)
    finally:
        signal.signal(signal.SIGALRM, previous)


def aging_batch(db, rng, n):
    for _ in range(STALL_AGING):
        db[b"key%d" % rng.randrange(n)] = b"a" * STALL_VALUE


def age_until_rewrite(ticker, db, rng, n):
    """Batches of replaced values and a sync() until one sync() writes the
    file out anew: that one's seconds, stall and extents before, or None."""
    for _ in range(60):
        aging_batch(db, rng, n)
        before = db.extent_count or 0
        seconds, stall = timed_stall(ticker, db)
        after = db.extent_count or 0
        if after * 2 < before:
            return {"seconds": seconds, "stall": stall, "extents": before}
    return None


def sync_stall_in(mountpoint, sizes, rounds, tolerance):
    """Runs inside the namespace: {size: {"size", "sync", "rewrite"}}."""
    import brimbal

    results = {}
    for size in sizes:
        n = size // STALL_VALUE
        path = os.path.join(mountpoint, f"stall-{size}.gdbm")
        with brimbal.open(path, "n") as db:
            for i in range(n):
                db[b"key%d" % i] = b"v" * STALL_VALUE
        os.sync()
        rng = random.Random(size)
        row = {"size": os.path.getsize(path)}
        db = brimbal.open(path, "w", crash_tolerance=tolerance)
        ticker = Ticker()
        try:
            syncs = []
            for _ in range(rounds):
                for _ in range(SYNC_CHANGES):
                    db[b"key%d" % rng.randrange(n)] = b"w" * STALL_VALUE
                syncs.append(timed_stall(ticker, db))
            median = statistics.median(t for t, _ in syncs)
            row["sync"] = {"median": median, "stall": max(s for _, s in syncs)}
            for _ in range(SYNC_CHANGES):
                db[b"key%d" % rng.randrange(n)] = b"w" * STALL_VALUE
            row["sync"]["interrupt"] = interrupted_sync(db, median / 2)
            if db.snapshot_method == "reflink":
                rewrite = age_until_rewrite(ticker, db, rng, n)
                if rewrite is not None:
                    row["rewrite"] = rewrite
                    # Aged again until the next sync() rewrites the file,
                    # a Ctrl-C halfway through that rewrite.
                    bound = 64 + os.path.getsize(path) // (256 << 10)
                    for _ in range(60):
                        aging_batch(db, rng, n)
                        if (db.extent_count or 0) > bound:
                            break
                        db.sync()
                    rewrite["interrupt"] = interrupted_sync(db, rewrite["seconds"] / 2)
        finally:
            ticker.stop()
            db.close()
        os.unlink(path)
        results[size] = row
        print(json.dumps(row), file=sys.stderr, flush=True)
    return results


def sync_stall_table(found):
    rows, goals = [], []
    for (place, kind), results in found.items():
        snapshots = KINDS[kind][2]
        for r in results.values():
            mib = r["size"] / 2**20
            cases = [("sync()", r["sync"], "")]
            if "rewrite" in r:
                cases.append(("sync() with the rewrite", r["rewrite"],
                              f"{r['rewrite']['extents']:,}"))
            for what, case, extents in cases:
                seconds = case.get("median", case.get("seconds"))
                stall, interrupt = case["stall"], case.get("interrupt")
                landed = "" if interrupt is None else f"{interrupt * 1e3:.1f}"
                rows.append(f"| {kind} | {place} | {snapshots} | {mib:.0f} | {what} "
                            f"| {seconds * 1e3:.1f} | {stall * 1e3:.1f} | {landed} | {extents} |")
                if place == "disk":
                    goals.append(f"| {what} by {snapshots}, {kind}, {mib:.0f} MiB: the longest "
                                 f"stall of a ticking thread at most {STALL_GOAL * 1e3:.0f} ms "
                                 f"| {stall * 1e3:.1f} ms | {mark(stall <= STALL_GOAL)} |")
                if place == "disk" and interrupt is not None:
                    goals.append(f"| {what} by {snapshots}, {kind}, {mib:.0f} MiB: a Ctrl-C "
                                 f"lands within {INTERRUPT_GOAL * 1e3:.0f} ms "
                                 f"| {interrupt * 1e3:.1f} ms "
                                 f"| {mark(interrupt <= INTERRUPT_GOAL)} |")
    return ["A thread wakes every millisecond while crash-tolerant `sync()`s run in the main "
            f"thread: the longest gap between two of its wake-ups around a `sync()` (the "
            f"worst of {STALL_ROUNDS} after {SYNC_CHANGES} replaced {STALL_VALUE:,}-byte "
            "values, with their median time), and around the `sync()` that writes an aged "
            f"reflink file out anew (after batches of {STALL_AGING:,} replaced values, with "
            "the extents it had); and how long after a signal sent halfway through one more "
            "such `sync()` (by the kernel's timer, its handler raising `KeyboardInterrupt`) "
            "the exception reached the caller (blank where the `sync()` ended first).", "",
            "| file system | image in | snapshots | MiB | call | ms | longest stall, ms "
            "| Ctrl-C landed after, ms | extents |", "|---|---|---|---:|---|---:|---:|---:|---:|",
            *rows, ""], goals


# Runs in a mount namespace of its own: argv is the image, the mount point,
# this folder, then the module's and the function's names and its arguments
# as JSON.
MOUNTED = r'''
import importlib, json, subprocess, sys
image, mountpoint, here, module, name, arguments = sys.argv[1:]
sys.path.insert(0, here)
function = getattr(importlib.import_module(module), name)
subprocess.run(["mount", "-o", "loop", image, mountpoint], check=True)
try:
    print(json.dumps(function(mountpoint, *json.loads(arguments))))
finally:
    subprocess.run(["umount", mountpoint])
'''


def on_images(function, arguments, log, places, kinds):
    """{(place, kind): what function(mountpoint, *arguments, tolerance)
    returns} on a fresh image of each kind in each place; function is one
    of this folder's modules'."""
    found = {}
    for place in places:
        parent = PLACES[place]
        for kind in kinds:
            mkfs, tolerance, _ = KINDS[kind]
            with tempfile.TemporaryDirectory(dir=parent, prefix="brimbal-bench-") as folder:
                image = os.path.join(folder, f"{kind}.img")
                with open(image, "wb") as f:
                    f.truncate(IMAGE_SIZE)
                subprocess.run([*mkfs, image], check=True, capture_output=True)
                mountpoint = os.path.join(folder, "mnt")
                os.makedirs(mountpoint)
                log(f"bench: {function.__name__} on {kind} in {place}")
                done = subprocess.run(
                    ["unshare", "-m", "--propagation", "private", sys.executable, "-c", MOUNTED,
                     image, mountpoint, os.path.dirname(os.path.abspath(__file__)),
                     function.__module__, function.__name__,
                     json.dumps([*arguments, tolerance])],
                    check=True, stdout=subprocess.PIPE, text=True)
                found[place, kind] = json.loads(done.stdout.splitlines()[-1])
    return found


def mark(met):
    return "met" if met else "**not met**"


def sync_cost_table(found, rounds):
    rows, goals = [], []
    for (place, kind), results in found.items():
        snapshots = KINDS[kind][2]
        for n, r in results.items():
            plain, tolerant = r["plain"], r["tolerant"]
            ratio = tolerant["median"] / plain["median"]
            rows.append(f"| {kind} | {place} | {snapshots} | {int(n):,} | {r['size'] / 2**20:.1f} "
                        f"| {plain['median'] * 1e3:.2f} | {tolerant['median'] * 1e3:.2f} "
                        f"| {ratio:.1f} | {plain['bytes'] / 1024:,.0f} "
                        f"| {tolerant['bytes'] / 1024:,.0f} |")
            if snapshots == "copy" and place == "disk" and int(n) in GOAL_COUNTS:
                goals.append(f"| by copy, {kind}, {int(n):,} items: at most "
                             f"{COPY_BYTES >> 20} MiB written per sync() "
                             f"| {tolerant['bytes'] / 2**20:.2f} MiB "
                             f"| {mark(tolerant['bytes'] <= COPY_BYTES)} |")
                goals.append(f"| by copy, {kind}, {int(n):,} items: at most {COPY_RATIO:g}× "
                             f"a plain sync() | {ratio:.1f}× | {mark(ratio <= COPY_RATIO)} |")
    return [f"Median of {rounds} rounds of {SYNC_CHANGES} replaced 100-byte values and a "
            "`sync()` of a `brimbal.Database`, on loop-mounted images in a tmpfs and on the "
            "machine's disk; the KiB that a `sync()` sent to storage (`write_bytes` of "
            "`/proc/self/io`, median).  Crash tolerance takes GDBM's reflink snapshots on XFS "
            "and Btrfs, and `crash_tolerance=\"copy\"` brings the stale copy up to date on "
            "ext4 and on XFS without reflink (xfs-plain).", "",
            "| file system | image in | snapshots | items | MiB | sync() plain, ms "
            "| crash-tolerant, ms | ratio | plain, KiB written | crash-tolerant, KiB written |",
            "|---|---|---|---:|---:|---:|---:|---:|---:|---:|", *rows, ""], goals


def sync_aging_table(found, rounds):
    rows, goals = [], []
    for (place, kind), results in found.items():
        snapshots = KINDS[kind][2]
        for r in results:
            aged, fresh = r["aged"], r["fresh"]
            ratio = aged["mean"] / fresh["mean"]
            rows.append(f"| {kind} | {place} | {snapshots} | {r['items']:,} "
                        f"| {r['size'] / 2**20:.0f} | {r['grown extents'] or 0:,} "
                        f"| {aged['mean'] * 1e3:.1f} / {aged['median'] * 1e3:.1f} "
                        f"| {fresh['mean'] * 1e3:.1f} / {fresh['median'] * 1e3:.1f} "
                        f"| {ratio:.1f} | {aged['bytes'] / 1024:,.0f} |")
            if snapshots == "reflink" and place == "disk" and r["items"] in GOAL_COUNTS:
                goals.append(f"| by reflink, {kind}, {r['items']:,} items: aged at most "
                             f"{AGED_RATIO:g}× fresh | {ratio:.1f}× "
                             f"| {mark(ratio <= AGED_RATIO)} |")
            if snapshots == "copy" and place == "disk" and r["items"] in GOAL_COUNTS:
                goals.append(f"| by copy, {kind}, {r['items']:,} items, the aged file: at most "
                             f"{COPY_BYTES >> 20} MiB written per sync() "
                             f"| {aged['bytes'] / 2**20:.2f} MiB "
                             f"| {mark(aged['bytes'] <= COPY_BYTES)} |")
    return [f"The file grows with crash tolerance on, {AGING_BATCH:,} stores of 100-byte "
            f"values and a `sync()` at a time; at each count, {rounds} rounds of "
            f"{SYNC_CHANGES} replaced values and a crash-tolerant `sync()` on the aged file and "
            "on a fresh copy of it (written out byte by byte): mean / median in ms (the mean "
            "counts the syncs that write a fragmented file out anew), and the extents that the "
            "grown file had (`Database.extent_count`, 0 where the file system cannot tell).",
            "", "| file system | image in | snapshots | items | MiB | extents when grown "
            "| aged, ms | fresh copy, ms | aged / fresh (means) | aged, KiB written |",
            "|---|---|---|---:|---:|---:|---:|---:|---:|---:|", *rows, ""], goals


def write_chart(path, found):
    """Crash-tolerant and plain sync() against the file's size, by mode and
    file system, one panel per place."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter
    places = list(PLACES)
    plt.rcParams.update({"font.size": 14})
    # Side by side with one legend below both, large enough to read on the page.
    fig, axes = plt.subplots(1, len(places), figsize=(12, 6), squeeze=False, sharey=True)
    for ax, place in zip(axes[0], places):
        for i, kind in enumerate(KINDS):
            results = found.get((place, kind))
            if not results:
                continue
            sizes = [r["size"] / 2**20 for r in results.values()]
            ax.plot(sizes, [r["tolerant"]["median"] * 1e3 for r in results.values()], "o-",
                    color=f"C{i}", label=f"{kind}, crash-tolerant ({KINDS[kind][2]})")
            ax.plot(sizes, [r["plain"]["median"] * 1e3 for r in results.values()], "x--",
                    color=f"C{i}", label=f"{kind}, plain")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
        ax.grid(which="major", alpha=0.4)
        ax.set_xlabel("file size, MiB")
        ax.set_title("images in a tmpfs" if place == "tmpfs" else "images on the machine's disk")
    axes[0][0].set_ylabel("sync() after 10 changes, ms")
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="upper center", bbox_to_anchor=(0.5, 0.02), ncol=2,
               frameon=False)
    fig.tight_layout()
    fig.savefig(path, dpi=100, bbox_inches="tight")
    plt.rcParams.update(plt.rcParamsDefault)


def merge(figures, name, found):
    """Puts found, {(place, kind): results}, in figures[name] over what it
    had, in the order of PLACES and KINDS."""
    merged = {(place, kind): r for place, kind, r in figures.get(name, [])}
    merged.update(found)
    figures[name] = [[place, kind, r] for (place, kind), r in sorted(
        merged.items(), key=lambda item: (list(PLACES).index(item[0][0]),
                                          list(KINDS).index(item[0][1])))]


def run(out, counts, aging_counts, rounds, aging_rounds, log, what=("cost", "aging"),
        places=tuple(PLACES), kinds=tuple(KINDS), stall_sizes=tuple(STALL_SIZES)):
    """Measures what is asked and writes out/sync_cost.md, sync_aging.md,
    sync_cost.png, sync_goals.md and sync.json; the figures of places and
    kinds not measured this time stay as sync.json has them."""
    import _brimbal
    version = ".".join(map(str, _brimbal._GDBM_VERSION))
    os.makedirs(out, exist_ok=True)
    saved = os.path.join(out, "sync.json")
    figures = {}
    if os.path.exists(saved):
        with open(saved) as f:
            figures = json.load(f)
    if "cost" in what:
        merge(figures, "cost", on_images(sync_cost_in, [counts, rounds], log, places, kinds))
        figures["cost rounds"] = rounds
    if "aging" in what:
        merge(figures, "aging",
              on_images(sync_aging_in, [aging_counts, aging_rounds], log, places, kinds))
        figures["aging rounds"] = aging_rounds
    if "stall" in what:
        merge(figures, "stall",
              on_images(sync_stall_in, [list(stall_sizes), STALL_ROUNDS], log, places,
                        [kind for kind in kinds if kind in STALL_KINDS]))
    figures["gdbm"] = version
    with open(saved, "w") as f:
        json.dump(figures, f, indent=1)
    goals = []
    if "cost" in figures:
        cost = {(p, k): r for p, k, r in figures["cost"]}
        table, cost_goals = sync_cost_table(cost, figures["cost rounds"])
        goals += cost_goals
        with open(os.path.join(out, "sync_cost.md"), "w") as f:
            f.write("\n".join(["# What sync() costs, with crash tolerance and without", "",
                               f"{table[0]}  GDBM {version}.", *table[1:]]))
        write_chart(os.path.join(out, "sync_cost.png"), cost)
    if "aging" in figures:
        aging = {(p, k): r for p, k, r in figures["aging"]}
        table, aging_goals = sync_aging_table(aging, figures["aging rounds"])
        goals += aging_goals
        with open(os.path.join(out, "sync_aging.md"), "w") as f:
            f.write("\n".join(["# A crash-tolerant sync() as the file ages", "",
                               f"{table[0]}  GDBM {version}.", *table[1:]]))
    if "stall" in figures:
        stall = {(p, k): r for p, k, r in figures["stall"]}
        table, stall_goals = sync_stall_table(stall)
        goals += stall_goals
        with open(os.path.join(out, "sync_stall.md"), "w") as f:
            f.write("\n".join(["# How long a sync() holds other threads off", "",
                               f"{table[0]}  GDBM {version}.", *table[1:]]))
    with open(os.path.join(out, "sync_goals.md"), "w") as f:
        f.write("\n".join(["# Goals for the cost of crash tolerance", "",
                           "Measured on images on the machine's disk (sync_cost.md, "
                           "sync_aging.md, sync_stall.md).", "", "| goal | measured | |", "|---|---:|---|",
                           *goals, ""]))
    record_run(out, "sync.json", "sync_goals.md",
               *(["sync_cost.md", "sync_cost.png"] if "cost" in what else []),
               *(["sync_aging.md"] if "aging" in what else []),
               *(["sync_stall.md"] if "stall" in what else []))
    for name in ("sync_cost.md", "sync_aging.md", "sync_stall.md", "sync_goals.md"):
        if os.path.exists(os.path.join(out, name)):
            with open(os.path.join(out, name)) as f:
                log(f.read())
