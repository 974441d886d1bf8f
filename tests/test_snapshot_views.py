"""Snapshot views: open(filename, "r", snapshot=True) reads the last commit
point of a file that a crash-tolerant writer holds, without its lock, and
refresh() moves the view on.  The writer here makes its snapshots by copy
(the test folder is a tmpfs); tests/test_snapshot_stress.py runs writers
and readers side by side on XFS, Btrfs and ext4."""

import errno
import fcntl
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import brimbal
import brimbal._tolerance.survey
import brimbal._tolerance.views
import images
from conftest import exactly, hang_limit, run_as


@pytest.fixture
def writer(path):
    """A crash-tolerant writer holding path, with one commit: {b"a": b"1"}."""
    with brimbal.open(path, "c", crash_tolerance="copy") as db:
        db[b"a"] = b"1"
        db.sync()
        yield db


def leftovers(path):
    """What is in path's folder besides the file and its snapshots."""
    return sorted(set(os.listdir(os.path.dirname(path)))
                  - {os.path.basename(path) + suffix for suffix in ("", ".even", ".odd")})


def test_view_shows_the_last_commit_and_holds_it_until_refresh(writer, path):
    writer[b"b"] = b"unsynced"
    with brimbal.open(path, "r", snapshot=True) as view:
        assert dict(view.items()) == {b"a": b"1"}
        assert view.sync_count == 1
        writer[b"a"] = b"2"
        writer.sync()
        writer[b"c"] = b"3"
        writer.sync()
        assert dict(view.items()) == {b"a": b"1"}
        view.refresh()
        assert dict(view.items()) == {b"a": b"2", b"b": b"unsynced", b"c": b"3"}
        assert view.sync_count == 3
        assert view.filename == path
        assert view.snapshot_view and view.pending_snapshots == ()
        with pytest.raises(brimbal.error, match="open for reading only"):
            view[b"x"] = b"y"
    # The private copies are gone, the writer goes on.
    assert leftovers(path) == []
    writer[b"d"] = b"4"
    writer.sync()


@pytest.mark.parametrize("walked", ["keys", "values", "items"])
def test_refresh_ends_running_iterators(writer, path, walked):
    writer[b"b"] = b"2"
    writer.sync()
    with brimbal.open(path, "r", snapshot=True) as view:
        walk = iter(getattr(view, walked)())
        next(walk)
        view.refresh()
        with pytest.raises(RuntimeError):
            next(walk)
        assert sorted(view) == [b"a", b"b"]


@pytest.mark.parametrize("walked", ["values", "items"])
def test_a_refresh_between_a_steps_key_and_its_value_ends_the_walk(writer, path, walked):
    # A step looks its value up through the object: where the view moved
    # to a later commit meanwhile (a refresh() of another thread), the
    # value is of that commit, and the step raises rather than yield it.
    writer[b"b"] = b"old"
    writer.sync()

    class Refreshing(brimbal.Database):
        def __getitem__(self, key):
            if not moved:
                writer[b"b"] = b"new"
                writer.sync()
                self.refresh()
                moved.append(key)
            return super().__getitem__(key)

    moved = []
    with Refreshing(path, "r", snapshot=True) as view:
        walk = iter(getattr(view, walked)())
        with pytest.raises(RuntimeError):
            next(walk)
        assert moved and view[b"b"] == b"new"


def test_a_failed_refresh_leaves_the_view_as_it_was(path):
    with brimbal.open(path, "c", crash_tolerance="copy") as writer:
        writer[b"a"] = b"1"
        writer.sync()
        view = brimbal.open(path, "r", snapshot=True)
    # A writer without crash tolerance keeps no snapshot to refresh from.
    with brimbal.open(path, "w") as plain, view:
        plain[b"a"] = b"2"
        with pytest.raises(brimbal.error) as caught:
            view.refresh()
        assert caught.value.errno == errno.EAGAIN
        assert dict(view.items()) == {b"a": b"1"} and view.sync_count == 1


