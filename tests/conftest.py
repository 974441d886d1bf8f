import json
import os
import re
import struct
import sys

import pytest

import _brimbal
import brimbal

# The largest length GDBM can take; one byte more must be refused.
INT_MAX = 2**31 - 1

# The module's own messages.
CLOSED = "GDBM object has already been closed"
INDICES = "gdbm mappings have bytes or string indices only"
TOO_LONG = "size does not fit in an int"


def exactly(message):
    """A pattern for pytest.raises(match=...) that takes message whole."""
    return f"^{re.escape(message)}$"


class Exporter:
    """Read-only bytes through the buffer protocol, but neither str nor bytes."""

    def __init__(self, data):
        self.data = data

    def __buffer__(self, flags):
        return memoryview(self.data)


@pytest.fixture
def path(tmp_path):
    """The name of a database file that does not exist yet."""
    return os.path.join(tmp_path, "test.gdbm")


@pytest.fixture
def db(path):
    """A new, empty database open for reading and writing."""
    with _brimbal.open(path, "c") as opened:
        yield opened


@pytest.fixture
def populated(path):
    """A database holding ITEMS, open for reading and writing."""
    with _brimbal.open(path, "c") as opened:
        for key, value in ITEMS.items():
            opened[key] = value
        yield opened


ITEMS = {b"alpha": b"1", b"beta": b"22", b"gamma": b"", b"nul\x00key": b"nul\x00value"}


@pytest.fixture
def readonly(path):
    """A database holding ITEMS, reopened for reading only."""
    with _brimbal.open(path, "c") as writer:
        for key, value in ITEMS.items():
            writer[key] = value
    with _brimbal.open(path, "r") as opened:
        yield opened


@pytest.fixture
def database(path):
    """A new, empty brimbal.Database open for reading and writing."""
    with brimbal.open(path, "c") as opened:
        yield opened


@pytest.fixture
def filled(path):
    """A brimbal.Database holding ITEMS, open for reading and writing."""
    with brimbal.open(path, "c") as opened:
        opened.update(ITEMS)
        yield opened


@pytest.fixture
def closed(path):
    """A database object that has been closed."""
    opened = _brimbal.open(path, "c")
    opened[b"key"] = b"value"
    opened.close()
    return opened


# Items of 2**31 bytes cannot be had from smaller objects ("s#" takes only
# str and buffers without a release function), so each is made once.
@pytest.fixture(scope="session")
def too_long():
    """2**31 bytes: one more than GDBM's int length can hold."""
    return bytes(INT_MAX + 1)


@pytest.fixture(scope="session")
def longest():
    """2**31 - 1 bytes: the longest item that passes the length test."""
    return bytes(INT_MAX)


def record_figure(part, what, value):
    """Note a figure of the reliability report (see tools/reliability).

    Lines go to the file named by BRIMBAL_FIGURES, one JSON object each,
    appended so that child processes and several runs add to one file;
    without that variable the figure is dropped.
    """
    target = os.environ.get("BRIMBAL_FIGURES")
    if not target:
        return
    line = json.dumps({"part": part, "what": what, "value": value,
                       "python": "%d.%d" % sys.version_info[:2]})
    with open(target, "a") as out:
        out.write(line + "\n")


@pytest.fixture(scope="session")
def figure():
    """record_figure, for tests: figure(part, what, value)."""
    return record_figure


@pytest.fixture
def looping(path):
    """The name of a database whose last directory slot names its first bucket.

    GDBM's firstkey/nextkey walk of such a file never ends: from the
    first bucket's keys it goes on to the second bucket, then to the first.
    """
    with _brimbal.open(path, "n") as db:
        for i in range(200):
            db[b"key%d" % i] = b"v" * 20
    with open(path, "r+b") as f:
        directory, size = struct.unpack("=qi", f.read(20)[8:])
        f.seek(directory)
        first = f.read(8)
        f.seek(directory + size - 8)
        assert f.read(8) != first, "the items must fill two buckets"
        f.seek(directory + size - 8)
        f.write(first)
    return path
