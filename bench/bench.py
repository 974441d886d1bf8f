"""Per-operation cost of _brimbal, beside the same work made straight on GDBM.

Usage: python bench/bench.py BASELINE N   (BASELINE: the built baseline.c)
Prints nanoseconds per operation for both and their ratio.  The keys are
made before each timed loop, so the Python side pays for the call alone.
"""

import os
import subprocess
import sys
import tempfile
import time

import _brimbal


def per_op(loop, n):
    start = time.perf_counter()
    loop()
    return (time.perf_counter() - start) / n * 1e9


def measure(path, n):
    keys = [b"key%d" % i for i in range(n)]
    values = [b"value%d" % i for i in range(n)]
    absent = [b"absent%d" % i for i in range(n)]
    results = {}
    with _brimbal.open(path, "nf") as db:

        def store():
            for key, value in zip(keys, values):
                db[key] = value

        def fetch():
            for key in keys:
                db[key]

        def get_missing():
            for key in absent:
                db.get(key)

        def contains():
            for key in keys:
                key in db

        def delete():
            for key in keys:
                del db[key]

        results["store"] = per_op(store, n)
        results["fetch"] = per_op(fetch, n)
        results["get-missing"] = per_op(get_missing, n)
        results["contains"] = per_op(contains, n)
        results["keys"] = per_op(db.keys, n)
        results["delete"] = per_op(delete, n)
    return results


def main():
    baseline, n = sys.argv[1], int(sys.argv[2])
    with tempfile.TemporaryDirectory() as folder:
        ours = measure(os.path.join(folder, "bench.gdbm"), n)
        out = subprocess.run([baseline, os.path.join(folder, "base.gdbm"), str(n)],
                             check=True, capture_output=True, text=True).stdout
    floor = {name: float(cost) for name, cost in (line.split() for line in out.splitlines())}
    print(f"{n} items; nanoseconds per operation")
    print(f"{'operation':<12} {'_brimbal':>10} {'GDBM alone':>11} {'ratio':>7}")
    for name, cost in ours.items():
        print(f"{name:<12} {cost:>10.1f} {floor[name]:>11.1f} {cost / floor[name]:>7.2f}")


main()
