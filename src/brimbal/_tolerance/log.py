"""The commit log beside a crash-tolerant database (FILE.log): its format,
its writer, its reader and its replay.

    buffer = ChangeBuffer()             # the changes since the last commit
    buffer.store(b"k", b"v"); buffer.delete(b"gone"); buffer.clear()
    with LogWriter.create(folder_fd, "FILE.log", checkpoint=7) as log:
        log.append(buffer.take())       # one commit, durable on return
        log.restart(checkpoint=8)       # a fresh log after the next snapshot
    state = read_log(fd, "FILE.log")    # LogState: the whole commits, and why it stopped
    apply(db, state)                    # replays them onto a _brimbal object

Each commit appends the changes made since the one before as one record,
which is on the disk when append() returns; every so often a checkpoint
makes a snapshot of the file, whose count of syncs (GDBM's numsync format)
is the checkpoint's number, and a fresh log follows it.  The state of the
last commit is that snapshot and the whole commits of the log after it.

The format, little-endian throughout, fixed widths:

    header, 28 bytes, at offset 0
        0   8  magic               b"BRIMLOG\\0"
        8   4  version             u32, 1
       12   4  checkpoint          u32: the count of syncs of the snapshot it follows
       16   8  identity            u64, drawn at random for each log
       24   4  checksum            u32: zlib.crc32 of bytes 0..24

    commit record, 28 + n bytes, from offset 28 on, one after another
        0   8  length              u64: n, the bytes of its changes
        8   8  sequence            u64: 1, 2, ... within the log
       16   8  identity            u64: the header's
       24   n  changes
     24+n   4  checksum            u32: zlib.crc32 of bytes 0..24+n, started
                                   from the 4 bytes just before the record
                                   (the checksum of the header, or of the
                                   record before)

    change, one after another within a record
        op u8: 1 store, 2 delete, 3 clear (0 is none: zeros that a crash
        left are no change)
        store:  key length u32, key, value length u32, value
        delete: key length u32, key
        clear:  nothing more

A record's checksum is chained to the one before it, so a record that is
whole on its own but out of its place (another log's, an older one's) fails
where it lies.  Records are written one at a time, each flushed before the
next, so that only the last one can be cut short by a crash: a record that
fails with no whole record after it is a commit that did not complete
("torn", never applied); one that fails with whole ones after it is damage
("damaged": the replay stops before it, and the state counts the whole
records after it, commits that are not applied).  The identity in each
record is what the reader looks for to find whole records after damage.
"""

import contextlib
import dataclasses
import errno as _errno
import os
import secrets
import struct
import zlib
from collections.abc import Iterator
from typing import Final, Literal, Protocol, Self

from _brimbal import error

from .._signals import _uncut

_MAGIC: Final = b"BRIMLOG\0"
_VERSION: Final = 1
# magic, version, checkpoint, identity; then the checksum.
_HEADER: Final = struct.Struct("<8sIIQ")
_HEADER_SIZE: Final = _HEADER.size + 4
# length, sequence, identity; the changes and the checksum follow.
_RECORD: Final = struct.Struct("<QQQ")
_RECORD_OVERHEAD: Final = _RECORD.size + 4
_CHECKSUM: Final = struct.Struct("<I")
_LENGTH: Final = struct.Struct("<I")
_STORE: Final = 1
_DELETE: Final = 2
_CLEAR: Final = 3
_OP_STORE: Final = bytes([_STORE])
_OP_DELETE: Final = bytes([_DELETE])
_OP_CLEAR: Final = bytes([_CLEAR])
# The largest u32: the longest key or value, the highest checkpoint.
_U32: Final = 0xFFFFFFFF


# -- the changes of a commit

@dataclasses.dataclass(frozen=True, slots=True)
class Store:
    """db[key] = value."""

    key: bytes
    value: bytes


@dataclasses.dataclass(frozen=True, slots=True)
class Delete:
    """del db[key], where it is there."""

    key: bytes


@dataclasses.dataclass(frozen=True, slots=True)
class Clear:
    """db.clear()."""


Change = Store | Delete | Clear


