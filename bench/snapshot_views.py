"""Snapshot views: what a reader pays to read beside a writer.

    tools/devroot tools/shell python bench/snapshot_views.py [COUNTS] [SECONDS]

On a fresh loop-mounted XFS (reflink), Btrfs and ext4 (crash tolerance by
copy), for files of COUNTS items (default 10,000, 100,000 and 1,000,000;
keys of 7 to 8 bytes, values of 100):

- open-to-first-read latency: a plain reader's open of the unlocked file
  and one lookup, against a snapshot view's open and one lookup while a
  crash-tolerant writer holds the file, with the clone or copy of the
  snapshot alone beside them (medians of 15 runs);
- reader throughput at 100,000 items: lookups per second across 8 reader
  processes for SECONDS (default 5), each opening a view, making 100
  lookups and closing it, or keeping one view and refreshing it every
  0.1 s, while a writer commits as fast as it can (a sync every 10
  stores); against today's readers, which open with lock_timeout beside a
  writer that opens, stores 10, syncs and closes in a loop (a writer that
  stays open leaves them no lookup at all).

Writes bench/results/snapshot_views.json and .md.
"""

import json
import os
import platform
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import images  # noqa: E402

KINDS = (("xfs", "True"), ("btrfs", "True"), ("ext4", "copy"))
READERS = 8

# Runs in the image's mount namespace: argv is the mount point, the counts,
# the crash tolerance and the seconds of each throughput run.
RUN = r'''
import fcntl, json, os, random, statistics, subprocess, sys, time
import brimbal
folder, counts, tolerance, seconds = sys.argv[1:]
counts, seconds = [int(c) for c in counts.split(",")], float(seconds)
tolerance = True if tolerance == "True" else tolerance
FICLONE = 0x40049409

def median_seconds(work, runs=15):
    work()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times)

def newest_snapshot(path):
    names = [path + s for s in (".even", ".odd") if os.stat(path + s).st_mode & 0o700 == 0o400]
    return max(names, key=lambda n: os.stat(n).st_mtime_ns)

def clone_alone(snapshot):
    source = os.open(snapshot, os.O_RDONLY)
    target = os.open(folder, os.O_TMPFILE | os.O_RDWR, 0o600)
    try:
        try:
            fcntl.ioctl(target, FICLONE, source)
        except OSError:
            size, offset = os.fstat(source).st_size, 0
            while offset < size:
                offset += os.copy_file_range(source, target, size - offset, offset, offset)
    finally:
        os.close(source)
        os.close(target)

latency = []
for n in counts:
    path = os.path.join(folder, "db%d.gdbm" % n)
    with brimbal.open(path, "n", numsync=True) as db:
        for i in range(n):
            db[b"k%d" % i] = bytes(100)
    os.sync()
    def plain():
        with brimbal.open(path, "r") as db:
            db[b"k1"]
    plain_s = median_seconds(plain)
    with brimbal.open(path, "w", crash_tolerance=tolerance) as writer:
        writer[b"k0"] = b"x"
        writer.sync()
        def view():
            with brimbal.open(path, "r", snapshot=True) as db:
                db[b"k1"]
        view_s = median_seconds(view)
        snapshot = newest_snapshot(path)
        clone_s = median_seconds(lambda: clone_alone(snapshot))
        method = writer.snapshot_method
    latency.append({"items": n, "file_bytes": os.stat(path).st_size, "method": method,
                    "plain_ms": plain_s * 1e3, "view_ms": view_s * 1e3,
                    "clone_ms": clone_s * 1e3})
    for suffix in ("", ".even", ".odd"):
        if os.path.exists(path + suffix):
            os.unlink(path + suffix)

WRITER = """
import os, random, sys, brimbal
path, tolerance, stop, mode = sys.argv[1:]
tolerance = True if tolerance == "True" else tolerance
commits = 0
def ten(db):
    for _ in range(10):
        db[b"k%d" % random.randrange(100000)] = os.urandom(100)
if mode != "lock":
    with brimbal.open(path, "w", crash_tolerance=tolerance) as db:
        print("open", flush=True)
        while not os.path.exists(stop):
            ten(db)
            db.sync()
            commits += 1
else:
    print("open", flush=True)
    while not os.path.exists(stop):
        with brimbal.open(path, "w", lock_timeout=60) as db:
            ten(db)
            db.sync()
        commits += 1
print(commits)
"""

READER = """
import random, sys, time, brimbal
path, mode, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
options = {"lock_timeout": 60} if mode == "lock" else {"snapshot": True}
reads = opens = 0
end = time.monotonic() + seconds
if mode == "held":
    # One view, moved to the newest commit every 0.1 s.
    with brimbal.open(path, "r", **options) as db:
        while time.monotonic() < end:
            until = time.monotonic() + 0.1
            while time.monotonic() < until:
                for _ in range(100):
                    db[b"k%d" % random.randrange(100000)]
                reads += 100
            db.refresh()
            opens += 1
while time.monotonic() < end:
    with brimbal.open(path, "r", **options) as db:
        for _ in range(100):
            db[b"k%d" % random.randrange(100000)]
        reads += 100
        opens += 1
print(reads, opens)
"""

throughput = []
path = os.path.join(folder, "busy.gdbm")
for mode in ("view", "held", "lock"):
    with brimbal.open(path, "n", numsync=True) as db:
        for i in range(100000):
            db[b"k%d" % i] = bytes(100)
    stop = os.path.join(folder, "stop")
    writer = subprocess.Popen([sys.executable, "-c", WRITER, path, str(tolerance), stop, mode],
                              stdout=subprocess.PIPE, text=True)
    assert writer.stdout.readline() == "open\n"
    readers = [subprocess.Popen([sys.executable, "-c", READER, path, mode, str(seconds)],
                                stdout=subprocess.PIPE, text=True) for _ in range(READER_COUNT)]
    done = [r.communicate()[0].split() for r in readers]
    open(stop, "w").close()
    commits = int(writer.communicate()[0])
    os.unlink(stop)
    throughput.append({"readers": mode, "reads_per_second": sum(int(d[0]) for d in done) / seconds,
                       "opens_per_second": sum(int(d[1]) for d in done) / seconds,
                       "commits_per_second": commits / seconds})
    for suffix in ("", ".even", ".odd"):
        if os.path.exists(path + suffix):
            os.unlink(path + suffix)
print(json.dumps({"latency": latency, "throughput": throughput}))
'''.replace("READER_COUNT", str(READERS))


