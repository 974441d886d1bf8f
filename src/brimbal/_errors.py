"""Errors that name the file, say what is wrong with it and what to do next."""

import builtins
import contextlib
import errno as _errno
import os
import stat
import struct
from collections.abc import Iterator
from typing import Final

from _brimbal import error

from ._types import _Path

# The package's own open() is brimbal.open; this is the built-in one.
_open_file: Final = builtins.open

# GDBM's reasons for refusing a file that is not in its format, and for
# one whose structure it finds broken.
_NOT_GDBM: Final = frozenset({"Bad magic number", "Byte-swapped file",
                              "File header assumes wrong off_t size"})
_DAMAGE: Final = frozenset({
    "Malformed data", "Unexpected end of file", "Database needs recovery",
    "Bucket directory overflow", "Malformed bucket header", "Malformed database file header",
    "Malformed avail_block", "Malformed hash table", "Invalid directory entry",
    "Bucket cache corrupted", "Malformed bucket hash entry"})


def _explained(e: error, filename: _Path, *, writer: bool | None = False,
               waited: bool = False) -> error:
    """e with a message that names filename, says what is wrong with it and
    what to do next, and keeps e's errno; e itself where it is already
    explained or none of these cases fits.  writer is None where the open
    that failed is not known: a refusal then counts as a lock only on a
    file this user may both read and write."""
    name = os.fsdecode(filename)
    code = e.errno
    if code is not None:
        # A system error as it came, or one already explained.
        if e.strerror != os.strerror(code):
            return e
        access = os.R_OK | (0 if writer is False else os.W_OK)
        if code == _errno.EAGAIN or (code == _errno.EACCES and os.access(name, access)):
            if waited:
                return error(code, f"{e.strerror}: still locked by another open of the file, "
                             "in this process or another, after lock_timeout (close that "
                             "one, or give a longer lock_timeout)", name)
            return error(code, f"{e.strerror}: locked by another open of the file, in this "
                         "process or another (close that one, or wait for it with "
                         "lock_timeout=SECONDS)", name)
        if code == _errno.ENOENT and os.path.isdir(os.path.dirname(os.path.abspath(name))):
            return error(code, f"{e.strerror} (open it with flags 'c' to create it)", name)
        if code == _errno.EACCES and os.path.isfile(name):
            may = "read" if not os.access(name, os.R_OK) else "write"
            return error(code, f"{e.strerror}: this user may not {may} the file (its "
                         "permission bits or its owner do not let it)", name)
        return e
    reason = str(e)
    if reason == "Empty database":
        return error(f"{name} is empty (0 bytes), not a GDBM database yet: an open with "
                     "'w' or 'c' makes one in it, or remove it")
    if reason in _NOT_GDBM | _DAMAGE and os.path.isfile(name) and not is_database(name):
        if _is_dump(name):
            return error(f"{name} is not a GDBM database ({reason}) but a dump: "
                         "make a database of it with brimbal.load()")
        return error(f"{name} is not a GDBM database ({reason}): it starts with no GDBM "
                     "header, nor a dump's (its first block damaged, or another kind of "
                     "file); brimbal.restore() brings back a crash-tolerant file's last "
                     "commit, brimbal.load() makes it anew from a dump kept aside")
    if reason in _NOT_GDBM:
        return error(f"{name} is not a GDBM database of this machine ({reason}): "
                     "dump it where it was made and load the dump here with brimbal.load()")
    if reason in _DAMAGE:
        return error(f"{name} is damaged ({reason}): brimbal.check() tells how, "
                     "brimbal.recover() rebuilds it from what is left")
    return e


def explain(e: error, filename: _Path) -> error:
    """e, told in terms of filename, for code that opens files with
    _brimbal itself (brimbal's own calls raise errors told so already).

    Where e is GDBM's or the system's error for a file that is locked, is
    missing, is not a GDBM database or is damaged, the result is a new
    error whose message names filename, says what is wrong and what to do
    next, and which keeps e's errno; otherwise it is e itself."""
    return _explained(e, filename, writer=None)


def _folder_explained(e: error | OSError, filename: _Path, what: str) -> error | OSError:
    """e, or where the folder of filename refuses a new file, an error that says so."""
    name = os.fsdecode(filename)
    folder = os.path.dirname(os.path.abspath(name))
    if e.errno in (_errno.EACCES, _errno.EPERM, _errno.EROFS) and not os.access(
            folder, os.W_OK | os.X_OK):
        return error(e.errno, f"{os.strerror(e.errno)}: cannot create a file in {folder}, "
                     f"which {what} needs beside the file (make the folder writable, or work "
                     "on a copy of the file in a folder that is)", name)
    return e


def _exists(target: str | bytes) -> error:
    return error(_errno.EEXIST, f"{os.strerror(_errno.EEXIST)} (pass overwrite=True to "
                 "replace it)", target)


@contextlib.contextmanager
def _errors_naming(path: _Path) -> Iterator[None]:
    """Turns an OSError, or an error of a system call that names no file,
    into error naming path, the name the caller gave."""
    try:
        yield
    except OSError as exc:
        if isinstance(exc, error) and (exc.errno is None or exc.filename is not None):
            raise
        raise error(exc.errno, exc.strerror, os.fspath(path)) from exc


# How the dumps of GDBM's two formats start.
_DUMP_STARTS: Final = (b"# GDBM dump file", b"!\r\n! GDBM FLAT FILE DUMP")


def _is_dump(path: _Path) -> bool:
    """Whether the regular file at path starts as a dump of GDBM's does."""
    try:
        with _open_file(os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC), "rb") as f:
            return stat.S_ISREG(os.fstat(f.fileno()).st_mode) and f.read(32).startswith(
                _DUMP_STARTS)
    except OSError:
        return False


def is_database(path: _Path) -> bool:
    """Whether the file at path is a GDBM database: whether it starts with
    one of GDBM's magic numbers (of any of its formats, this machine's or
    another's).  False where it cannot be read, and for what is no regular
    file (a FIFO, a device, a socket), which is not read."""
    try:
        # stat() first: an open of a FIFO for reading waits for a writer.
        # O_NONBLOCK, should it have become one since, and fstat() of what
        # was opened before the read.
        if not stat.S_ISREG(os.stat(path).st_mode):
            return False
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return False
        magic = os.pread(fd, 4, 0)
    except OSError:
        return False
    finally:
        os.close(fd)
    return len(magic) == 4 and struct.unpack("=I", magic)[0] in (
        0x13579ACE, 0x13579ACD, 0x13579ACF, 0x13579AD0, 0x13579AD1)

