import errno
import json
import os
import subprocess
import sys
import threading

import pytest

import _brimbal
import images
from conftest import hang_limit, record_figure

THREADS = 16
ROUNDS = 1000


def needs_image(kind):
    reason = images.unavailable(kind)
    return pytest.mark.skipif(reason is not None, reason=reason or "")


@pytest.fixture(autouse=True)
def frequent_switches():
    # Switch threads far more often than usual, so that operations interleave.
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def run_threads(target):
    """Run target(index) in THREADS threads started together; re-raise a failure."""
    barrier = threading.Barrier(THREADS)
    failures = []

    def body(index):
        barrier.wait()
        try:
            target(index)
        except BaseException as exc:
            failures.append(exc)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]


def test_threads_on_own_keys_leave_predictable_contents(db):
    def work(index):
        prefix = b"%d:" % index
        mine = {}
        for i in range(ROUNDS):
            key = prefix + b"%d" % i
            value = b"%d" % (index * ROUNDS + i)
            # Two keys in three as str, to mix both conversions.
            db[key.decode() if i % 3 else key] = value
            mine[key] = value
            assert db[key] == value
            assert db.setdefault(key, b"other") == value
            if i % 4 == 0:
                del db[key]
                del mine[key]
                assert key not in db
            if i % 25 == 0:
                # keys() walks the whole file in one step: this thread's own
                # keys in it are exactly those it holds at the moment.
                keys = db.keys()
                assert len(keys) == len(set(keys))
                assert {k for k in keys if k.startswith(prefix)} == set(mine)
                assert 0 <= len(db) <= THREADS * ROUNDS
        return mine

    results = {}
    run_threads(lambda index: results.update(work(index)))
    assert len(db) == len(results)
    assert {key: db[key] for key in db.keys()} == results


def test_setdefault_gives_every_thread_the_stored_value(db):
    shared = [b"shared%d" % i for i in range(200)]
    seen = [None] * THREADS

    def work(index):
        # Half the threads go backwards, so that races happen across the list.
        order = shared if index % 2 else shared[::-1]
        seen[index] = {key: db.setdefault(key, b"from %d" % index) for key in order}

    run_threads(work)
    stored = {key: db[key] for key in shared}
    assert all(answers == stored for answers in seen)
    assert set(stored.values()) <= {b"from %d" % index for index in range(THREADS)}
    assert len(db) == len(shared)


# A thread closes the database while others use it.  A crash must not take
# the test run with it, so this runs in its own interpreter.
CLOSE_UNDER_LOAD = """
import sys, threading
import _brimbal

sys.setswitchinterval(1e-6)
CLOSED = "GDBM object has already been closed"
db = _brimbal.open(sys.argv[1], "c")
for i in range(200):
    db[b"k%d" % i] = b"v%d" % i

def remove(key):
    del db[key]

OPERATIONS = [
    lambda key: db[key],
    lambda key: db.__setitem__(key, b"x"),
    lambda key: remove(key),
    lambda key: key in db,
    lambda key: len(db),
    lambda key: bool(db),
    lambda key: db.keys(),
    lambda key: db.firstkey(),
    lambda key: db.nextkey(key),
    lambda key: db.get(key),
    lambda key: db.setdefault(key, b"y"),
    lambda key: db.reorganize(),
    lambda key: db.sync(),
    lambda key: db.clear(),
]
running = threading.Semaphore(0)
problems = []

def worker(index):
    operation = OPERATIONS[index]
    for i in range(10**6):
        try:
            operation(b"k%d" % (i % 300))
        except KeyError:
            pass  # another thread deleted or cleared it
        except _brimbal.error as exc:
            if str(exc) != CLOSED:
                problems.append("%d: %r" % (index, exc))
                return
            break
        except Exception as exc:
            problems.append("%d: %r" % (index, exc))
            return
        finally:
            if i == 0:
                running.release()
    else:
        problems.append("%d never saw the close" % index)
        return
    # Closed stays closed.
    try:
        operation(b"k0")
    except _brimbal.error as exc:
        if str(exc) == CLOSED:
            return
    problems.append("%d: no closed error after the close" % index)

threads = [threading.Thread(target=worker, args=(n,)) for n in range(len(OPERATIONS))]
for thread in threads:
    thread.start()
# Close only once every operation has been tried at least once.
for thread in threads:
    running.acquire()
db.close()
for thread in threads:
    thread.join()
print(problems or "ok")
"""


