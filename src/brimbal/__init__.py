"""A complete mutable mapping over a GDBM file, built on _brimbal.

    with brimbal.open("file.gdbm", "c") as db:
        db["key"] = "value"
        for key, value in db.items():
            ...

A Database is a collections.abc.MutableMapping of bytes to bytes: keys and
values go in as str (stored as UTF-8) or read-only bytes-like objects and
come back as bytes.  It adds what the _brimbal object deliberately lacks
(iteration, items() and values()) and keeps its errors: brimbal.error is
_brimbal.error.  brimbal.open() also takes GDBM's open options (block size,
cache size, memory mapping, waiting for a lock, ...), and a Database offers
what GDBM reports of the open file; a plain _brimbal object gets all of it
when wrapped, as Database(db).  With crash_tolerance=True (on XFS or Btrfs)
every completed sync() is a commit point, and restore() brings a file back
to its last one after a crash; recover() repairs a damaged file and check()
reports on one without changing it.  Database.dump() and Database.load()
write and read GDBM's dump formats, and brimbal.load() makes a database
from a dump; brimbal.open_shelf() opens a shelve.Shelf over one in a call;
`python -m brimbal` is the command line.

Options outside what GDBM handles raise ValueError naming the bounds, and
errors name the file, the reason and what to do next.  A Database left
open closes itself when collected, with a ResourceWarning.
"""

import builtins
import contextlib
import dataclasses
import errno as _errno
import fcntl
import grp
import operator
import os
import pwd
import secrets
import shelve
import struct
import warnings
from collections.abc import (Buffer, Callable, ItemsView, Iterable, Iterator, KeysView,
                             MutableMapping, ValuesView)
from typing import Any, Final, Literal, Protocol, Self, TypeAlias, TypeVar, overload

import _brimbal
from _brimbal import error, open_flags

from . import _native

# open() is brimbal's own here.
_open_file: Final = builtins.open

__all__ = ["CheckReport", "Database", "RecoveryReport", "Restored", "check", "error", "load",
           "open", "open_flags", "open_shelf", "recover", "restore"]

_T = TypeVar("_T")
_MISSING: Final = object()
# What the database takes as a key or a value; what it gives back is bytes.
_Item: TypeAlias = str | Buffer
_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]


class _ItemSource(Protocol):
    """What update() reads as a mapping: keys() and lookup by those keys."""

    def keys(self) -> Iterable[_Item]: ...
    def __getitem__(self, key: Any, /) -> _Item: ...


# GDBM's open flags for each letter of a flag string.
_OPEN_MODES: Final = {"r": _native.READER, "w": _native.WRITER, "c": _native.WRCREAT,
                      "n": _native.NEWDB}
_MODIFIERS: Final = {"f": 0, "s": _native.SYNC, "u": _native.NOLOCK}
# What GDBM_GETFLAGS may report, by the names Database.flags gives them.
_FLAG_NAMES: Final = {"sync": _native.SYNC, "nolock": _native.NOLOCK, "nommap": _native.NOMMAP,
                      "preread": _native.PREREAD}
_ACCESS_NAMES: Final = {_native.READER: "reader", _native.WRITER: "writer",
                        _native.WRCREAT: "writer", _native.NEWDB: "writer"}


def _parse_flags(flags: str) -> int:
    """GDBM's open flags for a flag string, refused as _brimbal.open refuses it."""
    if not isinstance(flags, str):
        raise TypeError(f"open() argument 2 must be str, not {type(flags).__name__}")
    if "\0" in flags:
        raise ValueError("embedded null character")
    if not flags or flags[0] not in _OPEN_MODES:
        raise error("First flag must be one of 'r', 'w', 'c' or 'n'")
    result = _OPEN_MODES[flags[0]]
    for letter in flags[1:]:
        if letter not in _MODIFIERS:
            raise error(f"Flag '{letter}' is not supported.")
        result |= _MODIFIERS[letter]
    return result


# What GDBM 1.26 handles, found by trying it: a block size above 2**28
# rounds up to 2**29, whose file GDBM then reads back as damaged; a cache
# of more than 2**31 buckets crashes the process in GDBM's bucket split
# (up to 2**31 GDBM either takes it or answers ENOMEM).
_BLOCK_SIZE_RANGE: Final = (512, 2**28)
_CACHE_SIZE_RANGE: Final = (1, 2**31)
_MAP_SIZE_RANGE: Final = (0, 2**63 - 1)
# The permission bits a new file may get (GDBM would also set the
# set-user-ID, set-group-ID and sticky bits).
_MODE_RANGE: Final = (0, 0o777)


def _integer(name: str, value: object) -> int:
    """value as an int, refusing bools and what is no integer with TypeError."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__} "
                        f"('{type(value).__name__}' object cannot be interpreted as an integer)"
                        ) from None


def _in_range(name: str, value: object, bounds: tuple[int, int | None]) -> int:
    """value as an int within bounds (an upper bound of None is none)."""
    number = _integer(name, value)
    low, high = bounds
    if number < low or (high is not None and number > high):
        if high is None:
            raise ValueError(f"{name} must be at least {low}, not {number}")
        raise ValueError(f"{name} must be at least {low} and at most {high}, not {number}")
    return number


def _switch(name: str, value: object) -> bool:
    """value, which must be a bool: a string such as "no" would be true."""
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be True or False, not {type(value).__name__}")
    return value


def _checked_mode(mode: object) -> int:
    number = _integer("mode", mode)
    if not _MODE_RANGE[0] <= number <= _MODE_RANGE[1]:
        raise ValueError(f"mode must be permission bits from 0 to 0o777, not {number:#o}"
                         if number >= 0 else f"mode must be permission bits from 0 to 0o777, "
                         f"not {number}")
    return number


def _optional_int(name: str, value: int | None, minimum: int,
                  maximum: int | None = None) -> int:
    """An option's value for the native call: -1 for None, else within bounds."""
    if value is None:
        return -1
    return _in_range(name, value, (minimum, maximum))


