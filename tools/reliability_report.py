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