class ChangeBuffer:
    """The changes since the last commit, encoded as a commit record holds
    them; take() hands them to LogWriter.append() and starts afresh."""

    __slots__ = ("_buffer",)

    def __init__(self) -> None:
        self._buffer = bytearray()

    def store(self, key: bytes, value: bytes) -> None:
        _check_length(key, "key")
        _check_length(value, "value")
        self._buffer += _OP_STORE
        self._buffer += _LENGTH.pack(len(key))
        self._buffer += key
        self._buffer += _LENGTH.pack(len(value))
        self._buffer += value

    def delete(self, key: bytes) -> None:
        _check_length(key, "key")
        self._buffer += _OP_DELETE
        self._buffer += _LENGTH.pack(len(key))
        self._buffer += key

    def clear(self) -> None:
        """Records a clear(), which makes the changes before it in this
        buffer moot: they go, and the clear stands alone."""
        self._buffer.clear()
        self._buffer += _OP_CLEAR

    def __len__(self) -> int:
        """The bytes of the changes held."""
        return len(self._buffer)

    def take(self) -> bytes:
        """The changes held, which the buffer then no longer holds."""
        taken = bytes(self._buffer)
        self._buffer.clear()
        return taken


def _check_length(data: bytes, what: str) -> None:
    if len(data) > _U32:
        raise OverflowError(f"a {what} of {len(data)} bytes is too long for the commit log")


def _spans(payload: bytes) -> Iterator[tuple[int, int, int, int]]:
    """The changes of a commit's payload, as (op, key's start, key's end
    and value's end; the value starts 4 bytes after the key ends); raises
    ValueError where the payload is no series of changes."""
    at = 0
    end = len(payload)
    while at < end:
        op = payload[at]
        at += 1
        if op == _CLEAR:
            yield op, at, at, at
            continue
        if op not in (_STORE, _DELETE):
            raise ValueError(f"a change of unknown kind {op} at byte {at - 1}")
        if at + 4 > end:
            raise ValueError(f"a key's length cut short at byte {at}")
        key = at + 4
        key_end = key + _LENGTH.unpack_from(payload, at)[0]
        value_end = key_end
        if op == _STORE:
            if key_end + 4 > end:
                raise ValueError(f"a value's length cut short at byte {key_end}")
            value_end = key_end + 4 + _LENGTH.unpack_from(payload, key_end)[0]
        if value_end > end:
            raise ValueError(f"a change runs past the commit's end at byte {at - 1}")
        yield op, key, key_end, value_end
        at = value_end


# -- the reader

@dataclasses.dataclass(frozen=True, slots=True)
class Commit:
    """A whole commit of a log: its sequence number and its changes, as
    the record holds them."""

    sequence: int
    payload: bytes

    def changes(self) -> Iterator[Change]:
        payload = self.payload
        for op, key, key_end, value_end in _spans(payload):
            if op == _STORE:
                yield Store(payload[key:key_end], payload[key_end + 4:value_end])
            elif op == _DELETE:
                yield Delete(payload[key:key_end])
            else:
                yield Clear()


@dataclasses.dataclass(frozen=True, slots=True)
class LogState:
    """What read_log() found in a log.

    checkpoint: the count of syncs of the snapshot that the log follows;
    identity: the log's; commits: the whole commits, in order, up to the
    first record that is not whole; end: "end" where every record is
    whole, "torn" where the last one is not (a commit that did not
    complete), "damaged" where one fails with whole ones after it;
    stopped_at: the offset of the record that failed (the log's size at
    "end"); whole_after: at "damaged", how many records after the failed
    one look whole; last_sequence: the highest sequence number of a whole
    record, applied or not."""

    checkpoint: int
    identity: int
    commits: tuple[Commit, ...]
    end: Literal["end", "torn", "damaged"]
    stopped_at: int
    whole_after: int
    last_sequence: int

    @property
    def not_applied(self) -> int:
        """How many commits the log held past those that the replay
        applies: the damaged one and all after it, as the sequence numbers
        of the whole records after it count them (0 unless "damaged")."""
        return self.last_sequence - len(self.commits)


