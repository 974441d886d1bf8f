"""GDBM's open flags and options: their checks, their defaults in one
record, and the one call that opens a file with them."""

import dataclasses
import operator
import os
from collections.abc import Callable
from typing import Any, Final

import _brimbal
from _brimbal import error

from . import _native
from ._companion import _in_numsync_format, _open, _OpenArguments
from ._errors import _explained
from ._types import _Path

# What GDBM_GETFLAGS may report, by the names Database.flags gives them.
_FLAG_NAMES: Final = {"sync": _native.SYNC, "nolock": _native.NOLOCK, "nommap": _native.NOMMAP,
                      "preread": _native.PREREAD}
_ACCESS_NAMES: Final = {_native.READER: "reader", _native.WRITER: "writer",
                        _native.WRCREAT: "writer", _native.NEWDB: "writer"}


def _parse_flags(flags: str) -> int:
    """GDBM's open flags for a flag string, by the parser _brimbal.open uses
    (the companion's open takes GDBM's bits), refused as it refuses it, with
    what the string may hold added to the message."""
    try:
        return _native.parse_open_flags(flags)
    except error as e:
        raise error(f"{e} (flags {flags!r}: one of 'r', 'w', 'c' or 'n' first, for reading, "
                    "writing, creating or a new file; then any of 'f', 's' and 'u')") from None


def _is_reader(open_flags: int) -> bool:
    """Whether GDBM's open flags (parsed or reported) open the file for reading only."""
    return open_flags & _native.OPENMASK == _native.READER


def _access_name(open_flags: int) -> str:
    return _ACCESS_NAMES[open_flags & _native.OPENMASK]


# What GDBM 1.26 handles, found by trying it: a block size above 2**28
# rounds up to 2**29, whose file GDBM then reads back as damaged; a cache
# of more than 2**31 buckets crashes the process in GDBM's bucket split
# (up to 2**31 GDBM either takes it or answers ENOMEM).
_BLOCK_SIZE_RANGE: Final = (512, 2**28)
_CACHE_SIZE_RANGE: Final = (1, 2**31)
_MAP_SIZE_RANGE: Final = (0, 2**63 - 1)
# The permission bits a new file may get (GDBM would also set the
# set-user-ID, set-group-ID and sticky bits).
_MODE_RANGE: Final = (0, 0o777)


def _integer(name: str, value: object) -> int:
    """value as an int, refusing bools and what is no integer with TypeError."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__} "
                        f"('{type(value).__name__}' object cannot be interpreted as an integer)"
                        ) from None


def _in_range(name: str, value: object, bounds: tuple[int, int | None]) -> int:
    """value as an int within bounds (an upper bound of None is none)."""
    number = _integer(name, value)
    low, high = bounds
    if number < low or (high is not None and number > high):
        if high is None:
            raise ValueError(f"{name} must be at least {low}, not {number}")
        raise ValueError(f"{name} must be at least {low} and at most {high}, not {number}")
    return number


def _switch(name: str, value: object) -> bool:
    """value, which must be a bool: a string such as "no" would be true."""
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be True or False, not {type(value).__name__}")
    return value


def _checked_mode(mode: object) -> int:
    number = _integer("mode", mode)
    if not _MODE_RANGE[0] <= number <= _MODE_RANGE[1]:
        raise ValueError(f"mode must be permission bits from 0 to 0o777, not {number:#o}"
                         if number >= 0 else f"mode must be permission bits from 0 to 0o777, "
                         f"not {number}")
    return number


def _optional_int(name: str, value: int | None, minimum: int,
                  maximum: int | None = None) -> int:
    """An option's value for the native call: -1 for None, else within bounds."""
    if value is None:
        return -1
    return _in_range(name, value, (minimum, maximum))