def _seconds(name: str, value: object) -> float:
    """A number of seconds >= 0, refusing strings and bools with TypeError."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")
    seconds = float(value)
    if not seconds >= 0:
        raise ValueError(f"{name} must be a number of seconds >= 0, not {value!r}")
    return seconds


# GDBM's reasons for refusing a file that is not in its format, and for
# one whose structure it finds broken.
_NOT_GDBM: Final = frozenset({"Bad magic number", "Byte-swapped file",
                              "File header assumes wrong off_t size"})
_DAMAGE: Final = frozenset({
    "Malformed data", "Unexpected end of file", "Database needs recovery",
    "Bucket directory overflow", "Malformed bucket header", "Malformed database file header",
    "Malformed avail_block", "Malformed hash table", "Invalid directory entry",
    "Bucket cache corrupted", "Malformed bucket hash entry"})


def _explained(e: error, filename: _Path, *, writer: bool = False,
               waited: bool = False) -> error:
    """e with a message that names filename, says what is wrong with it and
    what to do next, and keeps e's errno; e itself where it is already
    explained or none of these cases fits."""
    name = os.fsdecode(filename)
    code = e.errno
    if code is not None:
        # A system error as it came, or one already explained.
        if e.strerror != os.strerror(code):
            return e
        if code == _errno.EAGAIN or (code == _errno.EACCES and os.access(
                name, os.R_OK | (os.W_OK if writer else 0))):
            if waited:
                return error(code, f"{e.strerror}: still locked by another open of the file, "
                             "in this process or another, after lock_timeout (close that "
                             "one, or give a longer lock_timeout)", name)
            return error(code, f"{e.strerror}: locked by another open of the file, in this "
                         "process or another (close that one, or wait for it with "
                         "lock_timeout=SECONDS)", name)
        if code == _errno.ENOENT and os.path.isdir(os.path.dirname(os.path.abspath(name))):
            return error(code, f"{e.strerror} (open it with flags 'c' to create it)", name)
        return e
    reason = str(e)
    if reason in _NOT_GDBM | _DAMAGE and os.path.isfile(name) and not _is_database(name):
        return error(f"{name} is not a GDBM database ({reason}): if it is a dump, "
                     "make a database of it with brimbal.load()")
    if reason in _NOT_GDBM:
        return error(f"{name} is not a GDBM database of this machine ({reason}): "
                     "dump it where it was made and load the dump here with brimbal.load()")
    if reason in _DAMAGE:
        return error(f"{name} is damaged ({reason}): brimbal.check() tells how, "
                     "brimbal.recover() rebuilds it from what is left")
    return e


def _folder_explained(e: error | OSError, filename: _Path, what: str) -> error | OSError:
    """e, or where the folder of filename refuses a new file, an error that says so."""
    name = os.fsdecode(filename)
    folder = os.path.dirname(os.path.abspath(name))
    if e.errno in (_errno.EACCES, _errno.EPERM, _errno.EROFS) and not os.access(
            folder, os.W_OK | os.X_OK):
        return error(e.errno, f"{os.strerror(e.errno)}: cannot create a file in {folder}, "
                     f"which {what} needs beside the file (make the folder writable, or work "
                     "on a copy of the file in a folder that is)", name)
    return e


def _exists(target: str | bytes) -> error:
    return error(_errno.EEXIST, f"{os.strerror(_errno.EEXIST)} (pass overwrite=True to "
                 "replace it)", target)


def _open_explained(filename: _Path, opener: "Callable[[], _brimbal.gdbm]", open_flags: int,
                    waited: bool) -> "_brimbal.gdbm":
    try:
        return opener()
    except error as e:
        raise _explained(e, filename, writer=open_flags & 7 != _native.READER,
                         waited=waited) from None


def _open_native(
    filename: _Path,
    flags: str,
    mode: int,
    *,
    block_size: int | None,
    cache_size: int | None,
    mmap: bool | None,
    map_size: int | None,
    preread: bool,
    extra_checks: bool,
    numsync: bool,
    lock_timeout: float | None,
) -> "_brimbal.gdbm":
    """Open through the companion module, with GDBM's open options."""
    open_flags = _parse_flags(flags)
    if _switch("preread", preread):
        open_flags |= _native.PREREAD
    if _switch("extra_checks", extra_checks):
        open_flags |= _native.XVERIFY
    if _switch("numsync", numsync):
        open_flags |= _native.NUMSYNC
    if mmap is not None:
        _switch("mmap", mmap)
    timeout = -1.0 if lock_timeout is None else _seconds("lock_timeout", lock_timeout)
    block = max(_optional_int("block_size", block_size, *_BLOCK_SIZE_RANGE), 0)
    cache = _optional_int("cache_size", cache_size, *_CACHE_SIZE_RANGE)
    limit = _optional_int("map_size", map_size, *_MAP_SIZE_RANGE)
    db = _open_explained(filename, lambda: _native.open(
        filename, open_flags, _checked_mode(mode), block, cache,
        -1 if mmap is None else int(mmap), limit, timeout), open_flags, lock_timeout is not None)
    if numsync and _native.properties(db)[3] != _native.NUMSYNC:
        # A writer converts the file as it opens; a reader cannot.
        db.close()
        name = os.fsdecode(filename)
        raise error(f"{name} is in GDBM's standard format, and numsync=True would convert "
                    "it, which a reader cannot do: open it with 'w' to convert it, or "
                    "without numsync to read it")
    return db


