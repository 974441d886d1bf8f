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
    1: ("Leaks", "TODO"),
    2: ("Memory failures", "TODO"),
    3: ("Sanitizers", "TODO"),
    4: ("File faults", "TODO"),
    5: ("Corrupt files", "TODO"),
    6: ("Threads and interpreters",
        "Sixteen threads, with the switch interval at one microsecond, share one "
        "database object and mix stores, fetches, `get`, deletions of present and "
        "missing keys, `in`, `len`, truth, `keys`, the `firstkey`/`nextkey` walk, "
        "`setdefault`, `sync` and `reorganize` until one of them closes it. Keys "
        "that one thread owns must read back as that thread left them, and after "
        "the close the file must hold exactly its acknowledged changes; keys that "
        "all threads share may give only values that some thread stored; keys "
        "given only to `setdefault` must give every thread the one value that the "
        "file holds; after the close every operation must raise the closed error. "
        "Further runs race each operation, `clear` included, against a close, "
        "check each thread's own keys in `keys()`, and call `setdefault` on 200 "
        "shared keys from sixteen threads. Sixteen threads each drive an object "
        "of their own, with reopening, `reorganize`, `sync`, `clear` and error "
        "paths (missing keys, `ENOENT` for a missing file). Eight interpreters, "
        "each with its own GIL (`concurrent.interpreters` on 3.14 and 3.15, the "
        "private `_interpreters` on 3.13), import the module and work on files of "
        "their own from eight threads at once; each checks that its errors are "
        "its own `_brimbal.error`, and the error classes and database types of "
        "all nine interpreters are distinct objects. The critical sections were "
        "reviewed for free-threaded builds, which this machine lacks: "
        "`setdefault` could overwrite a value that another thread stored while "
        "its default converted (a `__buffer__` method lets other threads run), "
        "and relied on nested sections, which a free-threaded 3.13 releases; it "
        "now holds one section, converts the key once and stores with "
        "`GDBM_INSERT`."),
    7: ("Model-based testing",
        "A Hypothesis `RuleBasedStateMachine` drives a database and a `dict` side "
        "by side: stores and replacements, deletions of present and missing keys, "
        "fetches, `get`, `in`, `setdefault`, `keys` (as a set, without "
        "duplicates), the `firstkey`/`nextkey` walk (every key once) and "
        "`nextkey` of a missing key, `clear`, `reorganize`, `sync`, closing and "
        "reopening with 'w', 'c', 'wf', 'ws', 'wu', 'cu' and 'n', a second reader "
        "opened after a `sync` (with 'u' while the first holds GDBM's lock), and "
        "a second writer opened with 'wu' that takes over once the first has "
        "closed; `len` and truth are checked after every step. Keys and values "
        "are bytes and str with NUL bytes, non-ASCII text and empty items; a str "
        "is stored as its UTF-8 bytes, the same key as those bytes. "
        "GDBM's `reorganize` turned out to lock the file that it "
        "rebuilds even for a database opened with 'u', so that a locking reader "
        "is refused afterwards; the model allows for it."),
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
