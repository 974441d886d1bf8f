"""The calls into brimbal._native that take or give more than one value.

The companion answers with named records of its own (properties_result,
check_result, ...); what it takes by position is given here by name.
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
          arguments: _OpenArguments, fd: int = -1) -> "_brimbal.gdbm":
    """Opens filename, or the file at fd (other than -1) under that name,
    which is only read: a writer's flags with fd raise ValueError before
    anything is done with it."""
    if fd != -1 and arguments.open_flags & _native.OPENMASK != _native.READER:
        raise ValueError("a database opened from a descriptor is opened for reading only: "
                         "open_flags must be a reader's")
    return _native.open(filename, arguments.open_flags, arguments.mode, arguments.block_size,
                        arguments.cache_size, arguments.mmap, arguments.map_size,
                        arguments.lock_timeout, fd)


def _in_numsync_format(db: "_brimbal.gdbm") -> bool:
    """Whether db's file is in GDBM's extended format, which counts syncs."""
    return _native.properties(db).format == _native.NUMSYNC
