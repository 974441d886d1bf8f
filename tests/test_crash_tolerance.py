"""Crash tolerance: the snapshots, what open() and restore() do after a
crash, and full disks.

GDBM's snapshots need reflink copies, so most of this runs on loop-mounted
XFS and Btrfs images (images.py), each case a script in the image's mount
namespace, and the same scripts run with crash_tolerance="copy" on ext4 and
tmpfs, where the snapshots are copies; restore()'s choices need only the
snapshot files, which a copy and a permission change make anywhere.
"""

import errno
import json
import os
import shutil
import struct
import subprocess
import sys

import pytest

import _brimbal
import brimbal
import brimbal._tolerance.commits
import images
from conftest import ITEMS, exactly, hang_limit


def on(kinds):
    return [pytest.param(kind, marks=pytest.mark.skipif(images.unavailable(kind) is not None,
                                                        reason=images.unavailable(kind) or ""),
                         id=kind) for kind in kinds]


def run_script(kind, tmp_path, script, *args, room=1 << 40):
    """Runs script on a fresh file system of `kind`; returns its last JSON line."""
    report = images.run_on(kind, str(tmp_path), script, *args, room=room)
    assert report["returncode"] == 0, report["stderr"][-3000:]
    return json.loads(report["stdout"].splitlines()[-1])


# --- Where there are no reflinks -------------------------------------------

REFUSAL = r'''
import hashlib, json, os, sys, brimbal
directory = sys.argv[1]
new, old = os.path.join(directory, "new.gdbm"), os.path.join(directory, "old.gdbm")
with brimbal.open(old, "c") as db:
    db[b"key"] = b"value"
def digest():
    with open(old, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()
before = digest()
errors = []
for path, flags in ((new, "c"), (new, "n"), (old, "w"), (old, "c")):
    try:
        brimbal.open(path, flags, crash_tolerance=True).close()
        errors.append(None)
    except brimbal.error as e:
        errors.append([e.errno, e.strerror])
with brimbal.open(old) as db:
    format = db.format
print(json.dumps({"errors": errors, "files": sorted(os.listdir(directory)),
                  "unchanged": digest() == before, "format": format}))
'''


@pytest.mark.parametrize("kind", on(("ext4", "tmpfs")))
def test_file_system_without_reflinks_is_refused_at_open(tmp_path, kind):
    result = run_script(kind, tmp_path, REFUSAL)
    for error_number, message in result["errors"]:
        assert error_number == errno.EOPNOTSUPP
        assert message.startswith("crash tolerance needs a file system that makes reflink "
                                  "copies (XFS with reflink, Btrfs)")
        assert message.endswith("(crash_tolerance='copy' makes its snapshots by copying the "
                                "file instead)")
    # No snapshot, no new file, and the old one as it was.
    assert [name for name in result["files"] if name.endswith(".gdbm")
            or ".gdbm." in name] == ["old.gdbm"]
    assert result["unchanged"] and result["format"] == "standard"


@pytest.mark.parametrize("value", ["Copy", "reflink", ""])
def test_crash_tolerance_takes_copy_as_its_only_word(path, value):
    with pytest.raises(ValueError, match=exactly(
            f"crash_tolerance must be True, False or 'copy', not {value!r}")):
        brimbal.Database(path, "c", crash_tolerance=value)
    assert not os.path.exists(path)


def test_snapshot_method_without_crash_tolerance(path):
    with brimbal.open(path, "c") as db:
        assert db.snapshot_method is None


# --- restore()'s choices -----------------------------------------------------

NUMSYNC = struct.Struct("=IiqiiiiqiI")


def set_numsync(path, count):
    """Writes count as the numsync of the file's extended header."""
    with open(path, "r+b") as f:
        fields = list(NUMSYNC.unpack(f.read(NUMSYNC.size)))
        fields[-1] = count
        f.seek(0)
        f.write(NUMSYNC.pack(*fields))


@pytest.fixture
def crashed(path):
    """Makes a numsync database and snapshots of it as a crash leaves them:
    crashed(even=(mode, numsync) or None, odd=..., file=numsync) -> names."""
    with brimbal.open(path, "c", numsync=True) as db:
        db.update(ITEMS)

    def make(even, odd, file=5):
        for suffix, state in ((".even", even), (".odd", odd)):
            if state is not None:
                mode, count = state
                shutil.copy(path, path + suffix)
                set_numsync(path + suffix, count)
                os.chmod(path + suffix, mode)
        set_numsync(path, file)
        return path + ".even", path + ".odd"
    return make


COMPLETE, STALE = 0o400, 0o200


@pytest.mark.parametrize("even, odd, file, chosen", [
    ((COMPLETE, 5), (STALE, 4), 5, ".even"),
    ((STALE, 4), (COMPLETE, 5), 5, ".odd"),
    # Both complete (a crash inside a sync): the later count wins.
    ((COMPLETE, 4), (COMPLETE, 5), 5, ".odd"),
    # A crash inside sync() can leave the file one count ahead.
    ((COMPLETE, 5), (STALE, 4), 6, ".even"),
    # A clean close that was removing the pair left the complete one.
    ((COMPLETE, 5), None, 5, ".even"),
], ids=["even", "odd", "both-complete", "sync-interrupted", "one-left"])
def test_restore_puts_the_latest_snapshot_in_place(crashed, path, even, odd, file, chosen):
    os.chmod(path, 0o640)
    crashed(even, odd, file)
    assert brimbal.restore(path) == brimbal.Restored(path, path + chosen)
    assert not os.path.exists(path + ".even") and not os.path.exists(path + ".odd")
    assert os.stat(path).st_mode & 0o777 == 0o640
    with brimbal.open(path, "w") as db:
        assert dict(db) == ITEMS and db.check().sound


@pytest.mark.parametrize("even, odd, file, message", [
    (None, None, 5, "[Errno 2] no snapshot of {path} to restore: {path}.even or {path}.odd is missing"),
    (None, (STALE, 4), 5, "[Errno 2] no snapshot of {path} to restore: {path}.even is missing, "
     "and {path}.odd is not complete"),
    ((STALE, 4), (STALE, 5), 5, "cannot restore {path}: neither snapshot is complete (a crash "
     "while crash tolerance was being turned on, before the file was changed): the file is as "
     "it was"),
    ((COMPLETE, 3), (COMPLETE, 5), 5, "cannot restore {path}: both snapshots are complete and "
     "their counts of syncs are too far apart to trust either"),
    ((COMPLETE, 5), (STALE, 4), 7, "{path} was synced 2 times after its snapshot {path}.even "
     "(or replaced): restoring would undo those changes"),
    # The snapshot counts more syncs than the file, which no rebuild's
    # marker explains: a count that never goes below zero says so.
    ((COMPLETE, 5), (STALE, 4), 4, "{path} counts 4 syncs, fewer than the 5 of its snapshot "
     "{path}.even: the file was replaced or rebuilt since, and restoring would undo that"),
], ids=["none", "one-stale", "bad", "suspicious", "synced-since", "replaced"])
def test_restore_refuses_with_the_reason(crashed, path, even, odd, file, message):
    names = crashed(even, odd, file)
    with open(path, "rb") as f:
        before = f.read()
    with pytest.raises(brimbal.error, match=exactly(message.format(path=path))):
        brimbal.restore(path)
    with open(path, "rb") as f:
        assert f.read() == before
    assert [os.path.exists(name) for name in names] == [even is not None, odd is not None]


