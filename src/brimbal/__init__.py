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
from a dump; `python -m brimbal` is the command line.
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
import struct
from collections.abc import Buffer, Callable, Iterable, Iterator, MutableMapping
from typing import Any, Final, Literal, Protocol, Self, TypeAlias, TypeVar, overload

import _brimbal
from _brimbal import error, open_flags

from . import _native

# open() is brimbal's own here.
_open_file: Final = builtins.open

__all__ = ["CheckReport", "Database", "RecoveryReport", "Restored", "check", "error", "load",
           "open", "open_flags", "recover", "restore"]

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


def _optional_int(name: str, value: int | None, minimum: int) -> int:
    """An option's value for the native call: -1 for None, else at least minimum."""
    if value is None:
        return -1
    value = operator.index(value)
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, not {value}")
    return value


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
    if preread:
        open_flags |= _native.PREREAD
    if extra_checks:
        open_flags |= _native.XVERIFY
    if numsync:
        open_flags |= _native.NUMSYNC
    timeout = -1.0
    if lock_timeout is not None:
        timeout = float(lock_timeout)
        if not timeout >= 0:
            raise ValueError(f"lock_timeout must be a number of seconds >= 0, not {lock_timeout!r}")
    return _native.open(
        filename,
        open_flags,
        operator.index(mode),
        max(_optional_int("block_size", block_size, 512), 0),
        _optional_int("cache_size", cache_size, 1),
        -1 if mmap is None else int(bool(mmap)),
        _optional_int("map_size", map_size, 0),
        timeout,
    )


