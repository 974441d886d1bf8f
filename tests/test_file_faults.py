"""Stores that the file system refuses, and databases that may not be written.

Each case runs in a child process: a file size limit, a mount namespace
with a small tmpfs, or a process that has dropped root.  The child prints
one JSON object per case, and the test reads those.
"""

import errno
import functools
import json
import os
import pathlib
import pwd
import shutil
import subprocess
import sys
import tempfile

import pytest

import _brimbal
from conftest import ITEMS, exactly, hang_limit, record_figure

IS_ROOT = os.geteuid() == 0
needs_root = pytest.mark.skipif(not IS_ROOT, reason="needs root to change user")


def can_mount_privately():
    """Whether this process may mount a tmpfs in a mount namespace of its own."""
    if not IS_ROOT or shutil.which("unshare") is None or shutil.which("mount") is None:
        return False
    probe = subprocess.run(["unshare", "-m", "mount", "-t", "tmpfs", "tmpfs", tempfile.gettempdir()],
                           capture_output=True)
    return probe.returncode == 0


needs_unshare = pytest.mark.skipif(not can_mount_privately(),
                                   reason="needs root, unshare and mount for a private tmpfs")

# Shared by the child scripts.  The items go in one by one until a store
# fails; then the file is reopened and every acknowledged item looked up.
PRELUDE = r'''
import errno, json, os, resource, signal, subprocess, sys
import _brimbal

VALUE = b"v" * 100

def failure(exc):
    return {"type": type(exc).__name__, "errno": exc.errno, "message": str(exc)}

def fill(db, most):
    """Stores items until GDBM refuses one: (items acknowledged, the failure)."""
    for stored in range(most):
        try:
            db[b"key%d" % stored] = VALUE
        except Exception as exc:
            return stored, failure(exc)
    return most, None

def survivors(path, stored):
    """How many of the acknowledged items the reopened file still gives back."""
    try:
        with _brimbal.open(path, "r") as db:
            return sum(db.get(b"key%d" % i) == VALUE for i in range(stored))
    except _brimbal.error as exc:
        return failure(exc)

def attempt(call):
    try:
        call()
    except Exception as exc:
        return failure(exc)
    return "succeeded"
'''

# argv: the kind of limit ("fsize" or "tmpfs"), a directory, the limits in bytes.
FILL = PRELUDE + r'''
# A write past the limit must come back as an error, not kill the process.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
kind, directory, *limits = sys.argv[1:]
for limit in map(int, limits):
    if kind == "tmpfs":
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % limit, "tmpfs", directory],
                       check=True)
    path = os.path.join(directory, "fill.gdbm")
    db = _brimbal.open(path, "n")
    if kind == "fsize":
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    stored, failed = fill(db, limit // len(VALUE))
    # Once GDBM has failed a store, a later one must not pass for done.
    again = attempt(lambda: db.__setitem__(b"again", b"x"))
    db.close()
    if kind == "fsize":
        resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(json.dumps({"limit": limit, "stored": stored, "failure": failed, "again": again,
                      "size": os.path.getsize(path), "kept": survivors(path, stored)}))
    if kind == "tmpfs":
        subprocess.run(["umount", directory], check=True)
    else:
        os.remove(path)
'''

# Limits from a near-empty file to a few dozen buckets, one block apart:
# they fall on every kind of allocation a store makes.
LIMITS = range(16384, 131073, 4096)


def run_child(script, *args, unshare=False, env=None):
    """Runs script in a new interpreter; returns the JSON objects it printed."""
    command = [sys.executable, "-c", script, *map(str, args)]
    if unshare:
        command = ["unshare", "-m", *command]
    done = subprocess.run(command, capture_output=True, text=True, timeout=hang_limit(120),
                          env=env)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()]


