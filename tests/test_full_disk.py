"""Writers on full file systems of each kind: an error, never a signal.

A write through a shared memory map that needs a new block, and finds
none, kills the process with SIGBUS.  On a copy-on-write file system every
overwrite needs one, so writers there work without GDBM's map; these tests
fill real file systems (loop-mounted images, see images.py) and check that
every writing operation ends with ENOSPC or EFBIG instead.
"""

import errno
import json
import os
import signal
import time

import pytest

import images
from conftest import build_library, hang_limit, record_figure

VALUE_SIZE = 4000

# Shared by the child scripts; argv[1] is the mount point.
PRELUDE = r'''
import errno, json, os, shutil, subprocess, sys
import _brimbal

directory = sys.argv[1]
path = os.path.join(directory, "full.gdbm")

def failure(exc):
    return {"type": type(exc).__name__, "errno": getattr(exc, "errno", None),
            "message": str(exc)}

def mapped(name):
    """How many of this process's memory maps are of the file `name`."""
    with open("/proc/self/maps") as maps:
        return sum(line.rstrip("\n").endswith(" " + name) for line in maps)
'''

# argv: the mount point, the operation, the open flags.  Runs the operation
# over new keys until a call fails, then counts what a new open finds.
WRITER = PRELUDE + r'''
operation, flags = sys.argv[2:]
VALUE = b"v" * %d
OTHER = b"w" * len(VALUE)

def key(i):
    return b"key%%d" %% i

def free():
    st = os.statvfs(directory)
    return st.f_bavail * st.f_frsize

def store(db, i):
    db[key(i)] = VALUE

def setdefault(db, i):
    db.setdefault(key(i), VALUE)

def replace(db, i):
    db[key(i)] = VALUE
    db[key(i)] = OTHER

def delete(db, i):
    db[key(i)] = VALUE
    db[b"doomed"] = OTHER
    del db[b"doomed"]

def sync(db, i):
    db[key(i)] = VALUE
    db.sync()

def reorganize(db, i):
    # After every store once the disk lacks room for two more copies of the
    # file, down to none: GDBM's own rebuild faults on the way.
    db[key(i)] = VALUE
    if 2 * os.path.getsize(path) > free():
        db.reorganize()

def run(db, step):
    """Calls step until it fails: (steps acknowledged, the failure)."""
    for i in range(100000):
        try:
            step(db, i)
        except Exception as exc:
            return i, failure(exc)
    return i + 1, None

db = _brimbal.open(path, flags)
if operation == "clear":
    # clear() frees room for reuse and so never fills the disk by itself:
    # stores bring the disk near full first (or to a failure), then it is
    # cleared and filled again.
    acknowledged, failed = 0, None
    while failed is None and free() > (256 << 10) and acknowledged < 100000:
        acknowledged, failed = acknowledged + 10, None
        for i in range(acknowledged - 10, acknowledged):
            try:
                store(db, i)
            except Exception as exc:
                acknowledged, failed = i, failure(exc)
                break
        os.sync()
    if failed is None:
        try:
            db.clear()
        except Exception as exc:
            acknowledged, failed = 0, failure(exc)
        else:
            acknowledged, failed = run(db, store)
else:
    acknowledged, failed = run(db, globals()[operation])
db.close()

def found_in(name):
    with _brimbal.open(name, "r") as db:
        return sum(db.get(key(i)) is not None for i in range(acknowledged))

recovered = None
try:
    found = found_in(path)
except _brimbal.error as exc:
    found = failure(exc)
    # What GDBM's own recovery gets back, from a copy off the full disk.
    if shutil.which("gdbmtool"):
        copy = f"/tmp/full-disk-{os.getpid()}.gdbm"
        shutil.copyfile(path, copy)
        subprocess.run(["gdbmtool", "-N", "-q", copy, "recover"], capture_output=True)
        try:
            recovered = found_in(copy)
        except _brimbal.error as exc:
            recovered = failure(exc)
        os.remove(copy)
# Btrfs may abort its transaction for want of room and go read-only.
readonly = bool(os.statvfs(directory).f_flag & os.ST_RDONLY)
print(json.dumps({"acknowledged": acknowledged, "failure": failed, "found": found,
                  "recovered": recovered, "read-only": readonly}))
''' % VALUE_SIZE

