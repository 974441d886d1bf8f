"""The commit log beside a crash-tolerant database: its records written and
read back, what a crash or damage leaves of them, its writer's refusals,
the fresh log of a checkpoint and the replay onto a database."""

import errno
import json
import os
import random
import stat
import struct
import subprocess
import sys
import zlib

import pytest

import _brimbal
from brimbal._tolerance.log import (ChangeBuffer, Clear, Delete, LogWriter, Store, apply,
                                    read_log)

from conftest import exactly, hang_limit

NAME = "test.gdbm.log"
HEADER = 28
# A record's length, sequence and identity before its changes, its
# checksum after them.
OVERHEAD = 28


def encode(changes):
    """The payload of a commit of changes (Store, Delete, Clear)."""
    buffer = ChangeBuffer()
    for change in changes:
        match change:
            case Store(key, value):
                buffer.store(key, value)
            case Delete(key):
                buffer.delete(key)
            case Clear():
                buffer.clear()
    return buffer.take()


def write_log(folder_fd, payloads, checkpoint=7):
    """A log of one commit per payload; its bytes and the offset of each record."""
    with LogWriter.create(folder_fd, NAME, checkpoint) as log:
        for payload in payloads:
            log.append(payload)
    offsets = [HEADER]
    for payload in payloads:
        offsets.append(offsets[-1] + OVERHEAD + len(payload))
    return read_file(folder_fd), offsets


def read_file(folder_fd, name=NAME):
    fd = os.open(name, os.O_RDONLY, dir_fd=folder_fd)
    try:
        return os.pread(fd, os.fstat(fd).st_size, 0)
    finally:
        os.close(fd)


def read_bytes(folder_fd, data, name="copy.log"):
    """read_log() of a file holding data."""
    fd = os.open(name, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600, dir_fd=folder_fd)
    try:
        os.write(fd, data)
        return read_log(fd, name)
    finally:
        os.close(fd)


def read_named(folder_fd, name=NAME):
    fd = os.open(name, os.O_RDONLY, dir_fd=folder_fd)
    try:
        return read_log(fd, name)
    finally:
        os.close(fd)


def flipped(data, at):
    return data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1:]


# Five commits of different sizes, for the cases of a record that fails.
PAYLOADS = [encode([Store(b"k%d" % i, b"v" * i), Delete(b"k%d" % (i - 1))]) for i in range(5)]


@pytest.mark.parametrize("commits", [
    [[Store(b"a", b"1"), Store(b"b", b"2")], [Store(b"a", b"3")]],
    [[Store(b"a", b"1"), Delete(b"a"), Delete(b"never")]],
    [[Store(b"a", b"1")], [Clear(), Store(b"b", b"2")], [Clear()]],
    [[Store(b"", b"")], [Store(b"", b"x"), Store(b"y", b"")], [Delete(b"")]],
    [[Store(b"big", bytes(range(256)) * 12289)], [Store(b"k" * 70000, b"v")]],
    [[], [Store(b"after an empty commit", b"v")], []],
], ids=["stores", "deletes", "clear", "empty keys and values", "large", "empty commits"])
def test_round_trip(folder_fd, commits):
    with LogWriter.create(folder_fd, NAME, checkpoint=41) as log:
        sequences = [log.append(encode(changes)) for changes in commits]
        identity = log.identity
    state = read_named(folder_fd)
    assert sequences == list(range(1, len(commits) + 1))
    assert (state.checkpoint, state.identity, state.end) == (41, identity, "end")
    assert state.stopped_at == len(read_file(folder_fd))
    assert [c.sequence for c in state.commits] == sequences
    assert [list(c.changes()) for c in state.commits] == commits
    assert state.not_applied == 0


