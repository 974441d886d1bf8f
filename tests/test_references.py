"""Operations hold no reference to their arguments once they return."""

import sys

import pytest

import _brimbal

ROUNDS = 50


def fresh(text):
    # Made at run time, so neither interned nor immortal: its count is telling.
    return "".join(["", text]).encode() + b"!"


def attempt(call, *args):
    try:
        call(*args)
    except (LookupError, TypeError, _brimbal.error):
        pass


OPERATIONS = {
    "store": lambda db, key, missing, value: db.__setitem__(key, value),
    "fetch": lambda db, key, missing, value: attempt(db.__getitem__, key),
    "fetch missing": lambda db, key, missing, value: attempt(db.__getitem__, missing),
    "contains": lambda db, key, missing, value: key in db,
    "delete missing": lambda db, key, missing, value: attempt(db.__delitem__, missing),
    "get": lambda db, key, missing, value: db.get(key, value),
    "get missing": lambda db, key, missing, value: db.get(missing, value),
    "setdefault": lambda db, key, missing, value: db.setdefault(key, value),
    "setdefault refused": lambda db, key, missing, value: attempt(db.setdefault, missing, None),
    "nextkey": lambda db, key, missing, value: db.nextkey(key),
    "nextkey refused": lambda db, key, missing, value: attempt(db.nextkey, key, value),
}


@pytest.mark.parametrize("operation", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_arguments_released(db, operation):
    key, missing, value = fresh("key"), fresh("missing"), fresh("value")
    db[key] = value
    before = [sys.getrefcount(o) for o in (key, missing, value)]
    for _ in range(ROUNDS):
        operation(db, key, missing, value)
    assert [sys.getrefcount(o) for o in (key, missing, value)] == before


def test_closed_error_releases_arguments(closed):
    key, value = fresh("key"), fresh("value")
    before = sys.getrefcount(key), sys.getrefcount(value)
    for _ in range(ROUNDS):
        attempt(closed.__setitem__, key, value)
        attempt(closed.get, key, value)
    assert (sys.getrefcount(key), sys.getrefcount(value)) == before


def test_objects_release_their_type(path):
    database_type = type(_brimbal.open(path, "c"))
    before = sys.getrefcount(database_type)
    for _ in range(ROUNDS):
        _brimbal.open(path, "r").close()
        attempt(_brimbal.open, path + ".missing")
    assert sys.getrefcount(database_type) == before