@pytest.mark.parametrize("crash_tolerant", [False, True], ids=["file-itself", "snapshot"])
def test_a_view_closed_during_its_refresh_keeps_nothing_open(path, crash_tolerant, monkeypatch):
    # Another thread's close() while refresh() opens the new view: the view
    # stays closed, and the new one goes with it (here a private copy of
    # the file, or of its snapshot).
    writer = brimbal.open(path, "c", crash_tolerance="copy" if crash_tolerant else False)
    writer[b"a"] = b"1"
    writer.sync()
    if not crash_tolerant:
        writer.close()
    view = brimbal.open(path, "r", snapshot=True)
    open_view = brimbal._tolerance.views._open_view
    descriptors = len(os.listdir("/proc/self/fd"))

    def closed_meanwhile(filename, options):
        opened = open_view(filename, options)
        view.close()
        return opened

    monkeypatch.setattr(brimbal._tolerance.views, "_open_view", closed_meanwhile)
    with pytest.raises(brimbal.error, match="already been closed"):
        view.refresh()
    assert "closed" in repr(view)
    assert len(os.listdir("/proc/self/fd")) == descriptors - 1
    if crash_tolerant:
        writer.close()
    with brimbal.open(path, "w") as db:
        assert db[b"a"] == b"1"
    assert leftovers(path) == []


def descriptors_of(path):
    """How many of this process's descriptors are of the file at path."""
    st = os.stat(path)
    found = 0
    for entry in os.listdir("/proc/self/fd"):
        try:
            there = os.stat(os.path.join("/proc/self/fd", entry))
        except OSError:
            continue
        found += (there.st_dev, there.st_ino) == (st.st_dev, st.st_ino)
    return found


def writer_gets_in(path):
    """Whether a writer that does not wait, and a probe of flock()'s
    exclusive lock, both get path now."""
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    finally:
        os.close(fd)
    with brimbal.open(path, "w", lock_timeout=0):
        return True


@pytest.mark.parametrize("copied", ["in the kernel", "by reads"])
@pytest.mark.parametrize("numsync", [False, True], ids=["standard", "numsync"])
def test_a_view_of_a_file_without_snapshots_keeps_no_writer_out(path, monkeypatch, copied,
                                                                 numsync):
    # No writer and no snapshot: the view reads a private copy of the file,
    # taken under the shared lock, which it lets go at once.  It keeps no
    # descriptor of the file (restore() would take that for another open).
    if copied == "by reads":
        # As between two file systems that the kernel cannot copy between.
        def refused(*args):
            raise OSError(errno.EXDEV, os.strerror(errno.EXDEV))
        monkeypatch.setattr(os, "copy_file_range", refused)
        monkeypatch.setattr(brimbal._tolerance.views, "_CHUNK", 4096)
    with brimbal.open(path, "c", numsync=numsync) as db:
        for i in range(100):
            db[b"k%d" % i] = b"%d" % i * 100
        db.sync()
    committed = {b"k%d" % i: b"%d" % i * 100 for i in range(100)}
    with brimbal.open(path, "r", snapshot=True) as view:
        assert writer_gets_in(path) and descriptors_of(path) == 0
        assert view.sync_count == (1 if numsync else None)
        with brimbal.open(path, "w", lock_timeout=0) as db:
            db[b"k0"] = b"changed"
            del db[b"k1"]
            db.sync()
            # The view holds what was committed at its open.
            assert dict(view.items()) == committed
        assert dict(view.items()) == committed
        view.refresh()
        assert writer_gets_in(path) and descriptors_of(path) == 0
        assert view[b"k0"] == b"changed" and b"k1" not in view and len(view) == 99
        assert view.sync_count == (2 if numsync else None)
    assert leftovers(path) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run as another user")
def test_a_reader_that_cannot_write_the_files_folder_copies_it_onto_another_file_system(
        shared_root):
    # The folder is root's, the temporary folder on another file system:
    # the copy of the file, which needs no clone, is made there.
    elsewhere = "/dev/shm"
    if not os.path.isdir(elsewhere) or os.stat(elsewhere).st_dev == os.stat(shared_root).st_dev:
        pytest.skip(f"{elsewhere} is no folder on another file system than {shared_root}")
    path = os.path.join(shared_root, "shared.gdbm")
    with brimbal.open(path, "c", 0o644) as db:
        db[b"a"] = b"1"

    def viewed():
        tempfile.tempdir = elsewhere
        with brimbal.open(path, "r", snapshot=True) as view:
            return dict(view.items()), descriptors_of(path)

    assert run_as(65534, viewed) == ({b"a": b"1"}, 0)
    assert leftovers(path) == []


