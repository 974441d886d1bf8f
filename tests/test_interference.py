"""Interference during load() and dump(): a signal handler or another thread
closing the database, another thread writing, the dump rewritten or cut
short, Ctrl-C, a progress callback that raises, a full disk.  A load leaves
the database item for item as it was, or loads the whole dump; a dump is
whole, or leaves no file."""

import errno
import json
import os
import re
import subprocess
import sys

import pytest

import brimbal
import images
from conftest import hang_limit, record_figure

# argv: the database's folder, the dump, the case.  Makes the database
# (BEFORE), runs the case, reopens the file and prints a JSON report: how
# the call ended, what the interfering thread met, and what the file holds.
CHILD = r'''
import json, os, signal, sys, threading, time
import brimbal

folder, dump, case = sys.argv[1:4]
# A parent in the background may hand SIGINT down ignored, or blocked.
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
path = os.path.join(folder, "db.gdbm")
replace = case.endswith("replacing")

def prepare(scale):
    """The database (BEFORE) and the dump (DUMPED), scale times the usual size."""
    global BEFORE, DUMPED, db
    BEFORE = {b"old%d" % i: b"before %d" % i for i in range(10000 * scale)}
    # The dump: new keys, and for the cases that replace BEFORE's first keys.
    DUMPED = {b"key%d" % i: b"v" * 200 for i in range(20000 * scale)}
    if replace:
        DUMPED.update({b"old%d" % i: b"replaced" for i in range(50)})
    with brimbal.open(os.path.join(os.path.dirname(dump), "source.gdbm"), "n") as source:
        source.update(DUMPED)
        source.dump(dump, overwrite=True)
    with brimbal.open(path, "n") as made:
        made.update(BEFORE)
    db = brimbal.open(path, "w")

prepare(1)
met = []

def in_thread(action):
    def run():
        try:
            action()
            met.append("done")
        except Exception as exc:
            met.append(type(exc).__name__)
    t = threading.Thread(target=run)
    t.start()
    t.join()

def once(action):
    def progress(done):
        if not met:
            met.append("called")
            action()
    return progress

def store():
    db[b"new"] = b"x"

def close_object():
    db._db.close()

interrupted = []

def keyboard_interrupt():
    # One Ctrl-C, as a user gives it, however many signals ask for it.
    if not interrupted:
        interrupted.append(True)
        signal.raise_signal(signal.SIGINT)

def rewrite():
    with open(dump, "r+b") as f:
        f.write(b"#" * 4096)

def cut_short():
    os.truncate(dump, 4096)

def fail():
    raise ZeroDivisionError

operation, _, how = case.partition(": ")
how = how.removesuffix(", replacing")
progress = None
if how == "a callback that raises":
    progress = once(fail)
elif how == "Ctrl-C":
    progress = once(keyboard_interrupt)
elif how == "a callback that closes":
    progress = once(close_object)
elif how == "a thread that closes":
    progress = once(lambda: in_thread(close_object))
elif how == "a thread that writes":
    progress = once(lambda: in_thread(store))
elif how == "a callback that writes":
    progress = once(store)
elif how == "the dump rewritten":
    progress = once(rewrite)
elif how == "the dump cut short":
    progress = once(cut_short)
if how == "a full disk" and operation == "dump":
    # Room for a part of the dump only.
    chunks = 0
    try:
        while True:
            with open(os.path.join(folder, "ballast%d" % chunks), "wb") as ballast:
                chunks += 1
                ballast.write(b"b" * (128 << 10))
    except OSError:
        pass
    for i in range(max(0, chunks - 3), chunks):
        os.remove(os.path.join(folder, "ballast%d" % i))
def pipe_nobody_reads():
    # The dump's Ctrl-C comes from a thread that has seen its first byte;
    # the dump cannot end before it, since nobody reads the rest, so the
    # SIGALRM whose handler gives it is sent until the dump has ended.
    r, w = os.pipe()
    main, ended = threading.get_ident(), threading.Event()
    def interrupt():
        os.read(r, 1)
        while not ended.wait(0.001):
            signal.pthread_kill(main, signal.SIGALRM)
    signal.signal(signal.SIGALRM, lambda *a: keyboard_interrupt())
    thread = threading.Thread(target=interrupt)
    thread.start()
    try:
        db.dump(w)
    finally:
        ended.set()
        thread.join()

# A signal handler that closes the database: its one-shot timer is armed by
# the work itself (the load's on_count, before its first store; the dump's
# first progress call), so it cannot ring before the work has begun.  Where
# it rings inside that callback it is put off until the work has taken over
# again.  A work that ends before it rings is done again at twice the size,
# until the signal lands inside it.
closed_by_handler = []

def arm(*_):
    signal.setitimer(signal.ITIMER_REAL, 1e-6)

def close_outside_arm(number, frame):
    if frame is not None and frame.f_code is arm.__code__:
        signal.setitimer(signal.ITIMER_REAL, 1e-6)
        return
    closed_by_handler.append(True)
    close_object()

def run_once():
    try:
        if how == "a signal handler that closes":
            del closed_by_handler[:]
            signal.signal(signal.SIGALRM, close_outside_arm)
            if operation == "load":
                db.load(dump, replace=replace, on_count=arm)
            else:
                db.dump(os.path.join(folder, "out.dump"), progress=once(arm))
        elif operation == "load":
            db.load(dump, replace=replace, progress=progress)
        elif how == "Ctrl-C into a pipe nobody reads":
            pipe_nobody_reads()
        elif how == "a pipe read by a thread":
            r, w = os.pipe()
            read = []
            reader = threading.Thread(target=lambda: read.append(len(open(r, "rb").read())))
            reader.start()
            db.dump(w)
            os.close(w)
            reader.join()
        else:
            db.dump(os.path.join(folder, "out.dump"), progress=progress)
        return "returned", ""
    except BaseException as exc:
        return type(exc).__name__, str(exc)

start = time.monotonic()
tries = 1
outcome, message = run_once()
while how == "a signal handler that closes" and outcome == "returned" and tries < 8:
    # Ended before its signal: the handler is yet to close what it did.
    while not closed_by_handler:
        time.sleep(0.001)
    if os.path.exists(os.path.join(folder, "out.dump")):
        os.remove(os.path.join(folder, "out.dump"))
    del met[:]
    db.close()
    prepare(2 ** tries)
    tries += 1
    outcome, message = run_once()
signal.setitimer(signal.ITIMER_REAL, 0)
seconds = time.monotonic() - start
db.close()
def holding():
    try:
        with brimbal.open(path) as reopened:
            held = dict(reopened.items())
    except brimbal.error:
        return "needs recovery"
    if held == BEFORE:
        return "unchanged"
    if held == {**BEFORE, **DUMPED}:
        return "loaded"
    lost = len(BEFORE.keys() - held.keys())
    if lost and held == {**{k: BEFORE[k] for k in held.keys() & BEFORE.keys()}, **DUMPED}:
        return "loaded, %d earlier items lost" % lost
    return "%d items" % len(held)
state = holding()
if how == "a full disk" and state != "unchanged":
    # What the error says to do, once there is room again.
    os.remove(os.path.join(folder, "filler"))
    brimbal.recover(path)
    with brimbal.open(path, "w") as again:
        again.load(dump, replace=True)
    state += ", then " + holding()
out = os.path.join(folder, "out.dump")
if os.path.exists(out):
    with brimbal.open(os.path.join(folder, "back.gdbm"), "n") as back:
        back.load(out)
        with brimbal.open(path) as reopened:
            state += ", dump whole" if back.items() == reopened.items() else ", dump torn"
leftover = sorted(n for n in os.listdir(folder) if n.endswith(".tmp"))
print(json.dumps({"outcome": outcome, "message": message, "met": met[1:], "state": state,
                  "leftover": leftover, "tries": tries,
                  "seconds": round(seconds, 3)}))
'''