def run_script(script, *args):
    """Run script in a fresh interpreter that imports this _brimbal; return its output."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        filter(None, [os.path.dirname(_brimbal.__file__), env.get("PYTHONPATH")])
    )
    done = subprocess.run(
        [sys.executable, "-c", script, *args],
        capture_output=True, text=True, env=env, timeout=hang_limit(120),
    )
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    return done.stdout


def test_close_while_other_threads_operate(path):
    assert run_script(CLOSE_UNDER_LOAD, path) == "ok\n"


# THREADS threads share one object and mix every operation that leaves the
# other threads' items alone; thread 0 closes the object once every thread
# has run ROUNDS rounds, and each thread goes on until it meets the close.
# Three kinds of key make the outcome checkable although the interleaving
# is not known:
#   own    keys that only one thread stores and deletes: what that thread
#          reads must follow from its own changes alone, and after the close
#          the file must hold exactly what its acknowledged changes left;
#   common keys that every thread stores, fetches and deletes: a read may
#          give only a value that some thread stored under that key;
#   once   keys that are only ever given to setdefault: every thread must
#          get the same value, the one that the file holds.
MIXED_UNTIL_CLOSE = r"""
import json, random, sys, threading
import _brimbal

sys.setswitchinterval(1e-6)
CLOSED = "GDBM object has already been closed"
path, THREADS, ROUNDS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
OWN, COMMON, ONCE = 8, 16, 32
KEYSPACE = ({b"own%d:%d" % (t, j) for t in range(THREADS) for j in range(OWN)}
            | {b"common%d" % j for j in range(COMMON)} | {b"once%d" % j for j in range(ONCE)})

db = _brimbal.open(path, "c")
progress = [0] * THREADS
stored_common = [set() for _ in range(THREADS)]   # values each thread stored
read_common = [set() for _ in range(THREADS)]     # (key, value) each thread read
once_answers = [{} for _ in range(THREADS)]
own_models = [{} for _ in range(THREADS)]
operations = [0] * THREADS
problems = []


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def walk():
    # Other threads change the file between the steps, so the walk may end
    # early or meet a key twice; each step must still give a key of ours.
    key = db.firstkey()
    for _ in range(2 * len(KEYSPACE)):
        if key is None:
            return
        check(key in KEYSPACE, "walk gave %r" % key)
        key = db.nextkey(key)


