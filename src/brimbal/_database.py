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
from ._crash import (_EVEN, _check_made, _CopySnapshots, _crash_tolerance,
                     _is_rebuild_temporary, _open_path, _Opened, _park_snapshots,
                     _pending_snapshots, _readable, _rebuild_marker, _remove_snapshots,
                     _wrapped)
from ._errors import (_DAMAGE, _errors_naming, _exists, _explained, _folder_explained,
                      is_database)
from ._files import (_apply_metadata, _check_may_change, _create_exclusive, _is_same,
                     _metadata_plan, _place, _remove_stale, _sync_file, _sync_folder,
                     _temporary_beside)
from ._options import (_access_name, _CACHE_SIZE_RANGE, _FLAG_NAMES, _in_range, _options_from,
                       _OpenOptions, _switch)
from ._reports import CheckReport, RecoveryReport, _check_report, _recover, _recovery_flags
from ._signals import _hold_signals, _release_signals, _uncut
from ._snapshot import _open_view
from ._types import _Item, _ItemSource, _Path

_T = TypeVar("_T")
_MISSING: Final = object()
# The blocks of a new empty database as GDBM 1.26 makes it, and a rebuilt
# empty one, whatever the block size: a file no larger has no room to give back.
_EMPTY_BLOCKS: Final = 4