def _seconds(name: str, value: object) -> float:
    """A number of seconds >= 0, refusing strings and bools with TypeError."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")
    seconds = float(value)
    if not seconds >= 0:
        raise ValueError(f"{name} must be a number of seconds >= 0, not {value!r}")
    return seconds



@dataclasses.dataclass(frozen=True, slots=True)
class _OpenOptions:
    """GDBM's open options as open() takes them, each at GDBM's default
    unless given; see open() for what each does."""

    block_size: int | None = None
    cache_size: int | None = None
    mmap: bool | None = None
    map_size: int | None = None
    preread: bool = False
    extra_checks: bool = False
    numsync: bool = False
    lock_timeout: float | None = None


_DEFAULTS: Final = _OpenOptions()
_OPTION_NAMES: Final = frozenset(field.name for field in dataclasses.fields(_OpenOptions))


def _options_from(given: dict[str, Any]) -> _OpenOptions:
    """The options given by name, refusing a name that open() does not take."""
    unknown = sorted(set(given) - _OPTION_NAMES)
    if unknown:
        raise TypeError(f"open() got an unexpected keyword argument {unknown[0]!r}")
    return _OpenOptions(**given)


def _given(options: _OpenOptions) -> dict[str, Any]:
    """The options that differ from their defaults, by name."""
    return {field.name: getattr(options, field.name) for field in dataclasses.fields(options)
            if getattr(options, field.name) != getattr(_DEFAULTS, field.name)}


def _open_database(filename: _Path, flags: str, mode: int,
                   options: _OpenOptions | None) -> "_brimbal.gdbm":
    """Opens filename, as open() is asked to (options None where none was given).

    With no option given, _brimbal.open opens the file, as a plain
    _brimbal object would be opened; any option given (even at its
    default), and every crash-tolerant or loading open, goes through the
    companion, the only one that hands GDBM its open options."""
    if options is not None:
        return _open_native(filename, flags, mode, options)
    _checked_mode(mode)
    return _open_explained(filename, lambda: _brimbal.open(filename, flags, mode),
                           _parse_flags(flags), False)


def _open_explained(filename: _Path, opener: "Callable[[], _brimbal.gdbm]", open_flags: int,
                    waited: bool) -> "_brimbal.gdbm":
    try:
        return opener()
    except error as e:
        raise _explained(e, filename, writer=not _is_reader(open_flags),
                         waited=waited) from None


def _open_native(filename: _Path, flags: str, mode: int,
                 options: _OpenOptions, fd: int = -1) -> "_brimbal.gdbm":
    """Open through the companion module, with GDBM's open options; the
    file at fd (other than -1) in place of the named one, where given."""
    open_flags = _parse_flags(flags)
    if _switch("preread", options.preread):
        open_flags |= _native.PREREAD
    if _switch("extra_checks", options.extra_checks):
        open_flags |= _native.XVERIFY
    if _switch("numsync", options.numsync):
        open_flags |= _native.NUMSYNC
    if options.mmap is not None:
        _switch("mmap", options.mmap)
    lock_timeout = options.lock_timeout
    # In the order that the checks have always been made, for the error
    # that a call with several wrong values gets.
    arguments = _OpenArguments(
        open_flags=open_flags,
        lock_timeout=-1.0 if lock_timeout is None else _seconds("lock_timeout", lock_timeout),
        block_size=max(_optional_int("block_size", options.block_size, *_BLOCK_SIZE_RANGE), 0),
        cache_size=_optional_int("cache_size", options.cache_size, *_CACHE_SIZE_RANGE),
        map_size=_optional_int("map_size", options.map_size, *_MAP_SIZE_RANGE),
        mode=_checked_mode(mode),
        mmap=-1 if options.mmap is None else int(options.mmap))
    db = _open_explained(filename, lambda: _open(filename, arguments, fd), open_flags,
                         lock_timeout is not None)
    if options.numsync and not _in_numsync_format(db):
        # A writer converts the file as it opens; a reader cannot.
        db.close()
        name = os.fsdecode(filename)
        raise error(f"{name} is in GDBM's standard format, and numsync=True would convert "
                    "it, which a reader cannot do: open it with 'w' to convert it, or "
                    "without numsync to read it")
    return db
