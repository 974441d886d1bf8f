"""Snapshots by copy changed behind the writer's back between two commits:
altered, truncated, replaced, linked, moved or removed, by the owner or by
another user in a folder others can write to (0777, and 1777 with the sticky
bit).  The writer is then killed, and restore() must bring back the last
commit that a sync() acknowledged, exactly: a snapshot no longer as the
writer left it is written whole or made anew, or the sync() that cannot
hold its commit fails, saying why."""

import os
import re
import signal
import stat

import pytest

import brimbal

from conftest import run_as

OTHER = 4242
# Many blocks of items that no commit changes, and one that each does.
BULK = {b"k%d" % i: b"v%04d" % i * 25 for i in range(3000)}
ALTERED_KEY = b"k1500"
COMMITS = [BULK | {b"c": b"%d" % n} for n in range(3)]


def complete(path):
    return bool(os.stat(path).st_mode & stat.S_IRUSR)


def writer(db_path, report, wait):
    """The crash-tolerant writer, in a child process: commits 0 and 1
    (after them the even snapshot holds commit 1, the odd one is stale and
    the pair knows which blocks differ), waits while the snapshots are
    tampered with, then tries commit 2 and says how its sync() ended."""
    db = brimbal.open(db_path, "c", crash_tolerance="copy")
    assert db.snapshot_method == "copy"
    for items in COMMITS[:2]:
        db.update(items)
        db.sync()
    report(b"1")
    wait()
    db.update(COMMITS[2])
    try:
        db.sync()
    except brimbal.error as e:
        report(b"E" + str(e).encode())
    else:
        report(b"A")
    wait()


def start_writer(db_path):
    """Forks the writer; returns its pid and a function that reads what it says."""
    up_r, up_w = os.pipe()
    down_r, down_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(up_r)
            os.close(down_w)
            writer(db_path, lambda what: os.write(up_w, len(what).to_bytes(4, "little") + what),
                   lambda: os.read(down_r, 1))
        finally:
            os._exit(1)
    os.close(up_w)
    os.close(down_r)

    def said():
        size = int.from_bytes(os.read(up_r, 4), "little")
        data = b""
        while len(data) < size:
            chunk = os.read(up_r, size - len(data))
            assert chunk, "the writer ended before it said what it did"
            data += chunk
        return data

    def close():
        os.close(up_r)
        os.close(down_w)

    return pid, said, lambda: os.write(down_w, b"g"), close


def alter(target, folder):
    # One item's value in a block that commit 2 leaves alone.
    with open(target, "rb") as f:
        content = f.read()
    at = content.find(BULK[ALTERED_KEY])
    assert at > 0
    fd = os.open(target, os.O_WRONLY)
    try:
        os.pwrite(fd, b"X" * 5, at)
    finally:
        os.close(fd)


def alter_keeping_times(target, folder):
    # As a tool that puts the times back: only the change time tells.
    before = os.stat(target)
    alter(target, folder)
    os.utime(target, ns=(before.st_atime_ns, before.st_mtime_ns))


def truncate_to_zero(target, folder):
    os.truncate(target, 0)


def truncate_to_half(target, folder):
    os.truncate(target, os.stat(target).st_size // 2)


def replace(target, folder):
    # By the other snapshot's content, with this one's mode: a stale
    # snapshot becomes the older commit, a complete one the other's.
    os.rename(os.path.join(folder, "replacement"), target)


def hard_link(target, folder):
    os.link(target, os.path.join(folder, "kept"))


def rename_away(target, folder):
    os.rename(target, os.path.join(folder, "moved"))


def remove(target, folder):
    os.unlink(target)


def put_folder(target, folder):
    os.rename(target, os.path.join(folder, "moved"))
    os.mkdir(target)


TAMPERINGS = {f.__name__.replace("_", "-"): f for f in
              (alter, alter_keeping_times, truncate_to_zero, truncate_to_half, replace,
               hard_link, rename_away, remove, put_folder)}

# Who tampers, and the mode of the database's folder.
WHO = {"owner": (0, 0o755), "other-0777": (OTHER, 0o777), "other-1777": (OTHER, 0o1777)}


def prepare_replacement(db_path, target, folder, uid):
    """The file replace() renames over target: the other snapshot's bytes,
    target's mode, the tamperer's own."""
    other = db_path + (".odd" if target.endswith(".even") else ".even")
    made = os.path.join(folder, "replacement")
    with open(other, "rb") as f, open(made, "wb") as out:
        out.write(f.read())
    os.chmod(made, stat.S_IMODE(os.stat(target).st_mode))
    os.chown(made, uid, uid)


def tamper(how, target, folder, uid):
    """Runs the tampering as uid; whether the system let it happen."""

    def attempt():
        try:
            TAMPERINGS[how](target, folder)
        except PermissionError:
            return False
        return True

    return attempt() if uid == 0 else run_as(uid, attempt)


@pytest.mark.parametrize("which", ["stale", "complete"])
@pytest.mark.parametrize("how", TAMPERINGS)
@pytest.mark.parametrize("who", WHO)
def test_tampered_snapshot_never_costs_an_acknowledged_commit(shared_root, who, how, which):
    uid, mode = WHO[who]
    folder = os.path.join(shared_root, "db")
    os.mkdir(folder)
    os.chmod(folder, mode)
    db_path = os.path.join(folder, "t.gdbm")
    pid, said, go, close = start_writer(db_path)
    try:
        assert said() == b"1"
        assert complete(db_path + ".even") and not complete(db_path + ".odd")
        target = db_path + (".odd" if which == "stale" else ".even")
        if how == "replace":
            prepare_replacement(db_path, target, folder, uid)
        done = tamper(how, target, folder, uid)
        go()
        outcome = said()
    finally:
        os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
        close()
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL
    if not done:
        # The folder or the file's mode refused the other user.
        assert uid == OTHER and outcome == b"A"
    if outcome == b"A":
        # Acknowledged: restore() brings back commit 2, whatever was done.
        brimbal.restore(db_path)
        with brimbal.open(db_path, "r") as db:
            assert dict(db) == COMMITS[2]
        return
    # The sync() could not hold commit 2, and says why, naming the snapshot;
    # restore() names the folder in the way, and once it is gone brings back
    # the last commit, or the one whose sync() failed after its snapshot was
    # complete (as after a crash inside that sync()).
    message = outcome[1:].decode()
    assert how == "put-folder" and target in message and "another process" in message, message
    with pytest.raises(brimbal.error, match=re.escape(target)):
        brimbal.restore(db_path)
    os.rmdir(target)
    brimbal.restore(db_path)
    with brimbal.open(db_path, "r") as db:
        assert dict(db) in COMMITS[1:]
