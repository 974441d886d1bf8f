"""The one look at the files beside a database that crash tolerance may
find or make there: its two snapshots, the marker of a rebuild, and GDBM's
own files of a rebuild that a crash cut short.

Each is opened once, at the folder's descriptor, never through a link and
never blocking, and checked with the house's one trust rule (see
_check_trusted) through that descriptor; what the look found is a Survey,
immutable, and every decision about those files (a file that awaits
restore(), a set-up cut short, a planted file, which snapshot is the
newer) is a function of it.  The descriptors stay open while the survey
is in use, so that whatever is then read of a file is read of the very
file that was checked."""

import contextlib
import dataclasses
import os
import stat
import struct
from collections.abc import Iterator
from typing import Final

from _brimbal import error

from .._files import _check_trusted, _open_found, _resolved
from .._types import _Path

_EVEN: Final = ".even"
_ODD: Final = ".odd"
_MARKER: Final = ".rebuilding"

# GDBM's header, in files of 64 bits and the host's byte order: magic,
# block size, directory offset and size, directory bits, bucket size and
# elements, next block; then, in the standard format, the size and count of
# the header's table of free space (where the numsync format keeps its
# version and count of syncs).
_HEADER: Final = struct.Struct("=IiqiiiiqiI")
_STANDARD_MAGIC: Final = 0x13579ACF
_NUMSYNC_MAGIC: Final = 0x13579AD1
# Where the entries of that table start in the numsync format (after its
# header, its extension of 32 bytes and the table's own size, count and
# next block), and the size of one.
_NUMSYNC_TABLE: Final = 88
_TABLE_ENTRY: Final = 16
# Fields of a header as _header_at gives them: the magic; what a conversion
# leaves alone (block size, directory, buckets); the next block; the count
# of syncs in the numsync format, the count of the table of free space in
# the standard one; the file's size.
_MAGIC, _GEOMETRY, _NEXT_BLOCK, _COUNT, _SIZE = 0, slice(1, 7), 7, 9, 10


def _rebuild_marker(filename: str) -> str:
    """The file that marks a crash-tolerant file being rebuilt by
    reorganize() or recover()."""
    return filename + _MARKER


def _numsync_in(header: bytes) -> int | None:
    """The count of syncs in the first bytes of a numsync file, None if none
    (it follows the extension's version, after GDBM's header)."""
    if len(header) < _HEADER.size:
        return None
    fields = _HEADER.unpack_from(header)
    return fields[-1] if fields[0] == _NUMSYNC_MAGIC else None


def _marked_complete(st: os.stat_result) -> bool:
    """Whether st is of a regular file that GDBM's mode marks a complete
    snapshot (readable by its owner), whoever made it."""
    return stat.S_ISREG(st.st_mode) and bool(st.st_mode & 0o400)


def _header_at(fd: int, st: os.stat_result) -> tuple[int, ...] | None:
    """The fields of _HEADER in the regular file at fd and its size, None
    where it is none or cannot be read."""
    if not stat.S_ISREG(st.st_mode):
        return None
    try:
        data = os.pread(fd, _HEADER.size, 0)
    except OSError:
        return None
    return (*_HEADER.unpack(data), st.st_size) if len(data) == _HEADER.size else None


@dataclasses.dataclass(frozen=True, slots=True)
class Found:
    """One file beside the database as the survey found it.

    status is its fstat (None where nothing is there, or a file there was
    removed since it was opened); fd its descriptor while the survey is in
    use, open for reading where readable, else a path descriptor; refusal
    the error of the trust rule where it is no file of the package's own;
    header its GDBM header and size where it is a complete snapshot."""

    name: str
    status: os.stat_result | None = None
    fd: int | None = None
    readable: bool = False
    refusal: error | None = None
    header: tuple[int, ...] | None = None

    @property
    def missing(self) -> bool:
        return self.status is None

    @property
    def ours(self) -> bool:
        return self.status is not None and self.refusal is None

    @property
    def complete(self) -> bool:
        """Whether it is a snapshot of ours that GDBM marked complete (read-only)."""
        return self.ours and bool(self.status.st_mode & 0o400)  # type: ignore[union-attr]

    @property
    def is_link(self) -> bool:
        return self.status is not None and stat.S_ISLNK(self.status.st_mode)

    def state(self) -> bool | None:
        """Whether this snapshot is complete, None where it is missing;
        raises the trust rule's error where it is no snapshot of ours."""
        if self.refusal is not None:
            raise self.refusal
        return None if self.status is None else self.complete

    @property
    def sync_count(self) -> int | None:
        """The count of syncs in its header (a complete numsync snapshot's)."""
        if self.header is None or self.header[_MAGIC] != _NUMSYNC_MAGIC:
            return None
        return self.header[_COUNT]


@dataclasses.dataclass(frozen=True, slots=True)
class UnfinishedSetup:
    """A set-up of crash tolerance that a crash cut short while it converted
    a file of the standard format: the snapshot it took of the file before
    converting it (complete, in the standard format), and whether the file
    is sound whatever the crash left of the conversion."""

    snapshot: str
    file_sound: bool


