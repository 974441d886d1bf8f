"""restore(): the choice of a crash-tolerant writer's snapshot, the checks
that it is sound and that nothing has happened to the file since, and its
putting in place."""

import contextlib
import dataclasses
import errno as _errno
import fcntl
import os
import stat
from typing import Final

from _brimbal import error

from .. import _native
from .._companion import _in_numsync_format, _open, _OpenArguments
from .._errors import is_database, _open_file
from .._files import _is_same, _sync_folder, _umask
from .._reports import Restored, _check_report
from .._signals import _uncut
from .._types import _Path
from .snapshots import _drop_rebuild_leftovers, _remove_snapshots
from .survey import _EVEN, _HEADER, _numsync_in, _ODD, _rebuild_marker, Survey, survey

def _numsync(path: str) -> int | None:
    """The count of syncs in a numsync file's header, None if unreadable."""
    try:
        with _open_file(path, "rb") as f:
            data = f.read(_HEADER.size)
    except OSError:
        return None
    return _numsync_in(data)


# A snapshot is read as it is, by no map (which a damaged file could make
# fault), with GDBM's defaults otherwise.
_SNAPSHOT_OPEN: Final = _OpenArguments(open_flags=_native.READER | _native.NOMMAP, mode=0,
                                       block_size=0, cache_size=-1, mmap=0, map_size=-1,
                                       lock_timeout=-1.0)

_SNAPSHOT_REASONS: Final = {
    _native.SNAPSHOT_BAD: "neither snapshot is complete (a crash while crash tolerance was "
                          "being turned on, before the file was changed): the file is as it was",
    _native.SNAPSHOT_SAME: "both snapshots are complete and GDBM cannot tell the later one",
    _native.SNAPSHOT_SUSPICIOUS: "both snapshots are complete and their counts of syncs are "
                                 "too far apart to trust either",
}


def _snapshot_problem(path: str, numsync: bool = True) -> str | None:
    """Why the snapshot at path must not be put back, None if it is sound: it
    must open as a database of the numsync format (of either format where
    not numsync) without its map, need no recovery, and pass check()."""
    try:
        db = _open(path, _SNAPSHOT_OPEN)
    except error as e:
        return f"is not a database GDBM can open ({e.strerror or e})"
    try:
        if numsync and not _in_numsync_format(db):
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


def _no_choice(name: str, latest: _native.latest_snapshot_result,
               states: tuple[bool | None, bool | None], rebuilt: bool) -> error:
    """The error for snapshots of name between which GDBM cannot choose;
    states as _state() gives them for each, rebuilt where the marker of a
    rebuild lies beside name."""
    even, odd = name + _EVEN, name + _ODD
    status, code = latest.status, latest.code
    if status == _native.SNAPSHOT_ERR:
        if code == _errno.ENOENT and states.count(None) == 1:
            # (The other one, complete, would have been taken.)
            missing, other = (even, odd) if states[0] is None else (odd, even)
            return error(code, f"no snapshot of {name} to restore: {missing} is missing, and "
                         f"{other} is not complete")
        if code == _errno.ENOENT:
            if not os.path.lexists(name):
                return error(code, f"no such file: {name}, nor a snapshot of it to restore "
                             f"({even} or {odd} is missing): check the name")
            return error(code, f"no snapshot of {name} to restore: {even} or {odd} is missing")
        return error(code, f"cannot choose a snapshot of {name}: {os.strerror(code)}")
    if status == _native.SNAPSHOT_BAD and rebuilt:
        return error(f"cannot restore {name}: neither snapshot is complete (a crash while "
                     "crash tolerance was being turned on again over the file that "
                     f"reorganize() or recover() had rebuilt, as {_rebuild_marker(name)} "
                     "shows): the file is the rebuilt one; open it")
    return error(f"cannot restore {name}: {_SNAPSHOT_REASONS[status]}")




