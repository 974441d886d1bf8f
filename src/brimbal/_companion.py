"""The calls into brimbal._native whose answers are read field by field.

The companion returns plain sequences; each is read here, once, into a
named record, so that the rest of the package never indexes one and a
change of the companion's returns is a change of this file alone (and of
_reports._recover, which reads recover()'s into its report).
"""

import dataclasses
import os
import _brimbal

from . import _native


@dataclasses.dataclass(frozen=True, slots=True)
class _OpenArguments:
    """What the companion's open takes besides the file's name, as it takes
    it: -1 (0 for block_size, -1.0 for lock_timeout) leaves GDBM's default,
    and mmap is 0 or 1 where it is given."""

    open_flags: int
    mode: int
    block_size: int
    cache_size: int
    mmap: int
    map_size: int
    lock_timeout: float


def _open(filename: "str | bytes | os.PathLike[str] | os.PathLike[bytes]",
          arguments: _OpenArguments) -> "_brimbal.gdbm":
    return _native.open(filename, arguments.open_flags, arguments.mode, arguments.block_size,
                        arguments.cache_size, arguments.mmap, arguments.map_size,
                        arguments.lock_timeout)


@dataclasses.dataclass(frozen=True, slots=True)
class _Properties:
    """What GDBM reports of an open file."""

    block_size: int
    cache_size: int
    memory_mapped: bool
    # _native.NUMSYNC for the extended format.
    format: int
    open_flags: int
    filename: str
    sync: int

    @property
    def numsync(self) -> bool:
        """Whether the file is in GDBM's extended format, which counts syncs."""
        return self.format == _native.NUMSYNC


def _properties(db: "_brimbal.gdbm") -> _Properties:
    fields = _native.properties(db)
    return _Properties(block_size=fields[0], cache_size=fields[1], memory_mapped=fields[2],
                       format=fields[3], open_flags=fields[4], filename=fields[5],
                       sync=fields[6])


@dataclasses.dataclass(frozen=True, slots=True)
class _Checked:
    """What the companion's check() found; counts are -1 where GDBM cannot tell."""

    items: int
    keys_walked: int
    buckets: int
    free_space_ok: bool
    walk_ended: bool
    needs_recovery: bool


def _check(db: "_brimbal.gdbm") -> _Checked:
    fields = _native.check(db)
    return _Checked(items=fields[0], keys_walked=fields[1], buckets=fields[2],
                    free_space_ok=fields[3], walk_ended=fields[4], needs_recovery=fields[5])


@dataclasses.dataclass(frozen=True, slots=True)
class _LatestSnapshot:
    """GDBM's choice between two snapshots: a _native.SNAPSHOT_* status,
    which of the pair (0 for the even one) where it is SNAPSHOT_OK, and the
    errno where it is SNAPSHOT_ERR."""

    status: int
    which: int
    code: int


def _latest_snapshot(even: str, odd: str) -> _LatestSnapshot:
    fields = _native.latest_snapshot(even, odd)
    return _LatestSnapshot(status=fields[0], which=fields[1], code=fields[2])


@dataclasses.dataclass(frozen=True, slots=True)
class _SnapshotDescriptors:
    even: int
    odd: int


def _copy_tolerant(db: "_brimbal.gdbm", even: str, odd: str) -> _SnapshotDescriptors:
    fields = _native.copy_tolerant(db, even, odd)
    return _SnapshotDescriptors(even=fields[0], odd=fields[1])