def one_round(t, i, rng):
    mine = own_models[t]
    own = b"own%d:%d" % (t, rng.randrange(OWN))
    common = b"common%d" % rng.randrange(COMMON)
    once = b"once%d" % rng.randrange(ONCE)
    choice = rng.randrange(15)
    if choice == 0:
        value = b"%s=%d" % (own, i)
        db[own.decode() if i % 2 else own] = value
        mine[own] = value
    elif choice == 1:
        if own in mine:
            del db[own]
            del mine[own]
        else:
            try:
                del db[own]
            except KeyError:
                pass
            else:
                check(False, "deleted missing %r" % own)
    elif choice == 2:
        check(db.get(own) == mine.get(own), "own %r" % own)
        check((own in db) == (own in mine), "own %r in" % own)
    elif choice == 3:
        value = b"%s=%d:%d" % (common, t, i)
        stored_common[t].add(value)
        db[common] = value
    elif choice == 4:
        try:
            del db[common]
        except KeyError:
            pass
    elif choice == 5:
        try:
            read_common[t].add((common, db[common]))
        except KeyError:
            pass
    elif choice == 6:
        value = db.get(common.decode())
        if value is not None:
            read_common[t].add((common, value))
    elif choice == 7:
        check(type(common in db) is bool, "in")
    elif choice == 8:
        answer = db.setdefault(once, b"%s=%d" % (once, t))
        check(once_answers[t].setdefault(once, answer) == answer, "setdefault %r" % once)
    elif choice == 9:
        check(0 <= len(db) <= len(KEYSPACE), "len")
    elif choice == 10:
        check(bool(db) in (True, False), "bool")
    elif choice == 11:
        # keys() is one step: this thread's own keys in it are its model's.
        keys = db.keys()
        check(len(keys) == len(set(keys)) and set(keys) <= KEYSPACE, "keys")
        check({k for k in keys if k.startswith(b"own%d:" % t)} == set(mine), "own keys")
    elif choice == 12:
        walk()
    elif choice == 13:
        # A stored own key reads back at once, whatever ran in between.
        value = b"%s=%d" % (own, i)
        check(db.setdefault(own, value) == mine.setdefault(own, value), "own setdefault")
    else:
        db.sync() if rng.randrange(8) else db.reorganize()


AFTER_CLOSE = [
    lambda: db[b"common0"], lambda: db.__setitem__(b"k", b"v"), lambda: db.__delitem__(b"k"),
    lambda: b"k" in db, lambda: len(db), lambda: bool(db), lambda: db.keys(),
    lambda: db.firstkey(), lambda: db.nextkey(b"k"), lambda: db.get(b"k"),
    lambda: db.setdefault(b"k", b"v"), lambda: db.sync(), lambda: db.reorganize(),
    lambda: db.clear(),
]


def worker(t):
    rng = random.Random(t)
    try:
        for i in range(100 * ROUNDS):
            if t == 0 and min(progress) >= ROUNDS:
                db.close()
            try:
                one_round(t, i, rng)
            except _brimbal.error as exc:
                check(str(exc) == CLOSED and type(exc) is _brimbal.error, repr(exc))
                break
            operations[t] += 1
            progress[t] = i + 1
        else:
            check(False, "never saw the close")
        for operation in AFTER_CLOSE:
            try:
                operation()
            except _brimbal.error as exc:
                check(str(exc) == CLOSED, repr(exc))
            else:
                check(False, "no closed error after the close")
    except Exception as exc:
        problems.append("thread %d: %r" % (t, exc))
        progress[t] = ROUNDS  # let the close come


threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
db.close()  # already closed, unless thread 0 failed first

with _brimbal.open(path, "r") as reader:
    final = {key: reader[key] for key in reader.keys()}
for t in range(THREADS):
    own = {k: v for k, v in final.items() if k.startswith(b"own%d:" % t)}
    if own != own_models[t]:
        problems.append("thread %d: own items %r, expected %r" % (t, own, own_models[t]))
    for key, answer in once_answers[t].items():
        if final.get(key) != answer:
            problems.append("thread %d: setdefault gave %r, file has %r" % (t, answer, final.get(key)))
stored = set().union(*stored_common)
for key, value in set().union(*read_common):
    if value not in stored or not value.startswith(key + b"="):
        problems.append("read %r under %r, never stored" % (value, key))
for key, value in final.items():
    if key.startswith(b"common") and value not in stored:
        problems.append("file holds %r under %r, never stored" % (value, key))
