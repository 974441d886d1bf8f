import re

import pytest

import _brimbal
from conftest import CLOSED

# Enough keys for GDBM to split its buckets, so that the walk crosses many of
# them.  Among them are keys stored from str, keys that differ only after a
# NUL byte, and the empty key.
STORED_KEYS = (
    [b"key%d" % i for i in range(300)]
    + ["text", "\u00e9t\u00e9", "\u20ac\U0001f600"]
    + [b"a", b"a\x00", b"a\x00b", b"\x00", b"\x00\x00", b""]
)


def as_bytes(key):
    return key.encode() if isinstance(key, str) else key


@pytest.fixture
def many(db):
    for key in STORED_KEYS:
        db[key] = b"v"
    return db


@pytest.fixture(params=["open", "closed"])
def any_state(request):
    """Argument refusals come first, so they must not depend on the state."""
    return request.getfixturevalue("populated" if request.param == "open" else "closed")


def walk(database, limit):
    """The keys from firstkey() on; a walk that goes in circles stops at limit."""
    found = []
    key = database.firstkey()
    while key is not None and len(found) < limit:
        found.append(key)
        key = database.nextkey(key)
    return found


def test_empty_database(db):
    first = db.keys()
    assert first == []
    # Each call builds its own list; a caller may change the one it got.
    first.append(b"x")
    assert db.keys() == []
    assert db.keys() is not db.keys()
    assert db.firstkey() is None


def test_keys_lists_every_key_once_as_bytes(many):
    keys = many.keys()
    assert all(type(key) is bytes for key in keys)
    assert len(keys) == len(STORED_KEYS)
    assert set(keys) == {as_bytes(key) for key in STORED_KEYS}


def test_walk_yields_keys_in_the_same_order(many):
    keys = many.keys()
    assert walk(many, limit=len(keys) + 1) == keys
    assert type(many.firstkey()) is bytes
    assert many.nextkey(keys[-1]) is None


@pytest.mark.parametrize(
    "key",
    [b"missing", b"alpha\x00", b"alph", "zz\u00e9", b""],
    ids=["absent", "stored-key-plus-nul", "prefix-of-stored-key", "absent-str", "empty"],
)
def test_nextkey_of_a_key_not_in_the_database_is_none(populated, key):
    assert populated.nextkey(key) is None


class Bytes(bytes):
    pass


class Text(str):
    pass


@pytest.mark.parametrize(
    "convert",
    [
        lambda key: key.decode("utf-8"),
        Bytes,
        lambda key: Text(key.decode("utf-8")),
    ],
    ids=["str", "bytes-subclass", "str-subclass"],
)
def test_nextkey_accepts_every_form_of_a_key(many, convert):
    keys = many.keys()
    for key, successor in zip(keys, keys[1:] + [None]):
        assert many.nextkey(convert(key)) == successor, key


@pytest.mark.parametrize(
    "method, args, kwargs",
    [
        ("keys", (1,), {}),
        ("keys", (), {"x": 1}),
        ("keys", (1,), {"x": 1}),
        ("firstkey", (1,), {}),
        ("firstkey", (), {"x": 1}),
    ],
    ids=["keys-positional", "keys-keyword", "keys-both", "firstkey-positional", "firstkey-keyword"],
)
def test_methods_without_arguments_refuse_them(any_state, method, args, kwargs):
    with pytest.raises(TypeError, match=re.escape(f"{method}() takes no arguments")):
        getattr(any_state, method)(*args, **kwargs)


@pytest.mark.parametrize(
    "args, kwargs, fragment",
    [
        ((), {}, "nextkey()"),
        ((b"a", b"b"), {}, "nextkey()"),
        ((), {"key": b"k"}, "nextkey()"),
        ((b"a",), {"key": b"k"}, "nextkey()"),
        ((1,), {}, "int"),
        ((None,), {}, "None"),
        ((bytearray(b"k"),), {}, "nextkey()"),
        ((memoryview(b"k"),), {}, "nextkey()"),
    ],
    ids=["none", "two", "keyword", "positional-and-keyword", "int", "None", "bytearray", "memoryview"],
)
def test_nextkey_refuses_bad_calls_before_anything_else(any_state, args, kwargs, fragment):
    # The wording is the interpreter's argument parser's own.
    with pytest.raises(TypeError) as caught:
        any_state.nextkey(*args, **kwargs)
    assert fragment in str(caught.value)


def test_nextkey_refuses_str_without_utf8_form(any_state):
    with pytest.raises(UnicodeEncodeError):
        any_state.nextkey("\udc80")


@pytest.mark.parametrize(
    "call",
    [
        lambda d: d.keys(),
        lambda d: d.firstkey(),
        lambda d: d.nextkey(b"key"),
        lambda d: d.nextkey("key"),
        lambda d: d.nextkey(Bytes(b"key")),
    ],
    ids=["keys", "firstkey", "nextkey-bytes", "nextkey-str", "nextkey-bytes-subclass"],
)
def test_closed_database(closed, call):
    with pytest.raises(_brimbal.error, match=re.escape(CLOSED)) as caught:
        call(closed)
    assert caught.type is _brimbal.error


# GDBM keeps lengths in an int: a truncated length could name another key.
@pytest.mark.bigmem
def test_nextkey_refuses_key_longer_than_int(populated, too_long):
    with pytest.raises(OverflowError, match=re.escape("size does not fit in an int")):
        populated.nextkey(too_long)


@pytest.mark.bigmem
def test_nextkey_takes_longest_key(populated, longest):
    assert populated.nextkey(longest) is None
