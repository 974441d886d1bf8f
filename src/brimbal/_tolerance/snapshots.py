"""A crash-tolerant writer's snapshots: the probe for reflink copies, their
making (reflink clones or copies of the file, through descriptors of the
package's own, in GDBM's order), their parking and their removal, and what a rebuild that a crash cut
short left beside them."""

import contextlib
import errno as _errno
import fcntl
import os
import string
from typing import Final

import _brimbal
from _brimbal import error

from .. import _native
from .._files import _found, _sync_folder
from .survey import _marked_complete, _rebuild_marker, Survey

# The reflink copy ioctl of Linux (FICLONE).
_FICLONE: Final = 0x40049409
# What the probe for reflink copies meets that is no answer about them.
_PROBE_FAILURES: Final = (_errno.ENOENT, _errno.EACCES, _errno.EPERM, _errno.ENOSPC)


def _reflink_refusal(filename: str) -> error | None:
    """Why the folder of filename cannot hold snapshots, or None if it can."""
    folder = os.path.dirname(os.path.abspath(filename))
    fds: list[int] = []
    try:
        for _ in range(2):
            fds.append(os.open(folder, os.O_TMPFILE | os.O_RDWR, 0o600))
        fcntl.ioctl(fds[1], _FICLONE, fds[0])
    except OSError as e:
        if e.errno in _PROBE_FAILURES:
            return error(e.errno, os.strerror(e.errno), filename)
        return error(e.errno, "crash tolerance needs a file system that makes reflink copies "
                     f"(XFS with reflink, Btrfs); {folder} has none (crash_tolerance='copy' "
                     "makes its snapshots by copying the file instead)", filename)
    finally:
        for fd in fds:
            os.close(fd)
    return None


def _is_complete(path: str, folder: int | None = None) -> bool:
    """Whether the snapshot at path (at folder's descriptor where given, its
    last part then; never followed) is marked complete."""
    try:
        return _marked_complete(os.lstat(path, dir_fd=folder))
    except FileNotFoundError:
        return False


def _remove_snapshots(even: str, odd: str, folder: int | None = None,
                      complete: str | None = None) -> None:
    """Removes a pair of snapshots, the stale one first: a crash between the
    two leaves the complete one alone, which restore() still takes.  folder,
    where given, is the descriptor of their folder, at which they are
    removed (the writer holds it); complete, where given, the one that the
    caller knows complete (else its mode tells)."""
    def at(path: str) -> str:
        return os.path.basename(path) if folder is not None else path

    even_complete = complete == even if complete is not None \
        else _is_complete(at(even), folder)
    for path in (odd, even) if even_complete else (even, odd):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(at(path), dir_fd=folder)
    # Makes the removals durable: no later crash brings a snapshot back
    # beside a file that a clean close left needing none.
    if folder is None:
        _sync_folder(even)
    else:
        os.fsync(folder)


def _park_snapshots(db: "_brimbal.gdbm", snapshots: tuple[str, str]) -> None:
    """Parks a crash-tolerant writer's snapshots: from here on no close of
    db (close(), deallocation, collection of a cycle, interpreter exit)
    takes a snapshot, so the later snapshot stays the last good state, the
    one that restore() finds.  Called at the first failed write and on
    every close."""
    _native.park_snapshots(db, *snapshots)


# The letters of the six that mkstemp() puts in place of XXXXXX.
_MKSTEMP_LETTERS: Final = frozenset(string.ascii_letters + string.digits)


def _is_rebuild_temporary(filename: str, entry: str) -> bool:
    """Whether entry, a name in filename's folder, is one that GDBM gives the
    new file of a rebuild of filename (gdbm_recover(), which its reorganize
    runs too): filename's last part, a dot and the six letters or digits of
    mkstemp(FILE.XXXXXX)."""
    base = os.path.basename(filename) + "."
    return (len(entry) == len(base) + 6 and entry.startswith(base)
            and _MKSTEMP_LETTERS.issuperset(entry[len(base):]))