print(json.dumps({"problems": problems, "operations": sum(operations)}))
"""


def test_mixed_operations_stay_atomic_until_one_thread_closes(path):
    result = json.loads(run_script(MIXED_UNTIL_CLOSE, path, str(THREADS), str(ROUNDS)))
    assert result["problems"] == []
    record_figure(6, "threads on one object, one of them closing it", THREADS)
    record_figure(6, "operations on one object before the close", result["operations"])


def test_threads_on_objects_of_their_own(tmp_path):
    operations = [0] * THREADS

    def work(index):
        name = os.path.join(tmp_path, "own%d.gdbm" % index)
        model = {}
        db = _brimbal.open(name, "c")
        try:
            for i in range(ROUNDS):
                key = b"k%d" % (i % 50)
                if i % 7 == 3:
                    # Error paths: GDBM's error code and errno are per thread.
                    with pytest.raises(KeyError):
                        del db[b"missing"]
                    assert db.get(b"missing") is None
                    with pytest.raises(_brimbal.error) as caught:
                        _brimbal.open(name + ".absent", "r")
                    assert caught.value.errno == errno.ENOENT
                elif i % 5 == 4 and key in model:
                    del db[key]
                    del model[key]
                else:
                    value = b"%d:%d" % (index, i)
                    db[key] = value
                    model[key] = value
                assert db.get(key) == model.get(key)
                if i % 100 == 99:
                    assert len(db) == len(model)
                    assert {k: db[k] for k in db.keys()} == model
                    db.reorganize() if i % 200 == 199 else db.sync()
                    db.close()
                    db = _brimbal.open(name, "w")
                operations[index] += 1
            if index % 2:
                db.clear()
                model.clear()
            assert {k: db[k] for k in db.keys()} == model
            assert len(db) == len(model)
        finally:
            db.close()

    run_threads(work)
    record_figure(6, "threads on objects of their own", THREADS)
    record_figure(6, "rounds on objects of their own", sum(operations))


# The default's export runs Python code inside setdefault, which lets another
# thread's setdefault on the same key run to its end first.
class LetsAnotherThreadIn:
    def __init__(self, db, key, answers):
        self.db, self.key, self.answers = db, key, answers

    def __buffer__(self, flags):
        other = threading.Thread(
            target=lambda: self.answers.append(self.db.setdefault(self.key, b"theirs"))
        )
        other.start()
        other.join()
        return memoryview(b"mine")


def test_setdefault_keeps_a_value_stored_while_its_default_converts(db):
    answers = []
    answers.append(db.setdefault(b"key", LetsAnotherThreadIn(db, b"key", answers)))
    assert answers == [b"theirs", b"theirs"]
    assert db[b"key"] == b"theirs"


# A crash-tolerant sync() runs its I/O with the thread state released.  The
# writer freezes its file system (FIFREEZE) before a sync(), so the sync's
# first write blocks inside the kernel until somebody thaws it: a second
# thread waits until the kernel shows the main thread blocked there (state
# D), counts a tick, starts a third thread that uses the same database
# (argv's action), or sends the process SIGINT, and thaws.  Where the
# sync() held the interpreter's lock, no other thread ran until a watchdog
# process thawed the file system.
# argv: the mount point, the crash tolerance ("reflink" or "copy"), the action.
FROZEN_SYNC = r'''
import fcntl, json, os, signal, sys, threading, time
import brimbal

mountpoint, method, action = sys.argv[1:]
FIFREEZE, FITHAW = 0xC0045877, 0xC0045878
path = os.path.join(mountpoint, "frozen.gdbm")
db = brimbal.open(path, "c", crash_tolerance=True if method == "reflink" else "copy")
for i in range(2000):
    db[b"%d" % i] = b"x" * 100
db.sync()
for i in range(200):
    db[b"%d" % i] = b"y" * 100
folder = os.open(mountpoint, os.O_RDONLY)
watchdog = os.fork()
if watchdog == 0:
    time.sleep(WATCHDOG)
    try:
        fcntl.ioctl(folder, FITHAW, 0)
        os.write(2, b"watchdog thawed\n")
    except OSError:
        pass
    os._exit(0)
main = threading.get_native_id()
report = {"ticks": 0}
synced = threading.Event()

def blocked():
    with open(f"/proc/self/task/{main}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "D"

def act():
    try:
        if action == "read":
            report["outcome"] = db[b"1"].decode()
        elif action == "store":
            db[b"1"] = b"z" * 100
            report["outcome"] = "stored"
        elif action == "close":
            db.close()
            report["outcome"] = "closed"
        elif action == "other database":
            with brimbal.open(os.path.join(mountpoint, "..", "other.gdbm"), "c") as other:
                other[b"k"] = b"v"
            report["outcome"] = "other stored"
    except Exception as e:
        report["outcome"] = f"{type(e).__name__}: {e}"

def ticker():
    while not blocked():
        if synced.is_set():
            return
        time.sleep(0.001)
    report["ticks"] += 1
    if action == "interrupt":
        # Lands once the blocked write is over, between two chunks of the sync.
        os.kill(os.getpid(), signal.SIGINT)
    third = threading.Thread(target=act if action != "interrupt" else lambda: None)
    third.start()
    report["synced before the third began"] = synced.is_set()
    if action == "other database":
        third.join()
    report["other database done while blocked"] = blocked() and "outcome" in report
    fcntl.ioctl(folder, FITHAW, 0)
    third.join()

fcntl.ioctl(folder, FIFREEZE, 0)
thread = threading.Thread(target=ticker)
thread.start()
try:
    db.sync()
except KeyboardInterrupt as e:
    report["outcome"] = " / ".join(getattr(e, "__notes__", ["no note"]))
    # The last commit point, as a reader beside the writer sees it.
    with brimbal.open(path, "r", snapshot=True) as view:
        report["committed"] = view[b"1"].decode()[:1]
synced.set()
thread.join()
os.kill(watchdog, 9)
os.waitpid(watchdog, 0)
try:
    report["after"] = db[b"1"].decode()[:1]
    db.close()
except brimbal.error as e:
    report["after"] = str(e)
with brimbal.open(path, "w", crash_tolerance=True if method == "reflink" else "copy") as again:
    report["reopened"] = again[b"1"].decode()[:1]
report["outcome"] = report.get("outcome", "")[:1] if action == "read" else report.get("outcome")
print(json.dumps(report))
'''


INTERRUPTED = {
    # The copy's first chunk, after the flush: the commit is not made.
    "copy": ("sync() stopped before its commit point: the file's last commit stands", "x"),
    # GDBM's flush and snapshot in one call: made, then the Ctrl-C.
    "reflink": ("sync() was interrupted after its flush (with reflink snapshots, its commit "
                "point) was made", "y"),
}


@pytest.mark.parametrize("action, outcome, after, reopened", [
    ("read", "y", "y", "y"),
    ("store", "stored", "z", "z"),
    ("close", "closed", "GDBM object has already been closed", "y"),
    ("other database", "other stored", "y", "y"),
    ("interrupt", None, "y", "y"),
])
@pytest.mark.parametrize("kind, method", [
    pytest.param("xfs", "reflink", marks=needs_image("xfs"), id="reflink"),
    pytest.param("ext4", "copy", marks=needs_image("ext4"), id="copy"),
])
def test_other_threads_run_during_a_crash_tolerant_sync(tmp_path, kind, method, action, outcome,
                                                        after, reopened):
    script = FROZEN_SYNC.replace("WATCHDOG", str(hang_limit(30)))
    report = images.run_on(kind, str(tmp_path), script, method, action, room=64 << 20)
    assert report["returncode"] == 0, report["stderr"]
    assert "watchdog thawed" not in report["stderr"], "the sync() held every other thread off"
    result = json.loads(report["stdout"])
    expected = {"outcome": outcome}
    if action == "interrupt":
        # The Ctrl-C ends the sync() and says whether its commit was made,
        # which the last commit point shows.
        expected["outcome"], expected["committed"] = INTERRUPTED[method]
    # The third thread waited for the sync's end (a read, a store, a close
    # of the same database), or did not need to (another database).
    assert result == {
        "ticks": 1, "synced before the third began": False, **expected,
        "other database done while blocked": action == "other database", "after": after,
        "reopened": reopened}