REFRESHES_AND_WRITES = 20


def test_a_view_refreshed_in_a_loop_lets_every_waiting_writer_in(path):
    # The guide's loop, back to back: one thread refreshes its view until
    # the writer has opened, changed and closed the file REFRESHES_AND_WRITES
    # times, each open waiting for the lock; every one of them gets in, the
    # view's refreshes all succeed (waiting for the writer as it may), and
    # the view never steps back.
    with brimbal.open(path, "c") as db:
        db[b"n"] = b"0"
    opened, done = threading.Event(), threading.Event()
    seen = []
    failures = []

    def refreshing():
        try:
            with brimbal.open(path, "r", snapshot=True, lock_timeout=hang_limit(60)) as view:
                seen.append(int(view[b"n"]))
                opened.set()
                while True:
                    # The last refresh begins once the writer is done.
                    last = done.is_set()
                    view.refresh()
                    seen.append(int(view[b"n"]))
                    if last:
                        break
        except BaseException as e:
            failures.append(e)
            opened.set()

    reader = threading.Thread(target=refreshing)
    reader.start()
    try:
        opened.wait()
        for n in range(1, REFRESHES_AND_WRITES + 1):
            with brimbal.open(path, "w", lock_timeout=hang_limit(60)) as db:
                db[b"n"] = b"%d" % n
    finally:
        done.set()
        reader.join()
    assert failures == []
    assert seen == sorted(seen) and seen[-1] == REFRESHES_AND_WRITES


def test_writer_without_crash_tolerance_is_waited_for_as_lock_timeout_says(path):
    with brimbal.open(path, "c") as db:
        db[b"a"] = b"1"
        with pytest.raises(brimbal.error) as caught:
            brimbal.open(path, "r", snapshot=True)
        assert caught.value.errno == errno.EAGAIN
        with pytest.raises(brimbal.error) as caught:
            brimbal.open(path, "r", snapshot=True, lock_timeout=0.05)
        assert caught.value.errno == errno.EAGAIN


KILLED_WRITER = r'''
import os, sys, brimbal
db = brimbal.open(sys.argv[1], "c", crash_tolerance="copy")
for i in range(50):
    db[b"k%d" % i] = b"committed"
db.sync()
for i in range(2000):
    db[b"k%d" % i] = b"after the last sync"
os.kill(os.getpid(), 9)
'''


def test_view_after_a_killed_writer_is_its_last_commit(path):
    done = subprocess.run([sys.executable, "-c", KILLED_WRITER, path])
    assert done.returncode == -signal.SIGKILL
    with brimbal.open(path) as db:
        assert db.pending_snapshots
    with brimbal.open(path, "r", snapshot=True) as view:
        assert set(view.values()) == {b"committed"} and len(view) == 50
        assert view.sync_count is not None


def plant(path, how):
    """Puts in the place of path's newest snapshot a file that is not the writer's."""
    even = path + ".even"
    st = os.stat(even)
    decoy = path + ".decoy"
    with open(even, "rb") as f, open(decoy, "wb") as out:
        out.write(f.read())
    os.chmod(decoy, 0o400)
    os.unlink(even)
    if how == "symlink":
        os.symlink(decoy, even)
    elif how == "hard link":
        os.link(decoy, even)
    elif how == "fifo":
        os.mkfifo(even, 0o400)
    elif how == "stranger":
        os.rename(decoy, even)
        os.chown(even, 65534, 65534)
    os.utime(even, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9), follow_symlinks=False)


