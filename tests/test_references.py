"""Operations hold no reference to their arguments once they return."""

import sys

import pytest

import _brimbal
import brimbal
from conftest import Exporter

ROUNDS = 50


def fresh(text):
    # Made at run time, so neither interned nor immortal: its count is telling.
    return "".join(["", text]).encode() + b"!"


def attempt(call, *args):
    try:
        call(*args)
    except (LookupError, TypeError, RuntimeError, _brimbal.error):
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


def store_iterating(db, key, value):
    walk = iter(db)
    db[key] = value
    next(walk)


def step_stopped(db, key, value):
    walk = iter(db.items())
    next(walk)
    db[key] = value
    del db[key]
    attempt(next, walk)


# brimbal.Database's own operations, their failures (which go through its
# Python methods) included.
ADAPTER_OPERATIONS = {
    "store": lambda db, key, missing, value: db.__setitem__(key, value),
    "store while iterating": lambda db, key, missing, value: store_iterating(db, key, value),
    "fetch": lambda db, key, missing, value: db[key],
    "fetch missing": lambda db, key, missing, value: attempt(db.__getitem__, missing),
    "contains": lambda db, key, missing, value: key in db,
    "contains buffer": lambda db, key, missing, value: Exporter(missing) in db,
    "delete missing": lambda db, key, missing, value: attempt(db.__delitem__, missing),
    "get": lambda db, key, missing, value: db.get(key, value),
    "get missing": lambda db, key, missing, value: db.get(missing, value),
    "walks": lambda db, key, missing, value: (list(db), list(db.values()), list(db.items())),
    "stopped walk": lambda db, key, missing, value: step_stopped(db, missing, value),
}


@pytest.mark.parametrize("operation", ADAPTER_OPERATIONS.values(), ids=ADAPTER_OPERATIONS.keys())
def test_adapter_releases_arguments(database, operation):
    key, missing, value = fresh("key"), fresh("missing"), fresh("value")
    database[key] = value
    before = [sys.getrefcount(o) for o in (key, missing, value)]
    for _ in range(ROUNDS):
        operation(database, key, missing, value)
    assert [sys.getrefcount(o) for o in (key, missing, value)] == before


def test_adapter_failures_release_arguments(path):
    brimbal.open(path, "c").close()
    key, value = fresh("key"), fresh("value")
    with brimbal.open(path, "r") as reader:
        before = sys.getrefcount(key), sys.getrefcount(value)
        for _ in range(ROUNDS):
            attempt(reader.__setitem__, key, value)
            attempt(reader.__delitem__, key)
        reader._db.close()
        for _ in range(ROUNDS):
            attempt(reader.__getitem__, key)
            attempt(reader.get, key, value)
        assert (sys.getrefcount(key), sys.getrefcount(value)) == before