OPERATIONS = ("store", "setdefault", "replace", "delete", "sync", "reorganize", "clear")

# The room left on each file system: room for some hundreds of items, more
# on Btrfs, whose free space counts room its metadata will take.
ROOM = {"btrfs": 8 << 20, "xfs": 2 << 20, "ext4": 2 << 20, "tmpfs": 2 << 20}


def needs(kind):
    reason = images.unavailable(kind)
    return pytest.mark.skipif(reason is not None, reason=reason or "")


def on(kinds):
    return [pytest.param(kind, marks=needs(kind), id=kind) for kind in kinds]


@pytest.mark.parametrize("flags", ["c", "cs"])
@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("kind", on(images.KINDS))
def test_full_file_system_raises_enospc(tmp_path, kind, operation, flags):
    report = images.run_on(kind, str(tmp_path), WRITER, operation, flags, room=ROOM[kind])
    lines = report["stdout"].splitlines()
    result = json.loads(lines[-1]) if lines else {}
    failed = result.get("failure") or {}
    record_figure(10, f"{kind}|{operation}|{flags}", {
        "signal": -report["returncode"] if (report["returncode"] or 0) < 0 else None,
        "errno": failed.get("errno"), "acknowledged": result.get("acknowledged"),
        "found": result.get("found"), "recovered": result.get("recovered"),
        "read-only": result.get("read-only")})
    assert report["returncode"] == 0, report["stderr"]
    assert failed.get("type") == "error", result
    # A file system that gave up and turned read-only fails every write
    # with EIO or EROFS, whatever the module does.
    given_up = (errno.EIO, errno.EROFS) if result["read-only"] else ()
    assert failed["errno"] in (errno.ENOSPC, errno.EFBIG, *given_up), result
    assert failed["message"] == f"[Errno {failed['errno']}] {os.strerror(failed['errno'])}"
    # What GDBM keeps of a failed store is its own affair: reported, not judged.
    assert result["acknowledged"] > 0


# argv: the mount point.  Which opens map the file, after a few stores.
MAPS = PRELUDE + r'''
with _brimbal.open(path, "c") as db:
    db[b"key"] = b"value"
    writer = mapped(path)
with _brimbal.open(path, "r") as db:
    reader = mapped(path)
print(json.dumps({"writer": writer > 0, "reader": reader > 0}))
'''


@pytest.mark.parametrize("kind, writer_mapped", [
    pytest.param("btrfs", False, marks=needs("btrfs"), id="btrfs"),
    pytest.param("xfs", True, marks=needs("xfs"), id="xfs"),
    pytest.param("ext4", True, marks=needs("ext4"), id="ext4"),
    pytest.param("tmpfs", True, marks=needs("tmpfs"), id="tmpfs"),
])
def test_writers_map_the_file_only_where_a_write_cannot_fault(tmp_path, kind, writer_mapped):
    report = images.run_on(kind, str(tmp_path), MAPS, room=64 << 20)
    assert report["returncode"] == 0, report["stderr"]
    assert json.loads(report["stdout"]) == {"writer": writer_mapped, "reader": True}