@pytest.mark.parametrize(("how", "message"), [
    ("symlink", "a snapshot that is a symbolic link is never read"),
    ("hard link", r"\.even has 2 links, so it is no file this package made"),
    ("fifo", r"\.even is not a regular file, so it is no file this package made"),
    pytest.param("stranger", r"\.even belongs to user 65534, neither the database's owner",
                 marks=pytest.mark.skipif(os.geteuid() != 0, reason="needs root to chown")),
])
def test_a_planted_snapshot_is_never_read(path, how, message):
    done = subprocess.run([sys.executable, "-c", KILLED_WRITER, path])
    assert done.returncode == -signal.SIGKILL
    # Both snapshots complete, the planted one the newer.
    os.chmod(path + ".odd", 0o400)
    plant(path, how)
    with pytest.raises(brimbal.error, match=message):
        brimbal.open(path, "r", snapshot=True)


def copy_committing_midway(commit):
    """A copy of the snapshot, block by block, that calls commit() halfway."""
    def copy(source, target, size):
        offset, step = 0, max(1, size // 4)
        while offset < size:
            if offset >= size // 2 and commit is not None:
                commit()
            done = os.copy_file_range(source, target, min(step, size - offset), offset, offset)
            if not done:
                return
            offset += done
    return copy


def test_a_copy_torn_by_two_commits_is_taken_again_from_the_newer_snapshot(
        writer, path, monkeypatch):
    commits = []

    def commit_twice():
        # Two commits: the second rewrites the snapshot being copied.
        if not commits:
            for value in (b"2", b"3"):
                writer[b"a"] = value
                writer.sync()
                commits.append(value)

    monkeypatch.setattr(brimbal._tolerance.views, "_copy_range", copy_committing_midway(commit_twice))
    with brimbal.open(path, "r", snapshot=True) as view:
        assert view[b"a"] == b"3" and view.sync_count == 3
    assert commits == [b"2", b"3"]


def test_a_writer_that_tears_every_copy_gets_an_error_that_says_why(writer, path, monkeypatch):
    def commit_twice():
        writer.sync()
        writer.sync()

    monkeypatch.setattr(brimbal._tolerance.views, "_copy_range", copy_committing_midway(commit_twice))
    started = time.monotonic()
    with pytest.raises(brimbal.error, match="its writer rewrote its snapshots during each of "
                       r"\d+ tries in \d+\.\d s") as caught:
        brimbal.open(path, "r", snapshot=True, lock_timeout=1.5)
    # It went on trying for lock_timeout, however many tries that took.
    assert time.monotonic() - started >= 1.5
    assert int(str(caught.value).split("each of ")[1].split()[0]) >= brimbal._tolerance.views._ATTEMPTS
    assert leftovers(path) == []


def test_snapshots_made_anew_during_the_copy_are_read_again(writer, path, monkeypatch):
    for i in range(200):
        writer[b"k%d" % i] = bytes(100)
    writer.sync()
    copy_range = brimbal._tolerance.views._copy_range
    rebuilt = []

    def reorganize_meanwhile(source, target, size):
        # reorganize() removes the snapshots and makes new ones of the
        # smaller file: the one being copied is gone.
        if not rebuilt:
            for i in range(100):
                del writer[b"k%d" % i]
            writer.reorganize()
            rebuilt.append(True)
        copy_range(source, target, size)

    monkeypatch.setattr(brimbal._tolerance.views, "_copy_range", reorganize_meanwhile)
    with brimbal.open(path, "r", snapshot=True) as view:
        assert len(view) == 101


OTHER_USER = r'''
import errno, json, os, sys, brimbal
os.setgroups([]); os.setgid(65534); os.setuid(65534)
try:
    brimbal.open(sys.argv[1], "r", snapshot=True).close()
    print(json.dumps(None))
except brimbal.error as e:
    print(json.dumps(e.errno))
'''


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run as another user")
def test_another_users_reader_falls_back_to_the_lock():
    # The snapshots are the writer's user's alone (0400): another user's
    # view waits for the lock, here not at all.
    with tempfile.TemporaryDirectory(dir="/tmp") as folder:
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "shared.gdbm")
        with brimbal.open(path, "c", 0o644, crash_tolerance="copy") as db:
            db[b"a"] = b"1"
            db.sync()
            done = subprocess.run([sys.executable, "-c", OTHER_USER, path],
                                  capture_output=True, text=True, check=True)
    assert json.loads(done.stdout) == errno.EAGAIN