class Database(_native.DatabaseBase, MutableMapping[bytes, bytes]):
    """A GDBM database as a mutable mapping of bytes to bytes.

    Database(filename, flags='r', mode=0o666, **options) opens the file as
    open() does; Database(db) wraps a database object of _brimbal's, which
    it then owns (closing one closes both).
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

    def __init__(
        self,
        filename: "_Path | _brimbal.gdbm",
        flags: str = "r",
        mode: int = 0o666,
        **options: Any,
    ) -> None:
        db: _brimbal.gdbm
        tolerance = options.pop("crash_tolerance", False)
        if isinstance(tolerance, str):
            if tolerance != "copy":
                raise ValueError(f"crash_tolerance must be True, False or 'copy', not "
                                 f"{tolerance!r}")
        elif not isinstance(tolerance, bool):
            raise TypeError("crash_tolerance must be True, False or 'copy', not "
                            f"{type(tolerance).__name__}")
        crash_tolerant = bool(tolerance)
        discard = _switch("discard_snapshots", options.pop("discard_snapshots", False))
        # The snapshots' names while crash tolerance is on, else None.
        self._snapshots: tuple[str, str] | None = None
        # The snapshots' descriptors where this object makes them by copying
        # the file, else None (GDBM makes reflink ones itself).
        self._copies: _CopySnapshots | None = None
        # The errno of the first failed write with crash tolerance on, which
        # parked the snapshots and ended the commits of this object.
        self._failure: int | None = None
        if not isinstance(filename, (str, bytes, os.PathLike)):
            if options or crash_tolerant or discard:
                raise TypeError("options are given only when opening a file")
            db = filename
            try:
                name: str | bytes = _native.properties(db)[5]
            except TypeError:
                raise TypeError("filename must be a path (str, bytes or os.PathLike) or a "
                                f"_brimbal database object, not {type(filename).__name__}"
                                ) from None
            self._reader = _native.properties(db)[4] & 7 == _native.READER
        elif crash_tolerant:
            db, self._snapshots, self._copies = _open_crash_tolerant(
                filename, flags, mode, {**_NO_OPTIONS, **_checked(options)}, discard,
                copy=tolerance == "copy")
            name = os.fspath(filename)
        else:
            # Flags that the open refuses are left for it to refuse.
            writer = isinstance(flags, str) and flags[:1] in ("w", "c", "n")
            if writer and flags.startswith("n") and not discard:
                # "n" empties the file at once: refuse before it does.
                _refuse_if_awaiting_restore(filename, False)
            if options:
                db = _open_native(filename, flags, mode, **{**_NO_OPTIONS, **_checked(options)})
            else:
                _checked_mode(mode)
                db = _open_explained(filename, lambda: _brimbal.open(filename, flags, mode),
                                     _parse_flags(flags), False)
            if writer:
                # Under the writer's lock, so that no crash-tolerant writer
                # comes and goes between the look and the open.
                try:
                    _refuse_if_awaiting_restore(filename, discard)
                except BaseException:
                    db.close()
                    raise
            name = os.fspath(filename)
        if isinstance(filename, (str, bytes, os.PathLike)):
            self._reader = _parse_flags(flags) & 7 == _native.READER
        self._db = db
        self._filename: Final = name
        self._closed = False
        # Bumped whenever the set of keys may have changed, so that running
        # iterators can tell; _iterators counts those that may still step.
        self._version = 0
        self._iterators = 0
        # What dump() or load() is doing while it runs ("dumped", "loaded"),
        # else None: changes through this object then raise error.
        self._busy: str | None = None

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<{type(self).__module__}.{type(self).__qualname__} {self._filename!r} {state}>"

    # -- the mapping
    # Lookups, stores, deletions, `in`, get() and iteration are DatabaseBase's,
    # which calls the _brimbal object's own slots and comes back here only on
    # a failure (_failed, _explain, _write_failed), for a store while an
    # iterator runs (_may_add) and for a change while dump() or load() runs.

    def __len__(self) -> int:
        try:
            return len(self._db)
        except error as e:
            raise self._explain(e) from None

    def __bool__(self) -> bool:
        # One key, where len() would count them all.
        return bool(self._db)

    def keys(self) -> KeysView[bytes]:
        return _Keys(self)

    def values(self) -> ValuesView[bytes]:
        return _Values(self)

    def items(self) -> ItemsView[bytes, bytes]:
        return _Items(self)

    def setdefault(self, key: _Item, default: _Item | None = None, /) -> bytes:
        """Return the value of key, first storing default if key is missing.

        The lookup and the store are one atomic step.  The result is what
        the database holds, as bytes; a missing key without a default
        raises TypeError, since None cannot be stored.
        """
        added = self._may_add(key)
        try:
            value = self._db.setdefault(key, default)
            if added:
                self._version += 1
            if self._snapshots is not None:
                _native.raise_if_damaged(self._db)
        except BaseException as e:
            self._failed(e)
            raise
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
            value = self[key]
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
        value = self[key]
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
        if self._busy:
            self._refuse_change()
        try:
            self._db.clear()
            if self._snapshots is not None:
                _native.raise_if_damaged(self._db)
        except BaseException as e:
            explained = self._write_failed(e, "clear")
            if explained is e:
                raise
            raise explained from None
        finally:
            # Items deleted before a failure stay deleted.
            self._version += 1

    # -- the database

    def sync(self) -> None:
        """Flush the database to the disk file.

        With crash tolerance on, a sync() that returns is a commit point.
        Once a write or a sync() has failed (a full disk), the last commit
        stays the snapshot to restore, however this object ends, and every
        later sync() raises error with that failure's errno: GDBM would
        take its next snapshot over the last good one, and a second failure
        would leave none.  Close the database, then restore() it.
        """
        if self._failure is not None:
            raise error(self._failure, "an earlier write failed, which ended this database's "
                        f"commits: close it and call brimbal.restore({self._filename!r})")
        try:
            self._sync_and_snapshot()
            if self._snapshots is not None:
                _native.raise_if_damaged(self._db)
        except BaseException as e:
            self._failed(e)
            raise

    def reorganize(self) -> None:
        """Compact the file, which moves the keys GDBM's walk passes through.

        With crash tolerance on, it stays on: the file is synced (a commit
        point) and rebuilt, the rebuilt file is flushed whole, and only then
        do the old snapshots give way to new ones.  A crash meanwhile leaves
        the last commit's snapshot for restore(), beside a rebuilt file whose
        count of syncs starts again below it."""
        if self._busy:
            self._refuse_change()
        snapshots = self._snapshots
        # The file's absolute name, as its snapshots have it since the open.
        name = snapshots[0].removesuffix(_EVEN) if snapshots is not None else ""
        marker = _rebuild_marker(name)
        if snapshots is not None:
            self.sync()
            # No snapshot of a half-rebuilt file: GDBM's rebuild syncs.
            _park_snapshots(self._db, snapshots)
            # Tells restore() why the file may count fewer syncs than the
            # snapshot after a crash from here on.
            with _open_file(marker, "wb"):
                pass
            _sync_folder(marker)
        try:
            self._db.reorganize()
            if snapshots is not None:
                # GDBM syncs its rebuilt file through its map, which flushes
                # only the part mapped last: the whole file goes to the disk
                # before the snapshots of the old one go.
                _sync_file(name)
        except BaseException as e:
            explained = self._write_failed(e, "reorganize")
            if snapshots is not None:
                # The old file stands, as synced: crash tolerance goes on
                # over it where it can.
                with contextlib.suppress(Exception):
                    self._rearm()
                    os.unlink(marker)
            if not isinstance(explained, error):
                raise
            raise _folder_explained(explained, self._filename, "reorganize()") from None
        finally:
            self._version += 1
        self._rearm()
        if snapshots is not None:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(marker)
            _sync_folder(marker)

    # -- crash tolerance, recovery and checks

    @property
    def crash_tolerant(self) -> bool:
        """Whether every sync() is a commit point that a crash cannot undo."""
        return self._snapshots is not None

    @property
    def snapshot_method(self) -> Literal["reflink", "copy"] | None:
        """How the snapshots of crash tolerance are made: "reflink" (GDBM's
        own clones), "copy" (the whole file copied at each sync(), where the
        file system makes no clones), or None with crash tolerance off."""
        if self._snapshots is None:
            return None
        return "reflink" if self._copies is None else "copy"

    @property
    def needs_recovery(self) -> bool:
        """Whether GDBM has found the file damaged and refuses other calls until recover()."""
        return _native.needs_recovery(self._db)

    def recover(
        self,
        *,
        backup: bool = False,
        max_failed_keys: int | None = None,
        max_failed_buckets: int | None = None,
        max_failures: int | None = None,
        force: bool = False,
    ) -> "RecoveryReport":
        """Rebuild the file from what GDBM can still read of it.

        GDBM rebuilds only a file it finds damaged, unless force is true.
        backup keeps the old file under a name that GDBM picks (the report's
        backup); a limit given (at least 1) ends the rebuild with error, the
        file left as it was, once that many keys, buckets or both have
        failed.  The report's recovered_keys include its duplicate_keys,
        keys met again in a later bucket, which are stored once.  Afterwards the object works
        again, and crash tolerance, if on, stays on.  On a file system that
        copies on write a rebuild without room for a second copy of the file
        fails with ENOSPC before it begins.
        """
        flags, limits = _recovery_flags(backup, max_failed_keys, max_failed_buckets,
                                        max_failures, force)
        folder, name = os.path.split(os.fsdecode(self._filename))
        try:
            before: set[str] | None = set(os.listdir(folder or "."))
        except OSError:
            before = None
        try:
            with _errors_naming(self._filename):
                counts = _native.recover(self._db, flags, *limits)
        except BaseException as e:
            self._failed(e)
            if not isinstance(e, error):
                raise
            # A rebuild that failed leaves its new file, named after the
            # database, beside it.
            with contextlib.suppress(OSError):
                for left in set(os.listdir(folder or ".")) - (before or set()):
                    if before is not None and left.startswith(name + ".") \
                            and len(left) == len(name) + 7:
                        os.unlink(os.path.join(folder, left))
            if self._reader:
                raise
            raise _folder_explained(e, self._filename, "recover()") from None
        finally:
            self._version += 1
        self._rearm()
        return RecoveryReport(*counts)

    def check(self) -> "CheckReport":
        """What GDBM can tell of the file without changing it; see CheckReport."""
        return _check_report(self._db, self.pending_snapshots)

    def _sync_and_snapshot(self) -> None:
        """sync(), and the snapshot by copy where this object makes them
        (GDBM takes its reflink ones inside the sync)."""
        if self._copies is not None:
            _native.copy_snapshot(self._db, *self._copies.ids, True)
        else:
            self._db.sync()

    def _rearm(self) -> None:
        """Turns crash tolerance back on over a rebuilt file, which GDBM
        gave neither the old snapshots nor the map rule."""
        if self._snapshots is None:
            return
        if self._copies is not None:
            self._copies.close()
            _remove_snapshots(*self._snapshots)
            try:
                self._copies = _CopySnapshots(self._db,
                                              _native.copy_tolerant(self._db, *self._snapshots))
            except error as e:
                # No snapshot of the rebuilt file: no commits either.
                self._failure = e.errno or _errno.EIO
                _remove_snapshots(*self._snapshots)
                raise
        else:
            _remove_snapshots(*self._snapshots)
            _native.failure_atomic(self._db, *self._snapshots)
        # The rebuilt file is committed: this object's commits go on.
        self._failure = None

    def _failed(self, e: BaseException) -> None:
        """Parks the snapshots at the first failed write of a crash-tolerant
        object: a failure of the system (an OSError, _brimbal's error
        included, or MemoryError) or one after which GDBM needs recovery.
        A refused argument (TypeError, a missing key) changes nothing."""
        if self._snapshots is None or self._failure is not None:
            return
        damaged = True
        if not isinstance(e, (OSError, MemoryError)):
            try:
                damaged = _native.needs_recovery(self._db)
            except error:
                return
        if damaged:
            _park_snapshots(self._db, self._snapshots)
            self._failure = (e.errno if isinstance(e, OSError) else None) or _errno.EIO

    @property
    def extent_count(self) -> int | None:
        """How many extents the file system keeps the file in (None where it
        cannot tell).  With crash tolerance on, every write after a snapshot
        moves a block, so the count grows as the file ages, and so does the
        cost of each sync(), which clones the file extent by extent;
        reorganize() writes the file out anew, in few extents."""
        return _native.extent_count(self._db)

    @property
    def pending_snapshots(self) -> tuple[str, ...]:
        """The complete snapshots beside the file that a crash-tolerant
        writer left when it did not close it: the file awaits restore().
        A crash-tolerant writer's own snapshots are not counted."""
        if self._snapshots is not None:
            return ()
        return _pending_snapshots(self._filename)

    # -- what GDBM reports

    @property
    def filename(self) -> str:
        """The name of the database file, as GDBM holds it."""
        return _native.properties(self._db)[5]

    @property
    def block_size(self) -> int:
        """The file's block size in bytes, set when the file was made."""
        return _native.properties(self._db)[0]

    @property
    def cache_size(self) -> int:
        """How many buckets GDBM keeps in memory; settable."""
        return _native.properties(self._db)[1]

    @cache_size.setter
    def cache_size(self, size: int) -> None:
        # GDBM 1.26 aborts the process when a shrunk cache must give up a
        # bucket it still holds changes of; growing is safe.
        size = _in_range("cache_size", size, _CACHE_SIZE_RANGE)
        now = self.cache_size
        if size < now:
            raise ValueError(f"cache_size cannot shrink on an open database (from {now} to {size} "
                             "buckets): close it and open it with "
                             f"cache_size={size}")
        _native.set_cache_size(self._db, size)

    @property
    def memory_mapped(self) -> bool:
        """Whether GDBM reads and writes the file through a memory map."""
        return _native.properties(self._db)[2]

    @property
    def format(self) -> Literal["standard", "numsync"]:
        """The file's format: GDBM's standard one, or the extended "numsync" one."""
        return "numsync" if _native.properties(self._db)[3] == _native.NUMSYNC else "standard"

    @property
    def flags(self) -> frozenset[str]:
        """How GDBM has the file open: "reader" or "writer", with "sync",
        "nolock", "nommap" and "preread" where they apply."""
        reported = _native.properties(self._db)[4]
        names = {_ACCESS_NAMES[reported & 7]}
        names.update(name for name, bit in _FLAG_NAMES.items() if reported & bit)
        return frozenset(names)

    @property
    def sync_mode(self) -> bool:
        """Whether GDBM flushes to the disk after every change (the 's' flag); settable."""
        return bool(_native.properties(self._db)[6])

    @sync_mode.setter
    def sync_mode(self, on: bool) -> None:
        _native.set_sync(self._db, _switch("sync_mode", on))

    # -- dump and load

    def dump(
        self,
        path: "_Path | int",
        *,
        format: Literal["ascii", "binary"] = "ascii",
        overwrite: bool = False,
        progress: Callable[[int], object] | None = None,
    ) -> int:
        """Write every item to a dump file in one of GDBM's formats; return the count.

        "ascii" (gdbm_dump's default) is text, and also keeps the file's
        name, mode, owner and format; "binary" (gdbm_export's) holds the
        items alone.  Either loads back whole with load(), empty keys and
        values included; gdbm_load reads both, save for the empty keys (and,
        in the ASCII format, the empty values) that GDBM's loader refuses.
        The dump is written to a temporary file beside path and renamed
        into place once complete, so a failure leaves no part of it; it
        gets the database file's permission bits (less the umask), and an
        existing path raises error (EEXIST) unless overwrite, and a GDBM
        database (this one's file above all) is never overwritten.  path may
        also be an open file descriptor, written from where it stands.
        progress(items_done) is called every few thousand items.  The dump
        is one moment's picture: changes through this object raise error
        until it ends.
        """
        if format not in ("ascii", "binary"):
            raise ValueError(f"format must be 'ascii' or 'binary', not {format!r}")
        binary = format == "binary"
        _switch("overwrite", overwrite)
        if isinstance(path, int):
            with self._holding_still("dumped"):
                return _native.dump(self._db, path, binary, progress)
        target = os.fspath(path)
        # The dump holds what the file holds: it is no more readable than it.
        own = _native.stat(self._db)
        if not overwrite and os.path.lexists(target):
            raise _exists(target)
        with _errors_naming(target):
            there = os.stat(target) if os.path.exists(target) else None
        if there is not None and (os.path.samestat(there, own)
                                  or _is_database(os.fsdecode(target))):
            raise error(_errno.EEXIST, "a database is never overwritten by a dump", target)
        with _errors_naming(target), self._holding_still("dumped"), \
                _temporary_beside(target, own.st_mode & 0o666) as (fd, temporary):
            count = _native.dump(self._db, fd, binary, progress)
            _place(temporary, target, overwrite)
        return count

    def load(
        self,
        path: _Path,
        *,
        replace: bool = False,
        restore_mode: bool = False,
        restore_owner: bool = False,
        progress: Callable[[int], object] | None = None,
        on_count: Callable[[int], object] | None = None,
    ) -> int:
        """Store the items of a dump file (either GDBM format); return the count.

        The whole dump is read and checked before the first store: a
        malformed or truncated one raises error naming the line (ASCII) or
        byte offset (binary) and leaves the database as it was, as does a
        key already in the database unless replace.  A load that fails
        later (a full disk, Ctrl-C, a progress callback that raises) is
        undone: the keys it added are deleted and the values it replaced
        put back.  Where GDBM refuses that (a file that needs recovery),
        error says how many items stay.  Changes through this object raise
        error while the load runs.
        restore_mode and restore_owner apply an ASCII dump's mode and
        owner (by user and group name where they exist here, else by id;
        the owner only for root, as gdbm_load does) to the file; both are
        checked before the first store.
        progress(items_done) is called every few thousand items, and
        on_count(items) once the dump is read and checked, before the first
        store.
        """
        for name, value in (("replace", replace), ("restore_mode", restore_mode),
                            ("restore_owner", restore_owner)):
            _switch(name, value)
        filename = os.fsdecode(self.filename)
        plan = None
        if restore_mode or restore_owner:
            plan = _metadata_plan(_native.dump_header(path), path, restore_mode, restore_owner)
            with _errors_naming(filename):
                _check_may_change(filename, plan)
        with self._holding_still("loaded"):
            try:
                count = _native.load(self._db, path, replace, progress, on_count)
            except BaseException as e:
                self._failed(e)
                raise
        if plan is not None:
            with _errors_naming(filename):
                _apply_metadata(plan, filename)
        return count

    def close(self) -> None:
        """Close the database; closing again does nothing.

        With crash tolerance on, a clean close is a commit point: the file
        is synced, its snapshots removed, and then it is closed, so that no
        process that takes the lock next finds them.  Where the sync fails,
        or an earlier write did (a full disk, a damaged file), the close
        takes no snapshot and both stay as they are: the file awaits
        restore().  While dump() or load() runs (a progress callback, a
        signal handler, another thread), it raises error instead."""
        if self._busy:
            self._refuse_change()
        snapshots, self._snapshots = self._snapshots, None
        if snapshots is not None and not self._closed:
            try:
                committed = self._failure is None and not _native.needs_recovery(self._db)
                if committed:
                    self._sync_and_snapshot()
            except error:
                committed = False
            # The close takes no snapshot: where the sync failed the last
            # good one stays the one to restore, and where it committed the
            # snapshots go while the lock is still held, so that no other
            # process sees them beside a file that is not open.
            try:
                _park_snapshots(self._db, snapshots)
                if committed:
                    _remove_snapshots(*snapshots)
            finally:
                self._db.close()
                self._closed = True
                if self._copies is not None:
                    self._copies.close()
        self._db.close()
        self._closed = True

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *args: object) -> None:
        self.close()

    def __del__(self) -> None:
        # As a file or a socket does: the warning names the leak, the close
        # releases GDBM's lock even where the object was part of a cycle.
        if not getattr(self, "_closed", True):
            warnings.warn(f"unclosed database {self!r}", ResourceWarning, stacklevel=2,
                          source=self)
            with contextlib.suppress(Exception):
                self.close()

    def _explain(self, e: error, change: str | None = None) -> error:
        """e, told in terms of this database's file and what to do next."""
        if change is not None and self._reader and e.errno is None:
            return error(f"{os.fsdecode(self._filename)} is open for reading only, so it "
                         f"cannot {change} ({e}): open it with 'w'")
        return _explained(e, self._filename)

    def _write_failed(self, e: BaseException, change: str) -> BaseException:
        """What a failed change raises: e told in terms of the file where it
        is GDBM's error, after the snapshots are parked where it calls for
        that (see _failed)."""
        self._failed(e)
        return self._explain(e, change) if isinstance(e, error) else e

    def _may_add(self, key: _Item) -> bool:
        """Whether storing key may add it, as far as a running iterator cares.

        Raises error while a dump or load runs, which counts as an iterator
        so that the stores' quick path needs no check of its own."""
        if not self._iterators:
            return False
        if self._busy:
            self._refuse_change()
        try:
            return key not in self
        except Exception:
            # The store reports what is wrong with the key; should it pass
            # all the same, the iterators are told.
            return True


    def _refuse_change(self) -> None:
        raise error(f"{os.fsdecode(self._filename)}: the database is being {self._busy}: "
                    "it cannot change until that ends")

    @contextlib.contextmanager
    def _holding_still(self, doing: str) -> Iterator[None]:
        """Refuses changes through this object while a dump or load runs, so
        that a progress callback, a signal handler or another thread can
        neither tear a dump nor mix its changes into a load."""
        if self._busy:
            self._refuse_change()
        self._busy = doing
        self._iterators += 1
        try:
            yield
        finally:
            self._iterators -= 1
            self._busy = None


