# Types of brimbal._native, the companion module that brimbal calls.
import os
from _typeshed import StrOrBytesPath
from collections.abc import Callable
from typing import Final

import _brimbal

READER: Final[int]
WRITER: Final[int]
WRCREAT: Final[int]
NEWDB: Final[int]
SYNC: Final[int]
NOLOCK: Final[int]
NOMMAP: Final[int]
PREREAD: Final[int]
XVERIFY: Final[int]
NUMSYNC: Final[int]

def open(
    filename: StrOrBytesPath,
    open_flags: int,
    mode: int,
    block_size: int,
    cache_size: int,
    mmap: int,
    map_size: int,
    lock_timeout: float,
    /,
) -> _brimbal.gdbm: ...
def properties(db: _brimbal.gdbm, /) -> tuple[int, int, bool, int, int, str, int]: ...
def stat(db: _brimbal.gdbm, /) -> os.stat_result: ...
def set_cache_size(db: _brimbal.gdbm, size: int, /) -> None: ...
def set_sync(db: _brimbal.gdbm, on: bool, /) -> None: ...

# Crash tolerance, recovery and checks.
SNAPSHOT_OK: Final[int]
SNAPSHOT_BAD: Final[int]
SNAPSHOT_ERR: Final[int]
SNAPSHOT_SAME: Final[int]
SNAPSHOT_SUSPICIOUS: Final[int]
RCVR_MAX_FAILED_KEYS: Final[int]
RCVR_MAX_FAILED_BUCKETS: Final[int]
RCVR_MAX_FAILURES: Final[int]
RCVR_BACKUP: Final[int]
RCVR_FORCE: Final[int]

def failure_atomic(db: _brimbal.gdbm, even: StrOrBytesPath, odd: StrOrBytesPath, /) -> None: ...
def park_snapshots(db: _brimbal.gdbm, even: StrOrBytesPath, odd: StrOrBytesPath, /) -> None: ...
def latest_snapshot(even: StrOrBytesPath, odd: StrOrBytesPath, /) -> tuple[int, int, int]: ...
def extent_count(db: _brimbal.gdbm, /) -> int | None: ...
def copy_tolerant(db: _brimbal.gdbm, even: StrOrBytesPath, odd: StrOrBytesPath, /) -> tuple[int, int]: ...
def copy_snapshot(
    db: _brimbal.gdbm, even_fd: int, even_dev: int, even_ino: int, odd_fd: int, odd_dev: int,
    odd_ino: int, sync: bool, /,
) -> None: ...
def close_snapshots(db: _brimbal.gdbm, even_fd: int, odd_fd: int, /) -> None: ...
def needs_recovery(db: _brimbal.gdbm, /) -> bool: ...
def raise_if_damaged(db: _brimbal.gdbm, /) -> None: ...
def drop_map(db: _brimbal.gdbm, /) -> None: ...
def recover(
    db: _brimbal.gdbm,
    flags: int,
    max_failed_keys: int,
    max_failed_buckets: int,
    max_failures: int,
    /,
) -> tuple[int, int, int, int, int, str | None]: ...
def check(db: _brimbal.gdbm, /) -> tuple[int, int, int, bool, bool, bool]: ...
WALK_CHECKED_FROM: Final[int]
def check_walk(db: _brimbal.gdbm, visited: int, /) -> None: ...
def dump(db: _brimbal.gdbm, fd: int, binary: bool, progress: Callable[[int], object] | None, /) -> int: ...
def dump_header(path: StrOrBytesPath, /) -> dict[str, str]: ...
def load(db: _brimbal.gdbm, path: StrOrBytesPath, replace: bool,
         progress: Callable[[int], object] | None,
         on_count: Callable[[int], object] | None = None, /) -> int: ...
