"""A forked process and the databases it inherits.

A child shares its parent's descriptors, and with them GDBM's lock and a
crash-tolerant writer's snapshots: whatever the child does with an
inherited object, and however it ends, the parent's file, snapshots and
lock stay the parent's.  The crash-tolerant cases run on loop-mounted
images (images.py): by reflink on XFS, by copy on a tmpfs.
"""

import errno
import json
import os
import subprocess
import sys

import pytest

import _brimbal
import brimbal
import images

# How a child may end after the fork, each with the Database it inherited:
# by its own exit (the interpreter's finalization collects it), by a
# collection while it runs, by close(), by a with block's end, with
# os._exit(), by an uncaught exception, as a worker of multiprocessing's
# fork start method that closes it, and by close() after every other use
# was tried (each refused, the file unchanged).
ENDINGS = ("exit", "collected", "close", "with", "os_exit", "exception", "multiprocessing",
           "used")

# The writer: argv is the file, how the child ends, the snapshot method and
# the phase.  "kill": two commits, the child, a commit after the child has
# ended (the last one acknowledged), a store never committed, then a line
# and a wait for the kill.  "clean": a commit, the child (which waits until
# the parent has closed the file before it ends), many more items, a sync
# and a clean close, then the child's end.
WRITER = r'''
import gc, json, multiprocessing, os, sys, time
import brimbal
path, ending, method, phase = sys.argv[1:]
db = brimbal.open(path, "c", crash_tolerance=True if method == "reflink" else "copy")
assert db.snapshot_method == method, db.snapshot_method

def say(**what):
    print(json.dumps(what), flush=True)

def refusals():
    uses = {"lookup": lambda: db[b"c"], "get": lambda: db.get(b"c"),
            "store": lambda: db.__setitem__(b"k", b"v"), "delete": lambda: db.__delitem__(b"c"),
            "contains": lambda: b"c" in db, "len": lambda: len(db),
            "iteration": lambda: next(iter(db)), "setdefault": lambda: db.setdefault(b"k", b"v"),
            "clear": db.clear, "sync": db.sync, "reorganize": db.reorganize,
            "check": db.check, "filename": lambda: db.filename}
    found = {}
    for name, use in uses.items():
        try:
            use()
            found[name] = None
        except brimbal.error as e:
            found[name] = str(e)
    return found

def child(wait_fd):
    global db
    if wait_fd is not None:
        os.read(wait_fd, 1)
    if ending == "used":
        say(refused=refusals(), pid=os.getpid(), opener=os.getppid())
        db.close()
        os._exit(0)
    if ending == "exit":
        sys.exit(0)
    if ending == "collected":
        del db
        gc.collect()
        os._exit(0)
    if ending == "close":
        db.close()
        db.close()
        os._exit(0)
    if ending == "with":
        with db:
            pass
        os._exit(0)
    if ending == "os_exit":
        os._exit(0)
    if ending == "exception":
        raise RuntimeError("the child's own failure")
    if ending == "multiprocessing":
        db.close()

def fork(wait_fd=None):
    """Starts the child; returns a call that waits for it and gives its status."""
    if ending == "multiprocessing":
        worker = multiprocessing.get_context("fork").Process(target=child, args=(wait_fd,))
        worker.start()
        return lambda: worker.join() or worker.exitcode
    pid = os.fork()
    if pid == 0:
        child(wait_fd)
        os._exit(0)
    return lambda: os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

if phase == "kill":
    for c in (1, 2):
        db[b"c"] = b"%d" % c
        db.sync()
    status = fork()()
    db[b"c"] = b"3"
    db.sync()
    db[b"c"] = b"4"
    say(acknowledged=3, status=status)
    time.sleep(3600)
else:
    db[b"c"] = b"1"
    db.sync()
    wait_fd, go = os.pipe()
    ended = fork(wait_fd)
    for i in range(5000):
        db[b"k%d" % i] = b"v%d" % i
    db.sync()
    db.close()
    os.write(go, b"x")
    say(status=ended())
'''

# On the image: runs the writer in both phases; argv is the mount point,
# how the child ends and the snapshot method.
RUN = r'''
import json, os, signal, subprocess, sys
import _brimbal, brimbal
directory, ending, method = sys.argv[1:]

def writer(name, phase):
    path = os.path.join(directory, name)
    return path, subprocess.Popen([sys.executable, "-c", WRITER, path, ending, method, phase],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

out = {}
path, w = writer("killed.gdbm", "kill")
lines = [json.loads(w.stdout.readline()) for _ in range(2 if ending == "used" else 1)]
out["child"] = lines[0]
out["status"] = lines[-1]["status"]
try:
    _brimbal.open(path, "w").close()
    out["lock"] = None
except _brimbal.error as e:
    out["lock"] = e.errno
w.kill()
w.wait()
out["left"] = sorted(os.listdir(directory))
try:
    brimbal.restore(path)
    with brimbal.open(path) as db:
        out["restored"] = db[b"c"].decode()
        out["sound"] = db.check().sound
except brimbal.error as e:
    out["restored"] = str(e)
path, w = writer("closed.gdbm", "clean")
stdout, stderr = w.communicate()
out["clean"] = {"returncode": w.returncode, "stderr": stderr[-2000:],
                "status": json.loads(stdout.splitlines()[-1])["status"]}
with brimbal.open(path) as db:
    report = db.check()
    out["clean"]["sound"] = report.sound
    out["clean"]["items"] = len(db)
    out["clean"]["intact"] = all(db[b"k%d" % i] == b"v%d" % i for i in range(5000))
out["clean"]["left"] = sorted(name for name in os.listdir(directory) if "closed" in name)
print(json.dumps(out))
'''

