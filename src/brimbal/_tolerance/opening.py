"""The opens of a file that crash tolerance may have left something beside:
a crash-tolerant one, which sets its snapshots up, and every writer's
refusal of a file that awaits restore()."""

import dataclasses
import errno as _errno
import fcntl
import os
from typing import Any, Literal

import _brimbal
from _brimbal import error

from .. import _native
from .._errors import _explained
from .._options import (_is_reader, _open_database, _open_native, _OpenOptions, _options_from,
                        _parse_flags)
from .._types import _Path
from .snapshots import (_CopySnapshots, _drop_rebuild_leftovers, _PROBE_FAILURES,
                        _reflink_refusal, _remove_snapshots)
from .survey import _marked_complete, Survey, survey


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
    with survey(filename) as found:
        return found.pending()


def _settle(found: Survey, filename: _Path, discard: bool, locked: bool = True,
            tidy: bool = True) -> bool:
    """The one decision about what a look found beside a file about to be
    opened: raises the error naming restore() where the file awaits it (a
    complete snapshot left by a crash-tolerant writer that did not close
    it), before anything writes to it; with discard, the snapshots are
    removed instead and the file taken as it is.  The snapshots of a set-up
    cut short over a sound file (see Survey.setup_over_sound_file) are no
    reason to refuse, and are removed where locked (the caller holds the
    file's lock: a set-up that another process is running holds it too);
    the result says whether they were left for the caller to discard once
    it holds the lock.  Where tidy (a crash-tolerant open, under its lock),
    incomplete snapshots only, a crash while crash tolerance was being set
    up before the file was changed, are removed too.  Raises error naming a
    file there that is no snapshot of ours, unless discard removes it."""
    if discard:
        # By their look alone, which follows no link: what is no regular
        # file is left for the crash-tolerant open to refuse.
        if any(found.status is not None and _marked_complete(found.status)
               for found in found.snapshots):
            _remove_snapshots(*found.names)
            return False
        if not tidy:
            return False
    states = found.states()
    if True not in states:
        if tidy and locked and states != (None, None):
            _remove_snapshots(*found.names)
        return False
    if found.setup_over_sound_file():
        if locked:
            _remove_snapshots(*found.names)
        return not locked
    raise _awaiting_restore(filename, locked)


def _refuse_if_awaiting_restore(filename: _Path, discard_snapshots: bool,
                                locked: bool = True) -> bool:
    """_settle() over one look at the files beside filename, incomplete
    snapshots left alone.  Every writing
    entry point of the package calls it, with the file's lock held where it
    can; one that looks before it takes the lock looks again after."""
    with survey(filename) as found:
        return _settle(found, filename, discard_snapshots, locked, tidy=False)


@dataclasses.dataclass(frozen=True, slots=True)
class _Opened:
    """A file that Database opened or a _brimbal object it wraps, with the
    snapshots' names and descriptors while crash tolerance is on (else
    None)."""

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
    writer = not _is_reader(_parse_flags(flags))
    by_copy = False
    if writer:
        refusal = _reflink_refusal(os.fsdecode(filename))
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
        # One look, under the lock, before anything is written.
        with survey(filename) as found:
            _settle(found, filename, discard and writer)
            if not writer:
                return _Opened(db, os.fspath(filename), reader=True)
            _drop_rebuild_leftovers(found)
        even, odd = found.names
        try:
            # Made at the folder's descriptor, exclusively and through no
            # link: reflink clones of the file, or copies where the file
            # system makes none.
            copies = _CopySnapshots(db, (even, odd), clone=not by_copy)
        except BaseException:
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
            with survey(filename) as found:
                _settle(found, filename, discard, tidy=False)
                _drop_rebuild_leftovers(found)
        except BaseException:
            db.close()
            raise
    return _Opened(db, os.fspath(filename), _is_reader(_parse_flags(flags)))
