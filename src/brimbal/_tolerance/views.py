"""Snapshot views: a reader of a file's last commit point that never waits
for the writer's lock, and never keeps a writer out.

Where a crash-tolerant writer holds the file, or left it awaiting
restore(), the view reads the newest complete one of its two snapshots
through a private copy that the writer cannot change (a reflink clone where
the file system makes them, else a copy), taken again where the writer
rewrote the snapshot meanwhile; where no writer holds the file and no
snapshot beside it is complete, the view reads a private copy of the file
itself, taken under GDBM's shared lock, which it lets go as soon as the copy
is made: a writer that waits for the lock (lock_timeout) gets in between
two refreshes.  The file itself is also what the crash-tolerant open takes
after a crash that left the snapshots incomplete (a set-up cut short).
"""

import dataclasses
import errno as _errno
import fcntl
import os
import random
import secrets
import stat
import tempfile
import time
from typing import Final

import _brimbal
from _brimbal import error

from .. import _native
from .._errors import _errors_naming
from .._options import _open_native, _OpenOptions
from .._signals import _uncut
from .._types import _Path
from .snapshots import _FICLONE
from .survey import _HEADER, _numsync_in, Found, Survey, survey

# How long a view looks for the snapshots of a writer that holds the file
# (at least; lock_timeout where longer), pausing up to _LONGEST_PAUSE
# between looks (from _FIRST_PAUSE on, twice as long each time), before it
# meets the lock as a plain reader does.  Within the same time, and for
# _ATTEMPTS tries at least, a copy that the writer tore is taken again
# after a pause of up to as long, drawn at random: a reader that lost the
# processor in the middle of its copy is not cut again at the same point of
# the writer's commits, however loaded the machine.  Snapshots seen
# incomplete both (a writer making its first, or a crash that cut that
# short) send the view to the lock, which tells the two apart.
_LOOK_SECONDS: Final = 1.0
_ATTEMPTS: Final = 8
_FIRST_PAUSE: Final = 0.005
_LONGEST_PAUSE: Final = 0.02
# What a clone meets where the file system makes none here.
_NO_CLONE: Final = (_errno.EOPNOTSUPP, _errno.EXDEV, _errno.EINVAL, _errno.ENOTTY,
                    _errno.ENOSYS, _errno.EPERM)
# What a copy in the kernel meets between two file systems that it cannot
# copy between, or on one that has no such copy; and how much of the file
# the copy by reads and writes takes at a time.
_NO_KERNEL_COPY: Final = (_errno.EXDEV, _errno.EOPNOTSUPP, _errno.ENOSYS)
_CHUNK: Final = 1 << 20


@dataclasses.dataclass(frozen=True, slots=True)
class _View:
    """A view opened: the _brimbal object, and the count of syncs its file
    had (None for a file of GDBM's standard format)."""

    db: "_brimbal.gdbm"
    sync_count: int | None


@dataclasses.dataclass(frozen=True, slots=True)
class _Snapshot:
    """A snapshot opened for reading: its descriptor, its status and the
    count of syncs in its header, as read before the copy."""

    fd: int
    status: os.stat_result
    sync_count: int | None

    def unchanged(self) -> bool:
        """Whether the snapshot is still, complete, what it was when opened:
        a rewrite changes its mode (0200 while written), its times, and the
        count of syncs in its header."""
        now = os.fstat(self.fd)
        before = self.status
        return (_complete(now) and _header_count(self.fd) == self.sync_count
                and (now.st_ino, now.st_size, now.st_mtime_ns, now.st_ctime_ns, now.st_mode)
                == (before.st_ino, before.st_size, before.st_mtime_ns, before.st_ctime_ns,
                    before.st_mode))


def _complete(st: os.stat_result) -> bool:
    """Whether GDBM's mode marks a snapshot complete: readable by its owner,
    not writable (0200 marks one being written)."""
    return st.st_mode & 0o700 == 0o400


def _header_count(fd: int) -> int | None:
    """The count of syncs in the header of the file at fd, read without a map."""
    return _numsync_in(os.pread(fd, _HEADER.size, 0))


def _open_view(filename: _Path, options: _OpenOptions) -> _View:
    """The view of filename's last commit point (see open(snapshot=True)).

    Raises error where no view can be had without the lock and the lock
    cannot be had within options.lock_timeout (by default after about a
    second of looking for snapshots), and where its private copy cannot be
    made (a full disk), naming filename."""
    with _errors_naming(filename):
        return _view_of(filename, options)