@dataclasses.dataclass(frozen=True, slots=True)
class _Choice:
    """The snapshot to put back, and where GDBM's choice was unsound, which
    one was passed over and why (else None)."""

    snapshot: str
    passed_over: str | None = None


def restore(filename: _Path) -> Restored:
    """Put back the state of the last completed sync() of a crash-tolerant
    writer that did not close filename, from the later of its snapshots.

    The snapshot is first opened read-only: it must be a database that
    needs no recovery and passes check().  Where GDBM's choice does not,
    the other snapshot is taken if it is complete and sound, and the
    result's passed_over says which was passed over and why; where neither
    is, error names both and nothing changes.  The snapshot gets the file's
    owner and permission bits; the other snapshot is removed (first, where
    it is the older one: no snapshot view opened meanwhile reads it), and
    the snapshot is renamed over the file (one rename, so on a full disk
    either the snapshot is in place or the file is as it was, the snapshot
    beside it for restore() to take again); then the marker of a rebuild
    that the crash cut short (FILE.rebuilding) and GDBM's new file of that
    rebuild (FILE.XXXXXX; see _drop_rebuild_leftovers) are removed.  Raises
    error with GDBM's reason
    where no snapshot can be chosen (none, none complete, both alike,
    counts of syncs that disagree, no crash tolerance in this GDBM); where
    another process has the file open (one that holds GDBM's lock, a
    reader included, or any process of this user, or of any user when run
    by root, with a descriptor of it: a process of another user that takes
    no lock cannot be seen otherwise); and where the file was synced after
    the snapshot was taken, by another writer: restoring would undo that
    writer's changes (beside the marker of a rebuild, whose file counts its
    syncs from anew, the counts are not compared).  A snapshot or a rebuild's marker beside the file
    that is a symbolic link, no regular file, has more than one link or
    belongs to neither the file's owner nor the caller raises error naming
    it, root's call included; each snapshot is checked and read through the
    one descriptor opened of it, and the file renamed into place must be
    the one checked.  Where filename is a symbolic link, the file it names
    is restored (the result's filename), and the link stays.
    """
    # Each snapshot is opened once, by the one look at what lies beside
    # the file (the file that a link of the caller's name names, resolved
    # once: restore() is over before a change of folder), without following
    # a link, and checked through that descriptor; every later read of it,
    # GDBM's included, goes through the descriptor (its /proc/self/fd name),
    # and the file put in place must be the one checked.
    with survey(filename, absolute=False) as found:
        name = found.name
        even, odd = found.names
        # Raises error naming a snapshot, then a marker, that is not ours.
        found.states()
        rebuilt = found.rebuilt()
        held = {looked.name: _Held(looked.fd, looked.status) for looked in found.snapshots
                if looked.fd is not None and looked.status is not None}
        choice = _sound_choice(name, _gdbm_choice(name, even, odd, held, rebuilt), even, odd,
                               held, found)
        chosen = held[choice.snapshot]
        if os.path.exists(name):
            _refuse_if_changed_since(name, choice, chosen.path, rebuilt)
            st = os.stat(name)
            file_mode = st.st_mode & 0o7777
            _give_owner(choice.snapshot, chosen, name, (st.st_uid, st.st_gid))
        else:
            file_mode = 0o666 & ~_umask()
        # The other snapshot, where it is the older one, is marked stale
        # first (see _put_in_place); one passed over for being unsound is
        # left as it is until the end.
        other = odd if choice.snapshot == even else even
        older = held.get(other) if choice.passed_over is None else None
        _put_in_place(choice.snapshot, chosen, found, file_mode,
                      None if older is None else (other, older))
    return Restored(name, choice.snapshot, choice.passed_over)


@dataclasses.dataclass(frozen=True, slots=True)
class _Held:
    """A snapshot as restore() opened and checked it: its descriptor and fstat."""

    fd: int
    st: os.stat_result

    @property
    def path(self) -> str:
        """A name that reaches the very file of the descriptor."""
        return f"/proc/self/fd/{self.fd}"

    @property
    def complete(self) -> bool:
        return bool(self.st.st_mode & 0o400)


