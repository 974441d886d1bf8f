"""shelve.Shelf keeps pickled objects in a database, raw or adapted.

A Shelf lists its keys through the keys() of what it wraps, so the raw
object, which has no iteration, serves as well as the adapter.
"""

import dataclasses
import shelve

import pytest

import _brimbal
import brimbal


@dataclasses.dataclass
class Point:
    x: int
    y: int


OBJECTS = {
    "numbers": [1, 2.5, 3 + 4j, 10**30],
    "nested": {"list": [1, [2, (3, {4})]], "none": None, "bytes": b"\x00\xff"},
    "point": Point(1, 2),
    "é text": "héllo",
}

OPENERS = {"raw": _brimbal.open, "adapter": brimbal.open}


@pytest.mark.parametrize("reader", OPENERS.values(), ids=[f"read {n}" for n in OPENERS])
@pytest.mark.parametrize("writer", OPENERS.values(), ids=[f"write {n}" for n in OPENERS])
def test_objects_survive_a_reopen(path, writer, reader):
    with shelve.Shelf(writer(path, "c")) as shelf:
        shelf.update(OBJECTS)
    with shelve.Shelf(reader(path, "r")) as shelf:
        assert dict(shelf) == OBJECTS
        assert sorted(shelf) == sorted(OBJECTS)
        assert len(shelf) == len(OBJECTS)
        assert "point" in shelf and "missing" not in shelf
        assert shelf.get("missing") is None
    # The keys are the UTF-8 of the names; the values are pickles.
    with _brimbal.open(path) as raw:
        assert "é text".encode() in raw


@pytest.mark.parametrize("opener", OPENERS.values(), ids=OPENERS.keys())
def test_every_mapping_method_of_a_shelf(path, opener):
    with shelve.Shelf(opener(path, "c")) as shelf:
        shelf.update(OBJECTS)
        assert sorted(shelf.keys()) == sorted(OBJECTS)
        assert dict(shelf.items()) == OBJECTS
        assert Point(1, 2) in list(shelf.values())
        assert shelf.pop("point") == Point(1, 2)
        key, value = shelf.popitem()
        assert OBJECTS[key] == value
        assert shelf.setdefault("new", [1]) == [1]
        del shelf["new"]
        shelf.sync()
        shelf.clear()
        assert len(shelf) == 0 and list(shelf) == []


@pytest.mark.parametrize("opener", OPENERS.values(), ids=OPENERS.keys())
def test_writeback_stores_changed_objects_on_close(path, opener):
    with shelve.Shelf(opener(path, "c"), writeback=True) as shelf:
        shelf["list"] = []
        shelf["list"].append("kept")
    with shelve.Shelf(opener(path, "r")) as shelf:
        assert shelf["list"] == ["kept"]
        # Without writeback, a change to a fetched object is not stored.
        shelf["list"].append("lost")
        assert shelf["list"] == ["kept"]


@pytest.mark.parametrize("opener", OPENERS.values(), ids=OPENERS.keys())
def test_closing_the_shelf_closes_the_database(path, opener):
    db = opener(path, "c")
    shelf = shelve.Shelf(db)
    shelf["key"] = "value"
    shelf.close()
    with pytest.raises(_brimbal.error):
        len(db)
    with pytest.raises(ValueError):
        shelf["key"]


def test_open_shelf_in_one_call(path):
    with brimbal.open_shelf(path) as shelf:
        shelf.update(OBJECTS)
    with brimbal.open_shelf(path, "r", cache_size=8) as shelf:
        assert dict(shelf) == OBJECTS
        with pytest.raises(brimbal.error, match="open for reading only"):
            shelf["more"] = 1
    with brimbal.open_shelf(path, "w", writeback=True, protocol=2) as shelf:
        shelf["nested"]["none"] = "changed"
    with brimbal.open_shelf(path, "r") as shelf:
        assert shelf["nested"]["none"] == "changed"
    with pytest.raises(TypeError, match="writeback must be True or False"):
        brimbal.open_shelf(path, writeback="yes")