def _view_of(filename: _Path, options: _OpenOptions) -> _View:
    name = os.fsdecode(filename)
    no_wait = dataclasses.replace(options, lock_timeout=None)
    # A writer that holds the file with no complete snapshot beside it may
    # be a crash-tolerant one making its first: look again until the
    # deadline.  Without a writer, incomplete snapshots are a set-up that a
    # crash cut short before the file was changed: the file is its own last
    # commit, as the crash-tolerant open and restore() take it.
    deadline = time.monotonic() + max(options.lock_timeout or 0.0, _LOOK_SECONDS)
    pause = _FIRST_PAUSE
    while time.monotonic() < deadline:
        # The snapshots first: where a crash-tolerant writer holds the file,
        # or has left it awaiting restore(), the view never takes the
        # file's lock, which would keep out the writer, or restore().
        view = _snapshot_view(name, options, deadline)
        if view is not None:
            return view
        try:
            db = _open_native(filename, "r", 0o666, no_wait)
        except error as e:
            if e.errno != _errno.EAGAIN:
                raise
            time.sleep(pause)
            pause = min(2 * pause, _LONGEST_PAUSE)
            continue
        # Under this reader's lock no writer holds the file: it is its own
        # last commit, unless a crash-tolerant writer came and went meanwhile
        # and left a complete snapshot (a crash), or restore() is putting
        # one in place (or has put it in place of the file that was locked):
        # the snapshots are looked at again.
        view = _view_of_locked(db, name, options, looked_again=True)
        if view is not None:
            return view
    # No snapshot this process may read (a writer without crash tolerance,
    # or snapshots of another user's): the lock, as a reader that waited
    # for it until lock_timeout (or none) would meet it.
    last = dataclasses.replace(options, lock_timeout=None if options.lock_timeout is None
                               else 0.0)
    db = _open_native(filename, "r", 0o666, last)
    view = _view_of_locked(db, name, options, looked_again=False)
    if view is None:
        raise error(_errno.EAGAIN, f"{name} was replaced while its view was being opened; "
                    "try again", name)
    return view