# argv: the mount point.  A reflinked copy shares every block with its
# original; a rebuild gives the copy blocks of its own, and the object keeps
# working without the map until the file is opened again.
REFLINKED = PRELUDE + r'''
with _brimbal.open(path, "c") as db:
    for i in range(200):
        db[b"key%d" % i] = b"v" * 1000
copy = path + ".copy"
subprocess.run(["cp", "--reflink=always", path, copy], check=True)
result = {}
with _brimbal.open(path, "w") as db:
    result["original"] = mapped(path) > 0
with _brimbal.open(path, "r") as db:
    result["original read"] = mapped(path) > 0
with _brimbal.open(copy, "w") as db:
    result["copy"] = mapped(copy) > 0
    db.reorganize()
    result["copy after reorganize"] = mapped(copy) > 0
    result["items"] = len(db)
with _brimbal.open(copy, "w") as db:
    result["copy reopened"] = mapped(copy) > 0
# The copy's first file, gone now, was the only one to share its blocks.
with _brimbal.open(path, "w") as db:
    result["original alone"] = mapped(path) > 0
print(json.dumps(result))
'''


@needs("xfs")
def test_xfs_writer_maps_no_file_that_shares_blocks(tmp_path):
    report = images.run_on("xfs", str(tmp_path), REFLINKED, room=64 << 20)
    assert report["returncode"] == 0, report["stderr"]
    assert json.loads(report["stdout"]) == {
        "original": False, "original read": True, "copy": False, "copy after reorganize": False,
        "items": 200, "copy reopened": True, "original alone": True}


# argv: the mount point.  A rebuild on a file system where the map could
# fault: GDBM's own would fault there, the module's takes its place.
REBUILD = PRELUDE + r'''
ITEMS = {b"": b"empty key", b"nul\x00key": b"", b"big": bytes(range(256)) * 400}
ITEMS.update((b"key%d" % i, b"v" * (i % 50)) for i in range(2000))
os.umask(0)
with _brimbal.open(path, sys.argv[2], 0o640) as db:
    for k, v in ITEMS.items():
        db[k] = v
    for i in range(0, 2000, 2):
        del db[b"key%d" % i]
        del ITEMS[b"key%d" % i]
    before = os.stat(path)
    db.reorganize()
    after = os.stat(path)
    try:
        _brimbal.open(path, "w").close()
        second = "opened"
    except _brimbal.error as exc:
        second = exc.errno
    db[b"after"] = b"stored"
    ITEMS[b"after"] = b"stored"
    same = {k: db[k] for k in db.keys()} == ITEMS
    writer_mapped = mapped(path) > 0
with _brimbal.open(path, "r") as db:
    kept = {k: db[k] for k in db.keys()} == ITEMS
print(json.dumps({
    "rebuilt": before.st_ino != after.st_ino, "smaller": after.st_size < before.st_size,
    "mode": oct(after.st_mode & 0o777), "owner": [after.st_uid, after.st_gid],
    "owner before": [before.st_uid, before.st_gid], "second open": second,
    "same items": same, "kept after close": kept, "mapped": writer_mapped,
    "files": sorted(os.listdir(directory))}))
'''


# The rebuilt file is locked as the old one was: a second writer, which
# takes the lock, is refused unless the first was opened with 'u'.
@needs("btrfs")
@pytest.mark.parametrize("flags, second_open", [
    ("c", (errno.EAGAIN, errno.EACCES)), ("cu", ("opened",))], ids=["locked", "unlocked"])
def test_rebuild_without_the_map_keeps_what_reorganize_promises(tmp_path, flags, second_open):
    report = images.run_on("btrfs", str(tmp_path), REBUILD, flags, room=64 << 20)
    assert report["returncode"] == 0, report["stderr"]
    result = json.loads(report["stdout"])
    assert result.pop("owner") == result.pop("owner before")
    assert result.pop("second open") in second_open
    assert result == {"rebuilt": True, "smaller": True, "mode": "0o640", "same items": True,
                      "kept after close": True, "mapped": False,
                      "files": ["filler", "full.gdbm"]}