def test_change_buffer():
    buffer = ChangeBuffer()
    buffer.store(b"key", b"value")
    assert len(buffer) == 1 + 4 + 3 + 4 + 5
    buffer.delete(b"key")
    assert len(buffer) == 17 + 1 + 4 + 3
    taken = buffer.take()
    assert len(taken) == 25 and len(buffer) == 0 and buffer.take() == b""
    # A clear makes the changes before it in the same commit moot.
    buffer.store(b"a", b"b")
    buffer.clear()
    buffer.delete(b"c")
    assert buffer.take() == encode([Clear(), Delete(b"c")])


def test_torn_tail(folder_fd):
    """Every cut of the last record, and every byte of it flipped or the
    whole of it zeros (a file grown but not written): a commit that did
    not complete, never applied; the ones before it whole."""
    data, offsets = write_log(folder_fd, PAYLOADS[:3])
    last, end = offsets[2], offsets[3]
    tails = [data[:cut] for cut in range(last + 1, end)]
    tails += [flipped(data, at) for at in range(last, end)]
    tails.append(data[:last] + bytes(end - last))
    for tail in tails:
        state = read_bytes(folder_fd, tail)
        assert (state.end, state.stopped_at, state.not_applied) == ("torn", last, 0)
        assert [c.payload for c in state.commits] == PAYLOADS[:2]
    state = read_bytes(folder_fd, data[:last])
    assert (state.end, len(state.commits)) == ("end", 2)
    state = read_bytes(folder_fd, data + bytes(4096))
    assert (state.end, state.stopped_at, len(state.commits)) == ("torn", end, 3)


def test_damaged_record(folder_fd):
    """A flipped byte anywhere in the third of five records stops the replay
    before it, with more data after it: the log is damaged, and the two
    whole records after it are counted with it as three commits not
    applied (where the flip is in its checksum, the record after it fails
    too, since its checksum is chained to that one)."""
    data, offsets = write_log(folder_fd, PAYLOADS)
    start, end = offsets[2], offsets[3]
    for at in range(start, end):
        state = read_bytes(folder_fd, flipped(data, at))
        assert (state.end, state.stopped_at, state.not_applied) == ("damaged", start, 3)
        assert state.whole_after == (1 if at >= end - 4 else 2)
        assert [c.payload for c in state.commits] == PAYLOADS[:2]


def test_record_out_of_place(folder_fd):
    """A record whole on its own, moved elsewhere (here: two swapped) fails
    its chained checksum where it lies."""
    data, offsets = write_log(folder_fd, PAYLOADS)
    second, third = data[offsets[1]:offsets[2]], data[offsets[2]:offsets[3]]
    swapped = data[:offsets[1]] + third + second + data[offsets[3]:]
    state = read_bytes(folder_fd, swapped)
    assert (state.end, state.stopped_at, len(state.commits)) == ("damaged", offsets[1], 1)


def header(magic=b"BRIMLOG\0", version=1, checkpoint=7, identity=5, checksum=None):
    head = struct.pack("<8sIIQ", magic, version, checkpoint, identity)
    return head + struct.pack("<I", zlib.crc32(head) if checksum is None else checksum)


def test_records_out_of_order(folder_fd):
    """Records each whole and chained, but numbered 1, 3, 4 (a writer that
    lost one): the replay stops at the gap, and the records from there on
    are counted as commits not applied."""
    data = header(identity=5)
    for sequence in (1, 3, 4):
        record = struct.pack("<QQQ", len(PAYLOADS[1]), sequence, 5) + PAYLOADS[1]
        seed = struct.unpack("<I", data[-4:])[0]
        data += record + struct.pack("<I", zlib.crc32(record, seed))
    state = read_bytes(folder_fd, data)
    assert [c.sequence for c in state.commits] == [1]
    assert (state.end, state.stopped_at, state.whole_after, state.not_applied) \
        == ("damaged", HEADER + OVERHEAD + len(PAYLOADS[1]), 1, 3)


CUT_SHORT = "the commit log's header is cut short: a crash cut the making of the log short, " \
    "before it held any commit"