def read_log(fd: int, name: str) -> LogState:
    """Reads the log open as fd (by pread(), from offset 0 to its size
    now: records appended meanwhile are not read); name is the log's, for
    the messages.  Raises error naming it where its header is not a log's
    of this format, or a whole record holds no series of changes."""
    size = os.fstat(fd).st_size
    header = _read_at(fd, _HEADER_SIZE, 0)
    _, _, checkpoint, identity = _check_header(header, name)
    seed = _CHECKSUM.unpack_from(header, _HEADER.size)[0]
    commits: list[Commit] = []
    at = _HEADER_SIZE
    while at < size:
        found = _record_at(fd, at, size, seed, identity)
        if found is None or found[0] != len(commits) + 1:
            break
        sequence, payload, seed = found
        try:
            for _ in _spans(payload):
                pass
        except ValueError as e:
            raise error(f"{name}: commit {sequence} of the log is whole but holds no series "
                        f"of changes ({e}): it was not written by this version of the "
                        "package") from None
        commits.append(Commit(sequence, payload))
        at += _RECORD_OVERHEAD + len(payload)
    applied = len(commits)
    if at >= size:
        return LogState(checkpoint, identity, tuple(commits), "end", size, 0, applied)
    whole, last = _whole_after(fd, at, size, identity, applied)
    return LogState(checkpoint, identity, tuple(commits), "damaged" if whole else "torn", at,
                    whole, max(last, applied))


def _check_header(header: bytes, name: str) -> tuple[bytes, int, int, int]:
    """The header's fields; raises error naming the log where it is none."""
    # What a crash leaves of a header not yet flushed: a part of it, or
    # zeros where the file system had grown the file but not written it.
    if header.strip(b"\0") == b"" or _MAGIC.startswith(header) \
            or (len(header) < _HEADER_SIZE and header.startswith(_MAGIC)):
        raise error(f"{name}: the commit log's header is cut short: a crash cut the making "
                    "of the log short, before it held any commit")
    if not header.startswith(_MAGIC):
        raise error(f"{name} is not a commit log: its first bytes are not the log's magic")
    fields: tuple[bytes, int, int, int] = _HEADER.unpack_from(header)
    if zlib.crc32(header[:_HEADER.size]) != _CHECKSUM.unpack_from(header, _HEADER.size)[0]:
        raise error(f"{name}: the commit log's header fails its checksum: the log is damaged")
    if fields[1] != _VERSION:
        raise error(f"{name}: the commit log is of format version {fields[1]}; this version "
                    f"of the package reads version {_VERSION}")
    return fields


def _record_at(fd: int, at: int, size: int, seed: int,
               identity: int) -> tuple[int, bytes, int] | None:
    """The whole record of the log at offset at, as its sequence number,
    its changes and its checksum; None where there is none there."""
    head = _read_at(fd, _RECORD.size, at)
    if len(head) < _RECORD.size:
        return None
    length, sequence, own = _RECORD.unpack(head)
    if own != identity or length > size - at - _RECORD_OVERHEAD:
        return None
    rest = _read_at(fd, length + 4, at + _RECORD.size)
    if len(rest) < length + 4:
        return None
    checksum = _CHECKSUM.unpack_from(rest, length)[0]
    payload = rest[:length]
    if zlib.crc32(payload, zlib.crc32(head, seed)) != checksum:
        return None
    return sequence, payload, checksum


def _whole_after(fd: int, at: int, size: int, identity: int,
                 applied: int) -> tuple[int, int]:
    """How many whole records of the log, numbered past applied, lie
    after the start of the record that failed at offset at, and the
    highest sequence number among them (0 for none): each found by its
    identity, and checked with the 4 bytes before it as its seed (so the
    record right after one whose checksum is damaged fails too)."""
    data = _read_at(fd, size - at + 4, at - 4)
    mark = struct.pack("<Q", identity)
    whole = last = 0
    # From the byte after the failed record's start: its length may be
    # the damaged part, so no record boundary after it is known.
    pos = 5
    while True:
        found = data.find(mark, pos + 16)
        if found < 0:
            return whole, last
        start = found - 16
        record = _record_in(data, start, identity)
        if record is not None and record[0] > applied:
            whole += 1
            last = max(last, record[0])
            pos = record[1]
        else:
            pos = start + 1


def _record_in(data: bytes, start: int, identity: int) -> tuple[int, int] | None:
    """The sequence number and end of a whole record at start of data
    (which holds its 4 bytes of seed before it), else None."""
    if start < 4 or start + _RECORD_OVERHEAD > len(data):
        return None
    length, sequence, own = _RECORD.unpack_from(data, start)
    end = start + _RECORD_OVERHEAD + length
    if own != identity or end > len(data):
        return None
    seed = _CHECKSUM.unpack_from(data, start - 4)[0]
    if zlib.crc32(memoryview(data)[start:end - 4], seed) \
            != _CHECKSUM.unpack_from(data, end - 4)[0]:
        return None
    return sequence, end


