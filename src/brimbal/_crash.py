"""Crash tolerance: the two snapshots beside a file, how they are made,
parked and removed, and the opens that check for a file awaiting restore()."""

import contextlib
import dataclasses
import errno as _errno
import fcntl
import os
import stat
import string
import struct
from typing import Any, Final, Literal

import _brimbal
from _brimbal import error

from . import _native
from ._errors import _explained
from ._files import _found, _owner_of, _resolved, _sync_folder
from ._options import (_is_reader, _open_database, _open_native, _OpenOptions, _options_from,
                       _parse_flags)
from ._types import _Path

# The reflink copy ioctl of Linux (FICLONE).
_FICLONE: Final = 0x40049409
_EVEN: Final = ".even"
_ODD: Final = ".odd"

def _snapshot_names(filename: _Path) -> tuple[str, str]:
    """The snapshots' names, absolute, so that a change of the current
    folder after the open changes nothing, and beside the file that a
    symbolic link names, as restore() looks for them."""
    name = os.path.abspath(_resolved(filename))
    return name + _EVEN, name + _ODD


def _readable(path: str) -> bool | None:
    """Whether a snapshot is complete (GDBM marks it read-only), None if
    missing; what is no regular file counts as incomplete (not followed)."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    return stat.S_ISREG(st.st_mode) and bool(st.st_mode & 0o400)


def _snapshot_states(filename: _Path) -> tuple[bool | None, bool | None]:
    """_readable() of each snapshot of filename, each first checked with
    _check_trusted(): raises error naming one that is no snapshot of ours."""
    owner = _owner_of(_resolved(filename))
    states: list[bool | None] = []
    for name in _snapshot_names(filename):
        with _found(name, owner) as found:
            states.append(None if found is None else bool(found[1].st_mode & 0o400))
    return states[0], states[1]


def _check_made(even: str, odd: str) -> None:
    """After GDBM made the snapshots by name: raises error where either
    name is not a file of this process's own now."""
    for name in (even, odd):
        with _found(name, os.geteuid()) as found:
            if found is None or found[1].st_uid != os.geteuid():
                raise error(_errno.EPERM, f"{name} is not the snapshot just made: another "
                            "user replaced it in the folder", name)


def _rebuild_marker(filename: str) -> str:
    """The file that marks a crash-tolerant file being rebuilt by
    reorganize() or recover()."""
    return filename + ".rebuilding"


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


def _drop_rebuild_leftovers(filename: _Path) -> None:
    """Removes what a rebuild of filename that a crash cut short left beside
    it: GDBM's new files of it (each a whole copy of the database) made since
    its marker, then the marker.  Only files that are ours go (see
    _found()); anything else there is left, and never followed.  Without a
    marker that is ours nothing is removed: no rebuild of this package's
    was running, and a name of GDBM's pattern is someone else's file.
    Called where no complete snapshot is left to restore (the marker then
    tells restore() nothing), by the writer that holds the file's lock, and
    by restore() once the snapshot is in place."""
    name = os.path.abspath(_resolved(filename))
    marker = _rebuild_marker(name)
    owner = _owner_of(name)
    try:
        with _found(marker, owner) as found:
            if found is None:
                return
            since = found[1].st_mtime_ns
    except error:
        return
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
            with _found(path, owner) as left:
                if left is not None and left[1].st_mtime_ns >= since:
                    os.unlink(path)
        except (error, FileNotFoundError):
            pass
    with contextlib.suppress(FileNotFoundError):
        os.unlink(marker)
    _sync_folder(marker)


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


def _awaiting_restore(filename: _Path, locked: bool = True) -> error:
    """The one error for a file that awaits restore(); where the caller does
    not hold the file's lock (not locked) and a writer does, the snapshots
    are that running writer's own, and the error is the one for a file
    locked by another open."""
    name = os.fsdecode(filename)
    if not locked and _held_by_writer(name):
        return _explained(error(_errno.EAGAIN, os.strerror(_errno.EAGAIN), name), name)
    return error(f"{name}: a crash-tolerant writer ended without closing it; call "
                 f"brimbal.restore({name!r}) to bring back the state of its last sync()")