@pytest.mark.parametrize("data, message", [
    (header(magic=b"BRIMLOG\1"), "copy.log is not a commit log: its first bytes are not the "
     "log's magic"),
    (b"GDBM file" * 10, "copy.log is not a commit log: its first bytes are not the log's "
     "magic"),
    (header(checksum=0), "copy.log: the commit log's header fails its checksum: the log is "
     "damaged"),
    (flipped(header(), 13), "copy.log: the commit log's header fails its checksum: the log "
     "is damaged"),
    (header(version=2), "copy.log: the commit log is of format version 2; this version of "
     "the package reads version 1"),
    (b"", f"copy.log: {CUT_SHORT}"),
    (b"BRIM", f"copy.log: {CUT_SHORT}"),
    (header()[:27], f"copy.log: {CUT_SHORT}"),
    (bytes(28), f"copy.log: {CUT_SHORT}"),
], ids=["magic", "not a log", "checksum", "checkpoint flipped", "version", "empty",
        "magic cut", "checksum cut", "zeros"])
def test_wrong_header(folder_fd, data, message):
    with pytest.raises(_brimbal.error, match=exactly(message)):
        read_bytes(folder_fd, data)


def test_whole_record_that_holds_no_changes(folder_fd):
    with LogWriter.create(folder_fd, NAME, 0) as log:
        log.append(b"\x01\x05\0\0\0ab")
    with pytest.raises(_brimbal.error, match="^test.gdbm.log: commit 1 of the log is whole "
                       "but holds no series of changes"):
        read_named(folder_fd)


def test_create_is_exclusive(tmp_path, folder_fd):
    (tmp_path / "other").write_bytes(b"someone's")
    os.symlink(tmp_path / "other", tmp_path / "link.log")
    (tmp_path / "file.log").write_bytes(b"someone's")
    for name in ("link.log", "file.log"):
        with pytest.raises(FileExistsError):
            LogWriter.create(folder_fd, name, 0)
    assert (tmp_path / "other").read_bytes() == (tmp_path / "file.log").read_bytes() \
        == b"someone's"


@pytest.mark.parametrize("mode, made", [(0o600, 0o600), (0o640, 0o640), (0o777, 0o644)],
                         ids=["default", "the database's", "no execution"])
def test_mode(folder_fd, mode, made):
    """The log's mode, and its fresh one's at a checkpoint."""
    umask = os.umask(0o022)
    try:
        with LogWriter.create(folder_fd, NAME, 0, mode) as log:
            assert stat.S_IMODE(os.stat(NAME, dir_fd=folder_fd).st_mode) == made
            log.restart(1)
    finally:
        os.umask(umask)
    assert stat.S_IMODE(os.stat(NAME, dir_fd=folder_fd).st_mode) == made


def test_failed_append_ends_appends(folder_fd):
    """An append that fails (here its descriptor refuses writes) leaves the
    writer refusing the appends after it, even where the descriptor would
    take them again; restart() makes a fresh log that takes them."""
    log = LogWriter.create(folder_fd, NAME, 3)
    log.append(PAYLOADS[1])
    writable = os.dup(log.fileno())
    readonly = os.open(NAME, os.O_RDONLY, dir_fd=folder_fd)
    os.dup2(readonly, log.fileno())
    with pytest.raises(OSError) as failed:
        log.append(PAYLOADS[2])
    assert failed.value.errno == errno.EBADF
    os.dup2(writable, log.fileno())
    with pytest.raises(_brimbal.error, match=exactly(
            f"[Errno {errno.EBADF}] an earlier append to {NAME} failed, so its last record "
            f"may be cut short: no commit is appended after it until a fresh log is made "
            f"(restart()): '{NAME}'")):
        log.append(PAYLOADS[3])
    state = read_log(readonly, NAME)
    assert (state.end, [c.payload for c in state.commits]) == ("end", [PAYLOADS[1]])
    log.restart(4)
    assert log.append(PAYLOADS[4]) == 1
    log.close()
    os.close(writable)
    os.close(readonly)
    state = read_named(folder_fd)
    assert (state.checkpoint, [c.payload for c in state.commits]) == (4, [PAYLOADS[4]])