def _state(held: dict[str, _Held], path: str) -> bool | None:
    """Whether the snapshot at path is complete, None if it is missing."""
    return held[path].complete if path in held else None


def _gdbm_choice(name: str, even: str, odd: str, held: dict[str, _Held],
                 rebuilt: bool) -> _Choice:
    """The snapshot that GDBM takes for the later one, or where it cannot
    order two complete snapshots, the only sound one of them; rebuilt as
    _no_choice() takes it."""
    states = (_state(held, even), _state(held, odd))
    if states.count(None) == 1 and True in states:
        # The complete one of a pair that a clean close was removing.
        return _Choice(even if states[0] else odd)
    latest = _native.latest_snapshot(*(held[p].path if p in held else p for p in (even, odd)))
    if latest.status == _native.SNAPSHOT_OK:
        return _Choice((even, odd)[latest.which])
    if states == (True, True) and (latest.code != _errno.ENOENT
                                   or latest.status != _native.SNAPSHOT_ERR):
        # GDBM cannot order two complete snapshots: where one of them is
        # unsound (an empty or damaged file tells GDBM nothing), the other
        # is the one to take.
        problems = (_snapshot_problem(held[even].path), _snapshot_problem(held[odd].path))
        if problems.count(None) != 1:
            raise _no_choice(name, latest, states, rebuilt)
        if problems[0] is not None:
            return _Choice(odd, f"{even} {problems[0]}")
        return _Choice(even, f"{odd} {problems[1]}")
    raise _no_choice(name, latest, states, rebuilt)


def _sound_choice(name: str, choice: _Choice, even: str, odd: str,
                  held: dict[str, _Held], found: Survey) -> _Choice:
    """choice where its snapshot is sound (or was already found so), else
    the other snapshot where that one is; raises error where neither is."""
    if choice.passed_over is not None:
        return choice
    chosen = choice.snapshot
    if chosen not in held:
        raise error(f"cannot restore {name}: {chosen} appeared after restore() began; "
                    "nothing changed")
    # The snapshot that a set-up cut short took before it converted the file
    # is the file as it was, in the standard format.
    setup = found.unfinished_setup()
    problem = _snapshot_problem(held[chosen].path,
                                numsync=setup is None or setup.snapshot != chosen)
    if problem is None:
        return choice
    other = odd if chosen == even else even
    if not _state(held, other):
        state = "missing" if _state(held, other) is None else "not complete"
        raise error(f"cannot restore {name}: {chosen} {problem}, and {other} is {state}; "
                    "nothing changed")
    other_problem = _snapshot_problem(held[other].path)
    if other_problem is not None:
        raise error(f"cannot restore {name}: {chosen} {problem}, and {other} "
                    f"{other_problem}; nothing changed")
    return _Choice(other, f"{chosen} {problem}")


def _refuse_if_changed_since(name: str, choice: _Choice, path: str, rebuilt: bool) -> None:
    """Raises error where putting the snapshot back (read at path) would
    undo what came after it: another process has the file open, or has
    synced it since.  rebuilt where the marker of a rebuild lies beside
    name."""
    chosen = choice.snapshot
    if _open_elsewhere(name):
        raise error(_errno.EAGAIN, f"{name} is open in another process; not restored")
    ours, theirs = _numsync(path), _numsync(name)
    # A file that reorganize() or recover() was rebuilding (its marker says
    # so) counts its syncs from anew, so its count tells nothing: the
    # snapshots beside it are those of its last commit (the old ones stay
    # parked until the rebuilt file has its own, and the marker goes after
    # those), and no writer commits beside a complete snapshot.
    if ours is not None and theirs is not None and not rebuilt:
        if theirs < ours:
            raise error(f"{name} counts {theirs} syncs, fewer than the {ours} of its snapshot "
                        f"{chosen}: the file was replaced or rebuilt since, and restoring "
                        "would undo that")
        # A crash inside sync() can leave the file one sync ahead of its
        # snapshot (two of the earlier one); more means syncs that made no
        # snapshot.
        ahead = theirs - ours
        if ahead > (1 if choice.passed_over is None else 2):
            raise error(f"{name} was synced {ahead} times after its snapshot "
                        f"{chosen} (or replaced): restoring would undo those changes")
    if ours is not None and theirs is None and is_database(name):
        raise error(f"{name} has left the numsync format since its snapshot {chosen}: "
                    "restoring would undo the changes made since")