def _held_by_writer(name: str) -> bool:
    """Whether a writer holds GDBM's lock on the file at name: GDBM locks
    with flock() first, and a writer's exclusive lock refuses a shared one."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        os.close(fd)
    return False


def _pending_snapshots(filename: _Path) -> tuple[str, ...]:
    """The complete snapshots beside filename: where there is one, the file
    awaits restore().  Raises error naming a file there that is no snapshot
    of ours (see _check_trusted)."""
    return tuple(name for name, state in zip(_snapshot_names(filename),
                                             _snapshot_states(filename)) if state)


# GDBM's header, in files of 64 bits and the host's byte order: magic,
# block size, directory offset and size, directory bits, bucket size and
# elements, next block; then, in the standard format, the size and count of
# the header's table of free space (where the numsync format keeps its
# version and count of syncs).
_HEADER: Final = struct.Struct("=IiqiiiiqiI")
_STANDARD_MAGIC: Final = 0x13579ACF
_NUMSYNC_MAGIC: Final = 0x13579AD1
# Where the entries of that table start in the numsync format (after its
# header, its extension of 32 bytes and the table's own size, count and
# next block), and the size of one.
_NUMSYNC_TABLE: Final = 88
_TABLE_ENTRY: Final = 16


def _header_of(path: _Path, follow: bool = False) -> tuple[int, ...] | None:
    """The fields of _HEADER in the file at path and the file's size, None
    where it is no regular file (a link is followed only where follow) or
    cannot be read."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | (0 if follow else os.O_NOFOLLOW)
    try:
        fd = os.open(path, flags)
    except OSError:
        return None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            return None
        data = os.pread(fd, _HEADER.size, 0)
    except OSError:
        return None
    finally:
        os.close(fd)
    return (*_HEADER.unpack(data), st.st_size) if len(data) == _HEADER.size else None


# Fields of a header as _header_of gives them: the magic; what a conversion
# leaves alone (block size, directory, buckets); the next block; the count
# of syncs in the numsync format, the count of the table of free space in
# the standard one; the file's size.
_MAGIC, _GEOMETRY, _NEXT_BLOCK, _COUNT, _SIZE = 0, slice(1, 7), 7, 9, 10


@dataclasses.dataclass(frozen=True, slots=True)
class _UnfinishedSetup:
    """A set-up of crash tolerance that a crash cut short while it converted
    a file of the standard format: the snapshot it took of the file before
    converting it (complete, in the standard format), and whether the file
    is sound whatever the crash left of the conversion."""

    snapshot: str
    file_sound: bool


def _unfinished_setup(filename: _Path, even: str, odd: str) -> _UnfinishedSetup | None:
    """The set-up cut short that filename and its snapshots even and odd
    show, else None.

    Only the set-up snapshots a file of the standard format: every later
    snapshot is of the converted file.  Such a snapshot, complete, is the
    set-up's where the file has its directory and buckets where the
    snapshot has them and is still of the standard format or of the numsync
    one with at most the set-up's one sync, and the other snapshot is not
    complete or is the set-up's second one (numsync, one sync).  The
    conversion rewrites the header alone, in one write, unless the header's
    table of free space is too full for the numsync format's smaller one
    (it then moves entries elsewhere in the file, and a power cut can keep
    some of those writes and not others): the file is sound if the table
    had room and the file is as long as the snapshot with its next block
    where the snapshot has it, or if the second snapshot is complete (the
    converted file was flushed before it was taken)."""
    headers = {path: _header_of(path) for path in (even, odd) if _readable(path)}
    standard = [path for path, fields in headers.items()
                if fields is not None and fields[_MAGIC] == _STANDARD_MAGIC]
    file = _header_of(filename, follow=True)
    if len(standard) != 1 or file is None:
        return None
    snapshot = standard[0]
    taken = headers[snapshot]
    assert taken is not None

    def converted(fields: tuple[int, ...] | None) -> bool:
        return (fields is not None and fields[_GEOMETRY] == taken[_GEOMETRY]
                and fields[_MAGIC] == _NUMSYNC_MAGIC and fields[_COUNT] <= 1)

    if file[_GEOMETRY] != taken[_GEOMETRY] or not (file[_MAGIC] == _STANDARD_MAGIC
                                                   or converted(file)):
        return None
    others = [fields for path, fields in headers.items() if path != snapshot]
    if others:
        return _UnfinishedSetup(snapshot, True) if converted(others[0]) else None
    block_size, count = taken[_GEOMETRY][0], taken[_COUNT]
    room = count <= (block_size - _NUMSYNC_TABLE) // _TABLE_ENTRY
    return _UnfinishedSetup(snapshot, room and file[_NEXT_BLOCK] == taken[_NEXT_BLOCK]
                            and file[_SIZE] == taken[_SIZE])