# Each case: how the call ends, what the thread (if any) met, what is left.
CASES = {
    "load: a callback that raises": ("ZeroDivisionError", [], "unchanged"),
    "load: a callback that raises, replacing": ("ZeroDivisionError", [], "unchanged"),
    "load: Ctrl-C": ("KeyboardInterrupt", [], "unchanged"),
    "load: Ctrl-C, replacing": ("KeyboardInterrupt", [], "unchanged"),
    "load: a callback that closes": ("error", [], "unchanged"),
    "load: a thread that closes": ("error", ["done"], "unchanged"),
    "load: a signal handler that closes": ("error", [], "unchanged"),
    "load: a thread that writes": ("returned", ["error"], "loaded"),
    "load: a callback that writes": ("error", [], "unchanged"),
    "load: the dump rewritten": ("returned", [], "loaded"),
    "load: the dump cut short": ("returned", [], "loaded"),
    "dump: a thread that writes": ("returned", ["error"], "unchanged, dump whole"),
    "dump: a callback that writes": ("error", [], "unchanged"),
    "dump: a signal handler that closes": ("error", [], "unchanged"),
    "dump: Ctrl-C": ("KeyboardInterrupt", [], "unchanged"),
    "dump: a pipe read by a thread": ("returned", [], "unchanged"),
    "dump: Ctrl-C into a pipe nobody reads": ("KeyboardInterrupt", [], "unchanged"),
}