# The views of a Database, iterated by DatabaseBase's own iterators rather
# than by a generator over the database's keys, and shown as the ABCs' own.
class _Keys(KeysView[bytes]):
    __slots__ = ()
    _mapping: Database

    def __repr__(self) -> str:
        return f"KeysView({self._mapping!r})"

    def __iter__(self) -> Iterator[bytes]:
        return iter(self._mapping)


class _Values(ValuesView[bytes]):
    __slots__ = ()
    _mapping: Database

    def __repr__(self) -> str:
        return f"ValuesView({self._mapping!r})"

    def __iter__(self) -> Iterator[bytes]:
        return self._mapping._iter_values()


class _Items(ItemsView[bytes, bytes]):
    __slots__ = ()
    _mapping: Database

    def __repr__(self) -> str:
        return f"ItemsView({self._mapping!r})"

    def __iter__(self) -> Iterator[tuple[bytes, bytes]]:
        return self._mapping._iter_items()


# The defaults of open()'s keyword options.
_NO_OPTIONS: Final[dict[str, Any]] = {
    "block_size": None,
    "cache_size": None,
    "mmap": None,
    "map_size": None,
    "preread": False,
    "extra_checks": False,
    "numsync": False,
    "lock_timeout": None,
}


def _checked(options: dict[str, Any]) -> dict[str, Any]:
    """options, once every name is known to open()."""
    unknown = sorted(set(options) - set(_NO_OPTIONS))
    if unknown:
        raise TypeError(f"open() got an unexpected keyword argument {unknown[0]!r}")
    return options


