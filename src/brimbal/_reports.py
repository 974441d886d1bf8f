"""The package's reports: immutable typed records of what a call found or did."""

import dataclasses
from typing import Literal

import _brimbal

from . import _native
from ._options import _optional_int, _switch


@dataclasses.dataclass(frozen=True, slots=True)
class Restored:
    """What restore() did: the snapshot it put in place as filename, and,
    where GDBM's choice was unsound, that snapshot and why it was passed
    over (else None)."""

    filename: str
    snapshot: str
    passed_over: str | None = None


@dataclasses.dataclass(frozen=True, slots=True)
class RecoveryReport:
    """What a recover() found: GDBM's counts, and the old file's new name
    where a backup was asked for (None otherwise, or where GDBM found
    nothing to rebuild).

    The counts are of what the rebuild could parse, not of what the file
    held: GDBM's format has no checksums, so damage that still parses (bytes
    overwritten inside a bucket) comes back as wrong keys or values, counted
    in recovered_keys, and a check() afterwards finds the file sound.  Where
    the data must be right, restore a crash-tolerant file's snapshot
    (brimbal.restore()) or load a dump kept aside, and keep the damaged file
    (backup=True) to compare."""

    recovered_keys: int
    recovered_buckets: int
    failed_keys: int
    failed_buckets: int
    duplicate_keys: int
    backup: str | None


@dataclasses.dataclass(frozen=True, slots=True)
class _RecoveryLimits:
    """GDBM's limits on failures during a rebuild; 0 where none is set."""

    max_failed_keys: int
    max_failed_buckets: int
    max_failures: int


def _recovery_flags(
    backup: bool,
    max_failed_keys: int | None,
    max_failed_buckets: int | None,
    max_failures: int | None,
    force: bool,
) -> tuple[int, _RecoveryLimits]:
    """GDBM's recovery flags and limits for recover()'s options, checked."""
    flags = ((_native.RCVR_BACKUP if _switch("backup", backup) else 0)
             | (_native.RCVR_FORCE if _switch("force", force) else 0))
    limits = []
    for name, value, flag in (("max_failed_keys", max_failed_keys, _native.RCVR_MAX_FAILED_KEYS),
                              ("max_failed_buckets", max_failed_buckets,
                               _native.RCVR_MAX_FAILED_BUCKETS),
                              ("max_failures", max_failures, _native.RCVR_MAX_FAILURES)):
        # GDBM stops when a count reaches its limit after a failure, so a
        # limit of 0 would never stop it.
        limits.append(max(_optional_int(name, value, 1), 0))
        if value is not None:
            flags |= flag
    return flags, _RecoveryLimits(max_failed_keys=limits[0], max_failed_buckets=limits[1],
                                  max_failures=limits[2])


def _recover(db: "_brimbal.gdbm", flags: int, limits: _RecoveryLimits) -> RecoveryReport:
    """Rebuilds db's file as the companion does, with GDBM's counts."""
    fields = _native.recover(db, flags, limits.max_failed_keys, limits.max_failed_buckets,
                             limits.max_failures)
    return RecoveryReport(recovered_keys=fields.recovered_keys,
                          recovered_buckets=fields.recovered_buckets,
                          failed_keys=fields.failed_keys, failed_buckets=fields.failed_buckets,
                          duplicate_keys=fields.duplicate_keys, backup=fields.backup)


@dataclasses.dataclass(frozen=True, slots=True)
class CheckReport:
    """What GDBM can tell of a file without changing it.

    items is GDBM's count of them (-1 where it cannot count), keys_walked
    how many keys a walk from the first key passed before it ended, buckets
    the number of distinct buckets (-1 where it cannot tell); free_space_ok
    whether the free-space list is sound; needs_recovery whether GDBM, after
    these checks, refuses to go on without recover(); sound whether all of
    it holds: counts agree, the walk ended cleanly, the free space is
    sound, and no recovery is needed.  pending_snapshots names the complete
    snapshots that a crash-tolerant writer left: where there are any, the
    file awaits restore() and writers are refused.
    """

    items: int
    keys_walked: int
    buckets: int
    free_space_ok: bool
    needs_recovery: bool
    block_size: int
    format: Literal["standard", "numsync"]
    sound: bool
    pending_snapshots: tuple[str, ...] = ()

    @property
    def counts_agree(self) -> bool:
        """Whether the walk of the keys met as many as GDBM counts."""
        return self.items == self.keys_walked



def _check_report(db: "_brimbal.gdbm", pending: tuple[str, ...]) -> CheckReport:
    # GDBM answers no question of a file that it has found damaged.
    properties = _native.properties(db)
    found = _native.check(db)
    return CheckReport(
        items=found.items, keys_walked=found.keys_walked, buckets=found.buckets,
        free_space_ok=found.free_space_ok, needs_recovery=found.needs_recovery,
        block_size=properties.block_size,
        format="numsync" if properties.format == _native.NUMSYNC else "standard",
        sound=(found.items == found.keys_walked and found.items >= 0 and found.buckets >= 0
               and found.walk_ended and found.free_space_ok and not found.needs_recovery),
        pending_snapshots=pending)
