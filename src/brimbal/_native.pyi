# Types of brimbal._native, the companion module that brimbal calls.
import os
from _typeshed import StrOrBytesPath, structseq
from collections.abc import Callable
from typing import Any, Final, final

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
FAST: Final[int]
OPENMASK: Final[int]

@final
class properties_result(structseq[Any], tuple[int, int, bool, int, int, str, int]):
    __match_args__: Final = (
        "block_size", "cache_size", "memory_mapped", "format", "open_flags", "filename", "sync",
    )
    @property
    def block_size(self) -> int: ...
    @property
    def cache_size(self) -> int: ...
    @property
    def memory_mapped(self) -> bool: ...
    @property
    def format(self) -> int: ...
    @property
    def open_flags(self) -> int: ...
    @property
    def filename(self) -> str: ...
    @property
    def sync(self) -> int: ...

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
def parse_open_flags(flags: str, /) -> int: ...
def properties(db: _brimbal.gdbm, /) -> properties_result: ...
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

@final
class latest_snapshot_result(structseq[int], tuple[int, int, int]):
    __match_args__: Final = ("status", "which", "code")
    @property
    def status(self) -> int: ...
    @property
    def which(self) -> int: ...
    @property
    def code(self) -> int: ...

@final
class copy_tolerant_result(structseq[int], tuple[int, int]):
    __match_args__: Final = ("even_fd", "odd_fd")
    @property
    def even_fd(self) -> int: ...
    @property
    def odd_fd(self) -> int: ...

@final
class recover_result(structseq[Any], tuple[int, int, int, int, int, str | None]):
    __match_args__: Final = (
        "recovered_keys", "recovered_buckets", "failed_keys", "failed_buckets", "duplicate_keys", "backup",
    )
    @property
    def recovered_keys(self) -> int: ...
    @property
    def recovered_buckets(self) -> int: ...
    @property
    def failed_keys(self) -> int: ...
    @property
    def failed_buckets(self) -> int: ...
    @property
    def duplicate_keys(self) -> int: ...
    @property
    def backup(self) -> str | None: ...

@final
class check_result(structseq[Any], tuple[int, int, int, bool, bool, bool]):
    __match_args__: Final = (
        "items", "keys_walked", "buckets", "free_space_ok", "walk_ended", "needs_recovery",
    )
    @property
    def items(self) -> int: ...
    @property
    def keys_walked(self) -> int: ...
    @property
    def buckets(self) -> int: ...
    @property
    def free_space_ok(self) -> bool: ...
    @property
    def walk_ended(self) -> bool: ...
    @property
    def needs_recovery(self) -> bool: ...

def failure_atomic(db: _brimbal.gdbm, even: StrOrBytesPath, odd: StrOrBytesPath, /) -> None: ...
def park_snapshots(db: _brimbal.gdbm, even: StrOrBytesPath, odd: StrOrBytesPath, /) -> None: ...
def latest_snapshot(even: StrOrBytesPath, odd: StrOrBytesPath, /) -> latest_snapshot_result: ...
def extent_count(db: _brimbal.gdbm, /) -> int | None: ...
def copy_tolerant(db: _brimbal.gdbm, even: StrOrBytesPath, odd: StrOrBytesPath, /) -> copy_tolerant_result: ...
def copy_snapshot(
    db: _brimbal.gdbm, even_fd: int, even_dev: int, even_ino: int, odd_fd: int, odd_dev: int,
    odd_ino: int, sync: bool, /,
) -> None: ...
def close_snapshots(db: _brimbal.gdbm, even_fd: int, odd_fd: int, /) -> None: ...
def needs_recovery(db: _brimbal.gdbm, /) -> bool: ...
def raise_if_damaged(db: _brimbal.gdbm, /) -> None: ...
def recover(
    db: _brimbal.gdbm,
    flags: int,
    max_failed_keys: int,
    max_failed_buckets: int,
    max_failures: int,
    /,
) -> recover_result: ...
def check(db: _brimbal.gdbm, /) -> check_result: ...
WALK_CHECKED_FROM: Final[int]
def check_walk(db: _brimbal.gdbm, visited: int, /) -> None: ...
def dump(db: _brimbal.gdbm, fd: int, binary: bool, progress: Callable[[int], object] | None, /) -> int: ...
def dump_header(path: StrOrBytesPath, /) -> dict[str, str]: ...
def load(db: _brimbal.gdbm, path: StrOrBytesPath, replace: bool,
         progress: Callable[[int], object] | None,
         on_count: Callable[[int], object] | None = None, /) -> int: ...