class Database(MutableMapping[bytes, bytes]):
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
        if isinstance(tolerance, str) and tolerance != "copy":
            raise ValueError(f"crash_tolerance must be True, False or 'copy', not {tolerance!r}")
        crash_tolerant = bool(tolerance)
        # The snapshots' names while crash tolerance is on, else None.
        self._snapshots: tuple[str, str] | None = None
        # The snapshots' descriptors where this object makes them by copying
        # the file, else None (GDBM makes reflink ones itself).
        self._copies: _CopySnapshots | None = None
        # The errno of a failed sync() with crash tolerance on, which ends
        # the commits of this object (see sync()).
        self._sync_failure: int | None = None
        if not isinstance(filename, (str, bytes, os.PathLike)):
            if options or crash_tolerant:
                raise TypeError("options are given only when opening a file")
            db = filename
            name: str | bytes = _native.properties(db)[5]
        elif crash_tolerant:
            db, self._snapshots, self._copies = _open_crash_tolerant(
                filename, flags, mode, {**_NO_OPTIONS, **_checked(options)},
                copy=tolerance == "copy")
            name = os.fspath(filename)
        elif options:
            db = _open_native(filename, flags, mode, **{**_NO_OPTIONS, **_checked(options)})
            name = os.fspath(filename)
        else:
            db = _brimbal.open(filename, flags, mode)
            name = os.fspath(filename)
        self._db: Final = db
        self._filename: Final = name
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
        if self._snapshots is not None:
            _native.raise_if_damaged(self._db)

    def __delitem__(self, key: _Item) -> None:
        del self._db[key]
        self._version += 1
        if self._snapshots is not None:
            _native.raise_if_damaged(self._db)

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
        if self._snapshots is not None:
            _native.raise_if_damaged(self._db)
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
        if self._snapshots is not None:
            _native.raise_if_damaged(self._db)

    # -- the database

    def sync(self) -> None:
        """Flush the database to the disk file.

        With crash tolerance on, a sync() that returns is a commit point.
        One that fails (a full disk) leaves the last commit as the snapshot
        to restore, and every later sync() of this object raises error with
        the same errno: GDBM would take its next snapshot over the last good
        one, and a second failure would leave none.  Close the database,
        then restore() it, or reopen it once there is room.
        """
        if self._sync_failure is not None:
            raise error(self._sync_failure, "an earlier sync() failed, which ended this "
                        f"database's commits: close it and call brimbal.restore({self._filename!r})")
        try:
            self._sync_and_snapshot()
            if self._snapshots is not None:
                _native.raise_if_damaged(self._db)
        except error as e:
            if self._snapshots is not None:
                _native.park_snapshots(self._db, *self._snapshots)
                self._sync_failure = e.errno or _errno.EIO
            raise

    def reorganize(self) -> None:
        """Compact the file, which moves the keys GDBM's walk passes through.

        With crash tolerance on, it stays on: the compacted file gets new
        snapshots."""
        try:
            self._db.reorganize()
        finally:
            self._version += 1
        self._rearm()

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
        try:
            counts = _native.recover(self._db, flags, *limits)
        finally:
            self._version += 1
        self._rearm()
        return RecoveryReport(*counts)

    def check(self) -> "CheckReport":
        """What GDBM can tell of the file without changing it; see CheckReport."""
        return _check_report(self._db)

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
                self._sync_failure = e.errno or _errno.EIO
                _remove_snapshots(*self._snapshots)
                raise
        else:
            _remove_snapshots(*self._snapshots)
            _native.failure_atomic(self._db, *self._snapshots)
        # The rebuilt file is committed: this object's commits go on.
        self._sync_failure = None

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
        _native.set_cache_size(self._db, operator.index(size))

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
        _native.set_sync(self._db, bool(on))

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
        existing path raises error (EEXIST) unless overwrite.  path may
        also be an open file descriptor, written from where it stands.
        progress(items_done) is called every few thousand items.
        """
        if format not in ("ascii", "binary"):
            raise ValueError(f"format must be 'ascii' or 'binary', not {format!r}")
        binary = format == "binary"
        if isinstance(path, int):
            return _native.dump(self._db, path, binary, progress)
        target = os.fspath(path)
        if not overwrite and os.path.lexists(target):
            raise error(_errno.EEXIST, os.strerror(_errno.EEXIST), target)
        # The dump holds what the file holds: it is no more readable than it.
        try:
            mode = os.stat(self.filename).st_mode & 0o666
        except OSError:
            mode = 0o600
        with _temporary_beside(target, mode) as (fd, temporary):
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
    ) -> int:
        """Store the items of a dump file (either GDBM format); return the count.

        The whole dump is read and checked before the first store: a
        malformed or truncated one raises error naming the line (ASCII) or
        byte offset (binary) and leaves the database as it was, as does a
        key already in the database unless replace.  Should a store fail
        (a full disk), the items stored so far are deleted again when not
        replacing; when replacing, those replaced stay replaced.
        restore_mode and restore_owner apply an ASCII dump's mode and
        owner (by user and group name where they exist here, else by id;
        the owner only for root, as gdbm_load does) to the file.
        progress(items_done) is called every few thousand items.
        """
        count = _native.load(self._db, path, replace, progress)
        if restore_mode or restore_owner:
            _restore_metadata(_native.dump_header(path), self.filename,
                              restore_mode, restore_owner)
        return count

    def close(self) -> None:
        """Close the database; closing again does nothing.

        With crash tolerance on, a clean close is a commit point: the file
        is synced, closed, and its snapshots removed.  Where the sync fails
        (a full disk, a damaged file) the snapshots stay, and the next
        crash-tolerant open asks for restore()."""
        snapshots, self._snapshots = self._snapshots, None
        committed = False
        if snapshots is not None and not self._closed:
            try:
                committed = self._sync_failure is None and not _native.needs_recovery(self._db)
                if committed:
                    self._sync_and_snapshot()
            except error:
                committed = False
            if not committed:
                # The last good snapshot stays the one to restore.
                _native.park_snapshots(self._db, *snapshots)
        self._db.close()
        self._closed = True
        if self._copies is not None:
            self._copies.close()
        if committed and snapshots is not None:
            _remove_snapshots(*snapshots)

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
    return Database(filename, flags, mode, **given)


# ---------------------------------------------------------------------------
# Crash tolerance, recovery and checks

# The reflink copy ioctl of Linux (FICLONE).
_FICLONE: Final = 0x40049409
_EVEN: Final = ".even"
_ODD: Final = ".odd"


@dataclasses.dataclass(frozen=True, slots=True)
class Restored:
    """What restore() did: the snapshot it put in place as filename."""

    filename: str
    snapshot: str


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
    sound, and no recovery is needed.
    """

    items: int
    keys_walked: int
    buckets: int
    free_space_ok: bool
    needs_recovery: bool
    block_size: int
    format: Literal["standard", "numsync"]
    sound: bool

    @property
    def counts_agree(self) -> bool:
        """Whether the walk of the keys met as many as GDBM counts."""
        return self.items == self.keys_walked


