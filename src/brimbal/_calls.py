"""open() and the calls on a whole file: load() and dump_header(), recover(),
check() and open_shelf()."""

import contextlib
import errno as _errno
import os
import shelve
from collections.abc import Callable, Iterator
from typing import Any, Literal

from _brimbal import error

from . import _native
from ._tolerance.opening import _refuse_if_awaiting_restore
from ._database import Database
from ._errors import _errors_naming, _exists, is_database
from ._files import (_apply_metadata, _Metadata, _metadata_plan, _place, _temporary_beside,
                     _umask)
from ._options import _DEFAULTS, _given, _open_native, _OpenOptions, _seconds, _switch
from ._reports import CheckReport, RecoveryReport
from ._types import _Path


def open(
    filename: _Path,
    flags: str = "r",
    mode: int = 0o666,
    *,
    block_size: int | None = _DEFAULTS.block_size,
    cache_size: int | None = _DEFAULTS.cache_size,
    mmap: bool | None = _DEFAULTS.mmap,
    map_size: int | None = _DEFAULTS.map_size,
    preread: bool = _DEFAULTS.preread,
    extra_checks: bool = _DEFAULTS.extra_checks,
    numsync: bool = _DEFAULTS.numsync,
    lock_timeout: float | None = _DEFAULTS.lock_timeout,
    crash_tolerance: bool | Literal["copy"] = False,
    discard_snapshots: bool = False,
    snapshot: bool = False,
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
      on any file system, made by copying the file at each sync() and
      close() where there are no reflink copies (only the blocks that
      changed, once each snapshot has been written whole at the open or
      the first sync(); clones where there are reflinks; see
      Database.snapshot_method).
    - discard_snapshots: a file that awaits restore() (see
      Database.pending_snapshots) is refused to every writer, with or
      without crash tolerance, with that same error; True removes its
      snapshots first and takes the file as it is.  Readers open it.
    - snapshot: with flags "r", a view of the file's last commit point
      that never waits for a writer's lock.  Where a crash-tolerant writer
      holds the file, the view reads the newest complete one of its
      snapshots, through a private copy (a reflink clone where the file
      system makes them, else a copy of the file, made in the file's
      folder or the temporary folder on the same file system); where no
      writer holds it and no snapshot lies beside it, the file itself,
      through a private copy made the same way under GDBM's shared lock,
      which is let go once the copy is made (the temporary folder may then
      be on another file system): a view never keeps a writer out.  The
      view stays as it is until Database.refresh(); Database.sync_count
      tells which commit it shows.
      Where no snapshot can be read (a writer without crash tolerance,
      snapshots of another user), it raises error with EAGAIN as a plain
      reader does, after looking for snapshots for lock_timeout or about a
      second, whichever is longer.
    """
    options = _OpenOptions(block_size=block_size, cache_size=cache_size, mmap=mmap,
                           map_size=map_size, preread=preread, extra_checks=extra_checks,
                           numsync=numsync, lock_timeout=lock_timeout)
    given = _given(options)
    if crash_tolerance:
        given["crash_tolerance"] = crash_tolerance
    if discard_snapshots:
        given["discard_snapshots"] = True
    if snapshot:
        given["snapshot"] = snapshot
    try:
        return Database(filename, flags, mode, **given)
    except error as e:
        # The message says what is wrong and what to do: the package's own
        # frames on the way to it would only hide it.
        raise e.with_traceback(None) from None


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



def check(filename: _Path) -> CheckReport:
    """Open filename for reading and report what CheckReport tells of it."""
    with open(filename, "r") as db:
        return db.check()



def dump_header(path: _Path) -> dict[str, str]:
    """What the header of the dump file at path says, before any item is read.

    "format" is "ascii" or "binary"; an ASCII dump adds the parameters its
    header has: "file" (the database file it was dumped from, which load()
    takes by default), "dbformat" ("standard" or "numsync"), "mode",
    "user", "uid", "group", "gid" and "version".  Raises error naming the
    dump where it is none."""
    return _native.dump_header(path)


def load(
    path: _Path,
    filename: _Path | None = None,
    *,
    overwrite: bool = False,
    restore_mode: bool = True,
    restore_owner: bool = True,
    progress: Callable[[int], object] | None = None,
    on_count: Callable[[int], object] | None = None,
    block_size: int | None = _DEFAULTS.block_size,
    cache_size: int | None = _DEFAULTS.cache_size,
    mmap: bool | None = _DEFAULTS.mmap,
    discard_snapshots: bool = False,
    lock_timeout: float | None = _DEFAULTS.lock_timeout,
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

    An existing database at filename is held with a reader's lock from
    before the building until the new file is in place and open: while
    another open of it writes (in this process or another), the load
    raises error with EAGAIN before anything is made, or with lock_timeout
    waits that many seconds for it (as open() does), and no writer can
    open the old file meanwhile and write to a file about to be replaced.
    Where filename is a symbolic link, the new file is built beside the
    file it names and takes that file's place; the link stays.  A link
    that another user made (as anyone can in a folder others may write) is
    refused with error (EPERM) naming it, and nothing is done.
    """
    for name, value in (("overwrite", overwrite), ("restore_mode", restore_mode),
                        ("restore_owner", restore_owner)):
        _switch(name, value)
    header = _native.dump_header(path)
    if filename is None:
        if "file" not in header:
            raise error(f"{os.fsdecode(path)}: the dump names no database file: give filename")
        filename = header["file"]
    if lock_timeout is not None:
        _seconds("lock_timeout", lock_timeout)
    given = os.fspath(filename)
    if not overwrite and os.path.lexists(given):
        raise _exists(given)
    # As restore() does: the file a link names is replaced, and the link stays.
    target: str | bytes = given
    if os.path.islink(given):
        followed = _followed(os.fsdecode(given))
        target = os.fsencode(followed) if isinstance(given, bytes) else followed
    plan = _metadata_plan(header, path, restore_mode, restore_owner)
    options = _OpenOptions(block_size=block_size, cache_size=cache_size, mmap=mmap,
                           numsync=header.get("dbformat") == "numsync")
    waiting: dict[str, Any] = {} if lock_timeout is None else {"lock_timeout": lock_timeout}
    with _holding_off_writers(target, lock_timeout) as held:
        _refuse_if_awaiting_restore(target, discard_snapshots, locked=held)
        with _temporary_beside(target, 0o600) as (fd, temporary):
            _build_from_dump(temporary, fd, target, path, options, plan, progress, on_count)
            _place(temporary, target, overwrite, fd)
        return Database(target, "w", **waiting)


def _followed(name: str) -> str:
    """name, or where it is a symbolic link, the file that it names in the
    end, each link on the way checked: one that another user made (planted
    in a folder others can write, where it would have the load replace a
    file of the link's choosing) is refused, with error naming it."""
    current = name
    for _ in range(40):
        if not os.path.islink(current):
            return current
        owner = os.lstat(current).st_uid
        if owner != os.geteuid():
            raise error(_errno.EPERM, f"{os.fsdecode(current)} is a symbolic link of user "
                        f"{owner}, not this process's: load() does not follow "
                        "it, nor replace it; load to the file it names if that is meant", name)
        current = os.path.join(os.path.dirname(current), os.readlink(current))
    raise error(_errno.ELOOP, os.strerror(_errno.ELOOP), name)


@contextlib.contextmanager
def _holding_off_writers(target: str | bytes, lock_timeout: float | None) -> Iterator[bool]:
    """Holds a reader's lock on the database at target, if there is one that
    opens, waiting lock_timeout for a writer's (refused with EAGAIN at once
    without it); yields whether the lock is held.  A file that is no
    database, or one that does not open (damaged), is replaced all the
    same, as gdbm_load would."""
    holder = None
    if is_database(target):
        try:
            holder = _open_native(target, "r", 0o666,
                                  _OpenOptions(mmap=False, lock_timeout=lock_timeout))
        except error as e:
            if e.errno in (_errno.EAGAIN, _errno.EACCES, _errno.EWOULDBLOCK):
                raise
    try:
        yield holder is not None
    finally:
        if holder is not None:
            holder.close()


def _build_from_dump(
    temporary: str | bytes,
    fd: int,
    target: str | bytes,
    path: _Path,
    options: _OpenOptions,
    plan: _Metadata,
    progress: Callable[[int], object] | None,
    on_count: Callable[[int], object] | None,
) -> None:
    """Makes the new database at temporary (the empty file open as fd),
    beside target, from the dump at path, and gives it the mode (less the
    umask) and what plan restores."""
    # GDBM opens by name: "c" makes a database of the empty file without
    # truncating whatever the name might lead to meanwhile, and the file it
    # opened must be the temporary before anything is stored.
    with _errors_naming(target):
        db = _open_native(temporary, "c", 0o600, options)
    try:
        if not os.path.samestat(_native.stat(db), os.fstat(fd)):
            raise error(_errno.EPERM, f"{os.fsdecode(temporary)} is not the temporary file made "
                        "for the load: another user replaced it in the folder", target)
        try:
            _native.load(db, path, os.fsdecode(target), False, progress, on_count)
        except error as e:
            # What the load could not undo goes with the temporary: its
            # advice to recover the file would name one that is not there.
            if e.__cause__ is not None and "items it stored stay in the" in str(e):
                raise e.__cause__ from None
            raise
        with _errors_naming(target):
            os.chmod(fd, 0o666 & ~_umask())
            _apply_metadata(plan, fd)
    finally:
        db.close()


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
