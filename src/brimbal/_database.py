"""Database, the mutable mapping over a GDBM file, and its iterator."""

import contextlib
import errno as _errno
import os
import stat
import warnings
from collections.abc import (Callable, ItemsView, Iterable, Iterator, KeysView, MutableMapping,
                             ValuesView)
from typing import Any, Final, Literal, NoReturn, Self, TypeVar, overload

import _brimbal
from _brimbal import error

from . import _native
from ._companion import _in_numsync_format
from ._dumping import Dumping
from ._errors import _errors_naming, _explained, _folder_explained
from ._options import (_access_name, _CACHE_SIZE_RANGE, _FLAG_NAMES, _in_range, _options_from,
                       _OpenOptions, _switch)
from ._reports import CheckReport, RecoveryReport, _check_report, _recover, _recovery_flags
from ._signals import _uncut
from ._tolerance.commits import _drop_failed_rebuild, _listing, CrashTolerantWriter
from ._tolerance.opening import _crash_tolerance, _open_path, _Opened, _wrapped
from ._tolerance.views import _open_view, SnapshotViewing
from ._types import _Item, _ItemSource, _Path

_T = TypeVar("_T")
_MISSING: Final = object()
# The blocks of a new empty database as GDBM 1.26 makes it, and a rebuilt
# empty one, whatever the block size: a file no larger has no room to give back.
_EMPTY_BLOCKS: Final = 4