def test_restart(folder_fd):
    """A fresh log for a new checkpoint takes the log's name, with a new
    identity and its sequence from 1, while a reader that holds the old
    one reads the old one whole; nothing else is left in the folder."""
    log = LogWriter.create(folder_fd, NAME, 7)
    log.append(PAYLOADS[1])
    log.append(PAYLOADS[2])
    old_identity = log.identity
    held = os.open(NAME, os.O_RDONLY, dir_fd=folder_fd)
    try:
        log.restart(8)
        assert (log.checkpoint, log.sequence) == (8, 0)
        assert log.append(PAYLOADS[3]) == 1
        log.close()
        old = read_log(held, NAME)
    finally:
        os.close(held)
    assert (old.checkpoint, old.identity, old.end) == (7, old_identity, "end")
    assert [c.payload for c in old.commits] == PAYLOADS[1:3]
    new = read_named(folder_fd)
    assert (new.checkpoint, new.end, new.identity != old_identity) == (8, "end", True)
    assert [(c.sequence, c.payload) for c in new.commits] == [(1, PAYLOADS[3])]
    assert os.listdir(folder_fd) == [NAME]


# In a process of its own: the kernel's refusal of an open past the limit
# of descriptors makes no file (valgrind, which runs the suite's own process
# under memcheck, makes the file and refuses the descriptor).
RESTART_REFUSED = r'''
import errno, json, os, resource, sys
from brimbal._tolerance.log import LogWriter
folder = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
first, second = (bytes.fromhex(payload) for payload in sys.argv[3:])
log = LogWriter.create(folder, sys.argv[2], 7)
log.append(first)
lowest_free = os.dup(0)
os.close(lowest_free)
limits = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (lowest_free, limits[1]))
try:
    log.restart(8)
    refused = None
except OSError as e:
    refused = e.errno
finally:
    resource.setrlimit(resource.RLIMIT_NOFILE, limits)
print(json.dumps({"refused": refused == errno.EMFILE, "next": log.append(second)}))
log.close()
'''


def test_restart_refused_leaves_the_log(tmp_path, folder_fd):
    """A restart that cannot make its fresh log (here: the process may open
    no more files) leaves the old log and the writer going."""
    done = subprocess.run([sys.executable, "-c", RESTART_REFUSED, os.fspath(tmp_path), NAME,
                           PAYLOADS[1].hex(), PAYLOADS[2].hex()],
                          capture_output=True, text=True, timeout=hang_limit(60))
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == {"refused": True, "next": 2}
    state = read_named(folder_fd)
    assert (state.checkpoint, [c.payload for c in state.commits]) == (7, PAYLOADS[1:3])
    assert os.listdir(folder_fd) == [NAME]


def test_replay(tmp_path, folder_fd):
    """The commits replayed onto a fresh database leave what the changes
    applied directly left, and replayed again leave it as it is."""
    rng = random.Random(39)
    with _brimbal.open(os.fspath(tmp_path / "direct.gdbm"), "c") as direct, \
            LogWriter.create(folder_fd, NAME, 0) as log:
        buffer = ChangeBuffer()
        for step in range(600):
            key = b"k%d" % rng.randrange(40)
            roll = rng.random()
            if roll < 0.6:
                value = bytes(rng.randrange(256) for _ in range(rng.randrange(8)))
                direct[key] = value
                buffer.store(key, value)
            elif roll < 0.98:
                if key in direct:
                    del direct[key]
                buffer.delete(key)
            else:
                direct.clear()
                buffer.clear()
            if rng.random() < 0.1:
                log.append(buffer.take())
        log.append(buffer.take())
        expected = {key: direct[key] for key in direct.keys()}
    state = read_named(folder_fd)
    assert any(isinstance(c, Clear) for commit in state.commits for c in commit.changes())
    with _brimbal.open(os.fspath(tmp_path / "replayed.gdbm"), "c") as replayed:
        for _ in range(2):
            assert apply(replayed, state) == len(state.commits)
            assert {key: replayed[key] for key in replayed.keys()} == expected