def open(
    filename: _Path,
    flags: str = "r",
    mode: int = 0o666,
    *,
    block_size: int | None = None,
    cache_size: int | None = None,
    mmap: bool | None = None,
    map_size: int | None = None,
    preread: bool = False,
    extra_checks: bool = False,
    numsync: bool = False,
    lock_timeout: float | None = None,
    crash_tolerance: bool | Literal["copy"] = False,
    discard_snapshots: bool = False,
) -> Database:
    """Open a GDBM database as a Database.

    filename, flags and mode are those of _brimbal.open().  The options,
    each GDBM's default when left out:

    - block_size: the block size in bytes of a new file (at least 512;
      GDBM rounds it to suit its directory); larger blocks hold more items
      per bucket.  Ignored for an existing file.
    - cache_size: how many buckets GDBM keeps in memory (at least 1); by
      default GDBM sizes its cache as the file grows.
    - mmap: True or False to have GDBM read and write through a memory map
      or not; by default, and even when True, a writer on a file system
      where a write into the map could meet a full disk (Btrfs, bcachefs,
      ZFS) gets no map.  The map makes lookups several times faster.
    - map_size: the most bytes GDBM maps at once.
    - preread: read the whole mapped region in at once (faster first reads
      of a file that fits in memory).
    - extra_checks: have GDBM check its free-space list on open and more
      of the file as it reads it (GDBM_XVERIFY); slower, finds damage early.
    - numsync: create the file in GDBM's extended format, which counts
      synchronisations (needed by crash tolerance); older GDBM versions,
      before 1.21, cannot read it.
    - lock_timeout: seconds to wait for another process's lock on the file
      before raising error with EAGAIN, as an open that does not wait does
      at once.  Other threads run meanwhile, and Ctrl-C ends the wait.
    - crash_tolerance: make every completed sync() and a clean close() a
      commit point that no crash can undo, with two reflink snapshots of
      the file beside it, named filename + ".even" and filename + ".odd"
      (see restore()).  Needs a file system with reflink copies (XFS made
      with reflink=1, Btrfs); anywhere else open() raises error and leaves
      the file as it was.  The file is converted to the numsync format,
      and a writer gets no memory map.  Where a crash-tolerant writer did
      not close the file, a crash-tolerant open raises error naming
      brimbal.restore().  crash_tolerance="copy" keeps the same snapshots
      on any file system, made by copying the whole file at each sync()
      and close() where there are no reflink copies (clones where there
      are; see Database.snapshot_method).
    - discard_snapshots: a file that awaits restore() (see
      Database.pending_snapshots) is refused to every writer, with or
      without crash tolerance, with that same error; True removes its
      snapshots first and takes the file as it is.  Readers open it.
    """
    options = {
        "block_size": block_size,
        "cache_size": cache_size,
        "mmap": mmap,
        "map_size": map_size,
        "preread": preread,
        "extra_checks": extra_checks,
        "numsync": numsync,
        "lock_timeout": lock_timeout,
    }
    given: dict[str, Any] = {name: value for name, value in options.items()
                             if value != _NO_OPTIONS[name]}
    if crash_tolerance:
        given["crash_tolerance"] = crash_tolerance
    if discard_snapshots:
        given["discard_snapshots"] = True
    return Database(filename, flags, mode, **given)


# ---------------------------------------------------------------------------
# Crash tolerance, recovery and checks

# The reflink copy ioctl of Linux (FICLONE).
_FICLONE: Final = 0x40049409
_EVEN: Final = ".even"
_ODD: Final = ".odd"


@dataclasses.dataclass(frozen=True, slots=True)
class Restored:
    """What restore() did: the snapshot it put in place as filename, and,
    where GDBM's choice was unsound, that snapshot and why it was passed
    over (else None)."""

    filename: str
    snapshot: str
    passed_over: str | None = None


@dataclasses.dataclass(frozen=True, slots=True)
class RecoveryReport:
    """What a recover() found: GDBM's counts, and the old file's new name
    where a backup was asked for (None otherwise, or where GDBM found
    nothing to rebuild)."""

    recovered_keys: int
    recovered_buckets: int
    failed_keys: int
    failed_buckets: int
    duplicate_keys: int
    backup: str | None


@dataclasses.dataclass(frozen=True, slots=True)
class CheckReport:
    """What GDBM can tell of a file without changing it.

    items is GDBM's count of them (-1 where it cannot count), keys_walked
    how many keys a walk from the first key passed before it ended, buckets
    the number of distinct buckets (-1 where it cannot tell); free_space_ok
    whether the free-space list is sound; needs_recovery whether GDBM, after
    these checks, refuses to go on without recover(); sound whether all of
    it holds: counts agree, the walk ended cleanly, the free space is
    sound, and no recovery is needed.  pending_snapshots names the complete
    snapshots that a crash-tolerant writer left: where there are any, the
    file awaits restore() and writers are refused.
    """

    items: int
    keys_walked: int
    buckets: int
    free_space_ok: bool
    needs_recovery: bool
    block_size: int
    format: Literal["standard", "numsync"]
    sound: bool
    pending_snapshots: tuple[str, ...] = ()

    @property
    def counts_agree(self) -> bool:
        """Whether the walk of the keys met as many as GDBM counts."""
        return self.items == self.keys_walked


def _snapshot_names(filename: _Path) -> tuple[str, str]:
    """The snapshots' names, absolute, so that a change of the current
    folder after the open changes nothing."""
    name = os.path.abspath(os.fsdecode(filename))
    return name + _EVEN, name + _ODD


def _readable(path: str) -> bool | None:
    """Whether a snapshot is complete (GDBM marks it read-only), None if missing."""
    try:
        return bool(os.stat(path).st_mode & 0o400)
    except FileNotFoundError:
        return None


def _rebuild_marker(filename: str) -> str:
    """The file that marks a crash-tolerant file being rebuilt by reorganize()."""
    return filename + ".rebuilding"


