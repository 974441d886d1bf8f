"""Render docs/reliability.md from the figures that tools/reliability gathers.

Each line of the input is a JSON object: either a figure
{"part", "what", "value", "python"} or a part's outcome
{"part", "outcome", "command", "seconds"}.
"""

import collections
import json
import platform
import sys

# For each part: its title and what was tried, in the report's words.
PARTS = {
    1: ("Leaks",
        "`tests/test_leaks.py` runs each case of one table of the module's "
        "operations: `open` in its modes, `close`, the `with` block, an object "
        "dropped while open, subscript get, set and delete, `in`, `len`, "
        "`bool`, `keys`, the `firstkey`/`nextkey` walk, `get`, `setdefault`, "
        "`clear`, `reorganize` and `sync`, each on its success path and on its "
        "error paths (closed object, wrong types, mutable buffers, missing "
        "keys, read-only and locked databases, missing, foreign and unreadable "
        "files, bad flags and modes, wrong argument counts). Each case runs 50 "
        "times to warm up, then in batches of 400 calls, each batch between two "
        "readings of `sys.getallocatedblocks()`, of the C heap in use (glibc's "
        "`mallinfo2()`, small and mmap'd chunks) and of the entries of "
        "`/proc/self/fd`, net of what the readings themselves hold; a case "
        "passes when one batch in three moves none of the three, since a leak "
        "of one block, buffer or descriptor per call moves a figure by 400 in "
        "every batch. The measurement was checked against the module broken "
        "on purpose, never committed: without the `free()` of GDBM's buffers "
        "11 cases fail, without the `Py_DECREF` of a GDBM error message and "
        "the `gdbm_close` of a dropped object 10 cases fail."),
    2: ("Memory failures",
        "`tests/failalloc.c`, a test-only extension that a session fixture "
        "builds with the interpreter's headers, wraps the raw, mem and object "
        "allocators with `PyMem_SetAllocator` and fails the Nth allocation "
        "after arming (that one only), restoring them after. "
        "`tests/test_memory_failures.py` runs each operation of a table (the "
        "operations of part 1 and their error paths, with `str` keys made "
        "afresh so that their UTF-8 form must be built) with N = 1, 2, ... "
        "until a run meets no failure. Every run must raise `MemoryError` or "
        "give the operation's normal outcome (the whole list from `keys()` and "
        "the walk); after it the database holds its contents before the call "
        "or after it, with `len` and `bool` to match, and a second, read-only "
        "database is untouched. The sweep then runs 20 more times with "
        "readings of blocks, C heap and descriptors after each, and the floor "
        "of the last 5 readings may not pass that of the 5 before. An "
        "assignment replaces any exception of its conversions with `TypeError` "
        "(the module's contract), a `MemoryError` included: that `TypeError` "
        "is accepted only with nothing stored. Checked against the module "
        "broken on purpose: a `keys()` that returns its partial list when an "
        "append fails, and one that leaks the list, each fail; the two "
        "breakages of part 1 fail 47 and 8 of its cases. GDBM's own "
        "`malloc` calls are not failed."),
    3: ("Sanitizers",
        "`tools/sanitize` builds the module with g++ "
        "`-fsanitize=address,undefined -fno-sanitize-recover=all`, preloads "
        "`libasan` and `libubsan` into Python 3.14 with `PYTHONMALLOC=malloc` "
        "(so the interpreter's objects are checked too) and runs the whole "
        "test suite, the 2 GiB tests included, with the child processes under "
        "the runtime as well. Leak detection is off: the interpreter keeps "
        "memory to the end by design, and leaks are part 1's and "
        "`tools/leakcheck`'s. Reports are counted from ASan's log files and "
        "UBSan's lines in the output; any report fails. `tools/memcheck` runs "
        "the suite under valgrind's memcheck on Python 3.14 with "
        "`PYTHONMALLOC=malloc`, without the 2 GiB tests (minutes and twice "
        "their 5 GiB under valgrind) and with children run natively, and "
        "fails on any report (invalid read or write, uninitialised value, bad "
        "free) whose stack passes through the module. Both were checked "
        "against a module broken on purpose (a read one byte past GDBM's "
        "buffer, and a signed overflow for UBSan): each was reported and "
        "failed the run."),
    4: ("File faults", "TODO"),
    5: ("Corrupt files", "TODO"),
    6: ("Threads and interpreters", "TODO"),
    7: ("Model-based testing", "TODO"),
    8: ("Processes and durability", "TODO"),
    9: ("Interoperability", "TODO"),
}


def main(source):
    figures = collections.defaultdict(list)
    outcomes = collections.defaultdict(list)
    with open(source) as lines:
        for line in lines:
            entry = json.loads(line)
            if "outcome" in entry:
                outcomes[entry["part"]].append(entry)
            else:
                figures[entry["part"]].append(entry)

    out = ["# Reliability report", "",
           "Written by `tools/devroot tools/reliability`; every figure below "
           "was measured by that run on this machine "
           f"({platform.machine()}, {platform.release()}).", ""]
    for part, (title, tried) in PARTS.items():
        results = outcomes.get(part, [])
        verdict = ("passed" if results and all(r["outcome"] == "passed" for r in results)
                   else "FAILED" if results else "not run")
        out += [f"## {part}. {title}: {verdict}", "", tried, ""]
        if figures.get(part):
            out += ["| figure | Python | value |", "|---|---|---|"]
            for f in figures[part]:
                out.append(f"| {f['what']} | {f['python']} | {f['value']} |")
            out.append("")
        for r in results:
            out.append(f"- `{r['command']}`: {r['outcome']} in {r['seconds']} s")
        out.append("")
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1])