def test_restore_after_a_crash_in_reorganize_takes_the_last_commit(crashed, path):
    # reorganize() marks the file while it rebuilds it, and the rebuilt
    # file counts its syncs again from 1: the snapshot is still the last
    # commit, where without the marker the lower count means a replaced file.
    crashed((COMPLETE, 5), (STALE, 4), 1)
    open(path + ".rebuilding", "wb").close()
    assert brimbal.restore(path) == brimbal.Restored(path, path + ".even")
    assert not os.path.exists(path + ".rebuilding")
    with brimbal.open(path, "w") as db:
        assert dict(db) == ITEMS


@pytest.mark.parametrize("file", [1, 5, 6, 9], ids=["fewer", "same", "one-more", "more"])
def test_restore_beside_a_rebuild_marker_takes_the_snapshot_whatever_the_count(crashed, path,
                                                                                file):
    # A rebuilt file counts its syncs from anew, and the old snapshots stay
    # parked until it has its own: beside the marker the count says nothing.
    crashed((COMPLETE, 5), (STALE, 4), file)
    open(path + ".rebuilding", "wb").close()
    assert brimbal.restore(path) == brimbal.Restored(path, path + ".even")
    assert sorted(os.listdir(os.path.dirname(path))) == ["test.gdbm"]


def test_restore_beside_a_rebuild_marker_says_the_rebuilt_file_stands(crashed, path):
    # A crash while the new snapshots of a rebuilt file were being made.
    crashed((STALE, 1), (STALE, 1), 1)
    open(path + ".rebuilding", "wb").close()
    with pytest.raises(brimbal.error, match=exactly(
            f"cannot restore {path}: neither snapshot is complete (a crash while crash "
            "tolerance was being turned on again over the file that reorganize() or recover() "
            f"had rebuilt, as {path}.rebuilding shows): the file is the rebuilt one; open it")):
        brimbal.restore(path)
    with brimbal.open(path, "w", crash_tolerance="copy") as db:
        assert dict(db) == ITEMS
    assert sorted(os.listdir(os.path.dirname(path))) == ["test.gdbm"]


def plant_rebuild_leftovers(path):
    """A rebuild's marker beside path, with GDBM's new files of that rebuild
    (FILE.XXXXXX, made after the marker) and names that are not, or files
    that are no longer ours to remove.  Returns (those to go, those to stay)."""
    folder = os.path.dirname(path)
    older = path + ".Older1"
    shutil.copy(path, older)
    os.utime(older, (1, 1))
    open(path + ".rebuilding", "wb").close()
    gone = [path + ".Ab3xY9", path + ".000000", path + ".rebuilding"]
    for name in gone[:2]:
        shutil.copy(path, name)
    stay = [older, path + ".backup1x", path + ".Ab3-Y9", path + ".Ab3xY", path + ".linked"]
    for name in stay[1:4]:
        shutil.copy(path, name)
    victim = os.path.join(folder, "victim")
    with open(victim, "wb") as f:
        f.write(b"precious")
    os.link(victim, path + ".linked")
    os.symlink(victim, path + ".Sym1nk")
    stay += [path + ".Sym1nk", victim]
    return gone, stay


@pytest.mark.parametrize("opener", [
    lambda path: brimbal.open(path, "w"),
    lambda path: brimbal.open(path, "w", crash_tolerance="copy"),
    lambda path: brimbal.open(path, "c", crash_tolerance="copy"),
], ids=["writer", "crash-tolerant", "crash-tolerant-c"])
def test_writer_open_removes_what_a_cut_rebuild_left(path, opener):
    with brimbal.open(path, "c", numsync=True) as db:
        db.update(ITEMS)
    gone, stay = plant_rebuild_leftovers(path)
    with opener(path) as db:
        assert dict(db) == ITEMS
        assert [os.path.lexists(name) for name in gone] == [False] * len(gone)
        assert [os.path.lexists(name) for name in stay] == [True] * len(stay)
    with open(os.path.join(os.path.dirname(path), "victim"), "rb") as f:
        assert f.read() == b"precious"


def test_readers_and_writers_without_a_marker_leave_names_of_gdbm_pattern(path):
    # Without the marker no rebuild of this package's was running: a name
    # of GDBM's pattern is somebody's file.
    with brimbal.open(path, "c", numsync=True) as db:
        db.update(ITEMS)
    shutil.copy(path, path + ".backup")
    brimbal.open(path, "w", crash_tolerance="copy").close()
    open(path + ".rebuilding", "wb").close()
    shutil.copy(path, path + ".Ab3xY9")
    brimbal.open(path, "r").close()
    assert sorted(os.listdir(os.path.dirname(path))) == [
        "test.gdbm", "test.gdbm.Ab3xY9", "test.gdbm.backup", "test.gdbm.rebuilding"]


def test_restore_removes_what_the_cut_rebuild_left(crashed, path):
    # A crash inside GDBM's rebuild: the old file, its last commit's
    # snapshot, the marker and GDBM's new file.
    crashed((COMPLETE, 5), (STALE, 4), 5)
    open(path + ".rebuilding", "wb").close()
    shutil.copy(path, path + ".q7Zr0P")
    assert brimbal.restore(path) == brimbal.Restored(path, path + ".even")
    assert sorted(os.listdir(os.path.dirname(path))) == ["test.gdbm"]


def damage(name, how):
    """Spoils a copied snapshot as a failed write or a mistake could."""
    if how == "empty":
        os.truncate(name, 0)
    elif how == "garbage":
        with open(name, "r+b") as f:
            f.write(os.urandom(os.path.getsize(name)))
    elif how == "needs recovery":
        # The last block holds a bucket.
        with open(name, "r+b") as f:
            f.seek(os.path.getsize(name) - 4096)
            f.write(b"\xff" * 64)
    else:
        # Another database's file, of the standard format.
        os.unlink(name)
        with _brimbal.open(name, "n") as other:
            other[b"other"] = b"database"


DAMAGE = {
    "empty": "is not a database GDBM can open (Empty database)",
    "garbage": "is not a database GDBM can open (Bad magic number)",
    "needs recovery": "needs recovery",
    "another database": "is not of the numsync format that crash tolerance makes",
}


def later(name, than):
    """Gives name a later time than `than`, as the later snapshot has."""
    stat = os.stat(than)
    os.utime(name, ns=(stat.st_atime_ns, stat.st_mtime_ns + 10**10))