def _snapshot_names(filename: _Path) -> tuple[str, str]:
    name = os.fsdecode(filename)
    return name + _EVEN, name + _ODD


def _readable(path: str) -> bool | None:
    """Whether a snapshot is complete (GDBM marks it read-only), None if missing."""
    try:
        return bool(os.stat(path).st_mode & 0o400)
    except FileNotFoundError:
        return None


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
    name = os.fsdecode(filename)
    return error(f"{name}: a crash-tolerant writer ended without closing it; call "
                 f"brimbal.restore({name!r}) to bring back the state of its last sync()")


def _open_crash_tolerant(
    filename: _Path, flags: str, mode: int, options: dict[str, Any], copy: bool = False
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
    db = _open_native(filename, flags, mode, **options)
    try:
        crash = None if flags.startswith("n") else _pending_crash(filename, even, odd)
        if crash is not None:
            raise crash
        if not writer:
            return db, None, None
        if flags.startswith("n"):
            # A new file has nothing to restore.
            _remove_snapshots(even, odd)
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


def restore(filename: _Path) -> Restored:
    """Put back the state of the last completed sync() of a crash-tolerant
    writer that did not close filename, from the later of its snapshots.

    The snapshot is renamed over the file (one rename, so on a full disk
    either the snapshot is in place or nothing has changed) and takes the
    file's permission bits; the other snapshot is removed.  Raises error
    with GDBM's reason where no snapshot can be chosen (none, none
    complete, both alike, counts of syncs that disagree, no crash
    tolerance in this GDBM), where the file is open, and where the file was
    synced after the snapshot was taken, by another writer: restoring
    would undo that writer's changes.
    """
    name = os.fsdecode(filename)
    even, odd = _snapshot_names(name)
    states = (_readable(even), _readable(odd))
    if states.count(None) == 1 and True in states:
        # The complete one of a pair that a clean close was removing.
        chosen = even if states[0] else odd
    else:
        status, which, code = _native.latest_snapshot(even, odd)
        if status == _native.SNAPSHOT_ERR:
            if code == _errno.ENOENT:
                raise error(code, f"no snapshot of {name} to restore: {even} or {odd} is missing")
            raise error(code, f"cannot choose a snapshot of {name}: {os.strerror(code)}")
        if status != _native.SNAPSHOT_OK:
            raise error(f"cannot restore {name}: {_SNAPSHOT_REASONS[status]}")
        chosen = (even, odd)[which]
    if os.path.exists(name):
        # A writer or reader of the file holds GDBM's lock on it.
        try:
            _native.open(name, _native.READER | _native.NOMMAP, 0, 0, -1, 0, -1, -1.0).close()
        except error as e:
            if e.errno in (_errno.EAGAIN, _errno.EACCES):
                raise error(e.errno, f"{name} is open in another process; not restored") from None
        ours, theirs = _numsync(chosen), _numsync(name)
        # A crash inside sync() can leave the file one sync ahead of its
        # snapshot; more means syncs that made no snapshot.
        if ours is not None and theirs is not None and (theirs - ours) % 2**32 not in (0, 1):
            raise error(f"{name} was synced {(theirs - ours) % 2**32} times after its snapshot "
                        f"{chosen} (or replaced): restoring would undo those changes")
        if ours is not None and theirs is None and _is_database(name):
            raise error(f"{name} has left the numsync format since its snapshot {chosen}: "
                        "restoring would undo the changes made since")
        file_mode = os.stat(name).st_mode & 0o7777
    else:
        file_mode = 0o666 & ~_umask()
    try:
        os.rename(chosen, name)
    except OSError as e:
        # On a full copy-on-write disk a rename can need room: nothing moved.
        raise error(e.errno, f"cannot put {chosen} in place: {e.strerror}", name) from None
    try:
        _sync_folder(name)
        os.chmod(name, file_mode)
        _remove_snapshots(even, odd)
    except OSError as e:
        raise error(e.errno, f"{chosen} is in place, but {e.strerror}", e.filename) from None
    return Restored(name, chosen)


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
    flags = (_native.RCVR_BACKUP if backup else 0) | (_native.RCVR_FORCE if force else 0)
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
) -> RecoveryReport:
    """Open filename for writing, recover it as Database.recover() does, and close it."""
    with open(filename, "w") as db:
        return db.recover(backup=backup, max_failed_keys=max_failed_keys,
                          max_failed_buckets=max_failed_buckets, max_failures=max_failures,
                          force=force)


