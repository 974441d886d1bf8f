import errno
import gc
import os
import pathlib
import re
import stat
import sys

import pytest

import _brimbal
from conftest import INT_MAX

FIRST_FLAG = "First flag must be one of 'r', 'w', 'c' or 'n'"
NUL_CHARACTER = "embedded null character"
# The interpreter's complaint about the mode "y", not one about the file name.
NOT_AN_INTEGER = "'str' object cannot be interpreted as an integer"


class Index:
    """An integer stand-in that only offers __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BytesPath:
    """A path-like object that yields bytes."""

    def __init__(self, path):
        self.path = os.fsencode(path)

    def __fspath__(self):
        return self.path


class FlagString(str):
    pass


@pytest.fixture
def existing(path):
    """The name of a database file holding one item, closed."""
    with _brimbal.open(path, "c") as db:
        db[b"key"] = b"value"
    return path


@pytest.fixture
def umask():
    """A known umask for the duration of the test."""
    old = os.umask(0o022)
    yield 0o022
    os.umask(old)


def test_filename_alone_opens_for_reading(existing):
    with _brimbal.open(existing) as db:
        assert db[b"key"] == b"value"
        with pytest.raises(_brimbal.error):
            db[b"key"] = b"other"


# Opened on a file holding one item: the first letter decides whether that
# item survives and whether the database takes stores.
ACCEPTED = [
    ("r", False, 1), ("rs", False, 1), ("ru", False, 1), ("rfsu", False, 1),
    ("w", True, 1), ("wf", True, 1), ("wfsu", True, 1),
    ("c", True, 1), ("cf", True, 1), ("cs", True, 1), ("cu", True, 1),
    ("cfu", True, 1), ("cuf", True, 1), ("cff", True, 1), ("cuuu", True, 1),
    ("n", True, 0), ("nf", True, 0), ("nu", True, 0),
]


@pytest.mark.parametrize("flags, writable, count", ACCEPTED, ids=[row[0] for row in ACCEPTED])
def test_accepted_flags(existing, flags, writable, count):
    with _brimbal.open(existing, flags) as db:
        assert len(db) == count
        if writable:
            db[b"new"] = b"item"
            assert db[b"new"] == b"item"
        else:
            with pytest.raises(_brimbal.error):
                db[b"new"] = b"item"


def test_flags_may_be_a_str_subclass(existing):
    with _brimbal.open(existing, FlagString("cu")) as db:
        db[b"new"] = b"item"


REFUSED = {
    "empty": ("", FIRST_FLAG),
    "unknown": ("x", FIRST_FLAG),
    "upper-case": ("R", FIRST_FLAG),
    "modifier-first": ("fc", FIRST_FLAG),
    "non-ascii-first": ("\xe9", FIRST_FLAG),
    "two-first-letters": ("rw", "Flag 'w' is not supported."),
    "first-letter-repeated": ("cc", "Flag 'c' is not supported."),
    "upper-case-modifier": ("cF", "Flag 'F' is not supported."),
    "after-good-modifiers": ("cfsux", "Flag 'x' is not supported."),
    "space": ("c ", "Flag ' ' is not supported."),
    # A character beyond ASCII is reported by the first byte of its UTF-8 form.
    "two-byte-modifier": ("c\xe9", "Flag '\xc3' is not supported."),
    "three-byte-modifier": ("c\u20ac", "Flag '\xe2' is not supported."),
}


@pytest.mark.parametrize("flags, message", REFUSED.values(), ids=REFUSED.keys())
def test_refused_flags(path, flags, message):
    with pytest.raises(_brimbal.error, match=re.escape(message)) as info:
        _brimbal.open(path, flags)
    assert str(info.value) == message
    assert not os.path.exists(path)


@pytest.mark.parametrize("flags", ["c", "n"])
def test_creating_flags_make_a_missing_file(path, flags):
    with _brimbal.open(path, flags) as db:
        db[b"key"] = b"value"
    with _brimbal.open(path) as db:
        assert db.keys() == [b"key"]


@pytest.mark.parametrize("flags", ["r", "w", "ru", "wf"])
@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
def test_missing_file(path, flags, as_bytes):
    with pytest.raises(_brimbal.error) as info:
        _brimbal.open(os.fsencode(path) if as_bytes else path, flags)
    exc = info.value
    assert type(exc) is _brimbal.error
    assert exc.errno == errno.ENOENT
    assert exc.strerror == os.strerror(errno.ENOENT)
    # The name GDBM was given, decoded back to str.
    assert exc.filename == path
    assert not os.path.exists(path)


def test_gdbm_failure_without_errno(path):
    with open(path, "wb") as junk:
        junk.write(b"not a database " * 100)
    with pytest.raises(_brimbal.error) as info:
        _brimbal.open(path, "w")
    exc = info.value
    # GDBM's own message for its error code, not the fallback text.
    assert exc.errno is None
    assert exc.filename is None
    assert str(exc) not in ("", "gdbm_open() error")


# (first opener, second opener, may both be open at once)
WRITERS = [
    ("c", "w", False),
    ("c", "r", False),
    ("cu", "wu", True),
    ("c", "wu", True),   # the second does not ask for the lock
    ("cu", "w", True),   # the first took no lock
]


@pytest.mark.parametrize("first, second, allowed", WRITERS,
                         ids=[f"{a}-then-{b}" for a, b, _ in WRITERS])
def test_locking(path, first, second, allowed):
    with _brimbal.open(path, first) as db:
        if allowed:
            with _brimbal.open(path, second) as other:
                assert other.keys() == []
        else:
            with pytest.raises(_brimbal.error) as info:
                _brimbal.open(path, second)
            assert info.value.errno in (errno.EAGAIN, errno.EACCES)
            assert info.value.filename == path
        db[b"key"] = b"value"


FILENAMES = {
    "str": str,
    "bytes": os.fsencode,
    "pathlib": pathlib.Path,
    "pathlike-bytes": BytesPath,
}


@pytest.mark.parametrize("convert", FILENAMES.values(), ids=FILENAMES.keys())
def test_filename_forms(path, convert):
    with _brimbal.open(convert(path), "c") as db:
        db[b"key"] = b"value"
    with _brimbal.open(path) as db:
        assert db[b"key"] == b"value"


MODES = {
    "default": ((), 0o644),
    "owner-only": ((0o600,), 0o600),
    "all": ((0o777,), 0o755),
    "index": ((Index(0o640),), 0o640),
    "minus-one": ((-1,), 0o755),
    "int-max": ((INT_MAX,), 0o755),
}


@pytest.mark.parametrize("mode, expected", MODES.values(), ids=MODES.keys())
def test_mode_of_created_file(path, umask, mode, expected):
    _brimbal.open(path, "c", *mode).close()
    assert stat.S_IMODE(os.stat(path).st_mode) & 0o777 == expected


ARGUMENT_ERRORS = {
    "no-arguments": ((), TypeError, "open expected at least 1 argument, got 0"),
    "four-arguments": (("x", "c", 0o666, None), TypeError,
                       "open expected at most 3 arguments, got 4"),
    "bytes-flags": (("x", b"r"), TypeError, "open() argument 2 must be str, not bytes"),
    "none-flags": (("x", None), TypeError, "open() argument 2 must be str, not None"),
    "surrogate-flags": (("x", "c\udc80"), UnicodeEncodeError, None),
    "nul-flags": (("x", "c\0"), ValueError, NUL_CHARACTER),
    "only-nul-flags": (("x", "\0"), ValueError, NUL_CHARACTER),
    "str-mode": (("x", "c", "438"), TypeError, None),
    "float-mode": (("x", "c", 438.0), TypeError, None),
    "none-mode": (("x", "c", None), TypeError, None),
    "mode-above-int": (("x", "c", INT_MAX + 1), OverflowError, None),
    "mode-below-int": (("x", "c", -INT_MAX - 2), OverflowError, None),
    "int-filename": ((123, "c"), TypeError, None),
    "nul-in-str-filename": (("a\0b", "c"), ValueError, None),
    "nul-in-bytes-filename": ((b"a\0b", "c"), ValueError, None),
}


KEYWORDS = {
    "filename": ((), {"filename": "x"}),
    "flags": (("x",), {"flags": "c"}),
    "mode": (("x", "c"), {"mode": 0o600}),
}


@pytest.mark.parametrize("args, kwargs", KEYWORDS.values(), ids=KEYWORDS.keys())
def test_keywords_refused(tmp_path, monkeypatch, args, kwargs):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match="keyword arguments"):
        _brimbal.open(*args, **kwargs)
    assert os.listdir(tmp_path) == []


# The arguments are checked in a fixed order: flag type and form, then the
# mode, then the flag letters, and the file name last.
ORDER = {
    "flags-before-filename": ((123, "x"), _brimbal.error, FIRST_FLAG),
    "modifier-before-filename": (("a\0b", "rw"), _brimbal.error, "Flag 'w' is not supported."),
    "mode-before-flag-letters": (("x", "x", "y"), TypeError, NOT_AN_INTEGER),
    "mode-before-filename": ((123, "x", "y"), TypeError, NOT_AN_INTEGER),
    "flag-nul-before-mode": (("x", "r\0", "y"), ValueError, NUL_CHARACTER),
    "flag-encoding-before-mode": (("x", "\udc80", "y"), UnicodeEncodeError, None),
    "flag-type-before-mode": (("x", b"r", "y"), TypeError,
                              "open() argument 2 must be str, not bytes"),
}


REFUSED = {**ARGUMENT_ERRORS, **ORDER}


@pytest.mark.parametrize("args, exc_type, message", REFUSED.values(), ids=REFUSED.keys())
def test_refused_arguments(tmp_path, monkeypatch, args, exc_type, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(exc_type) as info:
        _brimbal.open(*args)
    assert type(info.value) is exc_type
    if message is not None:
        assert str(info.value) == message
    # Refused before any file is touched.
    assert os.listdir(tmp_path) == []


def count_instances(cls):
    return sum(type(obj) is cls for obj in gc.get_objects())


FAILED_OPENS = {
    "missing-file": lambda path: _brimbal.open(path, "r"),
    "directory": lambda path: _brimbal.open(os.path.dirname(path), "c"),
    "not-a-database": lambda path: _brimbal.open(__file__, "r"),
    "bad-flags": lambda path: _brimbal.open(path, "cx"),
    "nul-in-filename": lambda path: _brimbal.open(path + "\0", "c"),
}


@pytest.mark.parametrize("fail", FAILED_OPENS.values(), ids=FAILED_OPENS.keys())
def test_failed_open_leaves_no_object(db, path, fail):
    gdbm_type = type(db)
    missing = path + ".missing"
    gc.collect()
    before = count_instances(gdbm_type), sys.getrefcount(gdbm_type)
    for _ in range(10):
        with pytest.raises((_brimbal.error, ValueError)):
            fail(missing)
    gc.collect()
    # Each object would also hold a reference to its type.
    assert (count_instances(gdbm_type), sys.getrefcount(gdbm_type)) == before