def _drop_unfinished_setup(filename: _Path, remove: bool = True) -> bool:
    """Whether filename's snapshots are those of a set-up cut short (see
    _unfinished_setup) over a file that is sound without them, which holds
    what the snapshot holds, in either format; removes them where remove,
    so that the next crash-tolerant open sets up again.  Only a caller that
    holds the file's lock removes them: a set-up that another process is
    running holds it too."""
    setup = _unfinished_setup(filename, *_snapshot_names(filename))
    if setup is None or not setup.file_sound:
        return False
    if remove:
        _remove_snapshots(*_snapshot_names(filename))
    return True


def _refuse_if_awaiting_restore(filename: _Path, discard_snapshots: bool,
                                locked: bool = True) -> bool:
    """Raises the error naming restore() where filename awaits it (a complete
    snapshot left by a crash-tolerant writer that did not close it), before
    anything writes to it; with discard_snapshots, removes the snapshots
    instead and lets the file be taken as it is.  The snapshots of a set-up
    cut short over a sound file are no reason to refuse, and are removed
    where locked (see _drop_unfinished_setup); returns whether they were
    left for the caller to discard once it holds the lock.  Every writing
    entry point of the package calls this, with the file's lock held where
    it can; one that looks before it takes the lock looks again after."""
    if discard_snapshots:
        # By name, which follows no link: what is no regular file is left
        # for the crash-tolerant open to refuse.
        if any(_readable(name) for name in _snapshot_names(filename)):
            _remove_snapshots(*_snapshot_names(filename))
        return False
    # Raises error naming a file there that is no snapshot of ours.
    if not _pending_snapshots(filename):
        return False
    if _drop_unfinished_setup(filename, remove=locked):
        return not locked
    raise _awaiting_restore(filename, locked)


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
    changed) are removed, and so are those of a set-up cut short over a
    sound file (see _drop_unfinished_setup)."""
    states = _snapshot_states(filename)
    if states == (None, None):
        return None
    if True not in states:
        _remove_snapshots(even, odd)
        return None
    if _drop_unfinished_setup(filename):
        return None
    return _awaiting_restore(filename)


class _CopySnapshots:
    """The descriptors of a writer's two snapshots made by copying, open for
    writing from their making on, as GDBM holds its own, with what the
    writer left of each (copy_tolerant_result.left: every snapshot checks
    both against it before it trusts either) and the descriptor of their
    folder, through which it checks that their names still name them; and
    what the pair knows between two snapshots (which blocks the next one
    must write); closed with the database, or when it is dropped."""

    __slots__ = ("_db", "_even_fd", "_fds", "_folder", "_history", "_left", "_names",
                 "_odd_fd")

    def __init__(self, db: "_brimbal.gdbm", fds: _native.copy_tolerant_result,
                 names: tuple[str, str]) -> None:
        self._db = db
        self._fds: _native.copy_tolerant_result | None = fds
        self._folder = -1
        try:
            self._folder = os.open(os.path.dirname(names[0]),
                                   os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            # The folder, opened by name, must be the one they were made in.
            for name, fd in zip(names, fds):
                at = os.stat(os.path.basename(name), dir_fd=self._folder,
                             follow_symlinks=False)
                made = os.fstat(fd)
                if (at.st_dev, at.st_ino) != (made.st_dev, made.st_ino):
                    raise error(_errno.EPERM, f"{name} is not the snapshot just made: another "
                                "process moved it or its folder", name)
        except BaseException:
            self.close()
            raise
        self._names = names
        # The descriptors' numbers stay with the identities they were opened
        # as (in left), so that the companion refuses them once they are closed.
        self._even_fd, self._odd_fd = fds.even_fd, fds.odd_fd
        # Both read and changed by the companion alone, in the database's section.
        self._left = fds.left
        self._history = bytearray(1)

    def take(self, sync: bool) -> None:
        """The stale snapshot brought up to the file, after a sync() where
        sync; raises error where either snapshot is no longer what this
        writer left and cannot be made anew."""
        _native.copy_snapshot(self._db, self._folder, *self._names, self._even_fd,
                              self._odd_fd, sync, self._history, self._left)

    def close(self) -> None:
        fds, self._fds = self._fds, None
        if fds is not None:
            _native.close_snapshots(self._db, fds.even_fd, fds.odd_fd, self._folder)

    def __del__(self) -> None:
        self.close()


@dataclasses.dataclass(frozen=True, slots=True)
class _Opened:
    """A file that Database opened or a _brimbal object it wraps, with the
    snapshots' names while crash tolerance is on (else None), and their
    descriptors where this package makes them by copying the file (else
    None: GDBM makes reflink ones itself)."""

    db: "_brimbal.gdbm"
    name: str | bytes
    reader: bool
    snapshots: tuple[str, str] | None = None
    copies: _CopySnapshots | None = None


def _crash_tolerance(value: object) -> bool | Literal["copy"]:
    """open()'s crash_tolerance, checked."""
    if isinstance(value, str):
        if value != "copy":
            raise ValueError(f"crash_tolerance must be True, False or 'copy', not {value!r}")
        return "copy"
    if not isinstance(value, bool):
        raise TypeError("crash_tolerance must be True, False or 'copy', not "
                        f"{type(value).__name__}")
    return value


