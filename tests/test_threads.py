import os
import subprocess
import sys
import threading

import pytest

import _brimbal

THREADS = 8
ROUNDS = 1000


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


def test_close_while_other_threads_operate(path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        filter(None, [os.path.dirname(_brimbal.__file__), env.get("PYTHONPATH")])
    )
    done = subprocess.run(
        [sys.executable, "-c", CLOSE_UNDER_LOAD, path],
        capture_output=True, text=True, env=env, timeout=120,
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "ok\n", "")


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