def run_case(tmp_path, case):
    dump = tmp_path / "s.dump"
    folder = tmp_path / "db"
    folder.mkdir()
    done = subprocess.run([sys.executable, "-c", CHILD, str(folder), str(dump), case],
                          capture_output=True, text=True, timeout=hang_limit(120))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)



# Either the load is refused before its first store, or GDBM refuses to
# undo it and the error says how many items stay and how to get back.
FULL_DISK = ["load: a full disk", "load: a full disk, replacing", "dump: a full disk"]


def needs(kind):
    reason = images.unavailable(kind)
    return pytest.mark.skipif(reason is not None, reason=reason or "")


@pytest.mark.parametrize("kind", [pytest.param(k, marks=needs(k), id=k) for k in ("ext4", "btrfs")])
@pytest.mark.parametrize("case", FULL_DISK, ids=FULL_DISK)
def test_interference_of_a_full_disk(tmp_path, kind, case):
    report = images.run_on(kind, str(tmp_path), CHILD, str(tmp_path / "s.dump"), case,
                           room=8 << 20 if kind == "btrfs" else 2 << 20)
    assert report["returncode"] == 0, report["stderr"]
    report = json.loads(report["stdout"])
    record_figure(12, f"{case}|{kind}", report)
    assert report["outcome"] == "error" and report["leftover"] == [], report
    if case.startswith("load"):
        # Whatever the load met, the error names the database it was about.
        assert "db.gdbm" in report["message"], report
    if case.startswith("dump"):
        assert report["state"] == "unchanged" and "No space left" in report["message"]
    elif report["state"] != "unchanged":
        # What recover() cannot read back of a bucket that the failed store
        # left half written is lost.
        assert re.fullmatch(r"(needs recovery|\d+ items), then loaded(, \d+ earlier items lost)?",
            report["state"]), report
        assert "stay in the database" in report["message"]


# brimbal.load() of a dump that passes the room check (its items' bytes fit)
# but whose file does not: the stores fail midway in the temporary.
NEW_FILE_ON_A_FULL_DISK = r'''
import json, os, sys
import brimbal
folder, dump = sys.argv[1:3]
try:
    brimbal.load(dump, os.path.join(folder, "new.gdbm"))
    outcome = {"outcome": "returned"}
except brimbal.error as e:
    outcome = {"outcome": "error", "errno": e.errno, "filename": e.filename, "message": str(e)}
print(json.dumps({**outcome, "left": sorted(set(os.listdir(folder)) - {"filler", "lost+found"})}))
'''


@pytest.mark.parametrize("kind", [pytest.param(k, marks=needs(k), id=k) for k in ("tmpfs", "ext4")])
def test_a_new_file_that_meets_a_full_disk_is_not_left(tmp_path, kind):
    # The temporary goes with what GDBM could not undo in it: the error is
    # the full disk's, naming the file, with no advice to recover a file
    # that is not there.
    dump = str(tmp_path / "s.dump")
    with brimbal.open(str(tmp_path / "source.gdbm"), "n") as source:
        source.update({b"key%d" % i: b"v" * 200 for i in range(20000)})
        source.dump(dump)
    (tmp_path / "mounted").mkdir()
    report = images.run_on(kind, str(tmp_path / "mounted"), NEW_FILE_ON_A_FULL_DISK, dump,
                           room=5 << 20)
    assert report["returncode"] == 0, report["stderr"]
    report = json.loads(report["stdout"])
    assert report["outcome"] == "error" and report["left"] == [], report
    assert report["errno"] in (errno.ENOSPC, errno.EFBIG), report
    assert report["filename"].endswith("/new.gdbm") and "recover" not in report["message"]


@pytest.mark.parametrize("case", CASES, ids=CASES)
def test_interference(tmp_path, case):
    report = run_case(tmp_path, case)
    record_figure(12, f"{case}|local", report)
    outcome, met, state = CASES[case]
    assert (report["outcome"], report["met"], report["state"]) == (outcome, met, state), \
        report
    assert report["leftover"] == []