def _read_at(fd: int, count: int, offset: int) -> bytes:
    """Up to count bytes of fd from offset on, fewer only at its end."""
    parts = []
    while count > 0:
        part = os.pread(fd, min(count, 1 << 30), offset)
        if not part:
            break
        parts.append(part)
        count -= len(part)
        offset += len(part)
    return parts[0] if len(parts) == 1 else b"".join(parts)


# -- the replay

class _Target(Protocol):
    """What the replay changes: a _brimbal object (or any bytes mapping)."""

    def __setitem__(self, key: bytes, value: bytes, /) -> None: ...

    def __delitem__(self, key: bytes, /) -> None: ...

    def clear(self) -> None: ...


def apply(db: _Target, state: LogState) -> int:
    """Applies the changes of the whole commits of state to db, in order,
    and returns how many commits it applied.  A deletion of a key that is
    not there is no fault, so the replay onto a state that holds the
    commits already leaves it as it is."""
    for commit in state.commits:
        for change in commit.changes():
            match change:
                case Store(key, value):
                    db[key] = value
                case Delete(key):
                    try:
                        del db[key]
                    except KeyError:
                        pass
                case Clear():
                    db.clear()
    return len(state.commits)


# -- the writer

class LogWriter:
    """The writer of a database's commit log, at a folder's descriptor.

    create() makes the log; append() writes one commit, durable on
    return; restart() puts a fresh log in its place for a new checkpoint.
    A failed append leaves a record of unknown shape at the log's tail (cut
    short, or whole and yet not flushed), so the writer then refuses
    further appends until restart() (or a new writer) makes a fresh log:
    the commit it was writing may be found whole after a crash, or not."""

    __slots__ = ("_folder", "_name", "_mode", "_fd", "_checkpoint", "_identity",
                 "_sequence", "_end", "_seed", "_failure")

    _folder: int
    _name: str
    _mode: int
    _fd: int
    _checkpoint: int
    _identity: int
    _sequence: int
    _end: int
    _seed: int
    _failure: int | None

    def __init__(self, folder: int, name: str, mode: int, fd: int, checkpoint: int,
                 identity: int, seed: int) -> None:
        """Used by create(), which passes a new log of its own."""
        self._folder = folder
        self._name = name
        self._mode = mode
        self._start(fd, checkpoint, identity, seed)

    def _start(self, fd: int, checkpoint: int, identity: int, seed: int) -> None:
        self._fd = fd
        self._checkpoint = checkpoint
        self._identity = identity
        self._sequence = 0
        self._end = _HEADER_SIZE
        self._seed = seed
        self._failure = None

    @classmethod
    @_uncut
    def create(cls, folder: int, name: str, checkpoint: int, mode: int = 0o600) -> Self:
        """Makes the log at name in the folder open as folder (a descriptor
        of os.open(..., os.O_DIRECTORY), which the writer copies for
        itself): exclusively, never through a link, with the permission
        bits of mode (the database file's, 0600 by default) or stricter;
        its header flushed, and its name too.  checkpoint is the count of
        syncs of the snapshot it follows.  Raises OSError where a file is
        at name already (nothing is done to it), or where the log could not
        be made whole (it is removed again)."""
        if "/" in name or name in ("", ".", ".."):
            raise ValueError(f"{name!r} is not a name within a folder")
        folder = os.dup(folder)
        try:
            fd, identity, seed = _make(folder, name, checkpoint, mode & 0o666)
            try:
                os.fsync(folder)
            except BaseException:
                os.close(fd)
                raise
        except BaseException:
            os.close(folder)
            raise
        return cls(folder, name, mode & 0o666, fd, checkpoint, identity, seed)

    @property
    def name(self) -> str:
        return self._name

    @property
    def checkpoint(self) -> int:
        """The count of syncs of the snapshot that the log follows."""
        return self._checkpoint

    @property
    def identity(self) -> int:
        return self._identity

    @property
    def sequence(self) -> int:
        """The sequence number of the last commit appended, 0 for none."""
        return self._sequence

    def fileno(self) -> int:
        return self._fd

    @_uncut
    def append(self, changes: bytes) -> int:
        """Writes one commit of changes (ChangeBuffer.take()'s) at the log's
        end, with one write, and flushes it; returns its sequence number.
        Raises error where an earlier append failed, and OSError where this
        one fails, which then ends the appends (see the class)."""
        if self._failure is not None:
            raise error(self._failure, f"an earlier append to {self._name} failed, so its "
                        "last record may be cut short: no commit is appended after it until "
                        "a fresh log is made (restart())", self._name)
        if self._fd < 0:
            raise ValueError("the commit log is closed")
        sequence = self._sequence + 1
        head = _RECORD.pack(len(changes), sequence, self._identity)
        checksum = zlib.crc32(changes, zlib.crc32(head, self._seed))
        tail = _CHECKSUM.pack(checksum)
        try:
            _write_at(self._fd, (head, changes, tail), self._end)
            os.fdatasync(self._fd)
        except BaseException as e:
            self._failure = (e.errno if isinstance(e, OSError) else None) or _errno.EIO
            raise
        self._sequence = sequence
        self._end += _RECORD_OVERHEAD + len(changes)
        self._seed = checksum
        return sequence

    @_uncut
    def restart(self, checkpoint: int) -> None:
        """Puts a fresh log, following checkpoint (the count of syncs of the
        snapshot just made), in place of this one: made under a temporary
        name, its header flushed, then renamed over the log's name, and the
        rename flushed.  A reader that holds the old log reads it whole.
        Where it fails before the rename, the old log stays, and so does
        the writer's state; after it, the writer writes to the fresh log and
        refuses appends until a restart() succeeds."""
        if self._fd < 0:
            raise ValueError("the commit log is closed")
        temporary = f".{self._name}.{secrets.token_hex(4)}.tmp"
        fd, identity, seed = _make(self._folder, temporary, checkpoint, self._mode)
        try:
            os.rename(temporary, self._name, src_dir_fd=self._folder,
                      dst_dir_fd=self._folder)
        except BaseException:
            _remove_made(self._folder, temporary, fd)
            os.close(fd)
            raise
        old = self._fd
        self._start(fd, checkpoint, identity, seed)
        try:
            # The old log is flushed whole: a failed close loses none of it.
            with contextlib.suppress(OSError):
                os.close(old)
            os.fsync(self._folder)
        except BaseException as e:
            self._failure = (e.errno if isinstance(e, OSError) else None) or _errno.EIO
            raise

    def close(self) -> None:
        if self._fd >= 0:
            fd, self._fd = self._fd, -1
            try:
                os.close(fd)
            finally:
                os.close(self._folder)

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *args: object) -> None:
        self.close()


