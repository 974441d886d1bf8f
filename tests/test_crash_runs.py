"""Writers killed with SIGKILL and writers that fill the disk, with crash
tolerance and without, on loop-mounted XFS and Btrfs images (images.py),
and on ext4 and XFS without reflink with crash_tolerance="copy" (snapshots
by copying the file).

The writer stores an item at a time and calls sync() every EVERY items,
telling the parent how many items each completed sync() covered.  After a
kill (at a random moment, inside calls and between them) or a full disk, the
parent takes the documented way back: with crash tolerance, a crash-tolerant
open, restore() when that asks for it, and the open again; without, a plain
open, and recover() where check() finds the file unsound.  Then every
synced item must be there, check() must find the file sound, and every call
must work.  With crash tolerance nothing synced may be lost; the runs
without it are measured beside.

BRIMBAL_CRASH_RUNS and BRIMBAL_FILL_RUNS set the number of kills and fills
for each file system and setting (the reliability run makes the full
counts; by default a few, to stay within CI's time).  The first
crash-tolerant open of a plain writer's file is killed at every flush, and
recover(force=True) at every call that changes the disk where
BRIMBAL_RECOVER_KILLS is "all" (by default at four of them).
"""

import json
import os

import pytest

import images
from conftest import build_library, hang_limit, record_figure

KILLS = int(os.environ.get("BRIMBAL_CRASH_RUNS", "8"))
FILLS = int(os.environ.get("BRIMBAL_FILL_RUNS", "2"))
EVERY = 10

# argv: the database, the crash tolerance (0, 1 or copy), the value size,
# how the writer ends after an error.  Prints "open", then the number of
# items each completed sync() covered; on an error, the error, then closes,
# or lets the error end the program, as most programs end on one.
WRITER = r'''
import sys, brimbal
path, size = sys.argv[1], int(sys.argv[3])
tolerant = {"0": False, "1": True, "copy": "copy"}[sys.argv[2]]
uncaught = sys.argv[4] == "uncaught exception"
try:
    db = brimbal.open(path, "c", crash_tolerance=tolerant)
except brimbal.error as e:
    print("error", e.errno, str(e).replace("\n", " "), flush=True)
    sys.exit()
print("open", flush=True)
i = 0
try:
    while True:
        db[b"k%d" % i] = (b"%d:" % i).ljust(size, b"v")
        i += 1
        if i % EVERY == 0:
            db.sync()
            print(i, flush=True)
except brimbal.error as e:
    print("error", e.errno, str(e).replace("\n", " "), flush=True)
    if uncaught:
        raise
db.close()
print("closed", flush=True)
'''.replace("EVERY", str(EVERY))