def _drop_rebuild_leftovers(survey: Survey) -> None:
    """Removes what a rebuild that a crash cut short left beside the file of
    survey: GDBM's new files of it (each a whole copy of the database) made
    since its marker, then the marker.  Only files that are ours go (see
    _found()); anything else there is left, and never followed.  Without a
    marker that is ours nothing is removed: no rebuild of this package's
    was running, and a name of GDBM's pattern is someone else's file.
    Called where no complete snapshot is left to restore (the marker then
    tells restore() nothing), by the writer that holds the file's lock, and
    by restore() once the snapshot is in place."""
    if not survey.marker.ours:
        return
    assert survey.marker.status is not None
    since = survey.marker.status.st_mtime_ns
    name = os.path.abspath(survey.name)
    folder = os.path.dirname(name)
    try:
        entries = os.listdir(folder)
    except OSError:
        return
    for entry in entries:
        if not _is_rebuild_temporary(name, entry):
            continue
        path = os.path.join(folder, entry)
        try:
            with _found(path, survey.owner) as left:
                if left is not None and left[1].st_mtime_ns >= since:
                    os.unlink(path)
        except (error, FileNotFoundError):
            pass
    marker = _rebuild_marker(name)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(marker)
    # The marker's removal made durable, after the files it marked.
    _sync_folder(marker)


class _CopySnapshots:
    """The descriptors of a writer's two snapshots, made by copying the file
    or, with clone, by reflink clones of it, open for writing from their
    making on, as GDBM would hold its own, with what the
    writer left of each (copy_tolerant_result.left: every snapshot checks
    both against it before it trusts either) and the descriptor of their
    folder, through which it checks that their names still name them; and
    what the pair knows between two snapshots (which blocks the next one
    must write); closed with the database, or when it is dropped."""

    __slots__ = ("_clone", "_db", "_even_fd", "_fds", "_folder", "_history", "_left", "_names",
                 "_odd_fd")

    def __init__(self, db: "_brimbal.gdbm", names: tuple[str, str], clone: bool) -> None:
        self._db = db
        self._clone = clone
        self._fds: _native.copy_tolerant_result | None = None
        # The folder, opened once: the snapshots are made in it, at this
        # descriptor, and every later snapshot checks their names through it.
        self._folder = os.open(os.path.dirname(names[0]),
                               os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            fds = _native.copy_tolerant(db, *names, self._folder, clone)
        except BaseException:
            os.close(self._folder)
            raise
        self._fds = fds
        self._names = names
        # The descriptors' numbers stay with the identities they were opened
        # as (in left), so that the companion refuses them once they are closed.
        self._even_fd, self._odd_fd = fds.even_fd, fds.odd_fd
        # Both read and changed by the companion alone, in the database's section.
        self._left = fds.left
        # A clone is whole at each snapshot: nothing to learn between two.
        self._history = bytearray(0 if clone else 1)

    @property
    def clone(self) -> bool:
        """Whether the snapshots are reflink clones of the file, not copies."""
        return self._clone

    @property
    def folder(self) -> int:
        """The descriptor of the snapshots' folder, while the pair is open."""
        return self._folder

    def take(self, sync: bool, last: bool = False) -> str:
        """The stale snapshot brought up to the file, after a sync() where
        sync; raises error where either snapshot is no longer what this
        writer left and cannot be made anew.  last where no snapshot of the
        pair follows (a clean close).  Returns the name of the snapshot
        that is now the complete one."""
        made = _native.copy_snapshot(self._db, self._folder, *self._names, self._even_fd,
                                     self._odd_fd, sync, self._history, self._left,
                                     self._clone, last)
        return self._names[made]

    def close(self) -> None:
        fds, self._fds = self._fds, None
        if fds is not None:
            _native.close_snapshots(self._db, fds.even_fd, fds.odd_fd, self._folder)

    def __del__(self) -> None:
        self.close()