def _wrapped(db: "_brimbal.gdbm") -> _Opened:
    """A _brimbal object for Database to own, refusing anything else (which
    its type does not keep a caller from passing)."""
    try:
        properties = _native.properties(db)
    except TypeError:
        raise TypeError("filename must be a path (str, bytes or os.PathLike) or a "
                        f"_brimbal database object, not {type(db).__name__}") from None
    return _Opened(db, properties.filename, _is_reader(properties.open_flags))


def _open_crash_tolerant(
    filename: _Path, flags: str, mode: int, options: _OpenOptions, discard: bool = False,
    copy: bool = False,
) -> _Opened:
    """Opens filename with crash tolerance: a writer gets its snapshots
    (their names, with their descriptors where they are made by copy), a
    reader only the check for a crash.  With copy, a file system without
    reflink copies gets snapshots made by copying."""
    even, odd = _snapshot_names(filename)
    writer = not _is_reader(_parse_flags(flags))
    by_copy = False
    if writer:
        refusal = _reflink_refusal(filename)
        by_copy = copy and refusal is not None and refusal.errno not in _PROBE_FAILURES
        if refusal is not None and not by_copy:
            raise refusal
        options = dataclasses.replace(options, mmap=False)
        if flags.startswith("n") or not os.path.exists(filename):
            options = dataclasses.replace(options, numsync=True)
        if flags.startswith("n") and not discard:
            # "n" empties the file: the snapshots of a set-up cut short go
            # with what it held.
            discard = _refuse_if_awaiting_restore(filename, False, locked=False)
    db = _open_native(filename, flags, mode, options)
    try:
        if writer:
            _refuse_if_awaiting_restore(filename, discard)
        crash = _pending_crash(filename, even, odd)
        if crash is not None:
            raise crash
        if not writer:
            return _Opened(db, os.fspath(filename), reader=True)
        _drop_rebuild_leftovers(filename)
        copies = None
        try:
            if by_copy:
                copies = _CopySnapshots(db, _native.copy_tolerant(db, even, odd), (even, odd))
            else:
                _native.failure_atomic(db, even, odd)
                _check_made(even, odd)
        except BaseException:
            if copies is not None:
                copies.close()
            _remove_snapshots(even, odd)
            raise
    except BaseException:
        db.close()
        raise
    return _Opened(db, os.fspath(filename), reader=False, snapshots=(even, odd), copies=copies)


def _open_path(filename: _Path, flags: str, mode: int, options: dict[str, Any],
               tolerance: bool | Literal["copy"], discard: bool) -> _Opened:
    """Opens filename for Database, refusing a writer where the file awaits
    restore() unless discard, with crash tolerance where asked."""
    if tolerance:
        return _open_crash_tolerant(filename, flags, mode, _options_from(options), discard,
                                    copy=tolerance == "copy")
    # Flags that the open refuses are left for it to refuse.
    writer = isinstance(flags, str) and flags[:1] in ("w", "c", "n")
    if writer and flags.startswith("n") and not discard:
        # "n" empties the file at once: refuse before it does (the snapshots
        # of a set-up cut short go with what it held).
        discard = _refuse_if_awaiting_restore(filename, False, locked=False)
    db = _open_database(filename, flags, mode, _options_from(options) if options else None)
    if writer:
        # Under the writer's lock, so that no crash-tolerant writer
        # comes and goes between the look and the open.
        try:
            _refuse_if_awaiting_restore(filename, discard)
            _drop_rebuild_leftovers(filename)
        except BaseException:
            db.close()
            raise
    return _Opened(db, os.fspath(filename), _is_reader(_parse_flags(flags)))