def _sync_file(path: _Path) -> None:
    """Flushes the file at path whole, through a descriptor of its own."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    _sync_folder(os.fsdecode(path))


def _sync_folder(path: str) -> None:
    fd = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _remove_snapshots(even: str, odd: str) -> None:
    """Removes a pair of snapshots, the stale one first: a crash between the
    two leaves the complete one alone, which restore() still takes."""
    ordered = (odd, even) if _readable(even) else (even, odd)
    for path in ordered:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
    _sync_folder(even)


# What the probe for reflink copies meets that is no answer about them.
_PROBE_FAILURES: Final = (_errno.ENOENT, _errno.EACCES, _errno.EPERM, _errno.ENOSPC)


def _reflink_refusal(filename: _Path) -> error | None:
    """Why the folder of filename cannot hold snapshots, or None if it can."""
    folder = os.path.dirname(os.path.abspath(os.fsdecode(filename)))
    fds: list[int] = []
    try:
        for _ in range(2):
            fds.append(os.open(folder, os.O_TMPFILE | os.O_RDWR, 0o600))
        fcntl.ioctl(fds[1], _FICLONE, fds[0])
    except OSError as e:
        if e.errno in _PROBE_FAILURES:
            return error(e.errno, os.strerror(e.errno), os.fsdecode(filename))
        return error(e.errno, "crash tolerance needs a file system that makes reflink copies "
                     f"(XFS with reflink, Btrfs); {folder} has none (crash_tolerance='copy' "
                     "makes its snapshots by copying the file instead)", os.fsdecode(filename))
    finally:
        for fd in fds:
            os.close(fd)
    return None


def _awaiting_restore(filename: _Path) -> error:
    """The one error for a file that awaits restore()."""
    name = os.fsdecode(filename)
    return error(f"{name}: a crash-tolerant writer ended without closing it; call "
                 f"brimbal.restore({name!r}) to bring back the state of its last sync()")


def _pending_snapshots(filename: _Path) -> tuple[str, ...]:
    """The complete snapshots beside filename: where there is one, the file
    awaits restore()."""
    return tuple(name for name in _snapshot_names(filename) if _readable(name))


def _refuse_if_awaiting_restore(filename: _Path, discard_snapshots: bool) -> None:
    """Raises the error naming restore() where filename awaits it (a complete
    snapshot left by a crash-tolerant writer that did not close it), before
    anything writes to it; with discard_snapshots, removes the snapshots
    instead and lets the file be taken as it is.  Every writing entry point
    of the package calls this, with the file's lock held where it can."""
    if not _pending_snapshots(filename):
        return
    if not discard_snapshots:
        raise _awaiting_restore(filename)
    _remove_snapshots(*_snapshot_names(filename))


def _park_snapshots(db: "_brimbal.gdbm", snapshots: tuple[str, str]) -> None:
    """Parks a crash-tolerant writer's snapshots: from here on no close of
    db (close(), deallocation, collection of a cycle, interpreter exit)
    takes a snapshot, so the later snapshot stays the last good state, the
    one that restore() finds.  Called at the first failed write and on
    every close."""
    _native.park_snapshots(db, *snapshots)


def _pending_crash(filename: _Path, even: str, odd: str) -> error | None:
    """The error for a file whose crash-tolerant writer did not close it,
    None if no complete snapshot is left.  Incomplete snapshots only (a
    crash while crash tolerance was being set up, before the file was
    changed) are removed."""
    states = (_readable(even), _readable(odd))
    if states == (None, None):
        return None
    if True not in states:
        _remove_snapshots(even, odd)
        return None
    return _awaiting_restore(filename)


def _open_crash_tolerant(
    filename: _Path, flags: str, mode: int, options: dict[str, Any], discard: bool = False,
    copy: bool = False,
) -> "tuple[_brimbal.gdbm, tuple[str, str] | None, _CopySnapshots | None]":
    """Opens filename with crash tolerance: a writer gets its snapshots
    (and the snapshots' names back, with their descriptors where they are
    made by copy), a reader only the check for a crash.  With copy, a file
    system without reflink copies gets snapshots made by copying."""
    even, odd = _snapshot_names(filename)
    writer = _parse_flags(flags) & 7 != _native.READER
    by_copy = False
    if writer:
        refusal = _reflink_refusal(filename)
        by_copy = copy and refusal is not None and refusal.errno not in _PROBE_FAILURES
        if refusal is not None and not by_copy:
            raise refusal
        options = {**options, "mmap": False}
        if flags.startswith("n") or not os.path.exists(filename):
            options["numsync"] = True
        if flags.startswith("n") and not discard:
            _refuse_if_awaiting_restore(filename, False)
    db = _open_native(filename, flags, mode, **options)
    try:
        if writer:
            _refuse_if_awaiting_restore(filename, discard)
        crash = _pending_crash(filename, even, odd)
        if crash is not None:
            raise crash
        if not writer:
            return db, None, None
        copies = None
        try:
            if by_copy:
                copies = _CopySnapshots(db, _native.copy_tolerant(db, even, odd))
            else:
                _native.failure_atomic(db, even, odd)
        except BaseException:
            if copies is not None:
                copies.close()
            _remove_snapshots(even, odd)
            raise
    except BaseException:
        db.close()
        raise
    return db, (even, odd), copies


class _CopySnapshots:
    """The descriptors of a writer's two snapshots made by copying, open for
    writing from their making on, as GDBM holds its own, with the device
    and inode each was opened as; closed with the database, or when it is
    dropped."""

    __slots__ = ("_db", "_fds", "ids")

    def __init__(self, db: "_brimbal.gdbm", fds: tuple[int, int]) -> None:
        self._db, self._fds = db, fds
        try:
            even, odd = (os.fstat(fd) for fd in fds)
        except BaseException:
            self.close()
            raise
        self.ids = (fds[0], even.st_dev, even.st_ino, fds[1], odd.st_dev, odd.st_ino)

    def close(self) -> None:
        fds, self._fds = self._fds, (-1, -1)
        if fds != (-1, -1):
            _native.close_snapshots(self._db, *fds)

    def __del__(self) -> None:
        self.close()


# Where the numsync format keeps its count of syncs: after GDBM's header
# (magic, block size, directory offset and size, directory bits, bucket
# size and elements, next block) comes the extension's version, then the
# count.  Only 64-bit files of the host's byte order are read.
_NUMSYNC_MAGIC: Final = 0x13579AD1
_HEADER: Final = struct.Struct("=IiqiiiiqiI")


def _numsync(path: str) -> int | None:
    """The count of syncs in a numsync file's header, None if unreadable."""
    try:
        with _open_file(path, "rb") as f:
            data = f.read(_HEADER.size)
    except OSError:
        return None
    if len(data) < _HEADER.size:
        return None
    fields = _HEADER.unpack(data)
    return fields[-1] if fields[0] == _NUMSYNC_MAGIC else None


def _is_database(path: str) -> bool:
    """Whether path starts with one of GDBM's magic numbers."""
    try:
        with _open_file(path, "rb") as f:
            magic = f.read(4)
    except OSError:
        return False
    return len(magic) == 4 and struct.unpack("=I", magic)[0] in (
        0x13579ACE, 0x13579ACD, 0x13579ACF, 0x13579AD0, 0x13579AD1)


_SNAPSHOT_REASONS: Final = {
    _native.SNAPSHOT_BAD: "neither snapshot is complete (a crash while crash tolerance was "
                          "being turned on, before the file was changed): the file is as it was",
    _native.SNAPSHOT_SAME: "both snapshots are complete and GDBM cannot tell the later one",
    _native.SNAPSHOT_SUSPICIOUS: "both snapshots are complete and their counts of syncs are "
                                 "too far apart to trust either",
}


def _snapshot_problem(path: str) -> str | None:
    """Why the snapshot at path must not be put back, None if it is sound: it
    must open as a database of the numsync format without its map, need no
    recovery, and pass check()."""
    try:
        db = _native.open(path, _native.READER | _native.NOMMAP, 0, 0, -1, 0, -1, -1.0)
    except error as e:
        return f"is not a database GDBM can open ({e.strerror or e})"
    try:
        if _native.properties(db)[3] != _native.NUMSYNC:
            return "is not of the numsync format that crash tolerance makes"
        report = _check_report(db, ())
        if report.needs_recovery:
            return "needs recovery"
        if not report.sound:
            return (f"fails check() ({report.items} items counted, {report.keys_walked} "
                    f"walked, free space {'sound' if report.free_space_ok else 'damaged'})")
    except error as e:
        return f"fails check() ({e})"
    finally:
        db.close()
    return None


