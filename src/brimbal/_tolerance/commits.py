"""A crash-tolerant writer's commits, as steps of the Database it is mixed
into: sync() as a commit point, the snapshots parked at the first failed
write, the steps around GDBM's rebuild of the file (reorganize(),
recover()) and the clean close that leaves no snapshot behind."""

import contextlib
import errno as _errno
import os
from collections.abc import Iterator
from typing import Literal

from _brimbal import error

from .. import _native
from .._errors import _DAMAGE
from .._files import _create_exclusive, _is_same, _remove_stale, _sync_file, _sync_folder
from .._options import _OpenOptions
from .._signals import _uncut
from .opening import _pending_snapshots
from .snapshots import (_CopySnapshots, _is_complete, _is_rebuild_temporary, _park_snapshots,
                        _remove_snapshots)
from .survey import _EVEN, _rebuild_marker


class CrashTolerantWriter(_native.DatabaseBase):
    """The crash tolerance of a Database: its commits and its snapshots.

    _snapshots (DatabaseBase's) holds the snapshots' names while crash
    tolerance is on, else None; _copies their descriptors (reflink clones
    of the file, or copies of it), else None; _failure the errno of the first failed write with crash
    tolerance on, which parked the snapshots and ended the commits."""

    _copies: _CopySnapshots | None
    _failure: int | None
    _filename: str | bytes
    _closed: bool
    _view_options: "_OpenOptions | None"

    def _commit(self) -> None:
        """sync()'s steps: refused after a failed write; the sync, and with
        crash tolerance on the snapshot, a check that GDBM found nothing
        damaged meanwhile, and the rewrite of a file that reflink snapshots
        broke into many extents."""
        if self._failure is not None:
            raise error(self._failure, "an earlier write failed, which ended this database's "
                        f"commits: close it and call brimbal.restore({self._filename!r})")
        try:
            self._sync_and_snapshot()
            if self._snapshots is not None:
                _native.raise_if_damaged(self._db)
                if self._copies is not None and self._copies.clone:
                    # After the commit, before the next write: a file that
                    # reflink snapshots have broken into many extents is
                    # written out anew, or each snapshot would cost more.
                    _native.keep_contiguous(self._db)
        except BaseException as e:
            self._failed(e)
            raise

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
                self._commit()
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

    @property
    def crash_tolerant(self) -> bool:
        """Whether every sync() is a commit point that a crash cannot undo."""
        return self._snapshots is not None

    @property
    def snapshot_method(self) -> Literal["reflink", "copy"] | None:
        """How the snapshots of crash tolerance are made: "reflink" (clones
        of the file at each sync()), "copy" (the file copied at each sync(), where the file
        system makes no clones: the stale snapshot gets the blocks in which
        it differs from the file), or None with crash tolerance off."""
        if self._snapshots is None:
            return None
        return "copy" if self._copies is not None and not self._copies.clone else "reflink"

    def _sync_and_snapshot(self, last: bool = False) -> str | None:
        """sync(), and with crash tolerance on, the snapshot (the pair's last
        where last); the name of the snapshot it completed, if any."""
        # Through _db first, which refuses a forked process, before the
        # copies' own reference syncs and snapshots the opener's file.
        db = self._db
        if self._copies is not None:
            return self._copies.take(True, last)
        # The thread state released, so that other threads run meanwhile.
        _native.sync(db)
        return None

    def _rearm(self) -> None:
        """Turns crash tolerance back on over a rebuilt file, which GDBM
        gave neither the old snapshots nor the map rule, and drops the map
        of it that GDBM left where the map is off."""
        if self._snapshots is None:
            _native.drop_map(self._db)
            return
        clone = self._copies is None or self._copies.clone
        if self._copies is not None:
            self._copies.close()
        _remove_snapshots(*self._snapshots)
        # Not before: the map goes through two syncs, each of which a
        # snapshot would follow.
        _native.drop_map(self._db)
        try:
            self._copies = _CopySnapshots(self._db, self._snapshots, clone)
        except error as e:
            # No snapshot of the rebuilt file: no commits either.
            self._failure = e.errno or _errno.EIO
            _remove_snapshots(*self._snapshots)
            raise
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

    @_uncut
    def _close_committing(self) -> None:
        """close() of a crash-tolerant object, as one step that no signal
        cuts: a Ctrl-C inside it would leave the file awaiting restore()."""
        snapshots, self._snapshots = self._snapshots, None
        if snapshots is not None and not self._closed:
            complete = None
            try:
                committed = self._failure is None and not _native.needs_recovery(self._db)
                if committed:
                    complete = self._sync_and_snapshot(last=True)
            except error:
                committed = False
            # The close takes no snapshot: where the sync failed the last
            # good one stays the one to restore, and where it committed the
            # snapshots go while the lock is still held, so that no other
            # process sees them beside a file that is not open.
            try:
                # GDBM holds no snapshot of its own to park: the package makes them.
                if committed and self._copies is not None:
                    _remove_snapshots(*snapshots, folder=self._copies.folder,
                                      complete=complete)
            finally:
                self._held(self._db.close)
                self._closed = True
                if self._copies is not None:
                    self._copies.close()

    def _damage_explained(self, e: error) -> error | None:
        """e, where it is GDBM's word for a damaged file after a failed
        write of a crash-tolerant object, told as restore()'s to mend; else None."""
        if e.errno is None and str(e) in _DAMAGE and self._snapshots is not None \
                and self._failure is not None \
                and any(_is_complete(snapshot) for snapshot in self._snapshots):
            name = os.fsdecode(self._filename)
            # The failed write parked the snapshots: the later one holds the
            # last commit, which restore() brings back whole, where recover()
            # would rebuild what the failure left of the file.
            return error(f"{name} is damaged ({e}) since a write failed, and its snapshots "
                         f"hold its last commit: close it and call brimbal.restore({name!r}) "
                         "to bring back the state of its last sync()")
        return None



def _drop_failed_rebuild(filename: str, before: set[str] | None) -> None:
    """Removes the new file that a failed rebuild of filename left beside
    it: a name of GDBM's pattern (see _is_rebuild_temporary) that was not
    in the folder's listing before, of this process's own."""
    if before is None:
        return
    folder = os.path.dirname(filename)
    with contextlib.suppress(OSError):
        for left in set(os.listdir(folder or ".")) - before:
            if _is_rebuild_temporary(filename, left):
                # Only a file that can be GDBM's, never another user's.
                _remove_stale(os.path.join(folder, left), os.geteuid())


def _listing(filename: str) -> set[str] | None:
    """The names in filename's folder, None where it cannot be read."""
    try:
        return set(os.listdir(os.path.dirname(filename) or "."))
    except OSError:
        return None


def _remove_marker(marker: str, made: os.stat_result | None) -> None:
    """Removes the marker of a rebuild where its name is still the file made."""
    if made is not None and _is_same(marker, made):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(marker)
