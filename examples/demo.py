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
        for n in range(100):
            db[f"scratch{n}"] = b"x" * 100
        print("stored", len(db), "items")
        print("setdefault ->", db.setdefault("colour", "blue"), db.setdefault("colour", "red"))
        print("get        ->", db.get("missing"), db.get("missing", b"fallback"))
        for n in range(100):
            del db[f"scratch{n}"]
        db.reorganize()  # gives the space of the deleted items back to the file system
        print("after deletions", len(db), "items;", "answer" in db, "scratch0" in db)

    # The file name alone opens an existing database for reading only.
    with _brimbal.open(path) as db:
        print("greeting ->", db["greeting"])
        print("keys     ->", sorted(db.keys()))
        # A walk in GDBM's own order, one key at a time.
        key, walked = db.firstkey(), []
        while key is not None:
            walked.append(key)
            key = db.nextkey(key)
        print("walk     ->", len(walked), "keys, the same as keys():", walked == db.keys())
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