def _open_elsewhere(path: str) -> bool:
    """Whether a process other than this one has path open, as far as can be
    told: any process that holds GDBM's lock on it (a reader's shared one
    included), and any process of this user, or of any user for root, that
    holds a descriptor of it (found under /proc/*/fd).  An open by a process
    of another user that takes no lock cannot be seen without root."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        return False
    try:
        # GDBM locks with flock() first: a probe for the exclusive lock meets
        # every reader's and writer's.
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        fcntl.flock(fd, fcntl.LOCK_UN)
        st = os.fstat(fd)
    finally:
        os.close(fd)
    me = str(os.getpid())
    try:
        processes = [entry for entry in os.listdir("/proc") if entry.isdigit() and entry != me]
    except OSError:
        return False
    for pid in processes:
        folder = f"/proc/{pid}/fd"
        try:
            descriptors = os.listdir(folder)
        except OSError:
            continue
        for entry in descriptors:
            try:
                found = os.stat(os.path.join(folder, entry))
            except OSError:
                continue
            if found.st_ino == st.st_ino and found.st_dev == st.st_dev:
                return True
    return False


def _no_choice(name: str, status: int, code: int) -> error:
    """The error for snapshots of name between which GDBM cannot choose."""
    even, odd = name + _EVEN, name + _ODD
    if status == _native.SNAPSHOT_ERR:
        if code == _errno.ENOENT:
            return error(code, f"no snapshot of {name} to restore: {even} or {odd} is missing")
        return error(code, f"cannot choose a snapshot of {name}: {os.strerror(code)}")
    return error(f"cannot restore {name}: {_SNAPSHOT_REASONS[status]}")


def restore(filename: _Path) -> Restored:
    """Put back the state of the last completed sync() of a crash-tolerant
    writer that did not close filename, from the later of its snapshots.

    The snapshot is first opened read-only: it must be a database that
    needs no recovery and passes check().  Where GDBM's choice does not,
    the other snapshot is taken if it is complete and sound, and the
    result's passed_over says which was passed over and why; where neither
    is, error names both and nothing changes.  The snapshot gets the file's
    owner and permission bits, is renamed over the file (one rename, so on
    a full disk either the snapshot is in place or nothing has changed),
    and the other snapshot is removed.  Raises error with GDBM's reason
    where no snapshot can be chosen (none, none complete, both alike,
    counts of syncs that disagree, no crash tolerance in this GDBM); where
    another process has the file open (one that holds GDBM's lock, a
    reader included, or any process of this user, or of any user when run
    by root, with a descriptor of it: a process of another user that takes
    no lock cannot be seen otherwise); and where the file was synced after
    the snapshot was taken, by another writer: restoring would undo that
    writer's changes.
    """
    name = os.fsdecode(filename)
    # As the caller named the file: restore() is over before a change of folder.
    even, odd = name + _EVEN, name + _ODD
    states = (_readable(even), _readable(odd))
    passed_over: str | None = None
    if states.count(None) == 1 and True in states:
        # The complete one of a pair that a clean close was removing.
        chosen = even if states[0] else odd
    else:
        status, which, code = _native.latest_snapshot(even, odd)
        if status == _native.SNAPSHOT_OK:
            chosen = (even, odd)[which]
        elif states == (True, True) and (code != _errno.ENOENT or status != _native.SNAPSHOT_ERR):
            # GDBM cannot order two complete snapshots: where one of them
            # is unsound (an empty or damaged file tells GDBM nothing), the
            # other is the one to take.
            problems = (_snapshot_problem(even), _snapshot_problem(odd))
            if problems.count(None) != 1:
                raise _no_choice(name, status, code)
            chosen, unsound = (odd, 0) if problems[0] is not None else (even, 1)
            passed_over = f"{(even, odd)[unsound]} {problems[unsound]}"
        else:
            raise _no_choice(name, status, code)
    problem = None if passed_over is not None else _snapshot_problem(chosen)
    if problem is not None:
        other = odd if chosen == even else even
        if not _readable(other):
            state = "missing" if _readable(other) is None else "not complete"
            raise error(f"cannot restore {name}: {chosen} {problem}, and {other} is {state}; "
                        "nothing changed")
        other_problem = _snapshot_problem(other)
        if other_problem is not None:
            raise error(f"cannot restore {name}: {chosen} {problem}, and {other} "
                        f"{other_problem}; nothing changed")
        passed_over = f"{chosen} {problem}"
        chosen = other
    if os.path.exists(name):
        if _open_elsewhere(name):
            raise error(_errno.EAGAIN, f"{name} is open in another process; not restored")
        ours, theirs = _numsync(chosen), _numsync(name)
        # A crash inside sync() can leave the file one sync ahead of its
        # snapshot (two of the earlier one); more means syncs that made no
        # snapshot.  A file that reorganize() was rebuilding (its marker
        # says so) counts its syncs again from below the snapshot's: the
        # snapshot is still the last commit.
        ahead = (theirs - ours) % 2**32 if ours is not None and theirs is not None else 0
        if ours is not None and theirs is not None and theirs < ours \
                and os.path.exists(_rebuild_marker(name)):
            ahead = 0
        if ahead not in ((0, 1) if passed_over is None else (0, 1, 2)):
            raise error(f"{name} was synced {ahead} times after its snapshot "
                        f"{chosen} (or replaced): restoring would undo those changes")
        if ours is not None and theirs is None and _is_database(name):
            raise error(f"{name} has left the numsync format since its snapshot {chosen}: "
                        "restoring would undo the changes made since")
        st = os.stat(name)
        file_mode, owner = st.st_mode & 0o7777, (st.st_uid, st.st_gid)
    else:
        file_mode, owner = 0o666 & ~_umask(), None
    if owner is not None:
        snapshot = os.stat(chosen)
        if (snapshot.st_uid, snapshot.st_gid) != owner:
            try:
                os.chown(chosen, *owner)
            except OSError as e:
                raise error(e.errno, f"cannot give {chosen} the owner of {name}: {e.strerror}; "
                            "nothing changed", name) from None
    try:
        os.rename(chosen, name)
    except OSError as e:
        # On a full copy-on-write disk a rename can need room: nothing moved.
        raise error(e.errno, f"cannot put {chosen} in place: {e.strerror}", name) from None
    try:
        _sync_folder(name)
        os.chmod(name, file_mode)
        _remove_snapshots(even, odd)
        # The marker of a rebuild that the crash cut short goes with them.
        with contextlib.suppress(FileNotFoundError):
            os.unlink(_rebuild_marker(name))
    except OSError as e:
        raise error(e.errno, f"{chosen} is in place, but {e.strerror}", e.filename) from None
    return Restored(name, chosen, passed_over)


def _umask() -> int:
    """The process's umask, read without setting it (which other threads would see)."""
    try:
        with _open_file("/proc/self/status") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except OSError:
        pass
    return 0o022


def _recovery_flags(
    backup: bool,
    max_failed_keys: int | None,
    max_failed_buckets: int | None,
    max_failures: int | None,
    force: bool,
) -> tuple[int, tuple[int, int, int]]:
    flags = ((_native.RCVR_BACKUP if _switch("backup", backup) else 0)
             | (_native.RCVR_FORCE if _switch("force", force) else 0))
    limits = []
    for name, value, flag in (("max_failed_keys", max_failed_keys, _native.RCVR_MAX_FAILED_KEYS),
                              ("max_failed_buckets", max_failed_buckets,
                               _native.RCVR_MAX_FAILED_BUCKETS),
                              ("max_failures", max_failures, _native.RCVR_MAX_FAILURES)):
        # GDBM stops when a count reaches its limit after a failure, so a
        # limit of 0 would never stop it.
        limits.append(max(_optional_int(name, value, 1), 0))
        if value is not None:
            flags |= flag
    return flags, (limits[0], limits[1], limits[2])