# Runs in the image's mount namespace.  argv: the mount point, "kill" or
# "fill", the runs, the crash tolerance (0, 1 or copy), the seed, the
# writer, how the writer ends.
DRIVER = r'''
import collections, errno, json, os, random, signal, subprocess, sys, time
import brimbal

directory, mode, runs, setting, seed, writer, ending = sys.argv[1:]
runs, tolerant = int(runs), setting != "0"
tolerance = {"0": False, "1": True, "copy": "copy"}[setting]
rng = random.Random(int(seed))
path = os.path.join(directory, "crash.gdbm")
ballast = os.path.join(directory, "ballast")
tally = collections.Counter()
problems = []

def value(i, size):
    return (b"%d:" % i).ljust(size, b"v")

def remove_all():
    for name in os.listdir(directory):
        if name.startswith("crash.gdbm") or name == "ballast":
            os.unlink(os.path.join(directory, name))

def fill_to(room):
    """Leaves about `room` bytes free: a ballast file takes all the room
    there is (free space is only an estimate: XFS keeps reserves that it
    counts as free), then gives `room` back."""
    # The room of the files just removed comes back at the next commit.
    os.sync()
    fd = os.open(ballast, os.O_WRONLY | os.O_CREAT, 0o600)
    size = 0
    for step in (4 << 20, 256 << 10, 16 << 10):
        while True:
            try:
                os.posix_fallocate(fd, size, step)
            except OSError:
                break
            size += step
    os.ftruncate(fd, max(size - room, 0))
    os.close(fd)
    os.sync()

def snapshot_state():
    found = {}
    for suffix in (".even", ".odd"):
        try:
            st = os.stat(path + suffix)
            found[suffix] = (st.st_ino, st.st_mode, st.st_size)
        except FileNotFoundError:
            pass
    return found

def way_back():
    """Opens the database the documented way; returns it and the step taken."""
    if tolerant:
        try:
            return brimbal.open(path, "w", crash_tolerance=tolerance), "opened"
        except brimbal.error as e:
            if "brimbal.restore" not in str(e):
                raise
        brimbal.restore(path)
        return brimbal.open(path, "w", crash_tolerance=tolerance), "restored"
    db = brimbal.open(path, "w")
    if db.check().sound:
        return db, "opened"
    report = db.recover()
    tally["recovered keys"] += report.recovered_keys
    tally["failed keys"] += report.failed_keys
    tally["failed buckets"] += report.failed_buckets
    if report.recovered_keys != len(db):
        problems.append(f"recover counted {report.recovered_keys} keys, the file holds {len(db)}")
    return db, "recovered"

def verify(synced, size):
    try:
        db, step = way_back()
    except brimbal.error as e:
        tally["unusable"] += 1
        tally["synced items lost"] += synced
        problems.append(f"way back failed ({synced} synced): {e}")
        return
    tally[step] += 1
    with db:
        # A plain writer killed in the middle of GDBM's writes can leave a
        # file that check() passes, or that recover() finds nothing to do
        # for, whose walk then fails or disagrees with its count: a problem,
        # measured where there is no crash tolerance and failing the run
        # where there is.
        try:
            calls_work(db, synced, size, step)
        except brimbal.error as e:
            tally["calls that failed after the way back"] += 1
            problems.append(f"after the way back ({step}): {e}")
    if tolerant and snapshot_state():
        problems.append("snapshots left after a clean close")

def calls_work(db, synced, size, step):
    lost = sum(db.get(b"k%d" % i) != value(i, size) for i in range(synced))
    tally["synced items checked"] += synced
    tally["synced items lost"] += lost
    stored = len(db)
    if stored > synced + EVERY:
        problems.append(f"{stored} items found, at most {synced + EVERY} were stored")
    if not db.check().sound:
        problems.append(f"unsound after the way back ({step})")
    # Every call works.
    db[b"probe"] = b"x"
    assert db[b"probe"] == b"x" and db.setdefault(b"probe2", b"y") == b"y"
    del db[b"probe"]
    walked = len(list(db))
    if walked != stored + 1:
        tally["count and walk disagree after the way back"] += 1
        problems.append(f"{walked} keys walked, {stored + 1} counted after the way back "
                        f"({step})")
    db.sync()
    try:
        db.reorganize()
    except brimbal.error as e:
        st = os.statvfs(directory)
        sizes = {name: os.path.getsize(os.path.join(directory, name))
                 for name in os.listdir(directory)}
        problems.append(f"reorganize: {e}; files {sizes}, {st.f_bavail * st.f_frsize} free")
        return
    if len(db) != walked or not db.check().sound:
        problems.append(f"after reorganize: {len(db)} items of {walked}, "
                        f"sound: {db.check().sound}")

def spawn(size):
    return subprocess.Popen([sys.executable, "-c", writer, path, setting, str(size), ending],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

def synced_of(lines):
    numbers = [int(line) for line in lines if line.isdigit()]
    return numbers[-1] if numbers else 0

started = time.monotonic()
for run in range(runs):
    remove_all()
    if mode == "kill":
        child = spawn(100)
        if child.stdout.readline().strip() != "open":
            problems.append("writer did not open: " + child.stderr.read())
            child.wait()
            continue
        # After a seeded count of completed syncs (none: a kill among the
        # first stores) and a seeded pause: the writer stores and syncs
        # until it is killed, so the kill lands inside its work wherever it
        # comes, and after synced items in most runs however fast or slow
        # the machine.
        lines = []
        for _ in range(rng.randrange(4)):
            line = child.stdout.readline().strip()
            if not line.isdigit():
                break
            lines.append(line)
        time.sleep(rng.uniform(0, 0.3))
        child.send_signal(signal.SIGKILL)
        out, _ = child.communicate()
        tally["runs"] += 1
        tally["killed at work"] += child.returncode == -signal.SIGKILL
        synced = synced_of(lines + out.split())
        tally["killed after a sync"] += synced > 0
        verify(synced, 100)
        continue
    size = rng.choice((2000, 8000, 16000))
    # Btrfs needs a megabyte or two for its own metadata to create a file.
    fill_to(rng.randint(2 << 20, 4 << 20))
    child = spawn(size)
    out, err = child.communicate(timeout=FILL_LIMIT)
    tally["runs"] += 1
    lines = out.splitlines()
    # A writer that lets its error end it exits with 1, as Python does.
    expected = 1 if ending == "uncaught exception" and "open" in lines else 0
    if child.returncode != expected:
        tally["writers killed by a signal" if child.returncode < 0 else "writers failed"] += 1
        problems.append(f"writer ended with {child.returncode}: {err[-500:]}")
    errors = [line for line in lines if line.startswith("error")]
    if "open" not in lines and len(errors) == 1:
        # Too full for the file or its snapshots (Btrfs's metadata).
        tally["open refused on the full disk"] += 1
        tally[f"open refused on the full disk: errno {errors[0].split()[1]}"] += 1
    elif [line.split()[1] for line in errors] != [str(errno.ENOSPC)]:
        problems.append(f"writer's errors: {errors} {err[-300:]}")
    else:
        tally["writers that met ENOSPC"] += 1
    if tolerant:
        # Restoring on the full disk either works or changes nothing.
        before = snapshot_state()
        if before:
            try:
                brimbal.restore(path)
                tally["restored on the full disk"] += 1
            except brimbal.error as e:
                if e.errno != errno.ENOSPC or snapshot_state() != before:
                    problems.append(f"restore on the full disk: {e}")
                else:
                    tally["restore on the full disk: ENOSPC, nothing changed"] += 1
    os.unlink(ballast)
    # Btrfs gives the room back at its next commit, XFS once its background
    # work on the removed file is done, which statfs waits for.
    os.sync()
    os.statvfs(directory)
    if "open" not in lines:
        # The disk was too full for the open itself: no file to come back to.
        if any(name.startswith("crash.gdbm.") for name in os.listdir(directory)):
            problems.append(f"a refused open left {os.listdir(directory)}")
        if not os.path.exists(path):
            continue
    verify(synced_of(lines), size)
tally["seconds"] = round(time.monotonic() - started)
print(json.dumps({"tally": tally, "problems": problems[:20]}))
'''.replace("EVERY", str(EVERY)).replace("FILL_LIMIT", str(hang_limit(600)))


