"""The file helpers: flushes of a file and its folder, the umask, the
rule for a file found beside a database and the exclusive creation of the
package's own there, the temporary file beside a target and its placing,
and the mode and owner that a dump's header gives a loaded file."""

import contextlib
import dataclasses
import errno as _errno
import grp
import os
import pwd
import secrets
import stat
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
    """Makes durable the names in the folder of path: files made, renamed
    or removed there."""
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


# -- files beside a database: the package's own, or refused
#
# Another user may create names in the folder of a database (a shared or
# group-writable one): a name beside it is never followed, truncated or
# trusted on its look alone.  What the package makes there it creates
# exclusively, without following links; what it finds there and would act
# on it checks through the very descriptor it then uses.


def _resolved(filename: _Path) -> str:
    """filename as a str, resolved once where its last part is a symbolic
    link, so that what is done beside it is done beside the file it names."""
    name = os.fsdecode(filename)
    return os.path.realpath(name) if os.path.islink(name) else name


def _check_trusted(fd: int, name: str, owner: int,
                   st: os.stat_result | None = None) -> os.stat_result:
    """Returns fstat(fd) (st, where the caller has it) where fd is a regular
    file with one link, owned by owner or by the caller, else raises error
    naming name and what to do."""
    if st is None:
        st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode):
        why = "is a symbolic link" if stat.S_ISLNK(st.st_mode) else "is not a regular file"
    elif st.st_nlink != 1:
        why = f"has {st.st_nlink} links"
    elif st.st_uid not in (owner, os.geteuid()):
        why = f"belongs to user {st.st_uid}, neither the database's owner nor this process's"
    else:
        return st
    raise error(_errno.EPERM, f"{name} {why}, so it is no file this package made beside the "
                "database: nothing was done with it; see that nobody else can write to the "
                "folder, and remove it if it is not yours", name)


def _open_found(name: str, folder: int | None = None) -> tuple[int, bool] | None:
    """A descriptor of what is at name (in the folder whose descriptor is
    folder, where given) and whether it is open for reading, None where
    nothing is: never through a link, never blocking (a FIFO), for reading
    where the caller may read it, else a path descriptor, which fstat()
    still answers."""
    flags = os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
    try:
        return os.open(name, flags | os.O_RDONLY, dir_fd=folder), True
    except FileNotFoundError:
        return None
    except OSError as e:
        # A link (ELOOP) or a file the caller may not read: O_PATH opens
        # it as it is, a link itself included.
        if e.errno not in (_errno.ELOOP, _errno.EACCES, _errno.EPERM):
            raise
    try:
        return os.open(name, flags | os.O_PATH, dir_fd=folder), False
    except FileNotFoundError:
        return None


@contextlib.contextmanager
def _found(name: str, owner: int) -> Iterator[tuple[int, os.stat_result] | None]:
    """What is at name, checked with _check_trusted(), as its open
    descriptor and fstat; None where nothing is (or nothing is any more)."""
    opened = _open_found(name)
    if opened is None:
        yield None
        return
    fd = opened[0]
    try:
        st = os.fstat(fd)
        if stat.S_ISREG(st.st_mode) and st.st_nlink == 0:
            # Removed since it was opened (a clean close, restore()): as
            # good as missing, whoever else is looking at it meanwhile.
            yield None
        else:
            yield fd, _check_trusted(fd, name, owner, st)
    finally:
        os.close(fd)


def _remove_stale(name: str, owner: int) -> None:
    """Removes a leftover of the package's own at name (a file that passes
    _check_trusted()); raises error naming anything else that is there."""
    with _found(name, owner) as found:
        if found is not None:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(name)


def _create_exclusive(name: str, mode: int) -> int:
    """A new file at name, open for writing, made exclusively at its
    folder's descriptor without following a link, with mode or stricter."""
    folder, base = os.path.split(name)
    dir_fd = os.open(folder or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        return os.open(base, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                       | os.O_CLOEXEC, mode, dir_fd=dir_fd)
    finally:
        os.close(dir_fd)


def _is_same(name: str, st: os.stat_result) -> bool:
    """Whether name (not followed) is now the file st was taken of."""
    try:
        return os.path.samestat(os.lstat(name), st)
    except FileNotFoundError:
        return False


@contextlib.contextmanager
def _temporary_beside(target: str | bytes, mode: int) -> Iterator[tuple[int, str | bytes]]:
    """A new file in target's folder, open for writing, removed on failure."""
    folder, name = os.path.split(target)
    prefix: Any = b"." if isinstance(name, bytes) else "."
    suffix: Any = os.fsencode if isinstance(name, bytes) else str
    temporary = os.path.join(folder, prefix + name + suffix(f".{secrets.token_hex(4)}.tmp"))
    try:
        with _errors_naming(target):
            fd = _create_exclusive(os.fsdecode(temporary), mode)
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


def _place(temporary: str | bytes, target: str | bytes, overwrite: bool, fd: int) -> None:
    """Renames temporary, open as fd, to target; without overwrite, never
    over an existing file.  Raises error where target is then not the file
    of fd (another user swapped the temporary's name meanwhile)."""
    made = os.fstat(fd)
    with _errors_naming(target):
        if overwrite:
            if os.path.isdir(target):
                raise IsADirectoryError(_errno.EISDIR, os.strerror(_errno.EISDIR))
            os.replace(temporary, target)
        else:
            try:
                os.link(temporary, target)
            except FileExistsError:
                raise _exists(target) from None
            os.unlink(temporary)
    if not _is_same(os.fsdecode(target), made):
        raise error(_errno.EPERM, f"{os.fsdecode(target)} is not the file that was written: "
                    "another user replaced its temporary in the folder meanwhile", target)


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


def _apply_metadata(plan: _Metadata, filename: _Path | int) -> None:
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

