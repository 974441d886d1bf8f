"""GDBM's file locks between processes, and what a writer killed with SIGKILL leaves.

SIGKILL ends the process, not the kernel: whatever GDBM has handed to the
kernel (by write() or through its memory map) stays in the page cache and
reaches the file.  So these tests show that each acknowledged change is in
the file, in a state that opens cleanly, once the call returns; they cannot
show that it is on the disk, which only a power cut would test.
"""

import collections
import errno
import os
import random
import shutil
import signal
import subprocess
import sys

import pytest

import _brimbal
from conftest import ITEMS, build_library, hang_limit

# Totals for the reliability report, recorded once the module's tests are done.
TALLY = collections.Counter()


@pytest.fixture(scope="module", autouse=True)
def report_tally(figure):
    yield
    for what, value in TALLY.items():
        figure(8, what, value)


def spawn(*args, **options):
    TALLY["child processes run"] += 1
    return subprocess.Popen([sys.executable, "-c", *args], **options)


# --- Locking -----------------------------------------------------------------

# Keeps the database open with the given flags until its stdin is closed.
HOLDER = """
import sys, _brimbal
db = _brimbal.open(sys.argv[1], sys.argv[2])
print("open", flush=True)
sys.stdin.read()
db.close()
"""


@pytest.fixture
def stored(path):
    """The name of a closed database file holding ITEMS."""
    with _brimbal.open(path, "c") as db:
        for key, value in ITEMS.items():
            db[key] = value
    return path