# Each file system with its settings: GDBM's reflink snapshots and none on
# XFS and Btrfs, snapshots by copy and none on ext4, and by copy on XFS
# without reflink copies.
SETTINGS = [("xfs", "1"), ("xfs", "0"), ("btrfs", "1"), ("btrfs", "0"), ("ext4", "copy"),
            ("ext4", "0"), ("xfs-noreflink", "copy")]
NAMES = {"1": "crash-tolerant", "0": "plain", "copy": "copy"}


@pytest.mark.parametrize("mode, runs, ending", [
    ("kill", KILLS, "SIGKILL"),
    ("fill", FILLS, "close()"),
    ("fill", FILLS, "uncaught exception"),
], ids=["kill", "fill-close", "fill-uncaught"])
@pytest.mark.parametrize("kind, tolerance", [
    pytest.param(kind, tolerance, id=f"{kind}-{NAMES[tolerance]}",
                 marks=pytest.mark.skipif(images.unavailable(kind) is not None,
                                          reason=images.unavailable(kind) or ""))
    for kind, tolerance in SETTINGS])
def test_synced_changes_survive(tmp_path, kind, tolerance, mode, runs, ending):
    tolerant = tolerance != "0"
    report = images.run_on(kind, str(tmp_path), DRIVER, mode, runs, tolerance, 11,
                           WRITER, ending, room=1 << 40, timeout=hang_limit(120 + runs * 60))
    assert report["returncode"] == 0, report["stderr"][-3000:]
    result = json.loads(report["stdout"].splitlines()[-1])
    tally, problems = result["tally"], result["problems"]
    setting = {"1": "crash tolerance", "0": "no crash tolerance",
               "copy": "crash tolerance by copy"}[tolerance]
    what = "SIGKILL at a random moment" if mode == "kill" else "filled until ENOSPC"
    for name, count in tally.items():
        record_figure(11, f"{kind}|{setting}|{what}|{ending}|{name}", count)
    assert tally["runs"] == runs
    assert tally.get("writers killed by a signal", 0) == 0
    if mode == "kill":
        # Every kill met a writer still at work, most of them past a sync.
        assert tally.get("killed at work", 0) == runs, problems
        assert tally.get("killed after a sync", 0) >= runs // 2, tally
    if mode == "fill":
        assert (tally.get("writers that met ENOSPC", 0)
                + tally.get("open refused on the full disk", 0)) == runs, problems
    if tolerant:
        assert tally.get("synced items lost", 0) == 0, problems
        assert not problems, problems