class Database(_native.DatabaseBase, MutableMapping[bytes, bytes]):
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
        self._view_options: _OpenOptions | None = None
        # The count of syncs of the commit that a snapshot view shows.
        self._sync_count: int | None = None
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
        # The snapshots' descriptors where this object makes them by copying
        # the file, else None (GDBM makes reflink ones itself).
        self._copies: _CopySnapshots | None = opened.copies
        # The errno of the first failed write with crash tolerance on, which
        # parked the snapshots and ended the commits of this object.
        self._failure: int | None = None
        self._reader = opened.reader
        self._db = opened.db
        self._filename: Final = opened.name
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
        if self._failure is not None:
            raise error(self._failure, "an earlier write failed, which ended this database's "
                        f"commits: close it and call brimbal.restore({self._filename!r})")
        try:
            self._sync_and_snapshot()
            if self._snapshots is not None:
                _native.raise_if_damaged(self._db)
                if self._copies is None:
                    # After the commit, before the next write: a file that
                    # reflink snapshots have broken into many extents is
                    # written out anew, or each snapshot would cost more.
                    _native.keep_contiguous(self._db)
        except BaseException as e:
            self._failed(e)
            raise

    def refresh(self) -> None:
        """Move a snapshot view (open(..., snapshot=True)) to the newest commit point.

        The view stays what it was until then, whatever the writer does:
        the new one is opened first, as open() opens it, and only then
        does it take the old one's place, so a refresh that fails leaves
        the view as it was.  Running iterators raise RuntimeError at their
        next step, and a call of another thread on the old view that runs
        meanwhile may raise error as on a closed object; where another
        thread closes the view meanwhile, the new one is closed too and
        refresh() raises error as on a closed object.  Raises error on an
        object that is no snapshot view."""
        if self._view_options is None:
            raise error(f"{os.fsdecode(self._filename)} is not open as a snapshot view: "
                        "open it with snapshot=True to refresh it")
        if self._closed:
            raise error("GDBM object has already been closed")
        if self._busy:
            self._refuse_change()
        view = _open_view(self._filename, self._view_options)
        # The object and the version at once, so that no iterator's step
        # in another thread takes the new object with the old version.
        old = self._swap_db(view.db)
        self._sync_count = view.sync_count
        if self._forked:
            _native.let_go(old)
        else:
            old.close()
        # No lock (a Ctrl-C could leave one held): where another thread's
        # close() ran meanwhile, it closed the new view after marking the
        # object closed, or this one sees the mark and closes it.
        if self._closed:
            view.db.close()
            raise error("GDBM object has already been closed")

    @property
    def sync_count(self) -> int | None:
        """A snapshot view's count of syncs: the number of the commit point
        it shows, as the file's numsync format counts them (None for a file
        of GDBM's standard format, and for an object that is no view)."""
        return self._sync_count

    @property
    def snapshot_view(self) -> bool:
        """Whether this object is a snapshot view (open(..., snapshot=True))."""
        return self._view_options is not None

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

    @contextlib.contextmanager
    def _rebuild(self) -> Iterator[None]:
        """The steps around GDBM's rebuild of the file (reorganize(),
        recover()), which puts a new file in its place.

        With crash tolerance on: a leftover marker of an earlier rebuild
        goes (anything else at its name is refused before anything
        changes); the file is committed where it can be (it needs no
        recovery and no write has failed); the snapshots are parked, since
        GDBM's rebuild syncs and would take them of a file half built, and
        the last commit's stays the one to restore; the marker
        (FILE.rebuilding) tells restore() why the file may count its syncs
        from anew after a crash from here on.  Once the rebuild is over, the
        rebuilt file is flushed whole, the old snapshots give way to new
        ones of it, and only then does the marker go.  A rebuild that fails
        parks the snapshots as any failed write does (_failed) and leaves
        the old file: crash tolerance goes on over it where it was committed
        and needs no recovery; otherwise its snapshots stay parked, the last
        commit's for restore(), and the marker stays beside it."""
        snapshots = self._snapshots
        # The file's absolute name, as its snapshots have it since the open.
        name = snapshots[0].removesuffix(_EVEN) if snapshots is not None else ""
        marker = _rebuild_marker(name)
        made: os.stat_result | None = None
        committed = False
        if snapshots is not None:
            own = _native.stat(self._db)
            _remove_stale(marker, own.st_uid)
            committed = self._failure is None and not _native.needs_recovery(self._db)
            if committed:
                self.sync()
            elif self._failure is None:
                # Damage that GDBM found on a read: no commit until the
                # rebuild is over.
                self._failure = _errno.EIO
            _park_snapshots(self._db, snapshots)
            try:
                fd = _create_exclusive(marker, own.st_mode & 0o600)
            except OSError as e:
                if committed:
                    self._rearm()
                raise error(e.errno, f"cannot make the marker of the rebuild: {e.strerror}",
                            marker) from None
            try:
                made = os.fstat(fd)
            finally:
                os.close(fd)
            _sync_folder(marker)
        try:
            yield
            if snapshots is not None:
                # GDBM syncs its rebuilt file through its map, which flushes
                # only the part mapped last: the whole file goes to the disk
                # before the snapshots of the old one go.
                _sync_file(name)
        except BaseException as e:
            self._failed(e)
            if committed and not _native.needs_recovery(self._db):
                # The old file stands, as committed: crash tolerance goes
                # on over it where it can.
                with contextlib.suppress(Exception):
                    self._rearm()
                    _remove_marker(marker, made)
            raise
        finally:
            self._version += 1
        # The new snapshots first: a crash before the marker goes leaves
        # them beside it, and restore() takes the rebuilt file.
        self._rearm()
        if snapshots is not None:
            _remove_marker(marker, made)
            _sync_folder(marker)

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
    def crash_tolerant(self) -> bool:
        """Whether every sync() is a commit point that a crash cannot undo."""
        return self._snapshots is not None

    @property
    def snapshot_method(self) -> Literal["reflink", "copy"] | None:
        """How the snapshots of crash tolerance are made: "reflink" (GDBM's
        own clones), "copy" (the file copied at each sync(), where the file
        system makes no clones: the stale snapshot gets the blocks in which
        it differs from the file), or None with crash tolerance off."""
        if self._snapshots is None:
            return None
        return "reflink" if self._copies is None else "copy"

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
        folder = os.path.dirname(os.fsdecode(self._filename))
        try:
            before: set[str] | None = set(os.listdir(folder or "."))
        except OSError:
            before = None
        with self._rebuild():
            try:
                with _errors_naming(self._filename):
                    report = _recover(self._db, flags, limits)
            except error as e:
                # A rebuild that failed leaves its new file beside the old.
                with contextlib.suppress(OSError):
                    for left in set(os.listdir(folder or ".")) - (before or set()):
                        if before is not None and _is_rebuild_temporary(
                                os.fsdecode(self._filename), left):
                            # Only a file that can be GDBM's, never another user's.
                            _remove_stale(os.path.join(folder, left), os.geteuid())
                if self._reader:
                    raise
                raise _folder_explained(e, self._filename, "recover()") from None
        return report

    def check(self) -> "CheckReport":
        """What GDBM can tell of the file without changing it; see CheckReport."""
        return _check_report(self._db, self.pending_snapshots)

    def _sync_and_snapshot(self) -> None:
        """sync(), and the snapshot by copy where this object makes them
        (GDBM takes its reflink ones inside the sync)."""
        # Through _db first, which refuses a forked process, before the
        # copies' own reference syncs and snapshots the opener's file.
        db = self._db
        if self._copies is not None:
            self._copies.take(True)
        else:
            # The thread state released, so that other threads run meanwhile.
            _native.sync(db)

    def _rearm(self) -> None:
        """Turns crash tolerance back on over a rebuilt file, which GDBM
        gave neither the old snapshots nor the map rule, and drops the map
        of it that GDBM left where the map is off."""
        if self._snapshots is None:
            _native.drop_map(self._db)
            return
        if self._copies is not None:
            self._copies.close()
        _remove_snapshots(*self._snapshots)
        # Not before: the map goes through two syncs, and GDBM's own
        # snapshots (not parked by recover()) would take the rebuilt file
        # twice, two snapshots alike that restore() could not choose from.
        _native.drop_map(self._db)
        if self._copies is not None:
            try:
                self._copies = _CopySnapshots(self._db,
                                              _native.copy_tolerant(self._db, *self._snapshots),
                                              self._snapshots)
            except error as e:
                # No snapshot of the rebuilt file: no commits either.
                self._failure = e.errno or _errno.EIO
                _remove_snapshots(*self._snapshots)
                raise
        else:
            _native.failure_atomic(self._db, *self._snapshots)
            _check_made(*self._snapshots)
        # The rebuilt file is committed: this object's commits go on.
        self._failure = None

    def _failed(self, e: BaseException) -> None:
        """Parks the snapshots at the first failed write of a crash-tolerant
        object: a failure of the system (an OSError, _brimbal's error
        included, or MemoryError) or one after which GDBM needs recovery.
        A refused argument (TypeError, a missing key) changes nothing, nor
        does a refusal of a forked process, whose snapshots are its opener's."""
        if self._snapshots is None or self._failure is not None or self._forked:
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
        moves a block, so the count grows as the file ages, and so would the
        cost of each sync(), which clones the file extent by extent: past a
        bound that the file's size sets (64 extents and one per 256 KiB), a
        sync() by reflink writes the file out anew after its commit.
        reorganize() also writes it out anew, in few extents."""
        return _native.extent_count(self._db)

    @property
    def pending_snapshots(self) -> tuple[str, ...]:
        """The complete snapshots beside the file that a crash-tolerant
        writer left when it did not close it: the file awaits restore().
        A crash-tolerant writer's own snapshots are not counted, nor those
        that a snapshot view reads."""
        if self._snapshots is not None or self._view_options is not None:
            return ()
        return _pending_snapshots(self._filename)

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
            return self._run_held_still("dumped", _native.dump, self._db, path, binary, progress)
        target = os.fspath(path)
        # The dump holds what the file holds: it is no more readable than it.
        own = _native.stat(self._db)
        if not overwrite and os.path.lexists(target):
            raise _exists(target)
        with _errors_naming(target):
            there = os.stat(target) if os.path.exists(target) else None
        # Only a regular file can be a database (a FIFO would block the look).
        if there is not None and (os.path.samestat(there, own)
                                  or stat.S_ISREG(there.st_mode)
                                  and is_database(os.fsdecode(target))):
            raise error(_errno.EEXIST, "a database is never overwritten by a dump", target)
        if self._busy:
            self._refuse_change()
        # Signals are held from before the temporary is made until the block
        # that removes it on failure has begun: a Ctrl-C meanwhile is raised
        # inside it.
        holding = _hold_signals()
        try:
            with _errors_naming(target), \
                    _temporary_beside(target, own.st_mode & 0o666) as (fd, temporary):
                if holding:
                    holding = False
                    _release_signals()
                count = self._run_held_still("dumped", _native.dump, self._db, fd, binary,
                                             progress)
                _place(temporary, target, overwrite, fd)
        finally:
            if holding:
                _release_signals()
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
        if self._busy:
            self._refuse_change()
        try:
            count = self._run_held_still("loaded", _native.load, self._db, path, filename,
                                         replace, progress, on_count)
        except BaseException as e:
            self._failed(e)
            # GDBM's refusals ("Reader can't store"), told of this file; an
            # error with errno names the file it is about already.
            if isinstance(e, error) and e.errno is None:
                explained = self._explain(e, "load")
                if explained is not e:
                    raise explained from None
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

    @_uncut
    def _close_committing(self) -> None:
        """close() of a crash-tolerant object, as one step that no signal
        cuts: a Ctrl-C inside it would leave the file awaiting restore()."""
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
                self._held(self._db.close)
                self._closed = True
                if self._copies is not None:
                    self._copies.close()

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
        if e.errno is None and str(e) in _DAMAGE and self._snapshots is not None \
                and self._failure is not None \
                and any(_readable(snapshot) for snapshot in self._snapshots):
            # The failed write parked the snapshots: the later one holds the
            # last commit, which restore() brings back whole, where recover()
            # would rebuild what the failure left of the file.
            return error(f"{name} is damaged ({e}) since a write failed, and its snapshots "
                         f"hold its last commit: close it and call brimbal.restore({name!r}) "
                         "to bring back the state of its last sync()")
        return _explained(e, self._filename)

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


def _remove_marker(marker: str, made: os.stat_result | None) -> None:
    """Removes the marker of a rebuild where its name is still the file made."""
    if made is not None and _is_same(marker, made):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(marker)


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

