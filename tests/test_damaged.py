"""A file that GDBM cannot read is reported, never read as fewer items."""

import os
import subprocess
import sys

import pytest

import _brimbal
from conftest import ITEMS, hang_limit

COUNT = 2000


@pytest.fixture
def damaged(path):
    """A database of COUNT items with garbage over one of its buckets, opened 'w'."""
    with _brimbal.open(path, "n") as db:
        for i in range(COUNT):
            db[b"key%d" % i] = b"v" * 50
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.seek(size // 2)
        f.write(b"\xff" * 8192)
    with _brimbal.open(path, "w") as db:
        yield db


def walk(db):
    key = db.firstkey()
    while key is not None:
        key = db.nextkey(key)


WHOLE_FILE = {
    "keys": lambda db: db.keys(),
    "walk": walk,
    "clear": lambda db: db.clear(),
}


@pytest.mark.parametrize("operation", WHOLE_FILE.values(), ids=WHOLE_FILE.keys())
def test_unreadable_bucket_is_an_error(damaged, operation):
    # Before, keys() gave a short list, the walk ended early and clear()
    # succeeded, all with items still in the file.
    with pytest.raises(_brimbal.error) as info:
        operation(damaged)
    assert info.value.errno is None
    assert str(info.value)
    # GDBM now wants the file recovered: a flush says so too.
    with pytest.raises(_brimbal.error):
        damaged.sync()


def test_readable_database_still_walks_to_the_end(populated):
    # The same tests pass on a sound file: the end of the keys is no error.
    walk(populated)
    populated.keys()
    populated.clear()
    assert populated.keys() == [] and populated.firstkey() is None and not populated
    populated.sync()


KEYS = r'''
import sys, _brimbal
with _brimbal.open(sys.argv[1], "r") as db:
    try:
        db.keys()
    except _brimbal.error as exc:
        print(exc.errno, exc)
'''


def test_keys_of_a_walk_that_never_ends_is_an_error(looping):
    # Before, keys() went on appending the same keys until memory ran out;
    # a child process keeps such a regression from taking the suite down.
    done = subprocess.run([sys.executable, "-c", KEYS, looping], capture_output=True,
                          text=True, timeout=hang_limit(60))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "None gdbm_nextkey() does not end: the database is damaged\n"


def test_count_after_reorganize_of_damaged_file(damaged):
    # GDBM drops what it cannot read; before, len() kept the count from
    # before the reorganize.
    assert len(damaged) == COUNT
    damaged.reorganize()
    assert len(damaged) == len(damaged.keys())


@pytest.mark.xfail(reason="GDBM 1.26: gdbm_reorganize copies what it can read of a damaged "
                   "file, drops the rest and reports success", strict=True)
def test_reorganize_of_unreadable_bucket_is_an_error(damaged):
    try:
        damaged.reorganize()
    except _brimbal.error:
        return
    assert len(damaged.keys()) == COUNT, "reorganize dropped items and reported success"


@pytest.fixture
def stale_error(tmp_path):
    """GDBM's error code, left set by a store refused on another database."""
    other = os.path.join(tmp_path, "other.gdbm")
    _brimbal.open(other, "c").close()
    with _brimbal.open(other, "r") as reader:
        with pytest.raises(_brimbal.error):
            reader[b"key"] = b"value"


def fetch_missing(db):
    with pytest.raises(KeyError):
        db[b"missing"]
    return "KeyError"


# Lookups that find nothing, with their answers: an error code left by an
# earlier failure must not turn any of them into an error.
MISSES = {
    "in": (lambda db: b"missing" in db, False),
    "fetch": (fetch_missing, "KeyError"),
    "get": (lambda db: db.get(b"missing", b"default"), b"default"),
    "nextkey": (lambda db: db.nextkey(db.keys()[-1]), None),
    "keys": (lambda db: sorted(db.keys()), sorted(ITEMS)),
}
EMPTY = {
    "firstkey": (lambda db: db.firstkey(), None),
    "bool": (bool, False),
    "keys": (lambda db: db.keys(), []),
}


@pytest.mark.parametrize(("lookup", "answer"), MISSES.values(), ids=MISSES.keys())
def test_miss_after_a_failed_call(populated, stale_error, lookup, answer):
    assert lookup(populated) == answer


@pytest.mark.parametrize(("lookup", "answer"), EMPTY.values(), ids=EMPTY.keys())
def test_empty_database_after_a_failed_call(db, stale_error, lookup, answer):
    assert lookup(db) == answer
