"""Typed use of _brimbal and brimbal.

mypy --strict accepts this file as it is (tools/typecheck), and it runs.
The calls in refused() carry the error that mypy must report for them;
with --warn-unused-ignores an error that goes missing fails the check.
"""

import os
import shelve
import tempfile
from collections.abc import MutableMapping
from typing import assert_type

import _brimbal
import brimbal


def raw(path: str) -> None:
    with _brimbal.open(path, "c", 0o600) as db:
        assert_type(db, "_brimbal.gdbm")
        db["text"] = "stored as UTF-8"
        db[b"bytes"] = b"bytes as they are"
        assert_type(db["text"], bytes)
        # Membership takes str or bytes; type checkers must not reject it.
        present = "text" in db and b"bytes" in db
        assert_type(present, bool)
        assert_type(len(db), int)
        assert_type(db.get("text"), bytes | None)
        assert_type(db.get("missing", 0), bytes | int)
        assert_type(db.setdefault("new", b"default"), bytes)
        assert_type(db.keys(), list[bytes])
        key = db.firstkey()
        while key is not None:
            assert_type(key, bytes)
            key = db.nextkey(key)
        del db["new"]
        db.sync()
        db.reorganize()
    try:
        db.close()
        db["text"]
    except _brimbal.error as caught:
        assert_type(caught, _brimbal.error)
        assert isinstance(caught, OSError)
    assert_type(_brimbal.open_flags, str)
    assert_type(_brimbal._GDBM_VERSION, tuple[int, int, int])


def adapter(path: str) -> None:
    with brimbal.open(path, "c") as db:
        assert_type(db, brimbal.Database)
        mapping: MutableMapping[bytes, bytes] = db
        mapping[b"a"] = b"1"
        db["b"] = "2"
        db.update({"c": "3"}, d=b"4")
        db.update([(b"e", b"5")])
        for key, value in db.items():
            assert_type(key, bytes)
            assert_type(value, bytes)
        assert_type(list(db), list[bytes])
        assert_type(db.get("a"), bytes | None)
        assert_type(db.get("a", b""), bytes)
        assert_type(db.pop("e"), bytes)
        assert_type(db.popitem(), tuple[bytes, bytes])
        assert_type(db.setdefault("f", "6"), bytes)
        # The keys are bytes, so mypy's strict equality check refuses a
        # str on the left of `in` here, though the adapter takes it.
        assert b"f" in db
    # A Shelf needs a MutableMapping of bytes, which the adapter is.
    shelf: shelve.Shelf[object] = shelve.Shelf(brimbal.open(path, "w"))
    with shelf:
        shelf["object"] = {"any": ["picklable", "value"]}


def refused(db: "_brimbal.gdbm", adapted: brimbal.Database, path: str) -> None:
    db[1]  # type: ignore[index]
    db["key"] = None  # type: ignore[assignment]
    1 in db  # type: ignore[operator]
    db.items()  # type: ignore[attr-defined]
    iter(db)  # type: ignore[call-overload]
    db.keys(1)  # type: ignore[call-arg]
    db.get(key="k")  # type: ignore[call-overload]
    _brimbal.open(path, flags="c")  # type: ignore[call-arg]
    # The raw object has no iteration, so it is no MutableMapping, though a
    # Shelf over it works at run time (it lists keys through keys()).
    shelve.Shelf(db)  # type: ignore[arg-type]
    adapted[1] = b""  # type: ignore[index]


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as folder:
        raw(os.path.join(folder, "raw.gdbm"))
        adapter(os.path.join(folder, "adapted.gdbm"))
    print("typed example ran")