# argv: the mount point.  A database larger than the room left: its copy
# cannot be written.
NO_ROOM = PRELUDE + r'''
stored = int(sys.argv[2])
with _brimbal.open(path, "c") as db:
    for i in range(stored):
        db[b"key%d" % i] = b"v" * 4000
    try:
        db.reorganize()
        outcome = "succeeded"
    except _brimbal.error as exc:
        outcome = failure(exc)
    found = sum(db.get(b"key%d" % i) == b"v" * 4000 for i in range(stored))
print(json.dumps({"reorganize": outcome, "stored": stored, "found": found,
                  "files": sorted(os.listdir(directory))}))
'''


@needs("btrfs")
def test_rebuild_without_room_removes_its_copy(tmp_path):
    # About 4 MB of items, on a file system that has room for about 6.
    report = images.run_on("btrfs", str(tmp_path), NO_ROOM, 1000, room=8 << 20)
    assert report["returncode"] == 0, report["stderr"]
    result = json.loads(report["stdout"])
    code = errno.ENOSPC
    assert result["reorganize"] == {"type": "error", "errno": code,
                                    "message": f"[Errno {code}] {os.strerror(code)}"}
    # The old handle and file are untouched and still answer.
    assert result["found"] == result["stored"] > 0
    assert result["files"] == ["filler", "full.gdbm"]


# Makes one write or flush of the process fail with ENOSPC, as a full disk
# does, armed through ctypes: fail_write_of = N fails the next write(2) of N
# bytes, fail_flush = 1 the next fsync(2); faults counts those failed.
FAULT_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

long fail_write_of = -1;
int fail_flush;
int faults;

ssize_t write(int fd, const void *buffer, size_t size)
{
    static ssize_t (*real)(int, const void *, size_t);
    if (!real)
        real = (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    if (fail_write_of >= 0 && size == (size_t)fail_write_of) {
        fail_write_of = -1;
        faults++;
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buffer, size);
}

int fsync(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    if (fail_flush) {
        fail_flush = 0;
        faults++;
        errno = ENOSPC;
        return -1;
    }
    return real(fd);
}
"""


@pytest.fixture(scope="module")
def write_fault(tmp_path_factory):
    return build_library(tmp_path_factory, "writefault.so", "the write fault", FAULT_SOURCE,
                         "-O1", "-Wall", "-Werror", "-ldl", required=True)


# argv: the mount point, the call, the open flags, the fault.  Runs under
# the fault library; GDBM writes through write(2) here, its map being off.
FAULTED_CALL = PRELUDE + r"""
import ctypes
call, flags, fault = sys.argv[2:]
VALUE = b"v" * 100

def attempt(call):
    try:
        call()
    except Exception as exc:
        return failure(exc)
    return "succeeded"

db = _brimbal.open(path, flags)
db[b"kept"] = VALUE
db[b"doomed"] = VALUE
# GDBM's blocks, its buckets among them, are the file's st_blksize.
block = os.stat(path).st_blksize
calls = {
    "store": lambda: db.__setitem__(b"new", VALUE),
    # More than the free space that the bucket keeps: the file grows, so
    # its header is written, and with 's' flushed.
    "grow": lambda: db.__setitem__(b"new", b"g" * (3 * block)),
    "setdefault": lambda: db.setdefault(b"new", VALUE),
    "delete": lambda: db.__delitem__(b"doomed"),
}
library = ctypes.CDLL(None)
if fault == "bucket":
    # The first write of a block in the call: the changed bucket, which
    # GDBM writes after the item itself and before the header.
    ctypes.c_long.in_dll(library, "fail_write_of").value = block
else:
    ctypes.c_int.in_dll(library, "fail_flush").value = 1
result = {"call": attempt(calls[call])}
ctypes.c_long.in_dll(library, "fail_write_of").value = -1
ctypes.c_int.in_dll(library, "fail_flush").value = 0
result["faults"] = ctypes.c_int.in_dll(library, "faults").value
result["again"] = attempt(lambda: db.__setitem__(b"again", VALUE))
db.close()
print(json.dumps(result))
"""

# argv: the mount point, the fault library, then FAULTED_CALL's own.
UNDER_FAULT = r"""
import os, subprocess, sys
directory, library, *args = sys.argv[1:]
preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), library]))
child = subprocess.run([sys.executable, "-c", %r, directory, *args],
                       env=dict(os.environ, LD_PRELOAD=preload))