class Database(CrashTolerantWriter, SnapshotViewing, Dumping, MutableMapping[bytes, bytes]):
    """A GDBM database as a mutable mapping of bytes to bytes.

    ``Database(filename, flags='r', mode=0o666, **options)`` opens the file as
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
        tolerance = _crash_tolerance(options.pop("crash_tolerance", False))
        discard = _switch("discard_snapshots", options.pop("discard_snapshots", False))
        snapshot = _switch("snapshot", options.pop("snapshot", False))
        # The options of a snapshot view, which refresh() opens again with;
        # None for any other object.
        self._view_options = None
        # The count of syncs of the commit that a snapshot view shows.
        self._sync_count = None
        if snapshot:
            if not isinstance(filename, (str, bytes, os.PathLike)):
                raise TypeError("snapshot=True opens a file: filename must be a path")
            if flags != "r" or tolerance or discard:
                raise ValueError("snapshot=True gives a reader: flags must be 'r', without "
                                 f"crash_tolerance or discard_snapshots (flags {flags!r})")
            self._view_options = _options_from(options)
            view = _open_view(filename, self._view_options)
            self._sync_count = view.sync_count
            opened = _Opened(view.db, os.fspath(filename), reader=True)
        elif isinstance(filename, (str, bytes, os.PathLike)):
            opened = _open_path(filename, flags, mode, options, tolerance, discard)
        elif options or tolerance or discard:
            raise TypeError("options are given only when opening a file")
        else:
            opened = _wrapped(filename)
        # The snapshots' names while crash tolerance is on, else None.
        self._snapshots: tuple[str, str] | None = opened.snapshots
        # The snapshots' descriptors while crash tolerance is on, else None.
        self._copies = opened.copies
        # The errno of the first failed write with crash tolerance on, which
        # parked the snapshots and ended the commits of this object.
        self._failure = None
        self._reader = opened.reader
        self._db = opened.db
        self._filename = opened.name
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

    # Lookups, stores, deletions, `in`, get(), len(), bool() and iteration are
    # DatabaseBase's, which calls the _brimbal object's own slots and comes
    # back here only on a failure (_failed, _explain, _write_failed), for a
    # store while an iterator runs (_may_add), for a change while dump() or
    # load() runs, and for a writer used by a forked process (_refuse_forked).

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
            value = self._held(self._db.setdefault, key, default)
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
        key = self._held(self._db.firstkey)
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
        """Remove every item, in one atomic step, and give their room back.

        GDBM keeps only so much of the space that deletions free in its
        tables: a file emptied key by key stays as large as it was, and a
        table that is cleared and refilled would grow by its size at every
        round.  Once every key is deleted, the emptied file is rebuilt as
        reorganize() rebuilds it, which costs about what the deletions did
        (the file is read through once) and two flushes of the new, empty
        file; with crash tolerance on that rebuild makes clear() a commit
        point, as reorganize() is.  The file is then no larger than an empty
        database's.  Where the file's name is a symbolic link (which
        reorganize() refuses), and after a failed write of a crash-tolerant
        object, the emptied file is left as it is, its room kept for new
        items.  A rebuild that fails raises, the items deleted all the same.
        """
        if self._busy:
            self._refuse_change()
        try:
            self._held(self._db.clear)
        except BaseException as e:
            self._raise_write_failure(e, "clear")
        finally:
            # Items deleted before a failure stay deleted.
            self._version += 1
        if self._snapshots is not None:
            self._raise_if_damaged("clear")
        # A reader has nothing to give back (an empty one's clear() is no
        # change, which must not become a refused rebuild).
        if not self._reader and self._failure is None and not self._is_small_enough() \
                and not os.path.islink(os.fsdecode(self._filename)):
            self.reorganize()

    def _is_small_enough(self) -> bool:
        """Whether the emptied file is already no larger than a new empty
        database of its block size."""
        size = _native.stat(self._db).st_size
        return size <= _EMPTY_BLOCKS * _native.properties(self._db).block_size

    # -- the database

    def sync(self) -> None:
        """Flush the database to the disk file.

        With crash tolerance on, a sync() that returns is a commit point.
        Once a write or a sync() has failed (a full disk), the last commit
        stays the snapshot to restore, however this object ends, and every
        later sync() raises error with that failure's errno: GDBM would
        take its next snapshot over the last good one, and a second failure
        would leave none.  Close the database, then restore() it.
        The flush and the snapshot run with the interpreter's lock
        released: other threads run meanwhile, and those that use this
        database wait for the sync() to end.  A Ctrl-C lands within a few
        milliseconds; the KeyboardInterrupt's note says whether the commit
        point was made (before it, the last commit stands).
        """
        self._commit()

    @_uncut
    def reorganize(self) -> None:
        """Compact the file, which moves the keys GDBM's walk passes through.

        GDBM stores every item anew in a new file, in the order of its walk,
        and lays the buckets out as that order splits them: what it gives
        back is the room that deletions (and values replaced by smaller
        ones) freed.  A file with little such room, filled and hardly
        changed since, can come out larger than it went in; the file's own
        size (os.stat()) tells, and ``brimbal reorganize`` says so.

        With crash tolerance on, it stays on: the file is synced (a commit
        point) and rebuilt, the rebuilt file is flushed whole, and only then
        do the old snapshots give way to new ones.  A crash meanwhile leaves
        the last commit's snapshot for restore(), beside a rebuilt file whose
        count of syncs starts again below it.  GDBM's rebuild cannot stop
        midway: a Ctrl-C meanwhile is raised once it is over.  Raises error, before anything
        changes, where something other than this package's own leftover is
        found at the rebuild's marker (FILE.rebuilding), and where the file's
        name is a symbolic link (GDBM would put the rebuilt file in place of
        the link): open the file it names instead."""
        if self._busy:
            self._refuse_change()
        self._refuse_if_link("reorganize()")
        with self._rebuild():
            try:
                self._held(self._db.reorganize)
            except error as e:
                raise _folder_explained(self._explain(e, "reorganize"), self._filename,
                                        "reorganize()") from None

    def _refuse_if_link(self, what: str) -> None:
        """Raises error where the file's name, as GDBM holds it, is a symbolic
        link: GDBM renames the rebuilt file onto that name, which would put a
        regular file in place of the link and leave the file it names stale."""
        name = os.fsdecode(self._filename)
        if os.path.islink(name):
            raise error(_errno.ELOOP, f"{name} is a symbolic link to {os.path.realpath(name)}: "
                        f"{what} would replace the link by the rebuilt file; open "
                        f"{os.path.realpath(name)} itself for {what}", name)

    # -- crash tolerance, recovery and checks

    @property
    def needs_recovery(self) -> bool:
        """Whether GDBM has found the file damaged and refuses other calls until recover()."""
        return _native.needs_recovery(self._db)

    @_uncut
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
        again, and crash tolerance, if on, stays on, with reorganize()'s
        steps around the rebuild: the file is committed first where it
        needs no recovery, and a crash meanwhile leaves the last commit's
        snapshot for restore() (or the rebuilt file once its own snapshots
        are taken); GDBM's new file of a rebuild that a crash cut short
        (FILE.XXXXXX, beside the rebuild's marker FILE.rebuilding) goes at
        the next writer's open, or at restore().  On a file system that
        copies on write a rebuild without room for a second copy of the file
        fails with ENOSPC before it begins.  As with reorganize(), a Ctrl-C
        meanwhile is raised once the rebuild is over, and a file's name that
        is a symbolic link raises error.
        """
        flags, limits = _recovery_flags(backup, max_failed_keys, max_failed_buckets,
                                        max_failures, force)
        self._refuse_if_link("recover()")
        before = _listing(os.fsdecode(self._filename))
        with self._rebuild():
            try:
                with _errors_naming(self._filename):
                    report = _recover(self._db, flags, limits)
            except error as e:
                # A rebuild that failed leaves its new file beside the old.
                _drop_failed_rebuild(os.fsdecode(self._filename), before)
                if self._reader:
                    raise
                raise _folder_explained(e, self._filename, "recover()") from None
        return report

    def check(self) -> "CheckReport":
        """What GDBM can tell of the file without changing it; see CheckReport."""
        return _check_report(self._db, self.pending_snapshots)

    # -- what GDBM reports

    @property
    def filename(self) -> str:
        """The name of the database file, as GDBM holds it."""
        return _native.properties(self._db).filename

    @property
    def block_size(self) -> int:
        """The file's block size in bytes, set when the file was made."""
        return _native.properties(self._db).block_size

    @property
    def cache_size(self) -> int:
        """How many buckets GDBM keeps in memory; settable."""
        return _native.properties(self._db).cache_size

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
        return _native.properties(self._db).memory_mapped

    @property
    def format(self) -> Literal["standard", "numsync"]:
        """The file's format: GDBM's standard one, or the extended "numsync" one."""
        return "numsync" if _in_numsync_format(self._db) else "standard"

    @property
    def flags(self) -> frozenset[str]:
        """How GDBM has the file open: "reader" or "writer", with "sync",
        "nolock", "nommap" and "preread" where they apply."""
        reported = _native.properties(self._db).open_flags
        names = {_access_name(reported)}
        names.update(name for name, bit in _FLAG_NAMES.items() if reported & bit)
        return frozenset(names)

    @property
    def sync_mode(self) -> bool:
        """Whether GDBM flushes to the disk after every change (the 's' flag); settable."""
        return bool(_native.properties(self._db).sync)

    @sync_mode.setter
    def sync_mode(self, on: bool) -> None:
        _native.set_sync(self._db, _switch("sync_mode", on))

    def close(self) -> None:
        """Close the database; closing again does nothing.

        With crash tolerance on, a clean close is a commit point: the file
        is synced, its snapshots removed, and then it is closed, so that no
        process that takes the lock next finds them.  Where the sync fails,
        or an earlier write did (a full disk, a damaged file), the close
        takes no snapshot and both stay as they are: the file awaits
        restore().  A Ctrl-C meanwhile is raised once the close is over.
        While dump() or load() runs (a progress callback, a signal handler,
        another thread), it raises error instead."""
        if self._forked:
            self._close_forked()
            return
        if self._busy:
            self._refuse_change()
        if self._snapshots is not None:
            self._close_committing()
        closed = self._db
        # Once a sync() of another thread is over: its handle is lent meanwhile.
        self._held(closed.close)
        self._closed = True
        # A refresh() of another thread may have put a new view in place
        # meanwhile (see refresh()).
        while self._db is not closed:
            closed = self._db
            closed.close()

    def _close_forked(self) -> None:
        """close() in a process forked from the one that opened the object:
        the handle is let go of (see _native.let_go) and this package's own
        descriptors closed.  Nothing is written, committed or removed: the
        file, its snapshots and its lock stay the opener's."""
        try:
            self._let_go()
        finally:
            self._closed = True
            if self._copies is not None:
                self._copies.close()

    def _refuse_forked(self) -> NoReturn:
        """Raises error for a use of a writer in a process forked from the
        one that opened it (DatabaseBase's _db refuses it so)."""
        raise error(f"{os.fsdecode(self._filename)} was opened by process {self._opener}, "
                    f"and this is process {os.getpid()}, forked from it: a forked process "
                    "must open the file anew (it may only close this object, which leaves "
                    "the file to its opener)")

    def __enter__(self) -> Self:
        return self

    # __exit__ is DatabaseBase's: close(), and close() again where it raised.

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
        name = os.fsdecode(self._filename)
        if change is not None and self._reader and e.errno is None:
            return error(f"{name} is open for reading only, so it "
                         f"cannot {change} ({e}): open it with 'w'")
        return self._damage_explained(e) or _explained(e, self._filename)

    def _write_failed(self, e: BaseException, change: str) -> BaseException:
        """What a failed change raises: e told in terms of the file where it
        is GDBM's error, after the snapshots are parked where it calls for
        that (see _failed)."""
        self._failed(e)
        return self._explain(e, change) if isinstance(e, error) else e

    def _raise_if_damaged(self, change: str) -> None:
        """After a change with crash tolerance on: raises as a failed change
        does where GDBM has found the file damaged, which parks the snapshots
        before anything is taken of it."""
        try:
            _native.raise_if_damaged(self._db)
        except BaseException as e:
            self._raise_write_failure(e, change)

    def _raise_write_failure(self, e: BaseException, change: str) -> NoReturn:
        """Raises what a failed change raises (see _write_failed): e itself
        where it stays as it is, else the error that explains it."""
        explained = self._write_failed(e, change)
        if explained is e:
            raise e
        raise explained from None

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