@pytest.fixture
def holder(stored):
    """Starts a process that holds the database open: holder(flags)."""
    children = []

    def start(flags):
        child = spawn(HOLDER, stored, flags,
                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        children.append(child)
        assert child.stdout.readline() == "open\n"
        return child

    yield start
    for child in children:
        release(child)


def release(child):
    """Lets a holder close its database and exit."""
    if child.returncode is None:
        child.stdin.close()
        assert child.wait(timeout=hang_limit(30)) == 0
        child.stdout.close()


def contents(db):
    return {key: db[key] for key in db.keys()}


# GDBM takes an exclusive lock for a writer and a shared one for a reader,
# so only readers share a file.  A new database ('n') is refused before the
# file is truncated.
REFUSED = [("c", "w"), ("c", "r"), ("r", "w"), ("r", "c"), ("c", "n"), ("r", "n")]


@pytest.mark.parametrize("held, flags", REFUSED, ids=[f"{a}-holds-{b}" for a, b in REFUSED])
def test_lock_refuses_other_process(holder, stored, held, flags):
    child = holder(held)
    with pytest.raises(_brimbal.error) as info:
        _brimbal.open(stored, flags)
    # flock()'s refusal, which GDBM leaves in errno.
    assert type(info.value) is _brimbal.error
    assert info.value.errno == errno.EAGAIN
    assert info.value.strerror == os.strerror(errno.EAGAIN)
    assert info.value.filename == stored
    assert str(info.value) == f"[Errno {errno.EAGAIN}] {os.strerror(errno.EAGAIN)}: {stored!r}"
    # Once the holder has closed the file, the same open succeeds.
    release(child)
    with _brimbal.open(stored, flags) as db:
        assert contents(db) == ({} if flags == "n" else ITEMS)


# 'u' on either side is enough: the side with 'u' neither takes a lock nor
# looks for one, so the other finds the file free.
SHARED = [
    ("r", "r"),
    ("cu", "w"), ("c", "wu"), ("cu", "wu"),
    ("cu", "r"), ("c", "ru"),
    ("ru", "w"), ("r", "wu"),
]


@pytest.mark.parametrize("held, flags", SHARED, ids=[f"{a}-holds-{b}" for a, b in SHARED])
def test_both_open_with_shared_lock_or_no_lock(holder, stored, held, flags):
    holder(held)
    with _brimbal.open(stored, flags) as db:
        assert contents(db) == ITEMS


# --- SIGKILL after a store -----------------------------------------------------

# Step i of the writer's work, known to the writer and to the test: mostly new
# items of growing size (so buckets split and the file grows), with some
# replacements and deletions of earlier items, which each touch an item that
# no other step touches.  Values are cut from a ready pattern, so that the
# writer spends much of its time in GDBM and a random kill often lands there.
WORKLOAD = """
PATTERN = bytes(range(256)) * 12

def step(i):
    if i % 10 == 9:
        return b"key-%d" % (i - 5), None
    if i % 10 == 6:
        return b"key-%d" % (i - 3), b"replaced-%d" % i * 40
    return b"key-%d" % i, b"%d:" % i + PATTERN[i % 256:i % 256 + i * 11 % 3000]
"""

# Does step after step, reports each one on stdout once the call has
# returned, and in lock-step mode then waits for "go" on stdin, so that it is
# killed between two calls rather than inside one.
WRITER = WORKLOAD + """
import sys, _brimbal
path, flags, after, lockstep = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "lockstep"
db = _brimbal.open(path, flags)
for i in range(100000):
    key, value = step(i)
    if value is None:
        del db[key]
    else:
        db[key] = value
    if after == "sync":
        db.sync()
    sys.stdout.write("%d\\n" % i)
    sys.stdout.flush()
    if lockstep and sys.stdin.readline() != "go\\n":
        break
"""

namespace = {}
exec(WORKLOAD, namespace)
step = namespace["step"]


def model(acknowledged):
    """What the database holds after the first `acknowledged` steps."""
    expected = {}
    for i in range(acknowledged):
        key, value = step(i)
        if value is None:
            del expected[key]
        else:
            expected[key] = value
    return expected


def kill_after(path, flags, after, acknowledged):
    """Runs a writer in lock-step and kills it once it has reported `acknowledged` steps."""
    child = spawn(WRITER, path, flags, after, "lockstep",
                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    for i in range(acknowledged):
        assert child.stdout.readline() == f"{i}\n"
        if i + 1 < acknowledged:
            child.stdin.write("go\n")
            child.stdin.flush()
    child.send_signal(signal.SIGKILL)
    assert child.wait(timeout=hang_limit(30)) == -signal.SIGKILL
    child.stdin.close()
    child.stdout.close()


def kill_at_random(path, flags, after, rng):
    """Runs a writer freely and kills it at a random moment, often inside a call.

    Returns the number of steps it reported.
    """
    child = spawn(WRITER, path, flags, after, "free", stdout=subprocess.PIPE, text=True)
    reported = 0
    for _ in range(rng.randrange(1, 400)):
        assert child.stdout.readline() == f"{reported}\n"
        reported += 1
    child.send_signal(signal.SIGKILL)
    assert child.wait(timeout=hang_limit(30)) == -signal.SIGKILL
    reported += len(child.stdout.read().split())
    child.stdout.close()
    return reported


KILL_POINTS = [1, 40, 250, 1000]
DURABLE = {"synchronous-flag": ("cs", "none"), "sync-after-each": ("c", "sync")}


@pytest.mark.parametrize("acknowledged", KILL_POINTS, ids=lambda n: f"after-{n}")
@pytest.mark.parametrize("flags, after", DURABLE.values(), ids=DURABLE.keys())
def test_acknowledged_changes_survive_sigkill(path, flags, after, acknowledged):
    kill_after(path, flags, after, acknowledged)
    expected = model(acknowledged)
    # Opened with locking: the dead writer's lock went with it.
    with _brimbal.open(path, "w") as db:
        assert contents(db) == expected
        assert len(db) == len(expected)
        db[b"after the kill"] = b"stored"
    with _brimbal.open(path, "r") as db:
        assert contents(db) == {**expected, b"after the kill": b"stored"}
    TALLY["writers killed between calls ('s' or sync), reopened cleanly"] += 1
    TALLY["acknowledged items checked after SIGKILL ('s' or sync)"] += len(expected)


def reopen_outcome(path, expected, in_flight=None):
    """How a file left by a killed writer reopens: (clean?, acknowledged items missing).

    The step in flight when the writer died, if given, may have happened or not.
    """
    try:
        with _brimbal.open(path, "w") as db:
            len(db)
            found = contents(db)
    except _brimbal.error:
        return False, None
    missing = 0
    for key, value in expected.items():
        if found.get(key) != value and (key, found.get(key)) != in_flight:
            missing += 1
    return True, missing


# Measured, not asserted: what a writer with neither 's' nor sync() leaves
# when killed between calls, and what any writer leaves when killed at a
# random moment (then GDBM's recovery is tried, where gdbmtool is installed).
# The documentation (docs/guide/behaviour.rst) reports a larger run of the same.
def test_measure_sigkill_without_sync(tmp_path, figure):
    checked = opened = missing_total = 0
    for acknowledged in KILL_POINTS:
        target = str(tmp_path / f"between-{acknowledged}.gdbm")
        kill_after(target, "c", "none", acknowledged)
        expected = model(acknowledged)
        clean, missing = reopen_outcome(target, expected)
        checked += len(expected)
        opened += clean
        missing_total += missing if clean else len(expected)
    figure(8, "no 's', no sync, killed between calls: runs", len(KILL_POINTS))
    figure(8, "no 's', no sync, killed between calls: opened cleanly", opened)
    figure(8, "no 's', no sync, killed between calls: acknowledged items checked", checked)
    figure(8, "no 's', no sync, killed between calls: acknowledged items missing", missing_total)

    rng = random.Random(8)
    gdbmtool = shutil.which("gdbmtool")
    modes = {"no 's', no sync": ("c", "none"), "'s'": ("cs", "none"),
             "sync after each": ("c", "sync")}
    for label, (flags, after) in modes.items():
        runs, damaged, lost = 20, 0, 0
        for run in range(runs):
            target = str(tmp_path / f"inside-{flags}-{after}-{run}.gdbm")
            reported = kill_at_random(target, flags, after, rng)
            expected, in_flight = model(reported), step(reported)
            clean, missing = reopen_outcome(target, expected, in_flight)
            if not clean:
                damaged += 1
                if gdbmtool is None:
                    continue
                subprocess.run([gdbmtool, "-N", "-q", target, "recover"], capture_output=True)
                clean, missing = reopen_outcome(target, expected, in_flight)
            lost += missing if clean else len(expected)
        figure(8, f"{label}, killed at a random moment: runs", runs)
        figure(8, f"{label}, killed at a random moment: needed GDBM's recovery", damaged)
        if gdbmtool is not None:
            figure(8, f"{label}, killed at a random moment: acknowledged items lost, "
                      "after recovery", lost)


# --- What reaches the disk ---------------------------------------------------------

# SIGKILL cannot tell a flushed change from one left in the page cache, so the
# flushes are counted instead, by a preloaded library that wraps the calls
# GDBM flushes with (msync on its memory map, fsync or fdatasync).
FLUSH_COUNTER_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

int flush_calls;

int fsync(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    flush_calls++;
    return real(fd);
}

int fdatasync(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    flush_calls++;
    return real(fd);
}

int msync(void *addr, size_t length, int flags)
{
    static int (*real)(void *, size_t, int);
    if (!real)
        real = (int (*)(void *, size_t, int))dlsym(RTLD_NEXT, "msync");
    flush_calls++;
    return real(addr, length, flags);
}
"""

# Runs the first 300 steps of the workload and prints how many of them
# flushed, then how many flushes sync() made.
FLUSH_SCRIPT = WORKLOAD + """
import ctypes, sys, _brimbal
flushes = ctypes.c_int.in_dll(ctypes.CDLL(None), "flush_calls")
db = _brimbal.open(sys.argv[1], sys.argv[2])
flushing = 0
for i in range(300):
    before = flushes.value
    key, value = step(i)
    if value is None:
        del db[key]
    else:
        db[key] = value
    flushing += flushes.value != before
before = flushes.value
db.sync()
print(flushing, flushes.value - before)
"""


@pytest.fixture(scope="module")
def flush_counter(tmp_path_factory):
    return build_library(tmp_path_factory, "flush_counter.so", "the flush counter",
                         FLUSH_COUNTER_SOURCE, "-ldl")


def test_what_s_and_sync_flush(flush_counter, tmp_path, figure):
    environment = dict(os.environ)
    environment["LD_PRELOAD"] = " ".join(
        filter(None, [str(flush_counter), environment.get("LD_PRELOAD")]))
    counted = {}
    for flags in ("c", "cs"):
        TALLY["child processes run"] += 1
        done = subprocess.run([sys.executable, "-c", FLUSH_SCRIPT, str(tmp_path / flags), flags],
                              env=environment, capture_output=True, text=True)
        assert (done.returncode, done.stderr) == (0, ""), flags
        counted[flags] = tuple(map(int, done.stdout.split()))
    flushing_plain, sync_plain = counted["c"]
    flushing_synchronous, sync_synchronous = counted["cs"]
    # Without 's' only sync() flushes.  With it GDBM flushes after some calls
    # only, which of them being GDBM's business: more than none is asserted.
    assert flushing_plain == 0
    assert sync_plain > 0 and sync_synchronous > 0
    assert 0 < flushing_synchronous <= 300
    figure(8, "'s': calls of 300 that flushed to disk before returning", flushing_synchronous)
    figure(8, "no 's': calls of 300 that flushed to disk before returning", flushing_plain)
