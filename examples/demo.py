"""A short tour of _brimbal: create a database, reopen it, see its errors."""

import os
import tempfile

import _brimbal

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "demo.gdbm")

    # 'c' creates the file; values come back as bytes, str is stored as UTF-8.
    with _brimbal.open(path, "c") as db:
        db["greeting"] = "héllo"
        db[b"answer"] = b"42"
        print("stored", len(db), "items")

    # The file name alone opens an existing database for reading only.
    with _brimbal.open(path) as db:
        print("greeting ->", db["greeting"])
        print("keys     ->", sorted(db.keys()))
        try:
            db["new"] = "value"
        except _brimbal.error as exc:
            print("read-only store raises:", exc)

    try:
        _brimbal.open(path, "x")
    except _brimbal.error as exc:
        print("bad flag raises:", exc)

    try:
        _brimbal.open(os.path.join(folder, "missing.gdbm"))
    except _brimbal.error as exc:
        print("missing file raises: errno", exc.errno, "-", exc.strerror)

    db = _brimbal.open(path)
    db.close()
    try:
        db["greeting"]
    except _brimbal.error as exc:
        print("after close:", exc)
