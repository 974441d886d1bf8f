"""brimbal.open's GDBM options, and what a Database reports of its file."""

import math
import os
import struct
import subprocess
import sys

import pytest

import brimbal


def mappings_of(filename):
    """The lengths of this process's memory maps of filename."""
    real = os.path.realpath(filename)
    lengths = []
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and fields[5].rstrip("\n") == real:
                start, end = (int(n, 16) for n in fields[0].split("-"))
                lengths.append(end - start)
    return lengths


@pytest.fixture
def large(tmp_path):
    """A closed database file of about 1 MiB."""
    filename = str(tmp_path / "large.gdbm")
    with brimbal.open(filename, "n") as db:
        db.update((b"%06d" % i, b"v" * 100) for i in range(10000))
    return filename


def test_defaults(path):
    with brimbal.open(path, "c") as db:
        assert db.filename == path
        assert db.format == "standard"
        assert db.sync_mode is False
        # A writer's map depends on the file system (none where it can fault).
        assert db.flags - {"nommap"} == {"writer"}
    with brimbal.open(path, "r") as db:
        assert db.flags == {"reader"}
        assert db.memory_mapped and mappings_of(path)


@pytest.mark.parametrize("block_size, reported", [(512, 512), (1024, 1024), (8192, 8192)])
def test_block_size_of_a_new_file(path, block_size, reported):
    with brimbal.open(path, "n", block_size=block_size) as db:
        assert db.block_size == reported
    # An existing file keeps its own.
    with brimbal.open(path, "w", block_size=4096) as db:
        assert db.block_size == reported


def test_cache_size_and_sync_mode_set_on_open_and_after(path):
    # GDBM rounds the size up to a power of two.
    with brimbal.open(path, "c", cache_size=7) as db:
        assert db.cache_size == 8
        db.cache_size = 32
        assert db.cache_size == 32
        db.sync_mode = True
        assert db.sync_mode and "sync" in db.flags
    with brimbal.open(path, "cs") as db:
        assert db.sync_mode
        db.sync_mode = False
        assert not db.sync_mode and "sync" not in db.flags


def test_no_map_maps_nothing(large):
    for flags in ("r", "w"):
        with brimbal.open(large, flags, mmap=False) as db:
            assert db[b"000001"] == b"v" * 100
            assert not db.memory_mapped and "nommap" in db.flags
            assert mappings_of(large) == []
    with brimbal.open(large, "r", mmap=True) as db:
        assert db.memory_mapped and mappings_of(large)
    assert mappings_of(large) == []


def test_map_size_bounds_the_map(large):
    with brimbal.open(large, mmap=False, map_size=65536) as db:
        assert mappings_of(large) == []
    with brimbal.open(large) as db:
        whole = sum(mappings_of(large))
    assert whole > 3 * 65536
    with brimbal.open(large, map_size=65536) as db:
        for key in (b"000000", b"005000", b"009999"):
            assert db[key] == b"v" * 100
            assert 0 < sum(mappings_of(large)) <= 65536


def test_preread(large):
    with brimbal.open(large, preread=True) as db:
        assert "preread" in db.flags and db.memory_mapped
    with brimbal.open(large, preread=True, mmap=False) as db:
        assert db.flags == {"reader", "nommap"}


def test_numsync_format(path):
    with brimbal.open(path, "n", numsync=True) as db:
        db[b"k"] = b"v"
        assert db.format == "numsync"
    with brimbal.open(path) as db:
        assert db.format == "numsync" and db[b"k"] == b"v"


def test_extra_checks_find_a_bad_free_list(path):
    with brimbal.open(path, "n") as db:
        db[b"k"] = b"v"
    # The header's link to the next block of its free-space list (after the
    # 40 bytes of fixed fields and the list's size and count), which a plain
    # open never follows: pointed back at the list in the header, a loop.
    with open(path, "r+b") as f:
        f.seek(48)
        f.write(struct.pack("=q", 40))
    with brimbal.open(path, "w") as db:
        assert db[b"k"] == b"v"
    with brimbal.open(path, "w", extra_checks=True) as db:
        with pytest.raises(brimbal.error):
            db[b"k"]