METHODS = {"reflink": "xfs", "copy": "tmpfs"}


def on_image(method):
    kind = METHODS[method]
    return pytest.param(method, marks=pytest.mark.skipif(images.unavailable(kind) is not None,
                                                         reason=images.unavailable(kind) or ""),
                        id=method)


def refusal_of(path, opener, pid):
    return (f"{path} was opened by process {opener}, and this is process {pid}, forked from "
            "it: a forked process must open the file anew (it may only close this object, "
            "which leaves the file to its opener)")


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("method", [on_image("reflink"), on_image("copy")])
def test_a_child_leaves_the_parents_crash_tolerance_as_it_was(tmp_path, method, ending):
    report = images.run_on(METHODS[method], str(tmp_path),
                           f"WRITER = {WRITER!r}\n" + RUN, ending, method, room=1 << 40)
    assert report["returncode"] == 0, report["stderr"][-3000:]
    out = json.loads(report["stdout"].splitlines()[-1])
    if ending == "used":
        # Every use but close() was refused, naming the file and both processes.
        child = out["child"]
        killed = os.path.join(str(tmp_path), "mnt", "killed.gdbm")
        assert child["refused"] == dict.fromkeys(
            child["refused"], refusal_of(killed, child["opener"], child["pid"]))
    assert out["status"] == (1 if ending == "exception" else 0)
    # The parent kept its lock after the child's end ...
    assert out["lock"] == errno.EAGAIN
    # ... and its snapshots: the kill left them, and restore() puts back
    # the commit acknowledged after the child had ended.
    assert {"killed.gdbm.even", "killed.gdbm.odd"} <= set(out["left"])
    assert out["restored"] == "3"
    assert out["sound"]
    # A child that ends after the parent's clean close writes nothing of
    # what it inherited over the parent's later writes.
    clean = out["clean"]
    assert clean["returncode"] == 0, clean["stderr"]
    assert clean["status"] == (1 if ending == "exception" else 0)
    assert clean["sound"] and clean["intact"] and clean["items"] == 5001
    assert clean["left"] == ["closed.gdbm"]


# The same without crash tolerance, where only the lock is shared: a writer
# or a reader that the child lets go of stays locked in the parent, and a
# reader still reads in the child, a view refreshed there included.  A
# snapshot view of a file that no writer holds reads a private copy of it,
# as read under the lock, and holds no lock: the parent's still reads, and
# a writer gets in beside it.
CHILD_OF = r'''
import json, os, sys
import _brimbal, brimbal
path, flags = sys.argv[1:]
db = brimbal.open(path, "r", snapshot=True) if flags == "view" else brimbal.open(path, flags)
pid = os.fork()
if pid == 0:
    try:
        if flags == "view":
            db.refresh()
        said = {"value": db[b"key"].decode(), "length": len(db)}
    except brimbal.error as e:
        said = {"refused": str(e)}
    db.close()
    print(json.dumps(said), flush=True)
    sys.exit(0)
os.waitpid(pid, 0)
try:
    _brimbal.open(path, "r" if flags == "w" else "w").close()
    lock = None
except _brimbal.error as e:
    lock = e.errno
print(json.dumps({"lock": lock, "value": db[b"key"].decode()}))
db.close()
'''


@pytest.mark.parametrize("flags", ["w", "r", "view"], ids=["writer", "reader", "view"])
def test_a_child_lets_go_of_a_plain_open_and_leaves_the_lock(path, flags):
    with brimbal.open(path, "c") as db:
        db[b"key"] = b"value"
    done = subprocess.run([sys.executable, "-c", CHILD_OF, path, flags], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    child, parent = (json.loads(line) for line in done.stdout.splitlines())
    if flags == "w":
        assert child["refused"].startswith(f"{path} was opened by process ")
        assert child["refused"].endswith("a forked process must open the file anew (it may only "
                                         "close this object, which leaves the file to its "
                                         "opener)")
    else:
        assert child == {"value": "value", "length": 1}
    assert parent == {"lock": None if flags == "view" else errno.EAGAIN, "value": "value"}
    with brimbal.open(path) as db:
        assert db.check().sound and dict(db.items()) == {b"key": b"value"}