def _give_owner(chosen: str, held: _Held, name: str, owner: tuple[int, int]) -> None:
    """Gives the snapshot the owner of the file it is to replace."""
    if (held.st.st_uid, held.st.st_gid) == owner:
        return
    try:
        os.chown(held.path, *owner)
    except OSError as e:
        raise error(e.errno, f"cannot give {chosen} the owner of {name}: {e.strerror}; "
                    "nothing changed", name) from None


@_uncut
def _put_in_place(chosen: str, held: _Held, found: Survey, file_mode: int,
                  older: "tuple[str, _Held] | None") -> None:
    """Marks the older snapshot stale (where older names it), renames the
    chosen one over the file, checks that the file is now the snapshot
    checked, gives it the file's mode, and removes what is left of the
    snapshots and the marker of a rebuild, as one step that no signal cuts:
    the older snapshot left complete beside the restored file would have
    the file await restore() again, from that snapshot.

    The older snapshot is marked stale (write-only, as GDBM marks one, made
    durable) before the rename: a snapshot view opened meanwhile finds the
    chosen snapshot alone complete, then the file that it became, never the
    older commit that the other snapshot holds once the chosen one has left
    its name.  A crash between the two leaves the chosen snapshot the only
    complete one beside the file, which restore() takes again; a rename
    that reached the disk before the mark would have left the older one
    complete alone beside the newer file, which restore() would put back.
    Where the rename fails (a full copy-on-write disk), the mark is taken
    back, so that nothing has changed.  A snapshot passed over as unsound is
    no older commit, and is left as it is until the end: marked stale, the
    older sound one could no longer be told from one that the file is too
    far ahead of."""
    name = found.name
    if older is not None and not older[1].complete:
        older = None
    if older is not None:
        stale, stale_held = older
        try:
            os.chmod(stale_held.fd, 0o200)
            # The stale mark durable before the rename can be.
            os.fsync(stale_held.fd)
        except OSError as e:
            raise error(e.errno, f"cannot mark {stale} stale before putting {chosen} in place: "
                        f"{e.strerror}", stale) from None
    try:
        os.rename(chosen, name)
    except OSError as e:
        # On a full copy-on-write disk a rename can need room: nothing moved.
        if older is not None:
            with contextlib.suppress(OSError):
                os.chmod(older[1].fd, stat.S_IMODE(older[1].st.st_mode))
                os.fsync(older[1].fd)
        raise error(e.errno, f"cannot put {chosen} in place: {e.strerror}", name) from None
    if not _is_same(name, held.st):
        # Only where others may rename files in the folder (no sticky bit).
        raise error(_errno.EPERM, f"{name} is not the snapshot that restore() checked: another "
                    f"user replaced {chosen} in the folder meanwhile; see that nobody else can "
                    "write to the folder, and restore the file from a backup", name)
    try:
        _sync_folder(name)
        os.chmod(held.path, file_mode)
        _remove_snapshots(name + _EVEN, name + _ODD)
        # The marker of a rebuild that the crash cut short goes with them,
        # and GDBM's new file of that rebuild.
        _drop_rebuild_leftovers(found)
    except OSError as e:
        raise error(e.errno, f"{chosen} is in place, but {e.strerror}", e.filename) from None