@functools.cache
def fill_to_limits(kind, directory):
    """The sweep over LIMITS, run once per kind and shared by its tests."""
    os.makedirs(directory, exist_ok=True)
    results = run_child(FILL, kind, directory, *LIMITS, unshare=(kind == "tmpfs"))
    lost = [r for r in results if r["kept"] != r["stored"]]
    record_figure(4, f"{kind}: limits tried ({LIMITS.start}..{LIMITS.stop - 1} bytes, "
                  f"step {LIMITS.step})", len(results))
    code = {"fsize": errno.EFBIG, "tmpfs": errno.ENOSPC}[kind]
    record_figure(4, f"{kind}: stores refused with {errno.errorcode[code]}", sum(
        r["failure"] is not None and r["failure"]["errno"] == code for r in results))
    record_figure(4, f"{kind}: limits where GDBM lost acknowledged items", len(lost))
    record_figure(4, f"{kind}: acknowledged items lost / stored", "%d / %d" % (
        sum(r["stored"] - (r["kept"] if isinstance(r["kept"], int) else 0) for r in lost),
        sum(r["stored"] for r in results)))
    return results


SWEEPS = {
    "fsize": pytest.param("fsize", errno.EFBIG, id="file-size-limit-EFBIG"),
    "tmpfs": pytest.param("tmpfs", errno.ENOSPC, id="full-file-system-ENOSPC",
                          marks=needs_unshare),
}


@pytest.mark.parametrize("kind, code", SWEEPS.values())
def test_store_refused_by_the_file_system_raises_its_errno(tmp_path_factory, kind, code):
    # Fresh per kind: the tmpfs is mounted over this directory in the child.
    directory = str(tmp_path_factory.getbasetemp() / f"fill-{kind}")
    for result in fill_to_limits(kind, directory):
        assert result["failure"] == {"type": "error", "errno": code,
                                     "message": f"[Errno {code}] {os.strerror(code)}"}, result
        assert result["stored"] > 0 and result["size"] <= result["limit"]
        # GDBM now wants the file recovered and says so on every later store.
        assert result["again"] == {"type": "error", "errno": None,
                                   "message": "Database needs recovery"}


# Seen straight on GDBM too, from C: the damage is in the file before the
# failing store returns (a copy taken then shows it), with GDBM_NOMMAP or
# without, with GDBM_SYNC or without; "gdbmtool recover" gets back only part
# of the items.
@pytest.mark.xfail(reason="GDBM 1.26: a store that fails for want of room (EFBIG, ENOSPC) "
                   "can leave the file without earlier acknowledged items, or needing "
                   "recovery (at about half of the limits tried)",
                   strict=True)
@pytest.mark.parametrize("kind, code", SWEEPS.values())
def test_store_refused_by_the_file_system_keeps_earlier_items(tmp_path_factory, kind, code):
    directory = str(tmp_path_factory.getbasetemp() / f"fill-{kind}")
    lost = [(r["limit"], r["stored"], r["kept"]) for r in fill_to_limits(kind, directory)
            if r["kept"] != r["stored"]]
    assert lost == []


# A value that needs a block more than the file may have: the store is
# refused before GDBM changes its buckets, and nothing is lost.
TOO_BIG = PRELUDE + r'''
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
path = sys.argv[1]
with _brimbal.open(path, "n") as db:
    stored, _ = fill(db, 500)
with _brimbal.open(path, "w") as db:
    resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(path), resource.RLIM_INFINITY))
    big = attempt(lambda: db.__setitem__(b"big", bytes(65536)))
    # An item that fits in a bucket's free space needs no new block.
    small = attempt(lambda: db.__setitem__(b"key0", b"w"))
print(json.dumps({"big": big, "small": small, "kept": survivors(path, stored), "stored": stored}))
'''


def test_value_larger_than_the_room_left(path):
    [result] = run_child(TOO_BIG, path)
    assert result["big"] == {"type": "error", "errno": errno.EFBIG,
                             "message": f"[Errno {errno.EFBIG}] {os.strerror(errno.EFBIG)}"}
    assert result["small"] != "succeeded"  # GDBM wants recovery after any failed write
    assert result["kept"] == result["stored"] == 500


# argv: a database path.  Deleting thousands of items fills GDBM's lists of
# free space, which then need a new block: a file that may not grow fails
# one deletion part way through clear().
CLEAR_MIDWAY = PRELUDE + r'''
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
path = sys.argv[1]
with _brimbal.open(path, "n") as db:
    stored, _ = fill(db, 10000)
with _brimbal.open(path, "w") as db:
    counted = len(db)
    resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(path), resource.RLIM_INFINITY))
    result = {"clear": attempt(db.clear), "length": attempt(lambda: len(db))}
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
with _brimbal.open(path, "r") as db:
    result["left"] = len(db.keys())
result.update(kept=survivors(path, stored), stored=stored, counted=counted)
print(json.dumps(result))
'''