def _check_report(db: "_brimbal.gdbm") -> CheckReport:
    # GDBM answers no question of a file that it has found damaged.
    properties = _native.properties(db)
    items, walked, buckets, free_space_ok, walk_ended, needs = _native.check(db)
    return CheckReport(
        items=items, keys_walked=walked, buckets=buckets, free_space_ok=free_space_ok,
        needs_recovery=needs, block_size=properties[0],
        format="numsync" if properties[3] == _native.NUMSYNC else "standard",
        sound=(items == walked and items >= 0 and buckets >= 0 and walk_ended
               and free_space_ok and not needs))


def check(filename: _Path) -> CheckReport:
    """Open filename for reading and report what CheckReport tells of it."""
    with open(filename, "r") as db:
        return db.check()


# -- dump and load


@contextlib.contextmanager
def _temporary_beside(target: str | bytes, mode: int) -> Iterator[tuple[int, str | bytes]]:
    """A new file in target's folder, open for writing, removed on failure."""
    folder, name = os.path.split(target)
    prefix: Any = b"." if isinstance(name, bytes) else "."
    suffix: Any = os.fsencode if isinstance(name, bytes) else str
    temporary = os.path.join(folder, prefix + name + suffix(f".{secrets.token_hex(4)}.tmp"))
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, mode)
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
    if overwrite:
        os.replace(temporary, target)
        return
    try:
        os.link(temporary, target)
    except FileExistsError:
        raise error(_errno.EEXIST, os.strerror(_errno.EEXIST), target) from None
    os.unlink(temporary)


def _restore_metadata(header: dict[str, str], filename: str | bytes, mode: bool,
                      owner: bool) -> None:
    """Applies an ASCII dump header's mode and owner to filename, as gdbm_load does."""
    if mode and "mode" in header:
        os.chmod(filename, int(header["mode"], 8) & 0o777)
    if owner and os.getuid() == 0:
        uid, gid = _owner_id(header, "user", "uid", pwd.getpwnam), _owner_id(
            header, "group", "gid", grp.getgrnam)
        if uid != -1 or gid != -1:
            os.chown(filename, uid, gid)


def _owner_id(header: dict[str, str], name_key: str, id_key: str,
              lookup: Callable[[str], Any]) -> int:
    """The id that the header's name has here, else its number, else -1."""
    if name_key in header:
        with contextlib.suppress(KeyError):
            return int(lookup(header[name_key])[2])
    if header.get(id_key, "").isdigit():
        return int(header[id_key])
    return -1


def load(
    path: _Path,
    filename: _Path | None = None,
    *,
    overwrite: bool = False,
    restore_mode: bool = True,
    restore_owner: bool = True,
    progress: Callable[[int], object] | None = None,
    block_size: int | None = None,
    cache_size: int | None = None,
    mmap: bool | None = None,
) -> Database:
    """Create the database that a dump file describes; return it open for writing.

    filename defaults to the file named in an ASCII dump's header (a
    binary dump names none).  The new file gets the dump's format
    (standard or numsync) and, as gdbm_load does unless told not to, its
    mode and (for root) its owner.  The items go into a temporary file
    beside filename, renamed into place once all are in: a malformed dump
    raises error with its line or offset and leaves no file, and an
    existing filename raises error (EEXIST) unless overwrite.  block_size,
    cache_size and mmap are open()'s options for the building.
    """
    header = _native.dump_header(path)
    if filename is None:
        if "file" not in header:
            raise error(f"{os.fsdecode(path)}: the dump names no database file: give filename")
        filename = header["file"]
    target = os.fspath(filename)
    if not overwrite and os.path.lexists(target):
        raise error(_errno.EEXIST, os.strerror(_errno.EEXIST), target)
    with _temporary_beside(target, 0o600) as (_, temporary):
        db = _open_native(temporary, "n", 0o600, **{
            **_NO_OPTIONS, "block_size": block_size, "cache_size": cache_size, "mmap": mmap,
            "numsync": header.get("dbformat") == "numsync"})
        try:
            _native.load(db, path, False, progress)
            umask = os.umask(0)
            os.umask(umask)
            os.chmod(temporary, 0o666 & ~umask)
            _restore_metadata(header, temporary, restore_mode, restore_owner)
        finally:
            db.close()
        _place(temporary, target, overwrite)
    return Database(target, "w")