# --- Converting a file: a kill at every flush of its first crash-tolerant open

# Counts the process's flushes (fsync, fdatasync, msync: GDBM's, the
# package's and the interpreter's) and kills the process with SIGKILL just
# before the one numbered KILL_AT_FLUSH; flushes() tells how many it has seen.
FLUSH_KILLER = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

static long seen, kill_at = -1;

long flushes(void) { return seen; }

static void flush_point(void)
{
    if (kill_at < 0) {
        const char *at = getenv("KILL_AT_FLUSH");
        kill_at = at != NULL ? atol(at) : 0;
    }
    if (++seen == kill_at)
        kill(getpid(), SIGKILL);
}

/* A flush call of the C library, counted, then handed on. */
#define FLUSH_CALL(name, params, args)                                  \
    int name params                                                     \
    {                                                                   \
        static int (*real) params;                                      \
        if (real == NULL)                                               \
            real = (int (*) params)dlsym(RTLD_NEXT, #name);             \
        flush_point();                                                  \
        return real args;                                               \
    }

FLUSH_CALL(fsync, (int fd), (fd))
FLUSH_CALL(fdatasync, (int fd), (fd))
FLUSH_CALL(msync, (void *address, size_t length, int flags), (address, length, flags))
"""


@pytest.fixture(scope="module")
def flush_killer(tmp_path_factory):
    return build_library(tmp_path_factory, "flushkiller.so", "the flush counter", FLUSH_KILLER,
                         "-O1", "-Wall", "-Werror", "-ldl", required=True)


# The crash-tolerant open, in a process of its own under the flush counter.
# argv: the database, the crash tolerance (1 or copy).  Prints how many
# flushes the open took, then dies as if killed there.
OPENER = r"""
import ctypes, os, signal, sys, brimbal
brimbal.open(sys.argv[1], "w", crash_tolerance=True if sys.argv[2] == "1" else "copy")
print(ctypes.CDLL(None).flushes(), flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""

# Runs in the image's mount namespace.  argv: the mount point, the crash
# tolerance (1 or copy), the file's header table of free space ("room" or
# "full": too full for the numsync format's, so that the conversion writes
# more than the header), the flush counter, OPENER.  A plain writer makes
# the file; a crash-tolerant open of it is killed before its first flush,
# then before its second, and so on until one open ends before the kill:
# that writer is killed just after its open.  After each kill, the
# documented way back, then a check of every item.
CONVERT_DRIVER = r"""
import collections, json, os, subprocess, sys
import brimbal

directory, setting, table, killer, opener_script = sys.argv[1:]
tolerance = True if setting == "1" else "copy"
path = os.path.join(directory, "convert.gdbm")
tally = collections.Counter()
problems = []

def plain_writer():
    for name in os.listdir(directory):
        if name.startswith("convert.gdbm"):
            os.unlink(os.path.join(directory, name))
    with brimbal.open(path, "c") as db:
        if table == "room":
            db.update({b"k%d" % i: (b"%d:" % i).ljust(100, b"v") for i in range(500)})
            return dict(db)
        # Values longer than a block go to the header's table when deleted,
        # each entry of its own where a kept item lies between them.
        def header():
            with open(path, "rb") as f:
                data = f.read(48)
            return int.from_bytes(data[4:8], sys.byteorder), int.from_bytes(data[44:48],
                                                                             sys.byteorder)
        block_size, _ = header()
        count = 4 * (block_size - 56) // 16 + 8
        for i in range(count):
            db[b"big%d" % i] = (b"%d:" % i).ljust(block_size + 100, b"b")
            db[b"small%d" % i] = b"s"
        for i in range(0, count, 2):
            del db[b"big%d" % i]
            if header()[1] > (block_size - 88) // 16:
                return dict(db)
    raise SystemExit("the header's table of free space never filled")

def way_back():
    try:
        return brimbal.open(path, "w", crash_tolerance=tolerance), "opened"
    except brimbal.error as e:
        if "brimbal.restore" not in str(e):
            raise
    brimbal.restore(path)
    return brimbal.open(path, "w", crash_tolerance=tolerance), "restored"

point, flushes = 0, None
while flushes is None and point < 500:
    point += 1
    items = plain_writer()
    opener = subprocess.run([sys.executable, "-c", opener_script, path, setting],
                            capture_output=True, text=True, timeout=600,
                            env=dict(os.environ, LD_PRELOAD=killer, KILL_AT_FLUSH=str(point)))
    if opener.returncode != -9:
        problems.append(f"flush {point}: the opener ended with {opener.returncode}: "
                        + opener.stderr[-300:])
        break
    if opener.stdout.strip():
        flushes = int(opener.stdout)
    tally["runs"] += 1
    try:
        db, step = way_back()
    except brimbal.error as e:
        tally["unusable"] += 1
        problems.append(f"flush {point}: {e}")
        continue
    tally[step] += 1
    with db:
        lost = sum(db.get(key) != value for key, value in items.items())
        tally["synced items checked"] += len(items)
        tally["synced items lost"] += lost
        sound = db.check().sound
        if lost or len(db) != len(items) or not sound:
            problems.append(f"flush {point}: {lost} of {len(items)} items lost, "
                            f"{len(db)} found, sound: {sound}")
        db[b"probe"] = b"x"
        db.sync()
    if any(name.startswith("convert.gdbm.") for name in os.listdir(directory)):
        problems.append(f"flush {point}: {os.listdir(directory)} after a clean close")
    with brimbal.open(path, "r", crash_tolerance=tolerance) as db:
        if db.format != "numsync" or db.get(b"probe") != b"x":
            problems.append(f"flush {point}: {db.format}, probe {db.get(b'probe')!r}")
tally["flushes of the open"] = flushes or 0
print(json.dumps({"tally": tally, "problems": problems[:20]}))
"""


@pytest.mark.parametrize("table", ["room", "full"], ids=["table-with-room", "full-table"])
@pytest.mark.parametrize("kind, tolerance", [
    pytest.param(kind, tolerance, id=f"{kind}-{NAMES[tolerance]}",
                 marks=pytest.mark.skipif(images.unavailable(kind) is not None,
                                          reason=images.unavailable(kind) or ""))
    for kind, tolerance in SETTINGS if tolerance != "0"])
def test_conversion_killed_at_every_flush(tmp_path, flush_killer, kind, tolerance, table):
    report = images.run_on(kind, str(tmp_path), CONVERT_DRIVER, tolerance, table,
                           str(flush_killer), OPENER, room=1 << 40,
                           timeout=hang_limit(1800))
    assert report["returncode"] == 0, report["stderr"][-3000:]
    result = json.loads(report["stdout"].splitlines()[-1])
    tally, problems = result["tally"], result["problems"]
    setting = {"1": "crash tolerance", "copy": "crash tolerance by copy"}[tolerance]
    what = ("a plain writer's file, its first crash-tolerant open killed at every flush "
            f"({'a full' if table == 'full' else 'room in the'} header's table of free space)")
    for name, count in tally.items():
        record_figure(11, f"{kind}|{setting}|{what}|SIGKILL|{name}", count)
    assert not problems, problems
    # Every flush of the open, and once after it.
    assert tally["flushes of the open"] > 5 and tally["runs"] == tally["flushes of the open"] + 1
    assert tally.get("unusable", 0) == 0 and tally["synced items lost"] == 0


# --- recover(force=True) killed at every step it takes on the disk

# Counts, once armed, the calls that change what a later process finds on
# the disk or flush it (flushes, renames, removals, mode changes, clones,
# creations, truncations: GDBM's, the package's and the interpreter's) and
# kills the process with SIGKILL just before the one numbered by arm();
# seen() tells how many it has counted since.
CALL_KILLER = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static long counted, kill_at = -1;

void arm(long at) { counted = 0; kill_at = at; }
long seen(void) { return counted; }

static void call_point(void)
{
    if (kill_at < 0)
        return;
    if (++counted == kill_at)
        kill(getpid(), SIGKILL);
}

/* The C library's own name, found once. */
#define REAL(name) \
    static __typeof__(name) *real; \
    if (real == NULL) \
        real = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

/* A call of the C library, counted, then handed on. */
#define COUNTED_CALL(result, name, params, args) \
    result name params \
    { \
        REAL(name); \
        call_point(); \
        return real args; \
    }

COUNTED_CALL(int, fsync, (int fd), (fd))
COUNTED_CALL(int, fdatasync, (int fd), (fd))
COUNTED_CALL(int, msync, (void *address, size_t length, int flags), (address, length, flags))
COUNTED_CALL(int, rename, (const char *from, const char *to), (from, to))
COUNTED_CALL(int, renameat, (int from_dir, const char *from, int to_dir, const char *to),
             (from_dir, from, to_dir, to))
COUNTED_CALL(int, renameat2, (int from_dir, const char *from, int to_dir, const char *to,
                              unsigned int flags), (from_dir, from, to_dir, to, flags))
COUNTED_CALL(int, unlink, (const char *name), (name))
COUNTED_CALL(int, unlinkat, (int dir, const char *name, int flags), (dir, name, flags))
COUNTED_CALL(int, fchmod, (int fd, mode_t mode), (fd, mode))
COUNTED_CALL(int, chmod, (const char *name, mode_t mode), (name, mode))
COUNTED_CALL(int, fchmodat, (int dir, const char *name, mode_t mode, int flags),
             (dir, name, mode, flags))
COUNTED_CALL(int, ftruncate, (int fd, off_t length), (fd, length))
COUNTED_CALL(int, mkstemp, (char *pattern), (pattern))
COUNTED_CALL(int, mkostemp, (char *pattern, int flags), (pattern, flags))
COUNTED_CALL(ssize_t, copy_file_range, (int in, off_t *in_at, int out, off_t *out_at,
                                        size_t length, unsigned int flags),
             (in, in_at, out, out_at, length, flags))

int ioctl(int fd, unsigned long request, ...)
{
    va_list more;
    va_start(more, request);
    void *argument = va_arg(more, void *);
    va_end(more);
    REAL(ioctl);
    call_point();
    return real(fd, request, argument);
}

/* Opens that create: the mode follows where O_CREAT or O_TMPFILE asks. */
static mode_t creating(int flags, va_list more)
{
    if ((flags & (O_CREAT | __O_TMPFILE)) == 0)
        return 0;
    call_point();
    return va_arg(more, mode_t);
}

#define CREATING_OPEN(name) \
    int name(const char *path, int flags, ...) \
    { \
        va_list more; \
        va_start(more, flags); \
        mode_t mode = creating(flags, more); \
        va_end(more); \
        REAL(name); \
        return real(path, flags, mode); \
    }

#define CREATING_OPENAT(name) \
    int name(int dir, const char *path, int flags, ...) \
    { \
        va_list more; \
        va_start(more, flags); \
        mode_t mode = creating(flags, more); \
        va_end(more); \
        REAL(name); \
        return real(dir, path, flags, mode); \
    }

CREATING_OPEN(open)
CREATING_OPEN(open64)
CREATING_OPENAT(openat)
CREATING_OPENAT(openat64)
"""


@pytest.fixture(scope="module")
def call_killer(tmp_path_factory):
    return build_library(tmp_path_factory, "callkiller.so", "the call counter", CALL_KILLER,
                         "-O1", "-Wall", "-Werror", "-ldl", required=True)


# The writer, under the call counter.  argv: the database, the crash
# tolerance (1 or copy), the call to kill at.  Commits RECOVER_ITEMS items
# (a sync every 50), stores RECOVER_MORE more without a commit, then recover(force=True) with the counter
# armed; prints how many calls the rebuild made once it returns, then dies
# as if killed there.
RECOVERER = r"""
import ctypes, os, signal, sys, brimbal
path, setting, point = sys.argv[1], sys.argv[2], int(sys.argv[3])
db = brimbal.open(path, "c", crash_tolerance=True if setting == "1" else "copy")
# Commits in batches: the file counts more syncs than a rebuilt one.
for i in range(@ITEMS@):
    db[b"k%d" % i] = (b"%d:" % i).ljust(100, b"v")
    if i % 50 == 49:
        db.sync()
db.sync()
db.update({b"m%d" % i: b"more" for i in range(@MORE@)})
counter = ctypes.CDLL(None)
counter.arm(point)
db.recover(force=True)
print(counter.seen(), flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""
RECOVER_ITEMS, RECOVER_MORE = 400, 40

# Runs in the image's mount namespace.  argv: the mount point, the crash
# tolerance (1 or copy), the call counter, RECOVERER, the kill points: "all"
# (the first call, the second, and so on until one rebuild returns before
# its kill, whose writer is killed just after), or a JSON list of shares of
# the calls that a rebuild let run makes.
# After each kill, the documented way back; then every committed item is
# looked up, and nothing of the rebuild may be left beside the file.
RECOVER_DRIVER = r"""
import collections, json, os, re, subprocess, sys
import brimbal

directory, setting, killer, writer, points = sys.argv[1:]
tolerance = True if setting == "1" else "copy"
path = os.path.join(directory, "rebuilt.gdbm")
# What must stay 0 is counted from 0, so that the report shows it.
tally = collections.Counter({"refusals": 0, "committed items lost": 0,
                             "open files left beside the database": 0})
problems = []
TEMPORARY = re.compile(re.escape("rebuilt.gdbm.") + "[A-Za-z0-9]{6}")
COMMITTED = {b"k%d" % i: (b"%d:" % i).ljust(100, b"v") for i in range(@ITEMS@)}
MORE = {b"m%d" % i: b"more" for i in range(@MORE@)}

def beside():
    return sorted(name for name in os.listdir(directory) if name.startswith("rebuilt.gdbm."))

def way_back():
    try:
        return brimbal.open(path, "w", crash_tolerance=tolerance)
    except brimbal.error as e:
        if "brimbal.restore" not in str(e):
            raise
    tally["restored"] += 1
    brimbal.restore(path)
    return brimbal.open(path, "w", crash_tolerance=tolerance)

def run(point):
    for name in os.listdir(directory):
        if name.startswith("rebuilt.gdbm"):
            os.unlink(os.path.join(directory, name))
    done = subprocess.run([sys.executable, "-c", writer, path, setting, str(point)],
                          capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, LD_PRELOAD=killer))
    if done.returncode != -9:
        problems.append(f"call {point}: the writer ended with {done.returncode}: "
                        + done.stderr[-300:])
        return None
    returned = done.stdout.strip()
    tally["kills"] += 1
    if not returned:
        tally["kills inside recover()"] += 1
    left = beside()
    if any(TEMPORARY.fullmatch(name) for name in left):
        tally["kills that left a temporary of GDBM's rebuild"] += 1
    if "rebuilt.gdbm.rebuilding" in left:
        tally["kills that left the rebuild's marker"] += 1
    try:
        db = way_back()
    except brimbal.error as e:
        tally["refusals"] += 1
        problems.append(f"call {point}: {e} (beside the file: {left})")
        return returned
    with db:
        items = dict(db)
        lost = sum(items.get(key) != value for key, value in COMMITTED.items())
        tally["committed items checked"] += len(COMMITTED)
        tally["committed items lost"] += lost
        more = {key: items.get(key) for key in MORE}
        # recover()'s own commit comes first: the uncommitted items are all
        # there or none, and all once it has returned.
        whole = more == MORE
        if not (whole or set(more.values()) == {None}) or (returned and not whole):
            problems.append(f"call {point}: {sum(v is not None for v in more.values())} of "
                            f"{len(MORE)} items stored before recover()")
        if lost or set(items) - set(COMMITTED) - set(MORE) or not db.check().sound:
            problems.append(f"call {point}: {lost} committed items lost, {len(items)} found")
        now = beside()
        if [name for name in now if name not in ("rebuilt.gdbm.even", "rebuilt.gdbm.odd")]:
            tally["open files left beside the database"] += 1
            problems.append(f"call {point}: {now} beside the open file (before: {left})")
        db[b"probe"] = b"x"
        db.sync()
    if beside():
        problems.append(f"call {point}: {beside()} after a clean close")
    return returned

if points == "all":
    point, calls = 0, None
    while calls is None and point < 1000:
        point += 1
        returned = run(point)
        if returned:
            calls = int(returned)
    tally["calls of recover()"] = calls or 0
else:
    # A rebuild that is let run (point 0 is never reached) counts the calls;
    # the kills fall at the given shares of them.
    calls = int(run(0) or 0)
    tally["calls of recover()"] = calls
    for share in json.loads(points):
        run(max(1, round(share * calls)))
print(json.dumps({"tally": tally, "problems": problems[:20]}))
"""

RECOVERER, RECOVER_DRIVER = (
    script.replace("@ITEMS@", str(RECOVER_ITEMS)).replace("@MORE@", str(RECOVER_MORE))
    for script in (RECOVERER, RECOVER_DRIVER))

# Where each kill falls: at every call of the rebuild where
# BRIMBAL_RECOVER_KILLS is "all" (the reliability run), else at a few shares
# of its calls: the sync before GDBM's rebuild, its end, the old snapshots
# gone, the new ones taken.
RECOVER_KILLS = os.environ.get("BRIMBAL_RECOVER_KILLS", "[0.1, 0.35, 0.55, 0.8]")


@pytest.mark.parametrize("kind, tolerance", [
    pytest.param(kind, tolerance, id=f"{kind}-{NAMES[tolerance]}",
                 marks=pytest.mark.skipif(images.unavailable(kind) is not None,
                                          reason=images.unavailable(kind) or ""))
    for kind, tolerance in (("xfs", "1"), ("btrfs", "1"), ("ext4", "copy"))])
def test_recover_killed_at_its_calls(tmp_path, call_killer, kind, tolerance):
    report = images.run_on(kind, str(tmp_path), RECOVER_DRIVER, tolerance, str(call_killer),
                           RECOVERER, RECOVER_KILLS, room=1 << 40, timeout=hang_limit(1800))
    assert report["returncode"] == 0, report["stderr"][-3000:]
    result = json.loads(report["stdout"].splitlines()[-1])
    tally, problems = result["tally"], result["problems"]
    setting = {"1": "crash tolerance", "copy": "crash tolerance by copy"}[tolerance]
    what = ("recover(force=True) of a committed file, killed at "
            + ("every call that changes the disk" if RECOVER_KILLS == "all"
               else f"shares {RECOVER_KILLS} of its calls that change the disk"))
    for name, count in tally.items():
        record_figure(11, f"{kind}|{setting}|{what}|SIGKILL|{name}", count)
    assert not problems, problems
    assert tally["refusals"] == 0 and tally["committed items lost"] == 0
    assert tally["open files left beside the database"] == 0
    assert tally["calls of recover()"] > 10
    assert tally["kills that left the rebuild's marker"] > 0
    if RECOVER_KILLS == "all":
        # Every call, and once after the rebuild returned.
        assert tally["kills"] == tally["calls of recover()"] + 1
        assert tally["kills that left a temporary of GDBM's rebuild"] > 0
    else:
        assert tally["kills inside recover()"] == len(json.loads(RECOVER_KILLS))