@dataclasses.dataclass(frozen=True, slots=True)
class Survey:
    """What one look found beside the database file name (the file that a
    link names): its owner (the caller where there is no file),
    its two snapshots, the marker of a rebuild, and the file's own header
    where a complete snapshot calls for it."""

    name: str
    owner: int
    even: Found
    odd: Found
    marker: Found
    file_header: tuple[int, ...] | None

    @property
    def snapshots(self) -> tuple[Found, Found]:
        return self.even, self.odd

    @property
    def names(self) -> tuple[str, str]:
        return self.even.name, self.odd.name

    def states(self) -> tuple[bool | None, bool | None]:
        """Found.state() of each snapshot: raises error naming one that is
        no snapshot of ours."""
        return self.even.state(), self.odd.state()

    def pending(self) -> tuple[str, ...]:
        """The complete snapshots: where there is one, the file awaits
        restore().  Raises error naming one that is no snapshot of ours."""
        states = self.states()
        return tuple(found.name for found, state in zip(self.snapshots, states) if state)

    def rebuilt(self) -> bool:
        """Whether the marker of a rebuild lies beside the file; raises error
        naming what is there where it is no marker of ours."""
        if self.marker.refusal is not None:
            raise self.marker.refusal
        return self.marker.ours

    def unfinished_setup(self) -> UnfinishedSetup | None:
        """The set-up cut short that the file and its snapshots show, else None.

        Only the set-up snapshots a file of the standard format: every later
        snapshot is of the converted file.  Such a snapshot, complete, is the
        set-up's where the file has its directory and buckets where the
        snapshot has them and is still of the standard format or of the
        numsync one with at most the set-up's one sync, and the other
        snapshot is not complete or is the set-up's second one (numsync, one
        sync).  The conversion rewrites the header alone, in one write,
        unless the header's table of free space is too full for the numsync
        format's smaller one (it then moves entries elsewhere in the file,
        and a power cut can keep some of those writes and not others): the
        file is sound if the table had room and the file is as long as the
        snapshot with its next block where the snapshot has it, or if the
        second snapshot is complete (the converted file was flushed before
        it was taken)."""
        headers = {found.name: found.header for found in self.snapshots if found.complete}
        standard = [name for name, fields in headers.items()
                    if fields is not None and fields[_MAGIC] == _STANDARD_MAGIC]
        file = self.file_header
        if len(standard) != 1 or file is None:
            return None
        snapshot = standard[0]
        taken = headers[snapshot]
        assert taken is not None

        def converted(fields: tuple[int, ...] | None) -> bool:
            return (fields is not None and fields[_GEOMETRY] == taken[_GEOMETRY]
                    and fields[_MAGIC] == _NUMSYNC_MAGIC and fields[_COUNT] <= 1)

        if file[_GEOMETRY] != taken[_GEOMETRY] or not (file[_MAGIC] == _STANDARD_MAGIC
                                                       or converted(file)):
            return None
        others = [fields for name, fields in headers.items() if name != snapshot]
        if others:
            return UnfinishedSetup(snapshot, True) if converted(others[0]) else None
        block_size, count = taken[_GEOMETRY][0], taken[_COUNT]
        room = count <= (block_size - _NUMSYNC_TABLE) // _TABLE_ENTRY
        return UnfinishedSetup(snapshot, room and file[_NEXT_BLOCK] == taken[_NEXT_BLOCK]
                               and file[_SIZE] == taken[_SIZE])

    def setup_over_sound_file(self) -> bool:
        """Whether the snapshots are those of a set-up cut short over a file
        that is sound without them, which holds what the snapshot holds, in
        either format: the next crash-tolerant open may remove them and set
        up again."""
        setup = self.unfinished_setup()
        return setup is not None and setup.file_sound


def _look(name: str, folder: int, owner: int, held: list[int], snapshot: bool) -> Found:
    """What is at name (in the folder at folder), its descriptor added to held."""
    opened = _open_found(os.path.basename(name), folder)
    if opened is None:
        return Found(name)
    fd, readable = opened
    held.append(fd)
    st = os.fstat(fd)
    if stat.S_ISREG(st.st_mode) and st.st_nlink == 0:
        # Removed since it was opened (a clean close, restore()): as good
        # as missing, whoever else is looking at it meanwhile.
        return Found(name)
    try:
        _check_trusted(fd, name, owner, st)
    except error as e:
        return Found(name, st, fd, readable, e)
    header = None
    if snapshot and readable and st.st_mode & 0o400:
        header = _header_at(fd, st)
    return Found(name, st, fd, readable, None, header)


@contextlib.contextmanager
def survey(filename: _Path, absolute: bool = True) -> Iterator[Survey]:
    """The files beside filename looked at once (see Survey); their
    descriptors are closed when the block ends.  The names it gives are
    absolute, or where not absolute, as the caller gave filename (the
    file that a link of that name names)."""
    name = _resolved(filename)
    if absolute:
        name = os.path.abspath(name)
    held: list[int] = []
    try:
        try:
            folder = os.open(os.path.dirname(os.path.abspath(name)),
                             os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except (FileNotFoundError, NotADirectoryError):
            # No folder: nothing is beside the file.
            yield Survey(name, os.geteuid(), Found(name + _EVEN), Found(name + _ODD),
                         Found(name + _MARKER), None)
            return
        held.append(folder)
        base = os.path.basename(name)
        try:
            owner = os.stat(base, dir_fd=folder).st_uid
        except FileNotFoundError:
            owner = os.geteuid()
        even = _look(name + _EVEN, folder, owner, held, True)
        odd = _look(name + _ODD, folder, owner, held, True)
        marker = _look(name + _MARKER, folder, owner, held, False)
        file_header = None
        if even.complete or odd.complete:
            file_header = _file_header(base, folder)
        yield Survey(name, owner, even, odd, marker, file_header)
    finally:
        for fd in held:
            os.close(fd)


def _file_header(base: str, folder: int) -> tuple[int, ...] | None:
    """The database file's header and size (a link followed), None where it
    is no regular file or cannot be read."""
    try:
        fd = os.open(base, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=folder)
    except OSError:
        return None
    try:
        return _header_at(fd, os.fstat(fd))
    except OSError:
        return None
    finally:
        os.close(fd)
