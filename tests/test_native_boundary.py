"""What the companion module hands across its boundary: named records, the
open flags read once for the package, and _brimbal's error for every
failure."""

import contextlib
import errno
import os
import resource

import pytest

import _brimbal
from brimbal import _native
from conftest import ITEMS, exactly

# As _brimbal.open reads them: "f" gives GDBM's FAST, which GDBM now ignores.
FLAGS = {
    "r": _native.READER,
    "w": _native.WRITER,
    "c": _native.WRCREAT,
    "n": _native.NEWDB,
    "cs": _native.WRCREAT | _native.SYNC,
    "wfu": _native.WRITER | _native.FAST | _native.NOLOCK,
    "rsuf": _native.READER | _native.SYNC | _native.NOLOCK | _native.FAST,
}


@pytest.mark.parametrize("flags, expected", FLAGS.items(), ids=FLAGS.keys())
def test_parse_open_flags(flags, expected):
    parsed = _native.parse_open_flags(flags)
    assert parsed == expected
    assert parsed & _native.OPENMASK == FLAGS[flags[0]]


REFUSED = ["", "x", "rx", "cw", "r\0", None, b"r"]


@pytest.mark.parametrize("flags", REFUSED, ids=repr)
def test_parse_open_flags_refuses_as_open_does(path, flags):
    with pytest.raises(Exception) as by_open:
        _brimbal.open(path, flags)
    with pytest.raises(type(by_open.value), match=exactly(str(by_open.value))):
        _native.parse_open_flags(flags)
    assert not os.path.exists(path)


def open_writer(path):
    db = _brimbal.open(path, "c")
    for key, value in ITEMS.items():
        db[key] = value
    return db


def copy_tolerant(db, folder):
    folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        record = _native.copy_tolerant(db, os.path.join(folder, "even"),
                                       os.path.join(folder, "odd"), folder_fd)
    finally:
        os.close(folder_fd)
    for fd in record:
        os.close(fd)
    return record


RECORDS = {
    "properties": (lambda db, folder: _native.properties(db),
                   ["block_size", "cache_size", "memory_mapped", "format", "open_flags",
                    "filename", "sync"]),
    "check": (lambda db, folder: _native.check(db),
              ["items", "keys_walked", "buckets", "free_space_ok", "walk_ended",
               "needs_recovery"]),
    "recover": (lambda db, folder: _native.recover(db, _native.RCVR_FORCE, 0, 0, 0),
                ["recovered_keys", "recovered_buckets", "failed_keys", "failed_buckets",
                 "duplicate_keys", "backup"]),
    "latest_snapshot": (lambda db, folder: _native.latest_snapshot(
                            os.path.join(folder, "none-even"), os.path.join(folder, "none-odd")),
                        ["status", "which", "code"]),
    "copy_tolerant": (copy_tolerant, ["even_fd", "odd_fd"]),
}


@pytest.mark.parametrize("call, fields", RECORDS.values(), ids=RECORDS.keys())
def test_records_are_named_and_still_indexable(tmp_path, path, call, fields):
    with open_writer(path) as db:
        record = call(db, str(tmp_path))
    assert type(record).__match_args__ == tuple(fields)
    assert len(record) == len(fields)
    assert [getattr(record, name) for name in fields] == list(record)
    assert isinstance(record, tuple)
    assert getattr(_native, type(record).__name__) is type(record)


def test_records_carry_what_gdbm_reports(path):
    with open_writer(path) as db:
        properties = _native.properties(db)
        check = _native.check(db)
    assert properties.filename == path
    assert properties.open_flags & _native.OPENMASK == _native.WRCREAT
    assert (check.items, check.keys_walked, check.walk_ended) == (len(ITEMS), len(ITEMS), True)
    assert not check.needs_recovery


def park_without_descriptors(db, folder):
    """park_snapshots of a file that needs recovery (GDBM keeps its
    snapshots' descriptors then, which the park must find among the
    process's) where the process can open no further descriptor."""
    damaged = os.path.join(folder, "damaged.gdbm")
    with _brimbal.open(damaged, "n") as made:
        for i in range(2000):
            made[b"key%d" % i] = b"v" * 50
    with open(damaged, "r+b") as f:
        f.seek(os.path.getsize(damaged) // 2)
        f.write(b"\xff" * 8192)
    needing = _brimbal.open(damaged, "w")
    try:
        with contextlib.suppress(_brimbal.error):
            needing.keys()
        assert _native.needs_recovery(needing)
        park_with_no_descriptor_left(needing, folder)
    finally:
        needing.close()


def park_with_no_descriptor_left(db, folder):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    spare = []
    resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir("/proc/self/fd")) + 8, hard))
    try:
        while True:
            try:
                spare.append(os.dup(0))
            except OSError:
                break
        _native.park_snapshots(db, os.path.join(folder, "even"), os.path.join(folder, "odd"))
    finally:
        for fd in spare:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


FAILURES = {
    "park_snapshots": (park_without_descriptors, errno.EMFILE),
    "close_snapshots": (lambda db, folder: _native.close_snapshots(db, 10_000, -1), errno.EBADF),
}


@pytest.mark.parametrize("fail, code", FAILURES.values(), ids=FAILURES.keys())
def test_system_failures_raise_the_module_error(tmp_path, db, fail, code):
    with pytest.raises(_brimbal.error) as caught:
        fail(db, str(tmp_path))
    assert caught.type is _brimbal.error
    assert caught.value.errno == code


# A descriptor is only ever read: each writer's flags, given with one, are
# refused before GDBM or anything else has touched the file behind it.
WRITER_FLAGS = {
    "w": _native.WRITER,
    "c": _native.WRCREAT,
    "n": _native.NEWDB,
    "n-numsync": _native.NEWDB | _native.NUMSYNC,
    "ws-nolock": _native.WRITER | _native.SYNC | _native.NOLOCK,
}
DESCRIPTORS = {"read-write": os.O_RDWR, "write-only": os.O_WRONLY}


@pytest.mark.parametrize("access", DESCRIPTORS.values(), ids=DESCRIPTORS.keys())
@pytest.mark.parametrize("flags", WRITER_FLAGS.values(), ids=WRITER_FLAGS.keys())
def test_open_from_a_descriptor_refuses_writer_flags(tmp_path, path, flags, access):
    from brimbal._companion import _open, _OpenArguments
    # Another database's file, open for writing in this process too, as a
    # store or an "n" through the descriptor would have found it.
    holder = open_writer(path)
    holder.sync()
    before = open(path, "rb").read()
    fd = os.open(path, access)
    try:
        other = os.path.join(tmp_path, "other.gdbm")
        with pytest.raises(ValueError, match="reading only"):
            _native.open(other, flags, 0o600, 0, -1, -1, -1, -1.0, fd)
        with pytest.raises(ValueError, match="reading only"):
            _open(other, _OpenArguments(open_flags=flags, mode=0o600, block_size=0,
                                        cache_size=-1, mmap=-1, map_size=-1,
                                        lock_timeout=-1.0), fd)
        assert os.lseek(fd, 0, os.SEEK_CUR) == 0
        assert not os.path.exists(other)
    finally:
        os.close(fd)
    assert open(path, "rb").read() == before
    assert {key: holder[key] for key in holder.keys()} == ITEMS
    holder.close()


def test_open_from_a_descriptor_still_reads(path):
    open_writer(path).close()
    fd = os.open(path, os.O_RDONLY)
    try:
        db = _native.open(path, _native.READER, 0, 0, -1, -1, -1, -1.0, fd)
    finally:
        os.close(fd)
    with db:
        assert {key: db[key] for key in db.keys()} == ITEMS
