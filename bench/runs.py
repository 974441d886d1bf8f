"""bench/results/runs.json: for each results file, the date and commit of
the run that wrote it, which the site shows beside the figures it cites."""

import datetime
import json
import os
import subprocess

CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def git(*arguments):
    done = subprocess.run(["git", "-c", "safe.directory=*", *arguments], capture_output=True,
                          text=True, cwd=CHECKOUT)
    return done.stdout.strip() if done.returncode == 0 else ""


def this_commit():
    """The commit the run measured, marked when the checkout differs from it
    (the results themselves aside)."""
    commit = git("rev-parse", "--short", "HEAD") or "unknown"
    changed = [line for line in git("status", "--porcelain", "--untracked-files=no").splitlines()
               if not line[3:].startswith("bench/results/")]
    return commit + ("+changes" if changed else "")


def record_run(out, *names):
    """Notes today's date and the checkout's commit as the run of each of
    names (files in out)."""
    path = os.path.join(out, "runs.json")
    runs = {}
    if os.path.exists(path):
        with open(path) as f:
            runs = json.load(f)
    run = {"date": datetime.datetime.now(datetime.timezone.utc).date().isoformat(),
           "commit": this_commit()}
    for name in names:
        runs[name] = run
    with open(path, "w") as f:
        json.dump(runs, f, indent=1, sort_keys=True)
        f.write("\n")
