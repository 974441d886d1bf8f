"""A complete mutable mapping over a GDBM file, built on _brimbal.

    with brimbal.open("file.gdbm", "c") as db:
        db["key"] = "value"
        for key, value in db.items():
            ...

A Database is a collections.abc.MutableMapping of bytes to bytes: keys and
values go in as str (stored as UTF-8) or read-only bytes-like objects and
come back as bytes.  It adds what the _brimbal object deliberately lacks
(iteration, items() and values()) and keeps its errors: brimbal.error is
_brimbal.error.
"""

import os
from collections.abc import Buffer, Iterable, Iterator, MutableMapping
from typing import Any, Final, Protocol, Self, TypeAlias, TypeVar, overload

import _brimbal
from _brimbal import error, open_flags

__all__ = ["Database", "error", "open", "open_flags"]

_T = TypeVar("_T")
_MISSING: Final = object()
# What the database takes as a key or a value; what it gives back is bytes.
_Item: TypeAlias = str | Buffer
_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]


class _ItemSource(Protocol):
    """What update() reads as a mapping: keys() and lookup by those keys."""

    def keys(self) -> Iterable[_Item]: ...
    def __getitem__(self, key: Any, /) -> _Item: ...


class Database(MutableMapping[bytes, bytes]):
    """A GDBM database as a mutable mapping of bytes to bytes.

    Database(filename, flags='r', mode=0o666) opens the file as open() does.
    Iteration walks the keys in GDBM's own order, one key at a time, and
    holds no list of them.  Adding or removing a key through this object,
    clear() or reorganize() while one of its iterators (or views'
    iterators) is running makes that iterator's next step raise
    RuntimeError, as a dict does; replacing the value of a key that is
    present does not.  Changes made through another object or process are
    not noticed.  Operations of the _brimbal object (lookups, stores,
    get(), setdefault(), clear()) are atomic; pop(), popitem() and update()
    are made of several of them.
    """

    def __init__(self, filename: _Path, flags: str = "r", mode: int = 0o666) -> None:
        self._db: Final = _brimbal.open(filename, flags, mode)
        self._filename: Final = os.fspath(filename)
        self._closed = False
        # Bumped whenever the set of keys may have changed, so that running
        # iterators can tell; _iterators counts those that may still step.
        self._version = 0
        self._iterators = 0

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<{type(self).__module__}.{type(self).__qualname__} {self._filename!r} {state}>"

    # -- the mapping

    def __getitem__(self, key: _Item) -> bytes:
        return self._db[key]

    def __setitem__(self, key: _Item, value: _Item) -> None:
        added = self._may_add(key)
        self._db[key] = value
        if added:
            self._version += 1

    def __delitem__(self, key: _Item) -> None:
        del self._db[key]
        self._version += 1

    def __contains__(self, key: object) -> bool:
        if isinstance(key, (str, bytes)):
            return key in self._db
        # Other buffers are looked up, so that `in` agrees with db[key].
        return super().__contains__(key)

    def __len__(self) -> int:
        return len(self._db)

    def __bool__(self) -> bool:
        # One key, where len() would count them all.
        return bool(self._db)

    def __iter__(self) -> Iterator[bytes]:
        return _KeyIterator(self)

    @overload
    def get(self, key: _Item, default: None = None, /) -> bytes | None: ...
    @overload
    def get(self, key: _Item, default: bytes, /) -> bytes: ...
    @overload
    def get(self, key: _Item, default: _T, /) -> bytes | _T: ...
    def get(self, key: _Item, default: object = None, /) -> object:
        return self._db.get(key, default)

    def setdefault(self, key: _Item, default: _Item | None = None, /) -> bytes:
        """Return the value of key, first storing default if key is missing.

        The lookup and the store are one atomic step.  The result is what
        the database holds, as bytes; a missing key without a default
        raises TypeError, since None cannot be stored.
        """
        added = self._may_add(key)
        value = self._db.setdefault(key, default)
        if added:
            self._version += 1
        return value

    @overload
    def pop(self, key: _Item, /) -> bytes: ...
    @overload
    def pop(self, key: _Item, default: bytes, /) -> bytes: ...
    @overload
    def pop(self, key: _Item, default: _T, /) -> bytes | _T: ...
    def pop(self, key: _Item, default: object = _MISSING, /) -> object:
        """Remove key and return its value, or default if key is missing."""
        try:
            value = self._db[key]
        except KeyError:
            if default is _MISSING:
                raise
            return default
        del self[key]
        return value

    def popitem(self) -> tuple[bytes, bytes]:
        """Remove and return the item of the first key in GDBM's order."""
        key = self._db.firstkey()
        if key is None:
            raise KeyError("popitem(): database is empty")
        value = self._db[key]
        del self[key]
        return key, value

    @overload
    def update(self, other: _ItemSource, /, **items: _Item) -> None: ...
    @overload
    def update(self, other: Iterable[tuple[_Item, _Item]], /, **items: _Item) -> None: ...
    @overload
    def update(self, /, **items: _Item) -> None: ...
    def update(self, other: Any = (), /, **items: _Item) -> None:
        """Store the items of a mapping or of an iterable of pairs, then those given by name."""
        super().update(other, **items)

    def clear(self) -> None:
        """Remove every item, in one atomic step."""
        try:
            self._db.clear()
        finally:
            # Items deleted before a failure stay deleted.
            self._version += 1

    # -- the database

    def sync(self) -> None:
        """Flush the database to the disk file."""
        self._db.sync()

    def reorganize(self) -> None:
        """Compact the file, which moves the keys GDBM's walk passes through."""
        self._db.reorganize()
        self._version += 1

    def close(self) -> None:
        """Close the database; closing again does nothing."""
        self._db.close()
        self._closed = True

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *args: object) -> None:
        self.close()

    def _may_add(self, key: _Item) -> bool:
        """Whether storing key may add it, as far as a running iterator cares."""
        if not self._iterators:
            return False
        try:
            return key not in self
        except Exception:
            # The store reports what is wrong with the key; should it pass
            # all the same, the iterators are told.
            return True


class _KeyIterator(Iterator[bytes]):
    """The keys of a Database, walked with firstkey() and nextkey()."""

    # Whether this iterator is one of the database's _iterators; a class
    # default, so that __del__ finds it even if __init__ failed.
    _counted = False

    def __init__(self, database: Database) -> None:
        self._database = database
        self._version = database._version
        self._key: bytes | None = None
        self._done = False
        database._iterators += 1
        self._counted = True

    def __next__(self) -> bytes:
        if self._done:
            raise StopIteration
        database = self._database
        # Once raised, raised at every later step too, as a dict's iterator does.
        if database._version != self._version:
            self._release()
            raise RuntimeError("database changed during iteration")
        if self._key is None:
            key = database._db.firstkey()
        else:
            key = database._db.nextkey(self._key)
        if key is None:
            self._done = True
            self._release()
            raise StopIteration
        self._key = key
        return key

    def __del__(self) -> None:
        self._release()

    def _release(self) -> None:
        if self._counted:
            self._counted = False
            self._database._iterators -= 1


def open(filename: _Path, flags: str = "r", mode: int = 0o666) -> Database:
    """Open a GDBM database as a Database; the arguments are those of _brimbal.open()."""
    return Database(filename, flags, mode)
