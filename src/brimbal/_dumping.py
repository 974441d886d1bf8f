"""dump() and load() of a Database: its items to a dump file in one of
GDBM's formats, and back."""

import errno as _errno
import os
import stat
from collections.abc import Callable
from typing import Literal

from _brimbal import error

from . import _native
from ._errors import _errors_naming, _exists, is_database
from ._files import (_apply_metadata, _check_may_change, _metadata_plan, _place,
                     _temporary_beside)
from ._options import _switch
from ._signals import _hold_signals, _release_signals
from ._types import _Path


class Dumping(_native.DatabaseBase):
    """The dump() and load() of a Database, which runs each with the object
    held still (_run_held_still): changes through it raise error meanwhile."""

    # Database's own, which these steps call.
    def _refuse_change(self) -> None:
        raise NotImplementedError

    def _failed(self, e: BaseException) -> None:
        raise NotImplementedError

    def _explain(self, e: error, change: str | None = None) -> error:
        raise NotImplementedError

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
        filename = os.fsdecode(_native.properties(self._db).filename)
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