@_uncut
def _view_of_locked(db: "_brimbal.gdbm", name: str, options: _OpenOptions,
                    looked_again: bool) -> _View | None:
    """The view of the file that db, a reader, holds under GDBM's shared
    lock: a private copy of it, made while the lock keeps every writer out
    of the file, then read once db is closed, so that the view keeps no
    writer out.  None where name no longer names the file that db holds
    (renamed over meanwhile), and, where looked_again, where complete
    snapshots lie beside it (the file awaits restore()).  db is closed on
    every way out; the copy, made then unlinked, too where it is not the
    view's, so no signal cuts this: a Ctrl-C meanwhile is raised once it is
    over."""
    try:
        if looked_again:
            with survey(name) as found:
                if found.pending():
                    return None
        # The file is read through a descriptor of its own, which must be
        # of the very file that db locked.
        fd = os.open(name, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
        try:
            own, there = _native.stat(db), os.fstat(fd)
            if (own.st_dev, own.st_ino) != (there.st_dev, there.st_ino):
                return None
            copy = _private_copy(name, fd, there, stat.S_IMODE(there.st_mode), anywhere=True)
        finally:
            os.close(fd)
    finally:
        db.close()
    try:
        return _open_copy(name, copy, options)
    finally:
        os.close(copy)


def _snapshot_view(name: str, options: _OpenOptions, deadline: float) -> _View | None:
    """A view of the newest complete snapshot beside name, through a private
    copy; None where there is none this process may read, or none was
    complete when looked at (the caller's lock tells a writer making its
    first from a crash that cut that short).  A copy torn by the writer is
    taken again from the newer snapshot, after a pause; after _ATTEMPTS
    tries at least and once the deadline (of time.monotonic()) is past,
    error says why."""
    there = os.stat(name)
    started = time.monotonic()
    tries = 0
    while True:
        view = _view_of_newest(name, there, options)
        if view is _INCOMPLETE:
            return None
        if view is not _TORN:
            assert view is None or isinstance(view, _View)
            return view
        tries += 1
        if tries >= _ATTEMPTS and time.monotonic() >= deadline:
            break
        time.sleep(random.uniform(0.0, min(_FIRST_PAUSE * 2**tries, _LONGEST_PAUSE)))
    # Only a writer's commit (or restore() moving a snapshot) tears a copy.
    raise error(_errno.EAGAIN, f"no stable copy of the last commit of {name} could be taken: "
                f"its writer rewrote its snapshots during each of {tries} tries in "
                f"{time.monotonic() - started:.1f} s (it commits faster than the file can be "
                "copied); try again, or open it with a longer lock_timeout", name)


# What _newest_snapshot gives where both snapshots are there and neither
# was complete when looked at, and where one it opened was removed before
# it had looked at both (restore() at work); what _as_snapshot gives for
# one of the caller's own that it cannot open since it is being written
# (mode 0200); what _view_of_newest gives where the writer tore its copy.
_INCOMPLETE: Final = object()
_BEING_WRITTEN: Final = object()
_TORN: Final = object()


@_uncut
def _view_of_newest(name: str, there: os.stat_result, options: _OpenOptions) -> \
        "_View | object | None":
    """One try of _snapshot_view: the view of the newest complete snapshot
    beside name (the file whose status is there), None where there is none,
    _INCOMPLETE or _TORN where it is to be looked at again.  Its descriptors
    and its private copy (made, then unlinked) are each closed on every way
    out, so no signal cuts it: a Ctrl-C meanwhile is raised once it is over."""
    with survey(name) as found:
        snapshot = _newest_snapshot(found)
        if not isinstance(snapshot, _Snapshot):
            return snapshot
        copy = _private_copy(name, snapshot.fd, snapshot.status, stat.S_IMODE(there.st_mode))
        if not snapshot.unchanged():
            os.close(copy)
            return _TORN
    try:
        return _open_copy(name, copy, options)
    finally:
        os.close(copy)


def _left_behind(st: os.stat_result) -> bool:
    """Whether a snapshot opened complete has since been removed or marked
    stale (restore() putting the other one in place, or a commit)."""
    return st.st_nlink == 0 or not st.st_mode & 0o400


def _newest_snapshot(found: Survey) -> "_Snapshot | object | None":
    """The newest complete snapshot that the look found, by GDBM's rule (the
    greater count of syncs, the later change where they are equal) but read
    through descriptors, never by GDBM (which would map a file the writer
    can shrink).  _INCOMPLETE where both are there and neither is complete,
    or where a snapshot was removed or marked stale after it was opened and
    before the other was looked at; None where one is missing and the other
    incomplete or where this process may not read them; error where one is
    not the writer's own.

    The survey looks at the two one after the other, never at once:
    restore() marks the older snapshot stale before it renames the newer
    over the file, so a look at the newer that finds it gone (renamed) after
    the older was opened finds the older stale too, and is not taken for the
    older being the only one left (nor left to the check of the snapshot's
    times after the copy, which a change within the same tick of a coarse
    clock passes)."""
    complete: list[_Snapshot] = []
    present = 0
    for looked in found.snapshots:
        snapshot = _as_snapshot(looked)
        if snapshot is None:
            continue
        present += 1
        if isinstance(snapshot, _Snapshot) and _complete(snapshot.status):
            complete.append(snapshot)
    if any(_left_behind(os.fstat(snapshot.fd)) for snapshot in complete):
        return _INCOMPLETE
    if not complete:
        return _INCOMPLETE if present == 2 else None
    complete.sort(key=lambda s: s.status.st_mtime_ns)
    if len(complete) == 2:
        older, newer = complete
        if older.sync_count is not None and newer.sync_count is not None \
                and _later_count(older.sync_count, newer.sync_count):
            newer = older
        return newer
    return complete[0]


def _later_count(a: int, b: int) -> bool:
    """Whether count of syncs a is later than b, as GDBM compares them (its
    unsigned count may wrap)."""
    return (a == 0 and b == 0xFFFFFFFF) or (a > b and not (a == 0xFFFFFFFF and b == 0))


def _as_snapshot(found: Found) -> "_Snapshot | object | None":
    """The snapshot that the look found, as a view reads it: _BEING_WRITTEN
    for one of the caller's that it may not read (write-only while it is
    written), None where it is missing or not readable by this process;
    error where it is a link, or not one that the file's writer made (see
    _check_trusted)."""
    if found.missing:
        return None
    assert found.status is not None and found.fd is not None
    if found.is_link:
        raise error(_errno.ELOOP, "a snapshot that is a symbolic link is never read",
                    found.name)
    if not found.readable:
        return _BEING_WRITTEN if found.status.st_uid == os.geteuid() else None
    if found.refusal is not None:
        raise found.refusal
    return _Snapshot(found.fd, found.status,
                     found.sync_count if _complete(found.status) else None)


def _private_copy(name: str, source: int, status: os.stat_result, mode: int,
                  anywhere: bool = False) -> int:
    """A copy of the file at source, whose status is status (a snapshot, or
    the database file under its lock), that only this process can reach
    (created exclusively, 0600, never through a link, and unlinked at once;
    see _new_private_file, which anywhere is passed to), by a reflink clone
    where the file system makes one; its descriptor.  Once unlinked it
    takes the database file's mode, which its dumps give.  The caller tells
    whether source changed meanwhile."""
    fd = _new_private_file(name, status.st_dev, anywhere)
    try:
        os.fchmod(fd, mode)
        try:
            fcntl.ioctl(fd, _FICLONE, source)
        except OSError as e:
            if e.errno not in _NO_CLONE:
                raise
            _copy_range(source, fd, status.st_size)
    except BaseException:
        os.close(fd)
        raise
    return fd


def _copy_range(source: int, target: int, size: int) -> None:
    """Copies the first size bytes of source into target, in the kernel
    where it copies between the two, else by reads and writes; a source
    that shrinks meanwhile leaves the copy short."""
    offset = 0
    while offset < size:
        try:
            done = os.copy_file_range(source, target, size - offset, offset, offset)
        except OSError as e:
            if e.errno not in _NO_KERNEL_COPY:
                raise
            _copy_by_reads(source, target, offset, size)
            return
        if done == 0:
            return
        offset += done


def _copy_by_reads(source: int, target: int, offset: int, size: int) -> None:
    """Copies bytes offset to size of source into target, a chunk at a time."""
    while offset < size:
        chunk = os.pread(source, min(_CHUNK, size - offset), offset)
        if not chunk:
            return
        written = 0
        while written < len(chunk):
            written += os.pwrite(target, chunk[written:], offset + written)
        offset += len(chunk)


def _new_private_file(name: str, device: int, anywhere: bool = False) -> int:
    """A new file, open for reading and writing, in the folder of name or
    else in the temporary folder where it is on the same file system (the
    device given) and, where anywhere, else in the temporary folder on
    another (a copy of the database file under its lock needs no clone, and
    the folder of a file that a reader reads may be one it cannot write),
    created with O_CREAT | O_EXCL | O_NOFOLLOW at the folder's descriptor,
    mode 0600, and unlinked before it is written."""
    folder = os.path.dirname(os.path.abspath(name))
    places = dict.fromkeys((folder, tempfile.gettempdir()))
    refusals = []
    # The places on the file system first; then, where anywhere, those
    # passed over for being on another.
    for same_device in (True, False) if anywhere else (True,):
        for place in places:
            try:
                dir_fd = os.open(place, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            except OSError as e:
                if same_device:
                    refusals.append(f"{place}: {e.strerror}")
                continue
            try:
                if (os.fstat(dir_fd).st_dev == device) != same_device:
                    if same_device:
                        refusals.append(f"{place}: on another file system")
                    continue
                private = f".{os.path.basename(name)}.{secrets.token_hex(6)}.view"
                try:
                    fd = os.open(private, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                                 | os.O_CLOEXEC, 0o600, dir_fd=dir_fd)
                except OSError as e:
                    refusals.append(f"{place}: {e.strerror}")
                    continue
                try:
                    os.unlink(private, dir_fd=dir_fd)
                except BaseException:
                    os.close(fd)
                    raise
                return fd
            finally:
                os.close(dir_fd)
    where = "it can write" if anywhere else "on the database's file system"
    raise error(_errno.EACCES, f"a snapshot view needs a folder {where} to make its private "
                f"copy in ({'; '.join(refusals)})", name)


def _open_copy(name: str, fd: int, options: _OpenOptions) -> _View:
    """The private copy at fd opened by GDBM for reading, under the name of
    the database file (which its dumps give): no name is looked up."""
    db = _open_native(name, "r", 0o600, dataclasses.replace(options, lock_timeout=None), fd)
    try:
        own, copy = _native.stat(db), os.fstat(fd)
        if (own.st_dev, own.st_ino) != (copy.st_dev, copy.st_ino):
            raise error(_errno.EIO, "the private copy of its snapshot changed", name)
        return _View(db, _header_count(fd))
    except BaseException:
        db.close()
        raise


class SnapshotViewing(_native.DatabaseBase):
    """What a Database opened as a snapshot view adds: its refresh() and
    the count of syncs of the commit it shows.  _view_options holds the
    options that refresh() opens the view again with (None for any other
    object), _sync_count that count."""

    _view_options: _OpenOptions | None
    _sync_count: int | None
    _filename: str | bytes
    _closed: bool

    # Database's own, which refresh() calls.
    def _refuse_change(self) -> None:
        raise NotImplementedError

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
