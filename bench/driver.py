"""The driver: each system's run in a process of its own, pinned, and the
figures it prints."""

import array
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

from workloads import BENCH, DUMB_ITEMS, MAX_LOOKUPS, SYSTEMS


# ---------------------------------------------------------------------------
# The driver


def parse_figures(text):
    return {name: float(figure) for name, figure in (line.split() for line in text.splitlines())}


def command_for(system, tools, path, n, size, order, memory=False):
    shape = [path, str(n), str(size), order, str(min(n, MAX_LOOKUPS))]
    if system == "raw":
        return [tools["raw"]] + shape
    if system in ("perl", "perl_methods"):
        return ["perl", tools["perl"]] + shape + ["tie" if system == "perl" else "methods"]
    command = [sys.executable, BENCH, "--one", system] + shape
    return command + (["--memory"] if memory else [])


def pinned(command):
    """The command kept on one core, so that no run is moved between cores midway."""
    if shutil.which("taskset") is None:
        return command
    return ["taskset", "-c", os.environ.get("BENCH_CPU", str(os.cpu_count() - 1))] + command


def systems_for(n, smoke):
    return [s for s in SYSTEMS if s != "dumb" or n == DUMB_ITEMS or smoke]


def write_order(folder, n):
    order = list(range(n))
    random.Random(n).shuffle(order)
    path = os.path.join(folder, f"order-{n}")
    with open(path, "wb") as f:
        f.write(array.array("I", order).tobytes())
    return path


def run_config(tools, folder, size, n, repetitions, smoke, log):
    order = write_order(folder, n)
    systems = systems_for(n, smoke)
    runs = {s: [] for s in systems}
    for rep in range(repetitions):
        # Rotated each repetition, so no system always follows the same one.
        shift = rep % len(systems)
        for system in systems[shift:] + systems[:shift]:
            data = os.path.join(folder, "data")
            os.mkdir(data)
            command = command_for(system, tools, os.path.join(data, "db"), n, size, order,
                                  memory=rep == 0)
            started = time.monotonic()
            out = subprocess.run(pinned(command), check=True, capture_output=True,
                                 text=True).stdout
            shutil.rmtree(data)
            runs[system].append(parse_figures(out))
            log(f"  {size} B x {n}: {system} run {rep + 1}/{repetitions}"
                f" in {time.monotonic() - started:.1f} s")
    medians = {}
    for system, figures in runs.items():
        medians[system] = {}
        for name in figures[0]:
            values = [f[name] for f in figures if name in f]
            medians[system][name] = statistics.median(values)
    return {"size": size, "n": n, "repetitions": repetitions, "medians": medians, "runs": runs}