def test_clear_failing_midway_keeps_earlier_deletions(path):
    [result] = run_child(CLEAR_MIDWAY, path)
    assert result["clear"] == {"type": "error", "errno": None,
                               "message": "cannot delete item from database"}
    # The count cached before clear() is not given back: GDBM is asked, and
    # it wants recovery after the failed write.
    assert result["length"] == {"type": "error", "errno": None,
                                "message": "Database needs recovery"}
    # The deletions made before the failure are in the file, and every item
    # left is whole.
    assert result["counted"] == result["stored"] == 10000
    assert 0 < result["left"] < result["stored"]
    assert result["kept"] == result["left"]


# Keys of 16 KiB, 64 MiB of them, cleared under a data limit of a quarter
# of that above what the process already has: holding every key at once
# would exceed it.  The limit counts the heap and private mappings, not
# GDBM's mapping of the file.
CLEAR_MEMORY = PRELUDE + r'''
path = sys.argv[1]
with _brimbal.open(path, "w") as db:
    with open("/proc/self/status") as status:
        data = next(int(line.split()[1]) for line in status if line.startswith("VmData:"))
    resource.setrlimit(resource.RLIMIT_DATA, ((data << 10) + (16 << 20), resource.RLIM_INFINITY))
    result = {"clear": attempt(db.clear), "length": len(db)}
print(json.dumps(result))
'''


def test_clear_holds_a_bounded_number_of_keys(path):
    with _brimbal.open(path, "n") as db:
        for i in range(4096):
            db[b"%016384d" % i] = b"v"
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        # Blocks that the address sanitizer holds back after free() would
        # count against the limit as if never freed.
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=0"
    [result] = run_child(CLEAR_MEMORY, path, env=env)
    assert result == {"clear": "succeeded", "length": 0}


# argv: a directory to mount a tmpfs over.  The database nearly fills it,
# so that reorganize cannot write its copy.
REORGANIZE = PRELUDE + r'''
directory = sys.argv[1]
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", directory], check=True)
path = os.path.join(directory, "full.gdbm")
with _brimbal.open(path, "n") as db:
    stored, _ = fill(db, 1000)
with _brimbal.open(path, "w") as db:
    del db[b"key%d" % (stored - 1)]
    stored -= 1
    result = {"reorganize": attempt(db.reorganize), "length": len(db)}
    result["store"] = attempt(lambda: db.__setitem__(b"after", b"x"))
result["files"] = sorted(os.listdir(directory))
result["kept"] = survivors(path, stored)
result["stored"] = stored
print(json.dumps(result))
'''


@functools.cache
def reorganize_on_full_file_system(directory):
    os.makedirs(directory, exist_ok=True)
    [result] = run_child(REORGANIZE, directory, unshare=True)
    return result


@needs_unshare
def test_reorganize_without_room_for_its_copy(tmp_path_factory):
    result = reorganize_on_full_file_system(str(tmp_path_factory.getbasetemp() / "reorganize"))
    assert result["reorganize"] == {"type": "error", "errno": errno.ENOSPC,
                                    "message": f"[Errno {errno.ENOSPC}] {os.strerror(errno.ENOSPC)}"}
    # The database itself is untouched and still takes stores.
    assert result["length"] == result["stored"] and result["store"] == "succeeded"
    assert result["kept"] == result["stored"] == 999


@needs_unshare
@pytest.mark.xfail(reason="GDBM 1.26: a reorganize that fails for want of room leaves its "
                   "temporary copy beside the database", strict=True)
def test_reorganize_without_room_removes_its_copy(tmp_path_factory):
    result = reorganize_on_full_file_system(str(tmp_path_factory.getbasetemp() / "reorganize"))
    assert result["files"] == ["full.gdbm"]