def main():
    counts = sys.argv[1] if len(sys.argv) > 1 else "10000,100000,1000000"
    seconds = sys.argv[2] if len(sys.argv) > 2 else "5"
    # Room for a file of a million items and its two snapshots.
    for kind in ("xfs", "btrfs", "ext4"):
        images.MKFS[kind] = (3 << 30, images.MKFS[kind][1])
    scratch = os.path.join(HERE, "..", "build", "bench-snapshot-views")
    os.makedirs(scratch, exist_ok=True)
    results = {}
    for kind, tolerance in KINDS:
        report = images.run_on(kind, scratch, RUN, counts, tolerance, seconds, room=1 << 40,
                               timeout=3600)
        assert report["returncode"] == 0, report["stderr"][-3000:]
        results[kind] = json.loads(report["stdout"].splitlines()[-1])
        os.unlink(os.path.join(scratch, f"{kind}.img"))
        print(kind, json.dumps(results[kind]), flush=True)
    out = os.path.join(HERE, "results", "snapshot_views")
    with open(out + ".json", "w") as f:
        json.dump({"machine": f"{platform.machine()}, {platform.release()}, "
                   f"{len(os.sched_getaffinity(0))} cores", "results": results}, f, indent=1)
    with open(out + ".md", "w") as f:
        f.write(report_text(results))
    from runs import record_run
    record_run(os.path.dirname(out), "snapshot_views.json", "snapshot_views.md")


def report_text(results):
    lines = ["# Snapshot views: latency and throughput", "",
             "Written by `bench/snapshot_views.py` on loop-mounted file systems "
             f"({platform.machine()}, {platform.release()}, "
             f"{len(os.sched_getaffinity(0))} cores).", "",
             "## Open to first read", "",
             "A plain reader's open and one lookup of an unlocked file, against a snapshot "
             "view's open and one lookup while a crash-tolerant writer holds the file; the "
             "clone (reflink) or copy of the snapshot alone beside them; medians of 15 runs.", "",
             "| file system | items | file | snapshot by | plain open, ms | view open, ms "
             "| clone or copy, ms | view / (plain + clone) |",
             "|---|---:|---:|---|---:|---:|---:|---:|"]
    for kind, result in results.items():
        for row in result["latency"]:
            ratio = row["view_ms"] / (row["plain_ms"] + row["clone_ms"])
            lines.append(f"| {kind} | {row['items']:,} | {row['file_bytes'] / 2**20:.1f} MiB "
                         f"| {row['method']} | {row['plain_ms']:.2f} | {row['view_ms']:.2f} "
                         f"| {row['clone_ms']:.2f} | {ratio:.2f}x |")
    lines += ["", "## Readers beside a committing writer, 100,000 items", "",
              f"{READERS} reader processes making random lookups for the run's seconds.  Beside "
              "snapshot views the writer stays open and commits as fast as it can (10 random "
              "stores and a sync, crash tolerance on); the readers either open a view, make "
              "100 lookups and close it, in a loop, or keep one view and refresh() it every "
              "0.1 s.  Readers with lock_timeout open, make 100 lookups and close, beside a "
              "writer that opens, stores 10, syncs and closes in a loop (without crash "
              "tolerance), since one that stays open would leave them no lookup at all.", "",
              "| file system | readers | lookups per second | opens or refreshes per second "
              "| writer's commits per second |", "|---|---|---:|---:|---:|"]
    for kind, result in results.items():
        for row in result["throughput"]:
            name = {"view": "a snapshot view per 100 lookups",
                    "held": "a snapshot view, refreshed every 0.1 s",
                    "lock": "lock_timeout"}[row["readers"]]
            lines.append(f"| {kind} | {name} | {row['reads_per_second']:,.0f} "
                         f"| {row['opens_per_second']:,.0f} "
                         f"| {row['commits_per_second']:,.0f} |")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    main()