@pytest.mark.parametrize(("flags", "options", "raised", "message"), [
    ("w", {}, ValueError, "snapshot=True gives a reader: flags must be 'r'"),
    ("r", {"crash_tolerance": "copy"}, ValueError, "without crash_tolerance"),
    ("r", {"snapshot": "yes"}, TypeError, "snapshot must be True or False, not str"),
])
def test_refused_arguments(writer, path, flags, options, raised, message):
    with pytest.raises(raised, match=message):
        brimbal.open(path, flags, **{"snapshot": True, **options})


def test_refresh_is_for_views_only(writer, path):
    with brimbal.open(path + ".other", "c") as db:
        with pytest.raises(brimbal.error, match="is not open as a snapshot view"):
            db.refresh()
    view = brimbal.open(path, "r", snapshot=True)
    view.close()
    with pytest.raises(brimbal.error, match=exactly("GDBM object has already been closed")):
        view.refresh()


@pytest.mark.parametrize(("command", "shown"), [
    (["get", "a"], lambda out, path: out == "1\n"),
    (["keys"], lambda out, path: out == "a\n"),
    (["count"], lambda out, path: out == "1\n"),
    (["dump", "-"], lambda out, path: f"#:file={path}\n" in out and "#:count=1\n" in out),
    (["info", "--json"],
     lambda out, path: (json.loads(out)["sync_count"], json.loads(out)["items"]) == (1, 1)),
], ids=["get", "keys", "count", "dump", "info"])
def test_command_line_reads_the_last_commit_with_snapshot(writer, path, command, shown):
    writer[b"b"] = b"unsynced"
    name, *rest = command
    done = subprocess.run([sys.executable, "-m", "brimbal", name, path, *rest, "--snapshot"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert shown(done.stdout, path), done.stdout


FULL_DISK = r'''
import json, os, sys, brimbal
folder = sys.argv[1]
path = os.path.join(folder, "full.gdbm")
with brimbal.open(path, "c", crash_tolerance="copy") as writer:
    for i in range(150):
        writer[b"%d" % i] = os.urandom(20000)
    writer.sync()
    st = os.statvfs(folder)
    free = st.f_bavail * st.f_frsize
    try:
        brimbal.open(path, "r", snapshot=True).close()
        outcome = None
    except brimbal.error as e:
        outcome = [e.errno, e.filename]
    files = sorted(os.listdir(folder))
    # Room again: the writer commits on.
    os.unlink(os.path.join(folder, "filler"))
    writer[b"after"] = b"1"
    writer.sync()
size = os.stat(path).st_blocks * 512
with brimbal.open(path) as db:
    items = len(db)
print(json.dumps({"outcome": outcome, "size": size, "free": free, "items": items,
                  "files": files}))
'''


@pytest.mark.skipif(images.unavailable("ext4") is not None,
                    reason=images.unavailable("ext4") or "")
def test_no_room_for_the_private_copy_raises_enospc_and_leaves_nothing(tmp_path):
    report = images.run_on("ext4", str(tmp_path), FULL_DISK, room=15 << 19)
    assert report["returncode"] == 0, report["stderr"][-3000:]
    result = json.loads(report["stdout"].splitlines()[-1])
    assert result["free"] < result["size"]  # no room for one more copy
    assert result["outcome"] == [errno.ENOSPC, os.path.join(tmp_path, "mnt", "full.gdbm")]
    assert result["files"] == ["filler", "full.gdbm", "full.gdbm.even", "full.gdbm.odd",
                               "lost+found"]
    assert result["items"] == 151


# A crash-tolerant writer of 100 items, two commits (every value 1, then
# 2), killed in the state that its argument names: "committed", after a
# third round of changes (3) it never synced; "closed", never killed, the
# file closed cleanly; "rebuilt", inside reorganize() of the 50 items left,
# once the rebuilt file is flushed and before the snapshots give way (they
# are parked, its marker beside them); "rearming", once those snapshots
# are gone and before the new ones are made.
CRASHING_WRITER = r'''
import os, signal, sys, brimbal, brimbal._tolerance.commits as database
path, state = sys.argv[1:]
db = brimbal.open(path, "c", crash_tolerance="copy")
for value in (b"1", b"2"):
    for i in range(100):
        db[b"k%d" % i] = value
    db.sync()
if state == "closed":
    db.close()
    sys.exit(0)
if state == "committed":
    for i in range(100):
        db[b"k%d" % i] = b"3"
    os.kill(os.getpid(), signal.SIGKILL)
for i in range(50, 100):
    del db[b"k%d" % i]
hooked = {"rebuilt": "_sync_file", "rearming": "_remove_snapshots"}[state]
done = getattr(database, hooked)
def then_killed(*args):
    done(*args)
    os.kill(os.getpid(), signal.SIGKILL)
setattr(database, hooked, then_killed)
db.reorganize()
'''


def crashed(path, state):
    """path as CRASHING_WRITER leaves it in state."""
    done = subprocess.run([sys.executable, "-c", CRASHING_WRITER, path, state])
    assert done.returncode == (0 if state == "closed" else -signal.SIGKILL)


def both_complete(path):
    """The older snapshot of a writer killed after a commit marked complete
    too, as a kill inside sync() leaves it between marking the new snapshot
    complete and the old one obsolete: two complete snapshots, two commits."""
    stale = [p for p in (path + ".even", path + ".odd") if not os.stat(p).st_mode & 0o400]
    assert len(stale) == 1
    os.chmod(stale[0], 0o400)


def setup_cut_short(path, copied=False):
    """Both snapshots as a crash-tolerant open leaves them when it is cut
    short after creating them (write-only, 0200), the first one half
    copied where copied."""
    for name in (path + ".even", path + ".odd"):
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o200)
        if copied and name.endswith(".even"):
            with open(path, "rb") as f:
                os.write(fd, f.read()[:os.stat(path).st_size // 2])
        os.close(fd)


def way_back(path):
    """What the way back after a crash gives: restore() where the file
    awaits it, then the crash-tolerant open (which takes a file whose
    snapshots are incomplete as it is); the items, and whether restore()
    put a snapshot back."""
    try:
        brimbal.restore(path)
        restored = True
    except brimbal.error:
        restored = False
    with brimbal.open(path, "w", crash_tolerance="copy") as db:
        return dict(db.items()), restored


TWO = {b"k%d" % i: b"2" for i in range(100)}
REBUILT = {b"k%d" % i: b"2" for i in range(50)}


@pytest.mark.parametrize(("state", "then", "restored", "items"), [
    ("closed", setup_cut_short, False, TWO),
    ("closed", lambda path: setup_cut_short(path, copied=True), False, TWO),
    ("committed", None, True, TWO),
    ("committed", both_complete, True, TWO),
    ("rebuilt", None, True, REBUILT),
    ("rearming", None, False, REBUILT),
    ("rearming", setup_cut_short, False, REBUILT),
], ids=["both incomplete", "both incomplete, one half copied", "one complete",
        "two complete", "rebuild marker, snapshots parked", "rebuild marker, no snapshot",
        "rebuild marker, both incomplete"])
def test_a_view_beside_no_writer_reads_the_commit_that_the_way_back_gives(
        path, state, then, restored, items):
    crashed(path, state)
    if then is not None:
        then(path)
    assert os.path.exists(path + ".rebuilding") == state.startswith("re")
    with brimbal.open(path, "r", snapshot=True) as view:
        seen = dict(view.items())
    assert seen == items
    assert way_back(path) == (items, restored)


def test_a_writer_making_its_first_snapshots_is_waited_for_not_read_past(path, monkeypatch):
    # Incomplete snapshots beside a file that a writer holds (one making
    # its first, here one that holds the lock beside planted ones): the
    # view neither reads the file nor blames commits that never came.
    crashed(path, "closed")
    setup_cut_short(path)
    monkeypatch.setattr(brimbal._tolerance.views, "_LOOK_SECONDS", 0.05)
    with brimbal.open(path, "w"):
        with pytest.raises(brimbal.error, match="locked by another open") as caught:
            brimbal.open(path, "r", snapshot=True)
    assert caught.value.errno == errno.EAGAIN


def view_after_each_step(monkeypatch, path):
    """Has a view of path opened after each rename, removal and change of
    mode that this process makes from here on (but the views' own): a list
    that gets the call's name and the items seen."""
    seen = []
    inside = []

    def then_viewed(call):
        def called(*args, **kwargs):
            result = call(*args, **kwargs)
            if not inside:
                inside.append(True)
                try:
                    with brimbal.open(path, "r", snapshot=True) as view:
                        seen.append((call.__name__, dict(view.items())))
                finally:
                    inside.clear()
            return result
        return called

    for name in ("rename", "unlink", "chmod"):
        monkeypatch.setattr(os, name, then_viewed(getattr(os, name)))
    return seen


def test_views_during_restore_never_step_back(path, monkeypatch):
    # Two complete snapshots, as a kill inside sync() leaves them: a view
    # between any two of restore()'s steps reads the later commit.
    crashed(path, "committed")
    both_complete(path)
    seen = view_after_each_step(monkeypatch, path)
    brimbal.restore(path)
    monkeypatch.undo()
    steps = [name for name, _ in seen]
    assert "rename" in steps and "unlink" in steps
    assert [items for _, items in seen] == [TWO] * len(steps), steps
    assert way_back(path) == (TWO, False)


RESTORE_KILLED = r'''
import os, signal, sys, brimbal
path, after = sys.argv[1], int(sys.argv[2])
calls = []
def counted(call):
    def counting(*args, **kwargs):
        try:
            return call(*args, **kwargs)
        finally:
            calls.append(call.__name__)
            if len(calls) == after:
                os.kill(os.getpid(), signal.SIGKILL)
    return counting
for name in ("rename", "unlink", "chmod"):
    setattr(os, name, counted(getattr(os, name)))
brimbal.restore(path)
print(calls)
'''


@pytest.mark.parametrize("after", [1, 2, 3])
def test_restore_killed_at_each_step_leaves_a_state_it_takes_again(path, after):
    # Two complete snapshots: killed after its first, second or third
    # change to the files, restore() has removed the older snapshot, put
    # the newer in place, given it the file's mode.
    crashed(path, "committed")
    both_complete(path)
    done = subprocess.run([sys.executable, "-c", RESTORE_KILLED, path, str(after)],
                          capture_output=True, text=True)
    assert done.returncode == -signal.SIGKILL, done.stdout + done.stderr
    with brimbal.open(path, "r", snapshot=True) as view:
        assert dict(view.items()) == TWO
    assert way_back(path)[0] == TWO


def test_a_view_that_opened_the_older_snapshot_as_restore_removed_it_reads_the_newer(
        path, monkeypatch):
    # restore() runs between the view's look at the older snapshot (opened)
    # and its look at the newer (gone, renamed over the file): the older is
    # alone in the view's hands, but removed, and is not what it reads
    # (its link count says so, and so does its change time, where the
    # clock's tick has moved on since its last change).
    crashed(path, "committed")
    both_complete(path)
    even, odd = path + ".even", path + ".odd"
    if brimbal._tolerance.restore._numsync(even) > brimbal._tolerance.restore._numsync(odd):
        # GDBM takes the greater count whatever the names: the older is
        # put at the name looked at first.
        os.rename(even, path + ".swap")
        os.rename(odd, even)
        os.rename(path + ".swap", odd)
    look = brimbal._tolerance.survey._look
    restored = []
    viewing = []

    def restored_after_the_first_look(name, *args):
        found = look(name, *args)
        if name == even and viewing and not restored:
            # (restore() looks too: once only.)
            restored.append(None)
            restored[0] = brimbal.restore(path).snapshot
        return found

    monkeypatch.setattr(brimbal._tolerance.survey, "_look", restored_after_the_first_look)
    viewing.append(True)
    with brimbal.open(path, "r", snapshot=True) as view:
        assert dict(view.items()) == TWO
    assert restored == [odd]