INVALID = {
    "block_size too small": ({"block_size": 100}, ValueError, "block_size must be at least 512"),
    "cache_size 0": ({"cache_size": 0}, ValueError, "cache_size must be at least 1"),
    "map_size negative": ({"map_size": -1}, ValueError, "map_size must be at least 0"),
    "lock_timeout negative": ({"lock_timeout": -1}, ValueError, "lock_timeout must be"),
    "lock_timeout nan": ({"lock_timeout": math.nan}, ValueError, "lock_timeout must be"),
    "block_size a float": ({"block_size": 1024.0}, TypeError, "cannot be interpreted"),
    "unknown option": ({"blocksize": 512}, TypeError, "unexpected keyword argument 'blocksize'"),
    # Beyond these GDBM writes a file it then reads as damaged, or crashes.
    "block_size past 2**28": ({"block_size": 2**28 + 1}, ValueError,
                              "block_size must be at least 512 and at most 268435456, not"),
    "cache_size past 2**31": ({"cache_size": 2**31 + 1}, ValueError,
                              "cache_size must be at least 1 and at most 2147483648, not"),
    "cache_size 2**60": ({"cache_size": 2**60}, ValueError, "at most 2147483648"),
    "map_size past 2**63": ({"map_size": 2**63}, ValueError, "at most"),
    "block_size a bool": ({"block_size": True}, TypeError, "block_size must be an integer, not bool"),
    "cache_size a string": ({"cache_size": "8"}, TypeError, "cache_size must be an integer, not str"),
    "lock_timeout a string": ({"lock_timeout": "5"}, TypeError,
                              "lock_timeout must be a number of seconds, not str"),
    "lock_timeout a bool": ({"lock_timeout": True}, TypeError, "lock_timeout must be a number"),
    "mmap a string": ({"mmap": "no"}, TypeError, "mmap must be True or False, not str"),
    "preread an int": ({"preread": 1}, TypeError, "preread must be True or False, not int"),
    "extra_checks a string": ({"extra_checks": "yes"}, TypeError, "extra_checks must be True"),
    "numsync a string": ({"numsync": "no"}, TypeError, "numsync must be True or False"),
    "mode negative": ({"mode": -1}, ValueError, "mode must be permission bits from 0 to 0o777"),
    "mode with set-user-ID": ({"mode": 0o4755}, ValueError, "not 0o4755"),
    "mode a string": ({"mode": "644"}, TypeError, "mode must be an integer, not str"),
    "mode negative with options": ({"mode": -1, "cache_size": 8}, ValueError, "mode must be"),
}


@pytest.mark.parametrize("options, raised, message", INVALID.values(), ids=INVALID.keys())
def test_invalid_options(path, options, raised, message):
    with pytest.raises(raised, match=message):
        brimbal.open(path, "c", **options)
    assert not os.path.exists(path)


SETTERS = {
    "cache_size zero": ("cache_size", 0, ValueError, "cache_size must be at least 1"),
    "cache_size past 2**31": ("cache_size", 2**32, ValueError, "at most 2147483648"),
    "cache_size a bool": ("cache_size", True, TypeError, "must be an integer, not bool"),
    "cache_size shrinking": ("cache_size", 2, ValueError,
                             "cache_size cannot shrink on an open database .*cache_size=2"),
    "sync_mode a string": ("sync_mode", "yes", TypeError, "sync_mode must be True or False"),
    "sync_mode an int": ("sync_mode", 1, TypeError, "sync_mode must be True or False"),
}


@pytest.mark.parametrize("name, value, raised, message", SETTERS.values(), ids=SETTERS.keys())
def test_setters_refuse(path, name, value, raised, message):
    with brimbal.open(path, "c", cache_size=32) as database:
        database.cache_size = 64
        with pytest.raises(raised, match=message):
            setattr(database, name, value)
        assert (database.cache_size, database.sync_mode) == (64, False)


def test_cache_size_that_grows_between_changes(path):
    # GDBM 1.26 aborts the process when its cache shrinks under changes;
    # growing by turns with stores is safe.
    with brimbal.open(path, "c", cache_size=4) as database:
        for size in (4, 8, 16, 64, 1024, 2**16):
            database.cache_size = size
            database.update((b"%d.%d" % (size, i), b"v" * 40) for i in range(3000))
            assert database.cache_size == size
        assert len(database) == 6 * 3000


def test_largest_cache_size_does_not_crash(path):
    # Just above it, GDBM crashes in its first bucket split; at it, GDBM
    # takes it or answers ENOMEM.
    script = f"""
import brimbal
try:
    db = brimbal.open({path!r}, "n", cache_size=2**31)
except brimbal.error as e:
    assert e.errno == 12, e
else:
    db.update((b"%d" % i, b"v" * 40) for i in range(20000))
    db.close()
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def test_numsync_converts_a_writer_file(path):
    with brimbal.open(path, "n") as db:
        db[b"k"] = b"v"
    with brimbal.open(path, "w", numsync=True) as db:
        assert db.format == "numsync" and db[b"k"] == b"v"
    with brimbal.open(path) as db:
        assert db.format == "numsync" and dict(db.items()) == {b"k": b"v"}


# Each: a call with a switch that is no bool, which would pass as true.
SWITCHES = {
    "dump overwrite": lambda db, p: db.dump(p + ".dump", overwrite="no"),
    "load replace": lambda db, p: db.load(p + ".dump", replace="no"),
    "brimbal.load overwrite": lambda db, p: brimbal.load(p + ".dump", p + ".new", overwrite=1),
    "recover force": lambda db, p: db.recover(force="no"),
    "recover backup": lambda db, p: db.recover(backup=1),
}


@pytest.mark.parametrize("call", SWITCHES.values(), ids=SWITCHES.keys())
def test_switches_must_be_bools(path, call):
    with brimbal.open(path, "c") as db:
        db["k"] = "v"
        with pytest.raises(TypeError, match="must be True or False, not"):
            call(db, path)
    assert not os.path.exists(path + ".new")
