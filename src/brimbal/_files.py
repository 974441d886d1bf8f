"""The file helpers: flushes of a file and its folder, the umask, the
temporary file beside a target and its placing, and the mode and owner
that a dump's header gives a loaded file."""

import contextlib
import dataclasses
import errno as _errno
import grp
import os
import pwd
import secrets
from collections.abc import Callable, Iterator
from typing import Any

from _brimbal import error

from ._errors import _errors_naming, _exists, _folder_explained, _open_file
from ._types import _Path


def _sync_file(path: _Path) -> None:
    """Flushes the file at path whole, through a descriptor of its own."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    _sync_folder(os.fsdecode(path))


def _sync_folder(path: str) -> None:
    fd = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)



def _umask() -> int:
    """The process's umask, read without setting it (which other threads would see)."""
    try:
        with _open_file("/proc/self/status") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except OSError:
        pass
    return 0o022



@contextlib.contextmanager
def _temporary_beside(target: str | bytes, mode: int) -> Iterator[tuple[int, str | bytes]]:
    """A new file in target's folder, open for writing, removed on failure."""
    folder, name = os.path.split(target)
    prefix: Any = b"." if isinstance(name, bytes) else "."
    suffix: Any = os.fsencode if isinstance(name, bytes) else str
    temporary = os.path.join(folder, prefix + name + suffix(f".{secrets.token_hex(4)}.tmp"))
    try:
        with _errors_naming(target):
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, mode)
    except error as e:
        raise _folder_explained(e, target, "writing it") from None
    try:
        yield fd, temporary
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    finally:
        os.close(fd)


def _place(temporary: str | bytes, target: str | bytes, overwrite: bool) -> None:
    """Renames temporary to target; without overwrite, never over an existing file."""
    with _errors_naming(target):
        if overwrite:
            if os.path.isdir(target):
                raise IsADirectoryError(_errno.EISDIR, os.strerror(_errno.EISDIR))
            os.replace(temporary, target)
            return
        try:
            os.link(temporary, target)
        except FileExistsError:
            raise _exists(target) from None
        os.unlink(temporary)


@dataclasses.dataclass(frozen=True, slots=True)
class _Metadata:
    """What a load does to the file's mode and owner: None or -1 leave them."""

    mode: int | None
    uid: int
    gid: int


def _metadata_plan(header: dict[str, str], path: _Path, mode: bool,
                   owner: bool) -> _Metadata:
    """The mode and owner that an ASCII dump's header gives, as gdbm_load
    applies them; raises error naming the dump where the header gives them
    wrong, before anything is stored."""
    def bad(field: str) -> error:
        return error(f"{os.fsdecode(path)}: the header's {field} is not valid: "
                     f"{header[field]!r}")

    new_mode = None
    if mode and "mode" in header:
        text = header["mode"]
        if not (text and len(text) <= 6 and all(c in "01234567" for c in text)):
            raise error(f"{os.fsdecode(path)}: the header's mode is not valid: {text!r} is "
                        "no octal number of permission bits: load it without restoring the "
                        "mode (restore_mode=False, --no-restore-mode)")
        new_mode = int(text, 8) & 0o777
    uid = gid = -1
    if owner and os.getuid() == 0:
        uid = _owner_id(header, "user", "uid", pwd.getpwnam, bad)
        gid = _owner_id(header, "group", "gid", grp.getgrnam, bad)
    return _Metadata(new_mode, uid, gid)


def _check_may_change(filename: _Path, plan: _Metadata) -> None:
    """Raises PermissionError where applying plan to filename would fail."""
    if plan.mode is None and plan.uid == -1 and plan.gid == -1:
        return
    if os.geteuid() != 0 and os.stat(filename).st_uid != os.geteuid():
        raise PermissionError(_errno.EPERM, os.strerror(_errno.EPERM))


def _apply_metadata(plan: _Metadata, filename: _Path) -> None:
    if plan.mode is not None:
        os.chmod(filename, plan.mode)
    if plan.uid != -1 or plan.gid != -1:
        os.chown(filename, plan.uid, plan.gid)


def _owner_id(header: dict[str, str], name_key: str, id_key: str,
              lookup: Callable[[str], Any], bad: Callable[[str], error]) -> int:
    """The id that the header's name has here, else its number, else -1."""
    if name_key in header:
        if "\0" in header[name_key]:
            raise bad(name_key)
        with contextlib.suppress(KeyError):
            return int(lookup(header[name_key])[2])
    if id_key in header:
        text = header[id_key]
        if not (text.isascii() and text.isdigit() and int(text) < 2**32 - 1):
            raise bad(id_key)
        return int(text)
    return -1