# Writes on a database opened for reading only, beyond those that the
# mapping's tests refuse: a key not yet there, a deletion that would find
# nothing, and clear, which deletes item by item.
WRITES = {
    "store-new-key": (lambda db: db.__setitem__(b"new", b"new"), "Reader can't store"),
    "delete-missing-key": (lambda db: db.__delitem__(b"missing"), "Reader can't delete"),
    "clear": (lambda db: db.clear(), "cannot delete item from database"),
}


@pytest.mark.parametrize("write, message", WRITES.values(), ids=WRITES.keys())
def test_reader_refuses_writes_and_keeps_its_items(readonly, path, write, message):
    with pytest.raises(_brimbal.error, match=exactly(message)) as info:
        write(readonly)
    assert info.value.errno is None
    assert {key: readonly[key] for key in readonly.keys()} == ITEMS
    assert readonly.setdefault(b"alpha", b"other") == ITEMS[b"alpha"]
    readonly.close()
    with _brimbal.open(path, "r") as db:
        assert {key: db[key] for key in db.keys()} == ITEMS


# argv: a database path, its directory.  Runs as nobody, who may read both
# but write neither.
UNPRIVILEGED = PRELUDE + r'''
path, directory = sys.argv[1:]
nobody = __import__("pwd").getpwnam("nobody")
os.setgid(nobody.pw_gid)
os.setuid(nobody.pw_uid)
result = {flags: attempt(lambda: _brimbal.open(path, flags).close()) for flags in "wcn"}
result["create"] = attempt(lambda: _brimbal.open(os.path.join(directory, "new.gdbm"), "c"))
with _brimbal.open(path, "r") as db:
    result["items"] = sorted(key.decode("latin-1") for key in db.keys())
    result["store"] = attempt(lambda: db.__setitem__(b"alpha", b"new"))
print(json.dumps(result))
'''

# argv: a directory to mount a tmpfs over, made read-only once it holds a database.
READ_ONLY_MOUNT = PRELUDE + r'''
directory = sys.argv[1]
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", directory], check=True)
path = os.path.join(directory, "ro.gdbm")
with _brimbal.open(path, "n") as db:
    stored, _ = fill(db, 100)
subprocess.run(["mount", "-o", "remount,ro", directory], check=True)
result = {flags: attempt(lambda: _brimbal.open(path, flags).close()) for flags in "wcn"}
result["create"] = attempt(lambda: _brimbal.open(os.path.join(directory, "new.gdbm"), "c"))
result["kept"] = survivors(path, stored)
result["stored"] = stored
print(json.dumps(result))
'''


def refusal(code, filename):
    return {"type": "error", "errno": code,
            "message": f"[Errno {code}] {os.strerror(code)}: {filename!r}"}


@pytest.fixture
def public_directory():
    """A directory of root's that anyone may enter and read, but not write."""
    # pytest's own directories are root's alone; nobody must reach this one.
    with tempfile.TemporaryDirectory() as directory:
        os.chmod(directory, 0o755)
        yield pathlib.Path(directory)


@needs_root
def test_file_without_write_permission(public_directory):
    directory = public_directory
    path = str(directory / "test.gdbm")
    with _brimbal.open(path, "n", 0o644) as db:
        for key, value in ITEMS.items():
            db[key] = value
    nobody = pwd.getpwnam("nobody")
    assert os.stat(path).st_uid != nobody.pw_uid
    [result] = run_child(UNPRIVILEGED, path, str(directory))
    for flags in "wcn":
        assert result[flags] == refusal(errno.EACCES, path), flags
    assert result["create"] == refusal(errno.EACCES, str(directory / "new.gdbm"))
    assert result["items"] == sorted(key.decode("latin-1") for key in ITEMS)
    assert result["store"]["message"] == "Reader can't store"
    with _brimbal.open(path, "r") as db:
        assert {key: db[key] for key in db.keys()} == ITEMS


@needs_unshare
def test_database_on_a_read_only_file_system(tmp_path_factory):
    directory = str(tmp_path_factory.mktemp("read-only-mount"))
    [result] = run_child(READ_ONLY_MOUNT, directory, unshare=True)
    path = os.path.join(directory, "ro.gdbm")
    for flags in "wcn":
        assert result[flags] == refusal(errno.EROFS, path), flags
    assert result["create"] == refusal(errno.EROFS, os.path.join(directory, "new.gdbm"))
    assert result["kept"] == result["stored"] == 100