sys.exit(child.returncode)
""" % FAULTED_CALL


# GDBM goes on past a bucket it could not write, and past a failed flush of
# the header, marks the handle as needing recovery and returns 0.  The call
# that met the full disk raises its errno all the same, not the next one
# with "Database needs recovery".
@needs("btrfs")
@pytest.mark.parametrize("call, flags, fault", [
    ("store", "c", "bucket"),
    ("setdefault", "c", "bucket"),
    ("delete", "cs", "bucket"),
    ("grow", "cs", "flush"),
])
def test_write_that_gdbm_does_not_report_fails_the_call(tmp_path, write_fault, call, flags,
                                                        fault):
    report = images.run_on("btrfs", str(tmp_path), UNDER_FAULT, write_fault, call, flags, fault,
                           room=64 << 20)
    assert report["returncode"] == 0, report["stderr"]
    code = errno.ENOSPC
    assert json.loads(report["stdout"]) == {
        "call": {"type": "error", "errno": code, "message": f"[Errno {code}] {os.strerror(code)}"},
        "faults": 1,
        "again": {"type": "error", "errno": None, "message": "Database needs recovery"}}


# argv: the mount point.  A store refused for want of room leaves the object
# needing recovery, and the file too where its header was left behind.
RECOVERY = PRELUDE + r'''
result = {}
with _brimbal.open(path, "c") as db:
    stored = 0
    try:
        while True:
            db[b"key%d" % stored] = b"v" * 4000
            stored += 1
    except _brimbal.error as exc:
        result["store"] = failure(exc)
    try:
        db.reorganize()
        result["reorganize"] = "succeeded"
    except _brimbal.error as exc:
        result["reorganize"] = failure(exc)
try:
    _brimbal.open(path, "w").close()
    result["reopen"] = "succeeded"
except _brimbal.error as exc:
    result["reopen"] = failure(exc)
print(json.dumps(result))
'''


# As GDBM answers on any file system: the map rule adds no refusal of its own.
@pytest.mark.parametrize("kind", on(["btrfs", "ext4"]))
def test_object_needing_recovery_after_a_full_disk(tmp_path, kind):
    report = images.run_on(kind, str(tmp_path), RECOVERY, room=ROOM[kind])
    assert report["returncode"] == 0, report["stderr"]
    assert json.loads(report["stdout"]) == {
        "store": {"type": "error", "errno": errno.ENOSPC,
                  "message": f"[Errno {errno.ENOSPC}] {os.strerror(errno.ENOSPC)}"},
        "reorganize": {"type": "error", "errno": None, "message": "Database needs recovery"},
        "reopen": "succeeded"}


# A writer that makes the file named by argv[2] (outside the mount) and then
# waits until it is killed.
RUNS_UNTIL_KILLED = "import signal, sys; open(sys.argv[2], 'w').close(); signal.pause()"


# The mounter killed while its writer runs: the namespace goes, its mount
# with it, and the loop device detaches itself.
@needs("ext4")
def test_killed_mounter_leaves_no_loop_device(tmp_path):
    running = tmp_path / "running"
    child, image = images.start_on("ext4", str(tmp_path), RUNS_UNTIL_KILLED, running,
                                   room=1 << 20)
    try:
        # Killed once its writer has begun, however slow the mount and the
        # filler before it; the writer lasts until then.
        deadline = time.monotonic() + hang_limit(60)
        while not running.exists() and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        assert running.exists(), "the writer never ran"
        assert images.attached(image, wait=0) != "", "the image was not attached"
    finally:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
    assert images.attached(image) == ""
