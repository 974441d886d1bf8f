"""Snapshot views under a writer that commits as fast as it can, on real
file systems: XFS with reflink and Btrfs (crash_tolerance=True) and ext4
(crash_tolerance="copy").

The writer stores a generation number in every key of a group of ten and
syncs, one group a commit, so every commit point has all ten keys of each
group alike; 8 reader processes open snapshot views in a loop and check
that on every view.  A torn view (two values in one group), an error or a
signal fails the run, and so does a step back: a view whose newest
generation is older than one its reader saw before.  The second run kills
the writer at random, restores the file and starts it again, with the
readers going on throughout (a view opened while restore() puts a
snapshot in place must not read the older one).

BRIMBAL_SNAPSHOT_VIEWS sets the views of each run across the 8 readers (a
sample here; tools/reliability runs at least 100,000).
"""

import json
import os

import pytest

import images
from conftest import hang_limit, record_figure

VIEWS = int(os.environ.get("BRIMBAL_SNAPSHOT_VIEWS", "800"))
READERS = 8
GROUPS = 20

# Runs in the image's mount namespace: argv is the mount point, the views
# wanted, the crash tolerance, the writer's run (steady, killed, or killed
# while it also rebuilds the file), and a seed.
RUN = r'''
import errno, json, os, random, signal, subprocess, sys, time
import brimbal
folder, views, tolerance, run, seed = sys.argv[1:]
views, killing, rebuilding = int(views), run != "steady", run == "rebuilding"
tolerance = True if tolerance == "True" else tolerance
random.seed(int(seed))
path = os.path.join(folder, "stress.gdbm")
GROUPS, READERS = %(groups)d, %(readers)d
with brimbal.open(path, "n", numsync=True) as db:
    for g in range(GROUPS):
        for i in range(10):
            db[b"%%d.%%d" %% (g, i)] = b"0".ljust(2000, b".")

WRITER = """
import os, sys, brimbal
path, tolerance, stop, rebuilding = sys.argv[1:]
tolerance = True if tolerance == "True" else tolerance
rebuilding = rebuilding == "1"
# A writer started again waits for views that copy the file itself
# (between its runs there are no snapshots) as it waits for any reader.
with brimbal.open(path, "w", crash_tolerance=tolerance, lock_timeout=60) as db:
    generation = max(int(v.split(b".")[0]) for v in db.values())
    print("open", flush=True)
    committed = False
    while not os.path.exists(stop):
        generation += 1
        group = generation %% %(groups)d
        value = str(generation).encode().ljust(2000, b".")
        for i in range(10):
            db[b"%%d.%%d" %% (group, i)] = value
        db.sync()
        if not committed:
            print("committed", flush=True)
            committed = True
        # Now and then the file rebuilt, a commit point of its own: views
        # meanwhile read the parked snapshot, never the file being rebuilt.
        if rebuilding and generation %% 7 == 0:
            db.reorganize()
        elif rebuilding and generation %% 11 == 0:
            db.recover(force=True)
"""

READER = """
import json, random, sys, time, brimbal
path, views, pause = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
done = torn = steps_back = newest = 0
errors = []
steps = []
counts = set()
# Past its share of views, a reader goes on until it has seen two commits
# (for two minutes at most): a slow writer is still seen to move.
until = time.monotonic() + 120
while done < views or (len(counts) < 2 and time.monotonic() < until):
    try:
        with brimbal.open(path, "r", snapshot=True) as view:
            groups = [{view[b"%%d.%%d" %% (g, i)] for i in range(10)}
                      for g in range(%(groups)d)]
            if any(len(group) != 1 for group in groups):
                torn += 1
            # The commit shown: the newest generation of any group.
            generation = max(int(v.split(b".")[0]) for group in groups for v in group)
            if generation < newest:
                steps_back += 1
                steps.append([newest, generation])
            newest = max(newest, generation)
            counts.add(view.sync_count)
    except Exception as e:
        errors.append(repr(e))
    done += 1
    if pause:
        time.sleep(random.uniform(0, pause))
print(json.dumps({"views": done, "torn": torn, "steps_back": steps_back,
                  "steps": steps[:5], "errors": errors[:5],
                  "error_count": len(errors), "commits_seen": len(counts)}))
"""

stop = os.path.join(folder, "stop")

waits = []

def start_writer():
    started = time.monotonic()
    writer = subprocess.Popen([sys.executable, "-c", WRITER, path, str(tolerance), stop,
                               str(int(rebuilding))],
                              stdout=subprocess.PIPE, text=True)
    assert writer.stdout.readline() == "open\n", "the writer did not start"
    waits.append(time.monotonic() - started)
    return writer

writer = start_writer()
start = time.monotonic()
# Between a killed writer's restore() and the next writer, views copy the
# file itself, each holding its reader's lock while it copies, which the
# next writer waits for: eight readers that paused never between views
# would keep it out for long, one's copy beginning before another's ends,
# the longer the more loaded the machine (a pause of up to 2 ms let a
# writer wait past its minute on two loaded cores).
pause = 0.02 if killing else 0.0
readers = [subprocess.Popen([sys.executable, "-c", READER, path, str(views // READERS),
                             str(pause)], stdout=subprocess.PIPE, text=True)
           for _ in range(READERS)]
kills = 0
if killing:
    while any(r.poll() is None for r in readers):
        # Each writer commits once before it may be killed, however slow the
        # machine: the readers see commits go by, not one restored file.
        writer.stdout.readline()
        time.sleep(random.uniform(0.05, 0.5))
        writer.kill()
        # It commits until the stop file, made only once the readers are
        # done: the kill meets it at work wherever it comes.
        assert writer.wait() == -signal.SIGKILL, "the writer ended before its kill"
        kills += 1
        time.sleep(random.uniform(0.0, 0.2))
        # The readers take the file's lock for a moment at each view while
        # no writer holds it: restore() waits for a moment between them.
        for _ in range(2000):
            try:
                brimbal.restore(path)
                break
            except brimbal.error as e:
                # A kill inside a rebuild can leave a file that the next
                # writer's open takes as it is ("open it"), with nothing to
                # restore: that open must then work.
                if rebuilding and e.errno != errno.EAGAIN:
                    break
                if e.errno != errno.EAGAIN:
                    raise
                time.sleep(0.01)
        writer = start_writer()
results = [json.loads(r.communicate()[0]) for r in readers]
seconds = time.monotonic() - start
open(stop, "w").close()
writer.wait()
print(json.dumps({"views": sum(r["views"] for r in results),
                  "torn": sum(r["torn"] for r in results),
                  "steps_back": sum(r["steps_back"] for r in results),
                  "first_steps_back": [s for r in results for s in r["steps"]][:5],
                  "errors": sum(r["error_count"] for r in results),
                  "first_errors": [e for r in results for e in r["errors"]][:5],
                  "signals": sum(1 for r in readers if r.returncode < 0),
                  "reader_failures": sum(1 for r in readers if r.returncode != 0),
                  "writer": writer.returncode, "kills": kills,
                  "commits_seen": max(r["commits_seen"] for r in results),
                  "writer_start_seconds": round(max(waits), 2),
                  "seconds": round(seconds, 1)}))
''' % {"groups": GROUPS, "readers": READERS}