def _make(folder: int, name: str, checkpoint: int, mode: int) -> tuple[int, int, int]:
    """A new log at name in folder, made exclusively, never through a link,
    with its header written and flushed: its descriptor, identity and the
    header's checksum.  Where the header cannot be made the file goes."""
    if not 0 <= checkpoint <= _U32:
        raise ValueError(f"checkpoint {checkpoint} is not a count of syncs (0 to {_U32})")
    identity = secrets.randbits(64)
    header = _HEADER.pack(_MAGIC, _VERSION, checkpoint, identity)
    seed = zlib.crc32(header)
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                 mode, dir_fd=folder)
    try:
        _write_at(fd, (header, _CHECKSUM.pack(seed)), 0)
        os.fdatasync(fd)
    except BaseException:
        _remove_made(folder, name, fd)
        os.close(fd)
        raise
    return fd, identity, seed


def _remove_made(folder: int, name: str, fd: int) -> None:
    """Removes name from folder where it is still the file open as fd."""
    try:
        if os.path.samestat(os.stat(name, dir_fd=folder, follow_symlinks=False),
                            os.fstat(fd)):
            os.unlink(name, dir_fd=folder)
    except OSError:
        pass


def _write_at(fd: int, parts: tuple[bytes, ...], offset: int) -> None:
    """Writes parts at offset with one pwritev(), and more only where the
    system wrote less (a record past the 2 GiB that one write takes)."""
    views = [memoryview(part) for part in parts if part]
    while views:
        written = os.pwritev(fd, views, offset)
        if written == 0:
            raise OSError(_errno.EIO, "the commit log took no bytes of a write")
        offset += written
        while views and written >= len(views[0]):
            written -= len(views[0])
            views.pop(0)
        if views and written:
            views[0] = views[0][written:]