def recover(
    filename: _Path,
    *,
    backup: bool = False,
    max_failed_keys: int | None = None,
    max_failed_buckets: int | None = None,
    max_failures: int | None = None,
    force: bool = False,
    discard_snapshots: bool = False,
) -> RecoveryReport:
    """Open filename for writing, recover it as Database.recover() does, and
    close it; a file that awaits restore() is refused unless discard_snapshots."""
    with open(filename, "w", discard_snapshots=discard_snapshots) as db:
        return db.recover(backup=backup, max_failed_keys=max_failed_keys,
                          max_failed_buckets=max_failed_buckets, max_failures=max_failures,
                          force=force)


def _check_report(db: "_brimbal.gdbm", pending: tuple[str, ...]) -> CheckReport:
    # GDBM answers no question of a file that it has found damaged.
    properties = _native.properties(db)
    items, walked, buckets, free_space_ok, walk_ended, needs = _native.check(db)
    return CheckReport(
        items=items, keys_walked=walked, buckets=buckets, free_space_ok=free_space_ok,
        needs_recovery=needs, block_size=properties[0],
        format="numsync" if properties[3] == _native.NUMSYNC else "standard",
        sound=(items == walked and items >= 0 and buckets >= 0 and walk_ended
               and free_space_ok and not needs),
        pending_snapshots=pending)


def check(filename: _Path) -> CheckReport:
    """Open filename for reading and report what CheckReport tells of it."""
    with open(filename, "r") as db:
        return db.check()


# -- dump and load


@contextlib.contextmanager
def _errors_naming(path: _Path) -> Iterator[None]:
    """Turns an OSError, or an error of a system call that names no file,
    into error naming path, the name the caller gave."""
    try:
        yield
    except OSError as exc:
        if isinstance(exc, error) and (exc.errno is None or exc.filename is not None):
            raise
        raise error(exc.errno, exc.strerror, os.fspath(path)) from exc


@contextlib.contextmanager
def _temporary_beside(target: str | bytes, mode: int) -> Iterator[tuple[int, str | bytes]]:
    """A new file in target's folder, open for writing, removed on failure."""
    folder, name = os.path.split(target)
    prefix: Any = b"." if isinstance(name, bytes) else "."
    suffix: Any = os.fsencode if isinstance(name, bytes) else str
    temporary = os.path.join(folder, prefix + name + suffix(f".{secrets.token_hex(4)}.tmp"))
    try:
        with _errors_naming(target):
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, mode)
    except error as e:
        raise _folder_explained(e, target, "writing it") from None
    try:
        yield fd, temporary
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    finally:
        os.close(fd)


def _place(temporary: str | bytes, target: str | bytes, overwrite: bool) -> None:
    """Renames temporary to target; without overwrite, never over an existing file."""
    with _errors_naming(target):
        if overwrite:
            if os.path.isdir(target):
                raise IsADirectoryError(_errno.EISDIR, os.strerror(_errno.EISDIR))
            os.replace(temporary, target)
            return
        try:
            os.link(temporary, target)
        except FileExistsError:
            raise _exists(target) from None
        os.unlink(temporary)


@dataclasses.dataclass(frozen=True, slots=True)
class _Metadata:
    """What a load does to the file's mode and owner: None or -1 leave them."""

    mode: int | None
    uid: int
    gid: int


def _metadata_plan(header: dict[str, str], path: _Path, mode: bool,
                   owner: bool) -> _Metadata:
    """The mode and owner that an ASCII dump's header gives, as gdbm_load
    applies them; raises error naming the dump where the header gives them
    wrong, before anything is stored."""
    def bad(field: str) -> error:
        return error(f"{os.fsdecode(path)}: the header's {field} is not valid: "
                     f"{header[field]!r}")

    new_mode = None
    if mode and "mode" in header:
        text = header["mode"]
        if not (text and len(text) <= 6 and all(c in "01234567" for c in text)):
            raise error(f"{os.fsdecode(path)}: the header's mode is not valid: {text!r} is "
                        "no octal number of permission bits: load it without restoring the "
                        "mode (restore_mode=False, --no-restore-mode)")
        new_mode = int(text, 8) & 0o777
    uid = gid = -1
    if owner and os.getuid() == 0:
        uid = _owner_id(header, "user", "uid", pwd.getpwnam, bad)
        gid = _owner_id(header, "group", "gid", grp.getgrnam, bad)
    return _Metadata(new_mode, uid, gid)


def _check_may_change(filename: _Path, plan: _Metadata) -> None:
    """Raises PermissionError where applying plan to filename would fail."""
    if plan.mode is None and plan.uid == -1 and plan.gid == -1:
        return
    if os.geteuid() != 0 and os.stat(filename).st_uid != os.geteuid():
        raise PermissionError(_errno.EPERM, os.strerror(_errno.EPERM))


def _apply_metadata(plan: _Metadata, filename: _Path) -> None:
    if plan.mode is not None:
        os.chmod(filename, plan.mode)
    if plan.uid != -1 or plan.gid != -1:
        os.chown(filename, plan.uid, plan.gid)


def _owner_id(header: dict[str, str], name_key: str, id_key: str,
              lookup: Callable[[str], Any], bad: Callable[[str], error]) -> int:
    """The id that the header's name has here, else its number, else -1."""
    if name_key in header:
        if "\0" in header[name_key]:
            raise bad(name_key)
        with contextlib.suppress(KeyError):
            return int(lookup(header[name_key])[2])
    if id_key in header:
        text = header[id_key]
        if not (text.isascii() and text.isdigit() and int(text) < 2**32 - 1):
            raise bad(id_key)
        return int(text)
    return -1

def load(
    path: _Path,
    filename: _Path | None = None,
    *,
    overwrite: bool = False,
    restore_mode: bool = True,
    restore_owner: bool = True,
    progress: Callable[[int], object] | None = None,
    on_count: Callable[[int], object] | None = None,
    block_size: int | None = None,
    cache_size: int | None = None,
    mmap: bool | None = None,
    discard_snapshots: bool = False,
) -> Database:
    """Create the database that a dump file describes; return it open for writing.

    filename defaults to the file named in an ASCII dump's header (a
    binary dump names none).  The new file gets the dump's format
    (standard or numsync) and, as gdbm_load does unless told not to, its
    mode and (for root) its owner.  The items go into a temporary file
    beside filename, renamed into place once all are in: a malformed dump
    raises error with its line or offset and leaves no file, and an
    existing filename raises error (EEXIST) unless overwrite.  block_size,
    cache_size and mmap are open()'s options for the building; progress
    and on_count are Database.load()'s.  A filename that awaits restore()
    is refused unless discard_snapshots.
    """
    for name, value in (("overwrite", overwrite), ("restore_mode", restore_mode),
                        ("restore_owner", restore_owner)):
        _switch(name, value)
    header = _native.dump_header(path)
    if filename is None:
        if "file" not in header:
            raise error(f"{os.fsdecode(path)}: the dump names no database file: give filename")
        filename = header["file"]
    target = os.fspath(filename)
    if not overwrite and os.path.lexists(target):
        raise _exists(target)
    _refuse_if_awaiting_restore(target, discard_snapshots)
    plan = _metadata_plan(header, path, restore_mode, restore_owner)
    with _temporary_beside(target, 0o600) as (_, temporary):
        with _errors_naming(target):
            db = _open_native(temporary, "n", 0o600, **{
                **_NO_OPTIONS, "block_size": block_size, "cache_size": cache_size,
                "mmap": mmap, "numsync": header.get("dbformat") == "numsync"})
        try:
            _native.load(db, path, False, progress, on_count)
            with _errors_naming(target):
                umask = os.umask(0)
                os.umask(umask)
                os.chmod(temporary, 0o666 & ~umask)
                _apply_metadata(plan, temporary)
        finally:
            db.close()
        _place(temporary, target, overwrite)
    return Database(target, "w")


def open_shelf(
    filename: _Path,
    flags: str = "c",
    *,
    protocol: int | None = None,
    writeback: bool = False,
    **options: Any,
) -> "shelve.Shelf[Any]":
    """Open a GDBM file as a shelf of pickled objects, as shelve.open() does.

    flags default to "c", as shelve.open()'s do; options are open()'s
    (cache_size=, lock_timeout=, crash_tolerance=, ...).  Closing the
    shelf closes the database.
    """
    _switch("writeback", writeback)
    return shelve.Shelf(open(filename, flags, **options), protocol=protocol,
                        writeback=writeback)
