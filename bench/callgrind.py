"""Callgrind: the binding's own instructions."""

import os
import shutil
import subprocess
import time

from driver import command_for, write_order
from workloads import CACHED_LEN_CALLS, MAX_LOOKUPS, UNCACHED_LEN_CALLS


# ---------------------------------------------------------------------------
# Callgrind: the binding's own instructions

def parse_callgrind(path):
    """Instructions of calls into the binding, and of its calls into GDBM, in one dump.

    Call edges carry their inclusive cost, so the entry cost is the sum over
    calls from any other object into the binding, and GDBM's the sum over calls
    from the binding into libgdbm; what is left is the binding's own (its
    frees and the bytes objects it makes included).
    """
    names = {}

    def name_of(value):
        # "(id) name" defines an id, "(id)" refers to one.
        if value.startswith("("):
            ident, _, rest = value.partition(")")
            rest = rest.strip()
            if rest:
                names[ident] = rest
            return names.get(ident, "")
        return value

    entry = gdbm = calls = total = 0
    current_ob = callee_ob = ""
    pending = None
    with open(path) as f:
        for line in f:
            if line.startswith("summary:"):
                total = int(line.split()[1])
                continue
            if pending is not None:
                cost = int(line.split()[1])
                caller_ours = "_brimbal" in current_ob
                callee_ours = "_brimbal" in pending[0]
                if callee_ours and not caller_ours:
                    entry += cost
                    calls += pending[1]
                elif caller_ours and "libgdbm" in pending[0]:
                    gdbm += cost
                pending = None
                callee_ob = ""
                continue
            if line.startswith("ob="):
                current_ob = name_of(line[3:].strip())
            elif line.startswith("cob="):
                callee_ob = name_of(line[4:].strip())
            elif line.startswith("calls="):
                pending = (callee_ob or current_ob, int(line[6:].split()[0]))
            elif line.startswith(("fn=", "cfn=", "fl=", "fi=", "fe=", "cfi=", "cfl=")):
                name_of(line.split("=", 1)[1].strip())
    return entry, gdbm, calls, total


def run_callgrind(tools, folder, n, size, log):
    order = write_order(folder, n)
    data = os.path.join(folder, "cg")
    os.mkdir(data)
    command = ["valgrind", "--tool=callgrind", "--dump-before=getppid",
               f"--callgrind-out-file={data}/cg.out", "--log-file=/dev/null"]
    command += command_for("brimbal", tools, os.path.join(data, "db"), n, size, order)
    command += ["--passes", "1"]
    started = time.monotonic()
    subprocess.run(command, check=True, capture_output=True)
    log(f"  callgrind, {size} B x {n}: {time.monotonic() - started:.1f} s")
    # The dump before each marker ends a part: part 1 is the set-up, part 2
    # the first timed phase, part 3 the gap before the next one, and so on.
    counted = {}
    for index, name in enumerate(phase_order()):
        figures = parse_callgrind(f"{data}/cg.out.{2 * index + 2}")
        sums = counted.setdefault(name, [0, 0, 0, 0])
        for i, figure in enumerate(figures):
            sums[i] += figure
    shutil.rmtree(data)
    per_op = {}
    for name, (entry, gdbm, calls, total) in counted.items():
        ops = operation_count(name, n)
        per_op[name] = {"binding": (entry - gdbm) / ops, "gdbm": gdbm / ops,
                        "calls_per_op": calls / ops, "interpreter": (total - entry) / ops}
    return {"n": n, "size": size, "per_op": per_op}


def phase_order():
    """The timed phases of run_mapping for _brimbal with one pass each, in order."""
    return (["store", "fetch", "fetch_kept", "contains", "get_missing", "setdefault", "keys", "walk"]
            + ["len"] * UNCACHED_LEN_CALLS + ["len_cached", "delete"])


def operation_count(name, n):
    counts = {"len": UNCACHED_LEN_CALLS, "len_cached": CACHED_LEN_CALLS, "keys": n, "walk": n}
    return counts.get(name, min(n, MAX_LOOKUPS))