@pytest.mark.parametrize("how", DAMAGE, ids=DAMAGE)
def test_restore_passes_over_an_unsound_snapshot(crashed, path, how):
    even, odd = crashed((COMPLETE, 4), (COMPLETE, 5))
    os.chmod(odd, 0o600)
    damage(odd, how)
    os.chmod(odd, COMPLETE)
    later(odd, even)
    assert brimbal.restore(path) == brimbal.Restored(path, even, f"{odd} {DAMAGE[how]}")
    assert not os.path.exists(even) and not os.path.exists(odd)
    with brimbal.open(path) as db:
        assert dict(db) == ITEMS and db.check().sound


@pytest.mark.parametrize("how", DAMAGE, ids=DAMAGE)
def test_restore_refuses_when_no_snapshot_is_sound(crashed, path, how):
    even, odd = crashed((STALE, 4), (COMPLETE, 5))
    os.chmod(odd, 0o600)
    damage(odd, how)
    os.chmod(odd, COMPLETE)
    files = {name: open(name, "rb").read() for name in (path, even, odd)}
    with pytest.raises(brimbal.error, match=exactly(
            f"cannot restore {path}: {odd} {DAMAGE[how]}, and {even} is not complete; "
            "nothing changed")):
        brimbal.restore(path)
    assert {name: open(name, "rb").read() for name in files} == files


def test_restore_refuses_two_unsound_snapshots(crashed, path):
    even, odd = crashed((COMPLETE, 4), (COMPLETE, 5))
    for name, how in ((even, "needs recovery"), (odd, "garbage")):
        os.chmod(name, 0o600)
        damage(name, how)
        os.chmod(name, COMPLETE)
    later(odd, even)
    with pytest.raises(brimbal.error, match=exactly(
            f"cannot restore {path}: {odd} {DAMAGE['garbage']}, and {even} "
            f"{DAMAGE['needs recovery']}; nothing changed")):
        brimbal.restore(path)
    assert os.path.exists(even) and os.path.exists(odd)
    with brimbal.open(path) as db:
        assert dict(db) == ITEMS


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give the file another owner")
def test_restore_keeps_the_owner_and_mode(crashed, path):
    crashed((COMPLETE, 5), (STALE, 4))
    os.chown(path, 12345, 23456)
    os.chmod(path, 0o604)
    brimbal.restore(path)
    stat = os.stat(path)
    assert (stat.st_uid, stat.st_gid, stat.st_mode & 0o7777) == (12345, 23456, 0o604)


