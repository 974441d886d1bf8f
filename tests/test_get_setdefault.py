
import pytest

import _brimbal
from conftest import CLOSED, INDICES, ITEMS, TOO_LONG, Exporter, exactly


# --- get -----------------------------------------------------------------------


def test_get_missing_key(populated):
    default = object()
    assert populated.get(b"missing") is None
    assert populated.get(b"missing", default) is default
    assert populated.get("missing", None) is None


@pytest.mark.parametrize(
    "key", [b"alpha", "alpha", Exporter(b"alpha")], ids=["bytes", "str", "exporter"]
)
def test_get_present_key_ignores_default(populated, key):
    value = populated.get(key, object())
    assert type(value) is bytes
    assert value == ITEMS[b"alpha"]


def test_get_finds_empty_value_and_str_keys_by_utf8(db):
    db[b"empty"] = b""
    db["é"] = b"1"
    assert db.get(b"empty", b"default") == b""
    assert db.get(b"\xc3\xa9") == b"1"


@pytest.mark.parametrize(
    "key, error",
    [(1, TypeError), (bytearray(b"alpha"), TypeError), ("\ud800", UnicodeEncodeError)],
    ids=["int", "bytearray", "lone-surrogate"],
)
def test_get_refused_key_is_not_turned_into_default(populated, key, error):
    with pytest.raises(error):
        populated.get(key, b"default")


def test_get_on_closed_object_raises_not_defaults(closed):
    with pytest.raises(_brimbal.error, match=exactly(CLOSED)):
        closed.get(b"key", b"default")
    with pytest.raises(_brimbal.error, match=exactly(CLOSED)):
        closed.get(b"missing")


# --- Argument handling, shared by both -----------------------------------------


@pytest.mark.parametrize("method", ["get", "setdefault"])
@pytest.mark.parametrize(
    "args, message",
    [
        ((), "{} expected at least 1 argument, got 0"),
        ((b"key", b"default", b"extra"), "{} expected at most 2 arguments, got 3"),
    ],
    ids=["none", "three"],
)
def test_argument_count(closed, method, args, message):
    # Counted before anything else, so even a closed object reports them.
    with pytest.raises(TypeError, match=exactly(message.format(method))):
        getattr(closed, method)(*args)


@pytest.mark.parametrize("method", ["get", "setdefault"])
def test_default_by_keyword_is_refused(db, method):
    with pytest.raises(TypeError):
        getattr(db, method)(b"key", default=b"value")
    assert b"key" not in db


# --- setdefault ---------------------------------------------------------------


@pytest.mark.parametrize("default", [None, 1, b"other"], ids=["none", "int", "bytes"])
def test_setdefault_present_key_returns_stored_value(populated, default):
    assert populated.setdefault(b"alpha", default) == ITEMS[b"alpha"]
    assert populated[b"alpha"] == ITEMS[b"alpha"]


@pytest.mark.parametrize(
    "key, default, stored",
    [
        (b"new", "é", b"\xc3\xa9"),
        ("new", b"value", b"value"),
        (Exporter(b"new"), Exporter(b"value"), b"value"),
        (b"new", b"", b""),
    ],
    ids=["str-default", "str-key", "exporters", "empty"],
)
def test_setdefault_missing_key_stores_and_returns_what_is_stored(db, key, default, stored):
    result = db.setdefault(key, default)
    assert type(result) is bytes
    assert result == stored
    assert db[b"new"] == stored


def test_setdefault_str_and_utf8_bytes_are_one_key(db):
    assert db.setdefault("é", b"1") == b"1"
    assert db.setdefault(b"\xc3\xa9", b"2") == b"1"
    assert len(db) == 1


@pytest.mark.parametrize(
    "default", [None, 1, bytearray(b"v"), "\ud800"], ids=["none", "int", "bytearray", "lone-surrogate"]
)
def test_setdefault_refused_default_stores_nothing(db, default):
    args = (b"key",) if default is None else (b"key", default)
    with pytest.raises(TypeError, match=exactly(INDICES)):
        db.setdefault(*args)
    assert b"key" not in db
    assert len(db) == 0


@pytest.mark.parametrize(
    "key, error",
    [(1, TypeError), (bytearray(b"key"), TypeError), ("\ud800", UnicodeEncodeError)],
    ids=["int", "bytearray", "lone-surrogate"],
)
def test_setdefault_refused_key_stores_nothing(db, key, error):
    with pytest.raises(error) as info:
        db.setdefault(key, b"value")
    # The lookup's own error, not the store's.
    assert str(info.value) != INDICES
    assert len(db) == 0


def test_setdefault_on_closed_object(closed):
    with pytest.raises(_brimbal.error, match=exactly(CLOSED)):
        closed.setdefault(b"missing", b"value")


def test_setdefault_on_read_only_database(readonly):
    assert readonly.setdefault(b"alpha", b"other") == ITEMS[b"alpha"]
    with pytest.raises(_brimbal.error, match=exactly("Reader can't store")):
        readonly.setdefault(b"new", b"value")
    assert b"new" not in readonly
    assert len(readonly) == len(ITEMS)


def test_setdefault_store_is_counted(populated):
    assert len(populated) == len(ITEMS)
    populated.setdefault(b"new", b"value")
    assert len(populated) == len(ITEMS) + 1


# --- Lengths that GDBM's int cannot hold --------------------------------------


@pytest.mark.bigmem
def test_over_long_key(populated, too_long):
    with pytest.raises(OverflowError, match=exactly(TOO_LONG)):
        populated.get(too_long, b"default")
    with pytest.raises(OverflowError, match=exactly(TOO_LONG)):
        populated.setdefault(too_long, b"value")
    assert len(populated) == len(ITEMS)


@pytest.mark.bigmem
def test_setdefault_over_long_default_stores_nothing(populated, too_long):
    with pytest.raises(OverflowError, match=exactly(TOO_LONG)):
        populated.setdefault(b"new", too_long)
    assert b"new" not in populated