CASES = [("xfs", True), ("btrfs", True), ("ext4", "copy")]


@pytest.mark.parametrize("run", ["steady", "killed", "rebuilding"],
                         ids=["steady", "writer killed", "writer rebuilding, killed"])
@pytest.mark.parametrize(("kind", "tolerance"), [
    pytest.param(kind, tolerance, id=kind,
                 marks=pytest.mark.skipif(images.unavailable(kind) is not None,
                                          reason=images.unavailable(kind) or ""))
    for kind, tolerance in CASES])
def test_readers_never_see_a_torn_view(tmp_path, kind, tolerance, run):
    views = VIEWS
    report = images.run_on(kind, str(tmp_path), RUN, views, tolerance, run, 30,
                           room=1 << 40, timeout=hang_limit(3600))
    assert report["returncode"] == 0, report["stderr"][-3000:]
    result = json.loads(report["stdout"].splitlines()[-1])
    record_figure(16, f"{kind}|{run}", result)
    assert (result["torn"], result["steps_back"], result["errors"], result["signals"],
            result["reader_failures"]) == (0, 0, 0, 0, 0), result
    assert result["views"] >= views - READERS
    # The readers saw the writer's commits go by, not one frozen view.
    assert result["commits_seen"] > 1
    if run != "steady":
        assert result["kills"] >= 1