def test_restore_same_snapshots(crashed, path):
    even, odd = crashed((COMPLETE, 5), (COMPLETE, 5))
    stat = os.stat(even)
    os.utime(odd, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    with pytest.raises(brimbal.error, match="both snapshots are complete and GDBM cannot tell "
                                            "the later one"):
        brimbal.restore(path)


# How another process holds the file: GDBM's lock of a writer or a reader,
# or a descriptor alone.
HOLDERS = {
    "writer": "db = _brimbal.open(sys.argv[1], 'w')",
    "reader": "db = _brimbal.open(sys.argv[1], 'r')",
    "reader without lock": "db = _brimbal.open(sys.argv[1], 'ru')",
    "plain descriptor": "f = open(sys.argv[1], 'rb')",
}


@pytest.mark.parametrize("holding", HOLDERS.values(), ids=HOLDERS)
def test_restore_refuses_a_file_in_use(crashed, path, holding):
    crashed((COMPLETE, 5), (STALE, 4))
    holder = subprocess.Popen([sys.executable, "-c", "import sys, _brimbal\n"
                               f"{holding}\nprint(flush=True)\n"
                               "sys.stdin.read()", path],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        holder.stdout.readline()
        with pytest.raises(brimbal.error, match=exactly(
                f"[Errno {errno.EAGAIN}] {path} is open in another process; not restored")):
            brimbal.restore(path)
    finally:
        holder.communicate(b"")


def test_crash_tolerant_reader_asks_for_restore(crashed, path):
    crashed((COMPLETE, 5), (STALE, 4))
    message = (f"{path}: a crash-tolerant writer ended without closing it; call "
               f"brimbal.restore({path!r}) to bring back the state of its last sync()")
    with pytest.raises(brimbal.error, match=exactly(message)):
        brimbal.open(path, "r", crash_tolerance=True)
    # Without crash tolerance the file opens as it is.
    with brimbal.open(path, "r") as db:
        assert dict(db) == ITEMS


# --- A file that awaits restore() -----------------------------------------------


def cli(*args):
    """Runs the command line; returns (exit status, stdout text, stderr text)."""
    done = subprocess.run([sys.executable, "-m", "brimbal", *map(str, args)],
                          capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr


def api(call):
    """Runs a call of the package as the command line would report it."""
    try:
        call()
    except brimbal.error as e:
        return 3, "", f"brimbal: {e}\n"
    return 0, "", ""


# Each writing entry point: (path, dump, discard) -> (status, stdout, stderr).
WRITERS = {
    "open w": lambda path, dump, discard: api(
        lambda: brimbal.open(path, "w", discard_snapshots=discard).close()),
    "open c with options": lambda path, dump, discard: api(
        lambda: brimbal.open(path, "c", cache_size=10, discard_snapshots=discard).close()),
    "open n": lambda path, dump, discard: api(
        lambda: brimbal.open(path, "n", discard_snapshots=discard).close()),
    "load": lambda path, dump, discard: api(
        lambda: brimbal.load(dump, path, overwrite=True, discard_snapshots=discard).close()),
    "recover": lambda path, dump, discard: api(
        lambda: brimbal.recover(path, force=True, discard_snapshots=discard)),
    "cli set": lambda path, dump, discard: cli(
        "set", path, "new", "1", *["--discard-snapshots"] * discard),
    "cli delete": lambda path, dump, discard: cli(
        "delete", path, "alpha", *["--discard-snapshots"] * discard),
    "cli load": lambda path, dump, discard: cli(
        "load", dump, path, *["--discard-snapshots"] * discard),
    "cli load --overwrite": lambda path, dump, discard: cli(
        "load", dump, path, "--overwrite", *["--discard-snapshots"] * discard),
    "cli recover": lambda path, dump, discard: cli(
        "recover", path, "--force", *["--discard-snapshots"] * discard),
    "cli reorganize": lambda path, dump, discard: cli(
        "reorganize", path, *["--discard-snapshots"] * discard),
}


@pytest.fixture
def awaiting(crashed, path, tmp_path):
    """A file that awaits restore() (its even snapshot complete), and a dump
    of another database: returns the dump's name."""
    dump = str(tmp_path / "other.dump")
    with brimbal.open(str(tmp_path / "other.gdbm"), "n") as other:
        other[b"loaded"] = b"1"
        other.dump(dump)
    crashed((COMPLETE, 5), (STALE, 4))
    return dump


def files_of(path):
    return {name: open(name, "rb").read() for name in (path, path + ".even", path + ".odd")}


@pytest.mark.parametrize("name", WRITERS)
def test_writers_refuse_a_file_that_awaits_restore(awaiting, path, name):
    before = files_of(path)
    status, _, err = WRITERS[name](path, awaiting, False)
    # The command line names its own command for the way back.
    way_back = f"`brimbal restore {path}`" if name.startswith("cli") else \
        f"brimbal.restore({path!r})"
    assert (status, err) == (3, f"brimbal: {path}: a crash-tolerant writer ended without "
                                f"closing it; call {way_back} to bring back "
                                "the state of its last sync()\n")
    assert files_of(path) == before
    # The documented way back still has everything to work with.
    assert brimbal.restore(path).snapshot == path + ".even"


@pytest.mark.parametrize("write", WRITERS.values(), ids=WRITERS)
def test_writers_discard_the_snapshots_when_told(awaiting, path, write):
    status, _, err = write(path, awaiting, True)
    assert status == 0, err
    assert not os.path.exists(path + ".even") and not os.path.exists(path + ".odd")
    with brimbal.open(path) as db:
        assert db.check().sound and db.pending_snapshots == ()


def test_readers_open_a_file_that_awaits_restore_and_report_it(awaiting, path):
    even = path + ".even"
    with brimbal.open(path) as db:
        assert dict(db) == ITEMS and db.pending_snapshots == (even,)
    assert brimbal.check(path).pending_snapshots == (even,)
    hint = (f"{path}: awaits restore from {even}: run `brimbal restore {path}` (writers are "
            "refused until then; --discard-snapshots drops them instead)")
    for command in ("info", "check"):
        status, out, err = cli(command, path)
        assert status == 0, err
        assert f"pending_snapshots: {even}\n" in out and out.endswith(hint + "\n")
        status, out, _ = cli(command, path, "--json")
        assert json.loads(out)["pending_snapshots"] == [even]
    # A crash-tolerant reader asks for the restore, as before.
    with pytest.raises(brimbal.error, match="call brimbal.restore"):
        brimbal.open(path, "r", crash_tolerance=True)


# --- A set-up cut short --------------------------------------------------------
# The first crash-tolerant open of a file in the standard format snapshots
# it (even), converts it to numsync and syncs, which snapshots the converted
# file (odd) and marks even stale.  A crash between leaves even complete in
# the standard format.

STANDARD = struct.Struct("=IiqiiiiqiI")


def converted_copy(path, target):
    """The file at path converted as the set-up converts it (with its one
    sync), written to target."""
    shutil.copy(path, target)
    brimbal.open(target, "w", crash_tolerance="copy").close()
    set_numsync(target, 1)
    with brimbal.open(target) as db:
        assert db.format == "numsync"


@pytest.fixture
def cut_setup(path, tmp_path):
    """A file of the standard format and the files that a set-up cut short
    leaves beside it: cut_setup(file="standard" or "converted", odd="missing",
    "empty", "full" (a converted copy, still stale) or "complete")."""
    with brimbal.open(path, "c") as db:
        db.update(ITEMS)
    converted = str(tmp_path / "converted")
    converted_copy(path, converted)

    def make(file, odd):
        shutil.copy(path, path + ".even")
        os.chmod(path + ".even", COMPLETE)
        if odd != "missing":
            if odd == "empty":
                open(path + ".odd", "wb").close()
            else:
                shutil.copy(converted, path + ".odd")
            os.chmod(path + ".odd", COMPLETE if odd == "complete" else STALE)
        if file == "converted":
            shutil.copy(converted, path)
    return make


OPENERS = {
    "crash-tolerant writer": lambda path: brimbal.open(path, "w", crash_tolerance="copy"),
    "crash-tolerant reader": lambda path: brimbal.open(path, "r", crash_tolerance="copy"),
    "writer": lambda path: brimbal.open(path, "w"),
}


@pytest.mark.parametrize("file, odd", [
    ("standard", "empty"), ("converted", "empty"), ("converted", "full"),
    ("converted", "complete"),
    # A removal of the pair that was cut short: the stale one goes first.
    ("converted", "missing"),
], ids=["before-conversion", "converted", "converted-copy-stale", "converted-copy-complete",
        "half-removed"])
@pytest.mark.parametrize("opener", OPENERS.values(), ids=OPENERS)
def test_open_removes_the_snapshots_of_a_set_up_cut_short(cut_setup, path, file, odd, opener):
    cut_setup(file, odd)
    with opener(path) as db:
        assert dict(db) == ITEMS and db.check().sound
        if not db.crash_tolerant:
            assert db.pending_snapshots == ()
    assert not os.path.exists(path + ".even") and not os.path.exists(path + ".odd")
    # The set-up runs again, this time to its end.
    with brimbal.open(path, "w", crash_tolerance="copy") as db:
        db[b"after"] = b"1"
    with brimbal.open(path) as db:
        assert dict(db) == {**ITEMS, b"after": b"1"} and db.format == "numsync"


@pytest.mark.parametrize("tolerance", [False, "copy"], ids=["plain", "copy"])
def test_n_empties_a_file_left_by_a_set_up_cut_short(cut_setup, path, tolerance):
    cut_setup("converted", "empty")
    with brimbal.open(path, "n", crash_tolerance=tolerance) as db:
        assert len(db) == 0
        db[b"new"] = b"1"
    assert not os.path.exists(path + ".even") and not os.path.exists(path + ".odd")
    with brimbal.open(path, "w", crash_tolerance="copy") as db:
        assert dict(db) == {b"new": b"1"}


@pytest.fixture
def full_table(path):
    """A file of the standard format whose header's table of free space is
    too full for the numsync format's: its conversion moves entries out
    into the file, which a power cut may keep in part.  Returns its items."""
    big = {b"big%03d" % i: b"%d" % i * 5000 for i in range(600)}
    with brimbal.open(path, "c") as db:
        for key, value in big.items():
            db[key] = value
            db[key + b"-spacer"] = b"s"
        for key in list(big)[::2]:
            del db[key]
            del big[key]
            with open(path, "rb") as f:
                fields = STANDARD.unpack(f.read(STANDARD.size))
            block_size, count = fields[1], fields[-1]
            if count > (block_size - 88) // 16:
                break
        else:
            pytest.fail("the header's table of free space never filled")
        return dict(db)


def test_a_set_up_cut_short_over_a_full_table_is_restored(full_table, path):
    # The file may be torn: the snapshot taken before the conversion is the
    # file as it was, which restore() puts back.
    shutil.copy(path, path + ".even")
    os.chmod(path + ".even", COMPLETE)
    open(path + ".odd", "wb").close()
    os.chmod(path + ".odd", STALE)
    with pytest.raises(brimbal.error, match="call brimbal.restore"):
        brimbal.open(path, "w", crash_tolerance="copy")
    assert brimbal.restore(path) == brimbal.Restored(path, path + ".even")
    with brimbal.open(path, "w", crash_tolerance="copy") as db:
        assert dict(db) == full_table and db.check().sound


def test_restore_puts_back_the_file_as_it_was_before_a_set_up_cut_short(cut_setup, path):
    cut_setup("converted", "empty")
    assert brimbal.restore(path) == brimbal.Restored(path, path + ".even")
    with brimbal.open(path) as db:
        assert dict(db) == ITEMS and db.format == "standard"


# --- On file systems with reflinks -------------------------------------------

LIFECYCLE = r'''
import json, os, signal, subprocess, sys
import _brimbal, brimbal
directory = sys.argv[1]
path = os.path.join(directory, "life.gdbm")
even, odd = path + ".even", path + ".odd"
out = {}
def snapshots():
    return [os.path.exists(even), os.path.exists(odd)]
def child(code):
    return subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True)

# An existing file of the standard format is converted; a clean close
# leaves no snapshot.
with _brimbal.open(path, "c") as db:
    db[b"old"] = b"1"
with brimbal.open(path, "w", crash_tolerance=True) as db:
    out["open"] = [db.format, db.memory_mapped, db.crash_tolerant, snapshots()]
    out["method"] = db.snapshot_method
    db[b"new"] = b"2"
out["closed"] = snapshots()

# A writer that ends without closing: the open after it asks for restore().
crashed = child("""
import os, sys, brimbal
db = brimbal.open(sys.argv[1], "w", crash_tolerance=True)
db[b"synced"] = b"3"
db.sync()
db[b"unsynced"] = b"4"
os._exit(0)
""")
out["crashed"] = crashed.returncode
try:
    brimbal.open(path, "w", crash_tolerance=True)
except brimbal.error as e:
    out["refused"] = str(e)
restored = brimbal.restore(path)
out["restored"] = os.path.basename(restored.snapshot)
gdbmtool = subprocess.run(["gdbmtool", "-r", path, "count"], capture_output=True, text=True)
out["gdbmtool count"] = gdbmtool.stdout.strip()
with brimbal.open(path, "w", crash_tolerance=True) as db:
    out["after restore"] = sorted(k.decode() for k in db)
    # gdbmtool reads the snapshots of an open writer, and picks the latest.
    tool = subprocess.run(["gdbmtool", "-r", path, "snapshot", even, odd],
                          capture_output=True, text=True)
    out["gdbmtool snapshot"] = [tool.returncode, tool.stdout.strip()]
    # reorganize() and recover() leave crash tolerance on: a crash after
    # the sync that follows them restores what they left.
    for step in ("reorganize", "recover"):
        db[step.encode()] = b"5"
        if step == "reorganize":
            db.reorganize()
        else:
            out["recovered keys"] = db.recover(force=True).recovered_keys
        out[step] = [db.memory_mapped, db.crash_tolerant, snapshots()]
    db.sync()
    latest = even if os.stat(even).st_mode & 0o400 else odd
    out["latest snapshot"] = subprocess.run(["gdbmtool", "-r", latest, "count"],
                                            capture_output=True, text=True).stdout.strip()
# The close committed; a crash in the middle of setting crash tolerance up
# (both snapshots incomplete) is cleaned up by the next open.
for name in (even, odd):
    with open(name, "w") as f:
        pass
    os.chmod(name, 0o200)
with brimbal.open(path, "w", crash_tolerance=True) as db:
    out["after setup crash"] = [len(db), snapshots()]
out["final"] = snapshots()
print(json.dumps(out))
'''


def tolerant(script, tolerance):
    """script with every crash-tolerant open made with `tolerance`."""
    return script.replace("crash_tolerance=True", f"crash_tolerance={tolerance!r}")


# Each file system with the modes that run on it, and how the snapshots are
# made there: "copy" clones where the file system can.
SETTINGS = [("xfs", True, "reflink"), ("btrfs", True, "reflink"), ("xfs", "copy", "reflink"),
            ("ext4", "copy", "copy"), ("xfs-noreflink", "copy", "copy"), ("tmpfs", "copy", "copy")]


def settings(which=None):
    return [pytest.param(kind, tolerance, method,
                         id=f"{kind}-{'copy' if tolerance == 'copy' else 'crash-tolerant'}",
                         marks=pytest.mark.skipif(images.unavailable(kind) is not None,
                                                  reason=images.unavailable(kind) or ""))
            for kind, tolerance, method in SETTINGS if which is None or which(kind, tolerance)]


@pytest.mark.parametrize("kind, tolerance, method", settings())
def test_crash_tolerant_lifecycle(tmp_path, kind, tolerance, method):
    out = run_script(kind, tmp_path, tolerant(LIFECYCLE, tolerance))
    path = os.path.join(str(tmp_path), "mnt", "life.gdbm")
    assert out["open"] == ["numsync", False, True, [True, True]]
    assert out["method"] == method
    assert out["closed"] == [False, False]
    assert out["crashed"] == 0
    assert out["refused"] == (
        f"{path}: a crash-tolerant writer ended without closing it; call "
        f"brimbal.restore({path!r}) to bring back the state of its last sync()")
    assert out["restored"] in ("life.gdbm.even", "life.gdbm.odd")
    assert out["gdbmtool count"] == "There are 3 items in the database."
    assert out["after restore"] == ["new", "old", "synced"]
    status, text = out["gdbmtool snapshot"]
    assert status == 0 and text.startswith("GDBM_SNAPSHOT_OK: Selected the most recent snapshot.")
    assert "life.gdbm.even: 400 r--------" in text or "life.gdbm.odd: 400 r--------" in text
    assert out["recovered keys"] == 5
    for step in ("reorganize", "recover"):
        assert out[step] == [False, True, [True, True]]
    assert out["latest snapshot"] == "There are 5 items in the database."
    assert out["after setup crash"] == [5, [True, True]]
    assert out["final"] == [False, False]


def test_copy_snapshots_alternate_and_hold_the_synced_file(path):
    # Where the folder has no reflink copies (a tmpfs, ext4): the complete
    # snapshot after each sync() is the file as synced, the other one stale,
    # and GDBM picks the complete one.
    with brimbal.open(path, "c", crash_tolerance="copy") as db:
        if db.snapshot_method != "copy":
            pytest.skip("the folder makes reflink copies")
        chosen = []
        for i in range(4):
            # The file grows, so each copy is longer than the one it replaces.
            db.update({b"k%d.%d" % (i, j): b"v" * 1000 for j in range(50)})
            db.sync()
            modes = {suffix: os.stat(path + suffix).st_mode & 0o777 for suffix in (".even", ".odd")}
            assert sorted(modes.values()) == [STALE, COMPLETE]
            complete = next(suffix for suffix, mode in modes.items() if mode == COMPLETE)
            with open(path, "rb") as f, open(path + complete, "rb") as snapshot:
                assert snapshot.read() == f.read()
            tool = subprocess.run(["gdbmtool", "-r", path, "snapshot", path + ".even",
                                   path + ".odd"], capture_output=True, text=True)
            assert tool.stdout.startswith("GDBM_SNAPSHOT_OK: Selected the most recent snapshot.")
            assert f"{path}{complete}: 400 r--------" in tool.stdout
            chosen.append(complete)
    assert chosen in ([".even", ".odd"] * 2, [".odd", ".even"] * 2)
    assert not os.path.exists(path + ".even") and not os.path.exists(path + ".odd")


def written_bytes():
    """What this process has handed to write calls so far (copy_file_range included)."""
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("wchar:")).split()[1])


def replace_few(db, i):
    db.update({b"k%d" % j: b"r%d" % i * 20 for j in range(i % 7, 700, 70)})


def replace_many(db, i):
    db.update({b"k%d" % j: b"R%d" % i * (40 + i) for j in range(0, 700, 2)})


def grow(db, i):
    db.update({b"g%d.%d" % (i, j): b"g" * 3000 for j in range(200)})


def rebuild(db, i):
    # The file shrinks: reorganize() rebuilds it without the deleted half.
    for j in range(i % 2, 700, 2):
        db.pop(b"k%d" % j, None)
    db.reorganize()


# Each writer's changes between two syncs; each differs from the one before
# in blocks that the one before it did not touch, so that a snapshot
# brought up to date from the last commit alone would miss some.
@pytest.mark.parametrize("steps", [
    [replace_few] * 6,
    [replace_many] * 4,
    [replace_few, grow, replace_few, grow, replace_many],
    [grow, grow, rebuild, replace_few, replace_few, grow],
], ids=["few-blocks", "many-blocks", "growing-past-the-snapshot", "shrinking"])
def test_copy_snapshots_brought_up_to_date_equal_the_synced_file(path, steps):
    with brimbal.open(path, "c", crash_tolerance="copy") as db:
        if db.snapshot_method != "copy":
            pytest.skip("the folder makes reflink copies")
        db.update({b"k%d" % j: b"v" * 100 for j in range(700)})
        db.sync()
        for i, step in enumerate(steps):
            step(db, i)
            db.sync()
            complete = [s for s in (".even", ".odd") if os.stat(path + s).st_mode & 0o400]
            assert len(complete) == 1
            with open(path, "rb") as f, open(path + complete[0], "rb") as snapshot:
                assert snapshot.read() == f.read(), (i, step.__name__)


def test_copy_sync_writes_the_changed_blocks_only(path):
    # About 5 MB of items, then 10 replaced: the first snapshots of the open
    # copy the file whole, the next ones write what differs.
    with brimbal.open(path, "c", crash_tolerance="copy") as db:
        if db.snapshot_method != "copy":
            pytest.skip("the folder makes reflink copies")
        db.update({b"k%d" % j: b"v" * 100 for j in range(40_000)})
        size = os.stat(path).st_size
        costs = []
        for i in range(4):
            db.update({b"k%d" % (j * 3001): b"w%d" % i * 50 for j in range(10)})
            before = written_bytes()
            db.sync()
            costs.append(written_bytes() - before)
    assert size > 4 << 20
    assert costs[0] >= size
    assert max(costs[2:]) < 1 << 20, (size, costs)


def test_copy_close_commits_before_removing_the_snapshots(path, monkeypatch):
    # A crash after close() has taken its snapshot, before the snapshots
    # are gone: restore() brings back what close() committed.
    with brimbal.open(path, "c", crash_tolerance="copy") as db:
        if db.snapshot_method != "copy":
            pytest.skip("the folder makes reflink copies")
        db[b"synced"] = b"1"
        db.sync()
        db[b"closed"] = b"2"
        monkeypatch.setattr(brimbal._tolerance.commits, "_remove_snapshots",
                            lambda even, odd, folder=None, complete=None: None)
    monkeypatch.undo()
    assert brimbal.restore(path).snapshot in (path + ".even", path + ".odd")
    with brimbal.open(path, "r") as db:
        assert dict(db) == {b"synced": b"1", b"closed": b"2"}


# --- Full disks ----------------------------------------------------------------

# argv: the mount point, the operation.  Fills the disk through the
# operation on a crash-tolerant database, then takes the documented way
# back once there is room again.
FULL = r'''
import errno, json, os, sys
import brimbal
directory, operation = sys.argv[1:]
path = os.path.join(directory, "full.gdbm")
filler = os.path.join(directory, "filler")
VALUE = b"v" * 4000
db = brimbal.open(path, "c", crash_tolerance=True)
synced, failure, i = 0, None, 0
try:
    while True:
        key = b"key%d" % i
        if operation == "store":
            db[key] = VALUE
        elif operation == "setdefault":
            db.setdefault(key, VALUE)
        else:
            db[key] = VALUE
            db[b"other%d" % i] = VALUE
            if operation == "delete":
                del db[b"other%d" % i]
            elif operation == "clear" and i % 50 == 49 and i < 200:
                # clear() gives the room back: a few rounds of it, then the
                # stores that fill the disk.
                db.clear()
            elif operation == "reorganize" and i % 50 == 49:
                db.reorganize()
            elif operation == "recover" and i % 50 == 49:
                db.recover(force=True)
        i += 1
        if i % 10 == 0:
            db.sync()
            synced = i
except brimbal.error as e:
    failure = [e.errno, str(e)]
db.close()
os.unlink(filler)
os.sync()
try:
    db = brimbal.open(path, "w", crash_tolerance=True)
    step = "opened"
except brimbal.error as e:
    brimbal.restore(path)
    db = brimbal.open(path, "w", crash_tolerance=True)
    step = "restored"
with db:
    kept = sum(b"key%d" % k in db for k in range(synced))
    if operation == "clear":
        kept = synced
    db[b"after"] = b"1"
    db.sync()
    sound = db.check().sound
print(json.dumps({"failure": failure, "synced": synced, "kept": kept, "step": step,
                  "sound": sound}))
'''


@pytest.mark.parametrize("operation", ["store", "setdefault", "delete", "clear", "reorganize",
                                       "recover"])
@pytest.mark.parametrize("kind, tolerance, method",
                         settings(lambda kind, tolerance: tolerance is True or kind != "xfs"))
def test_full_disk_with_crash_tolerance_raises_enospc(tmp_path, kind, tolerance, method,
                                                      operation):
    out = run_script(kind, tmp_path, tolerant(FULL, tolerance), operation, room=3 << 20)
    assert out["failure"] is not None and out["failure"][0] == errno.ENOSPC, out
    assert out["kept"] == out["synced"] and out["sound"], out


# argv: the mount point.  A crash-tolerant writer fills the disk; with room
# again, its next store is refused by GDBM ("Database needs recovery"),
# whose message must lead to restore(), which its snapshots make possible.
TOLD_AFTER_FULL = r'''
import json, os, sys
import brimbal
directory = sys.argv[1]
path = os.path.join(directory, "told.gdbm")
db = brimbal.open(path, "c", crash_tolerance=True)
synced, i = 0, 0
try:
    while True:
        db[b"key%d" % i] = b"v" * 4000
        i += 1
        if i % 10 == 0:
            db.sync()
            synced = i
except brimbal.error as e:
    first = e.errno
os.unlink(os.path.join(directory, "filler"))
os.sync()
try:
    db[b"after"] = b"1"
    told = None
except brimbal.error as e:
    told = [e.errno, str(e)]
db.close()
brimbal.restore(path)
with brimbal.open(path, "r") as db:
    kept = sorted(db.keys()) == sorted(b"key%d" % k for k in range(synced))
print(json.dumps({"first": first, "told": told, "kept": kept}))
'''


# On XFS the write that meets the full disk is a store, after which GDBM
# needs recovery (where a copy's snapshot meets it, GDBM is left sound).
@pytest.mark.parametrize("kind, tolerance, method",
                         settings(lambda kind, tolerance: kind == "xfs"))
def test_damage_after_a_full_disk_points_to_restore(tmp_path, kind, tolerance, method):
    out = run_script(kind, tmp_path, tolerant(TOLD_AFTER_FULL, tolerance), room=3 << 20)
    path = os.path.join(str(tmp_path), "mnt", "told.gdbm")
    assert out["first"] == errno.ENOSPC
    assert out["told"] == [None, f"{path} is damaged (Database needs recovery) since a write "
                           "failed, and its snapshots hold its last commit: close it and call "
                           f"brimbal.restore({path!r}) to bring back the state of its last "
                           "sync()"], out
    assert out["kept"], out


def empty_anew(path, dump):
    return brimbal.open(path, "n")


def load_over(path, dump):
    return brimbal.load(dump, path, overwrite=True)


@pytest.mark.parametrize("call", [empty_anew, load_over], ids=["open-n", "load"])
def test_a_running_crash_tolerant_writer_is_not_said_to_have_ended(tmp_path, path,
                                                                   writer_process, call):
    dump = os.path.join(tmp_path, "dump")
    with brimbal.open(os.path.join(tmp_path, "other.gdbm"), "c") as other:
        other.update(ITEMS)
        other.dump(dump)
    writer = writer_process.start(path, crash_tolerance="copy")
    with pytest.raises(brimbal.error) as caught:
        call(path, dump)
    assert caught.value.errno == errno.EAGAIN
    assert "locked by another open of the file" in str(caught.value)
    assert "ended" not in str(caught.value)
    assert writer_process.finish(writer) == 0
    with brimbal.open(path, "r", crash_tolerance="copy") as db:
        assert sorted(db.keys()) == sorted(b"w%d" % i for i in range(30))


# argv: the mount point, how the writer ends, the value size.  A
# crash-tolerant writer fills the disk, syncing every 53 stores, and ends in
# one of the ways a program ends after a failed write; the snapshots must stay as the failure left
# them.  Then, with room again, the documented way back.
ENDING = r'''
import json, os, subprocess, sys
import brimbal
directory, ending, size = sys.argv[1:]
path = os.path.join(directory, "end.gdbm")
# Shared with the writer: the mode and digest of each snapshot.
SNAPSHOTS = """
import hashlib, os
def snapshots(path):
    found = {}
    for suffix in (".even", ".odd"):
        if os.path.exists(path + suffix):
            with open(path + suffix, "rb") as f:
                found[suffix] = [os.stat(path + suffix).st_mode,
                                 hashlib.sha256(f.read()).hexdigest()]
    return found
"""
exec(SNAPSHOTS)
WRITER = """
import gc, json, os, signal, sys, brimbal
path, ending, size, code = sys.argv[1:]
exec(code)
VALUE = b"v" * int(size)
def fill(db):
    i = 0
    try:
        while True:
            failing = "store"
            db[b"key%d" % i] = VALUE
            i += 1
            if i % 53 == 0:
                failing = "sync"
                db.sync()
                print(i, flush=True)
    except BaseException:
        print("failed", failing, json.dumps(snapshots(path)), flush=True)
        raise
if ending == "with left by the exception":
    with brimbal.open(path, "c", crash_tolerance=True) as db:
        fill(db)
db = brimbal.open(path, "c", crash_tolerance=True)
if ending == "uncaught exception":
    fill(db)
try:
    fill(db)
except brimbal.error as e:
    print("error", e.errno, flush=True)
if ending == "close":
    db.close()
elif ending == "del":
    del db
elif ending == "collected cycle":
    holder = [db]
    holder.append(holder)
    del db, holder
    gc.collect()
elif ending == "os._exit":
    os._exit(0)
elif ending == "SIGKILL":
    os.kill(os.getpid(), signal.SIGKILL)
"""
child = subprocess.run([sys.executable, "-c", WRITER, path, ending, size, SNAPSHOTS],
                       capture_output=True, text=True)
lines = child.stdout.splitlines()
synced = max([int(line) for line in lines if line.isdigit()], default=0)
failed = [line.split(" ", 2) for line in lines if line.startswith("failed ")]
unchanged = bool(failed) and json.loads(failed[0][2]) == snapshots(path)
os.unlink(os.path.join(directory, "filler"))
os.sync()
try:
    db = brimbal.open(path, "w", crash_tolerance=True)
    step = "opened"
except brimbal.error as e:
    restored = brimbal.restore(path)
    db = brimbal.open(path, "w", crash_tolerance=True)
    step = "restored"
with db:
    kept = sum(db.get(b"key%d" % i) == b"v" * int(size) for i in range(synced))
    sound = db.check().sound
print(json.dumps({"returncode": child.returncode, "stderr": child.stderr[-400:],
                  "enospc": "[Errno 28]" in child.stderr or "error 28" in child.stdout,
                  "failed": failed[0][1] if failed else None, "unchanged": unchanged,
                  "synced": synced, "kept": kept, "step": step, "sound": sound}))
'''

ENDINGS = {"close": 0, "with left by the exception": 1, "del": 0, "collected cycle": 0,
           "uncaught exception": 1, "exit with it open": 0, "os._exit": 0, "SIGKILL": -9}


# Value sizes with which a store, not a sync(), meets the full disk first
# on a fresh image of each kind: Btrfs needs room for metadata at a sync.
VALUE_SIZES = {"xfs": 4000, "btrfs": 16000}


@pytest.mark.parametrize("ending", ENDINGS, ids=ENDINGS)
@pytest.mark.parametrize("kind", on(("xfs", "btrfs")))
def test_synced_items_survive_however_a_writer_ends_on_a_full_disk(tmp_path, kind, ending):
    out = run_script(kind, tmp_path, ENDING, ending, VALUE_SIZES[kind], room=3 << 20)
    assert out["returncode"] == ENDINGS[ending] and out["enospc"], out
    assert out["unchanged"], out
    assert out["synced"] > 0 and out["kept"] == out["synced"] and out["sound"], out


# argv: the mount point.  A relative name and a change of folder while the
# file is open; then two processes taking turns with a lock timeout.
NAMES_AND_TURNS = r'''
import json, os, shutil, subprocess, sys
import brimbal
directory = sys.argv[1]
out = {}
mine, theirs = os.path.join(directory, "mine"), os.path.join(directory, "theirs")
os.makedirs(mine)
os.makedirs(theirs)
# The other folder holds a database of the same name that awaits restore.
with brimbal.open(os.path.join(theirs, "db.gdbm"), "c", numsync=True) as db:
    db[b"theirs"] = b"1"
for suffix in (".even", ".odd"):
    shutil.copy(os.path.join(theirs, "db.gdbm"), os.path.join(theirs, "db.gdbm" + suffix))
os.chmod(os.path.join(theirs, "db.gdbm.even"), 0o400)
os.chmod(os.path.join(theirs, "db.gdbm.odd"), 0o200)
os.chdir(mine)
db = brimbal.open("db.gdbm", "c", crash_tolerance=True)
db[b"mine"] = b"1"
os.chdir(theirs)
db.close()
out["mine"] = sorted(os.listdir(mine))
out["theirs"] = sorted(os.listdir(theirs))
# Turns: each process opens, stores and closes, waiting for the other's lock.
TURNS = """
import sys, brimbal
path, who = sys.argv[1:]
refused = 0
for i in range(150):
    try:
        with brimbal.open(path, "c", crash_tolerance=True, lock_timeout=LOCK_WAIT) as db:
            db[b"%s%d" % (who.encode(), i)] = b"x"
    except brimbal.error as e:
        refused += 1
        print(e, file=sys.stderr)
print(refused)
"""
path = os.path.join(directory, "turns.gdbm")
children = [subprocess.Popen([sys.executable, "-c", TURNS, path, who], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for who in ("a", "b")]
results = [child.communicate() for child in children]
out["refused"] = [int(stdout) for stdout, _ in results]
out["errors"] = [stderr[-300:] for _, stderr in results]
with brimbal.open(path) as db:
    out["items"] = len(db)
print(json.dumps(out))
'''.replace("LOCK_WAIT", str(hang_limit(60)))


@pytest.mark.parametrize("kind", on(("xfs", "btrfs")))
def test_snapshot_names_hold_through_a_change_of_folder_and_turns_see_no_crash(tmp_path, kind):
    out = run_script(kind, tmp_path, NAMES_AND_TURNS)
    assert out["mine"] == ["db.gdbm"]
    assert out["theirs"] == ["db.gdbm", "db.gdbm.even", "db.gdbm.odd"]
    assert out["refused"] == [0, 0], out["errors"]
    assert out["items"] == 300


# argv: the mount point, 1 for crash tolerance.  The extents of a file that
# snapshots age, after each sync(), then after reorganize(); and what a
# crash after the last sync() gives back.
AGING = r'''
import json, os, subprocess, sys
import brimbal
directory, tolerant = sys.argv[1], sys.argv[2]
path = os.path.join(directory, "aged.gdbm")
WRITER = """
import json, os, sys
import brimbal
path, tolerant = sys.argv[1], sys.argv[2] == "1"
db = brimbal.open(path, "c", crash_tolerance=tolerant)
fresh = db.extent_count
counts = []
for i in range(20000):
    db[b"key%d" % i] = b"v" * 100
    # Values replaced all over the file between two syncs.
    db[b"key%d" % (i * 7919 % (i + 1))] = b"w" * 100
    if i % 200 == 199:
        db.sync()
        counts.append([db.extent_count, os.stat(path).st_size])
db.reorganize()
reorganized = db.extent_count
db[b"after"] = b"1"
db.sync()
print(json.dumps({"fresh": fresh, "counts": counts, "reorganized": reorganized}), flush=True)
# Ends as a crash would, without closing the file.
os._exit(0)
"""
writer = subprocess.run([sys.executable, "-c", WRITER, path, tolerant], capture_output=True,
                        text=True, check=True)
out = json.loads(writer.stdout)
if tolerant == "1":
    brimbal.restore(path)
with brimbal.open(path, "r") as restored:
    out["kept"] = len(restored)
    out["sound"] = restored.check().sound
print(json.dumps(out))
'''


@pytest.mark.parametrize("kind", on(("xfs", "btrfs")))
def test_snapshots_leave_a_file_in_few_extents_however_often_it_syncs(tmp_path, kind):
    # Each sync() breaks blocks out of the extents that its snapshot shares:
    # past a bound that its size sets the file is written out anew.
    out = run_script(kind, tmp_path, AGING, 1)
    counts = out["counts"]
    over = [count > 64 + size // (256 << 10) for count, size in counts]
    assert out["fresh"] <= 2
    # Past the bound at one sync() (a sync's worth of new extents, or blocks
    # just written out anew, which XFS counts apart until the next
    # snapshot), within it at the next: it never goes on growing.
    assert not any(a and b for a, b in zip(over, over[1:])), counts
    # It was written out anew (its extents fell at once), more than once.
    assert sum(later * 4 < earlier for (earlier, _), (later, _) in zip(counts, counts[1:])) > 1
    assert out["kept"] == 20001 and out["sound"]


# argv: the mount point.  A crash-tolerant writer that ages its file fills
# the disk, written out anew as it goes, and ends as a crash would; then,
# with room again, restore().
AGING_TO_FULL = r'''
import json, os, subprocess, sys
import brimbal
directory = sys.argv[1]
path = os.path.join(directory, "full.gdbm")
WRITER = """
import json, os, sys
import brimbal, brimbal._native as native
path = sys.argv[1]
rewrites = []
keep_contiguous = native.keep_contiguous
native.keep_contiguous = lambda db: rewrites.append(keep_contiguous(db)) or rewrites[-1]
db = brimbal.open(path, "c", crash_tolerance=True)
synced, failure = 0, None
try:
    for i in range(10**6):
        db[b"key%d" % i] = b"v" * 100
        db[b"key%d" % (i * 7919 % (i + 1))] = b"w" * 100
        if i % 100 == 99:
            db.sync()
            synced = i + 1
except brimbal.error as e:
    failure = e.errno
print(json.dumps({"synced": synced, "failure": failure, "rewrites": sum(rewrites)}), flush=True)
os._exit(0)
"""
writer = subprocess.run([sys.executable, "-c", WRITER, path], capture_output=True, text=True,
                        check=True)
out = json.loads(writer.stdout)
os.unlink(os.path.join(directory, "filler"))
brimbal.restore(path)
with brimbal.open(path, "r") as db:
    out["kept"] = sum(b"key%d" % k in db for k in range(out["synced"]))
    out["sound"] = db.check().sound
print(json.dumps(out))
'''


@pytest.mark.parametrize("kind", on(("xfs", "btrfs")))
def test_writing_out_anew_up_to_a_full_disk_keeps_every_commit(tmp_path, kind):
    out = run_script(kind, tmp_path, AGING_TO_FULL, room=6 << 20)
    assert out["failure"] == errno.ENOSPC and out["rewrites"] > 0, out
    assert out["kept"] == out["synced"] > 0 and out["sound"], out


def test_extent_count_where_the_file_system_cannot_tell(tmp_path):
    if images.unavailable("tmpfs") is not None:
        pytest.skip(images.unavailable("tmpfs"))
    assert run_script("tmpfs", tmp_path, AGING, 0)["fresh"] is None
