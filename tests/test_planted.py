"""Files that another user plants beside a database, in a folder others can
write to (0777, and 1777 with the sticky bit): the package neither follows,
truncates, chmods nor renames into place anything it did not make, run as
root or as an ordinary user, and the database stays as it was.

Each case runs the database's owner in a child process of its own (root,
or an ordinary user by setuid), and plants as another user in a second
child where the plan says so; the test then checks, as root, every file
outside the database's own names and the database itself."""

import os
import shutil
import stat
import struct
import subprocess
import sys

import pytest

import _brimbal
import brimbal

import images
from conftest import ITEMS, hang_limit, record_figure, run_as

OWNER, STRANGER = 4242, 4343
# The items that a case's own writes add, besides ITEMS.
EXTRA = {b"new": b"value"}
# What a stranger's database holds: it must never be found in the owner's.
EVIL = b"evil"

KINDS = ["symlink", "hardlink", "fifo", "foreign", "snapshot"]
# entry point: the name the stranger plants at (after the database's name),
# and whether the package must refuse what it finds there (it would
# otherwise trust it) rather than go on without it.
ENTRIES = {
    "open": (".even", True),
    "sync": (".even", False),
    "close": (".even", False),
    "reorganize": (".rebuilding", True),
    # A file closed cleanly, with no snapshot: the stranger's is the only one.
    "restore": (".even", True),
    # A crash left the snapshots: the stranger replaces one, or adds the
    # marker of a rebuild, which would turn off the check of syncs since.
    "restore-crashed": (".even", True),
    "restore-marker": (".rebuilding", True),
    "recover": (".odd", False),
    "dump": (".dump", False),
    "load": (".new", False),
}


def _numsync_header():
    """The numsync header's layout, as restore() reads it."""
    return struct.Struct("=IiqiiiiqiI")


def plant(kind, target, victim, database):
    """Plants kind at target as STRANGER (a hard link as root: where
    fs.protected_hardlinks is 0, as in many containers, a stranger may link
    a file they cannot read).  An existing target is replaced by a rename
    over it, which a sticky folder refuses a stranger.  True if planted."""
    folder = os.path.dirname(target)
    made = os.path.join(folder, f".planted-{kind}")
    if kind == "hardlink":
        if os.path.lexists(target) and os.stat(folder).st_mode & stat.S_ISVTX:
            return False
        os.link(victim, made)
        os.rename(made, target)
        return True

    def as_stranger():
        if kind == "symlink":
            os.symlink(victim, made)
        elif kind == "fifo":
            os.mkfifo(made, 0o644)
        elif kind == "foreign":
            with open(made, "wb") as f:
                f.write(b"not yours" * 100)
            os.chmod(made, 0o444)
        else:
            # The stranger's own database in the numsync format, with the
            # owner's count of syncs copied from the readable file.
            shutil.copyfile(database, made)
            with _brimbal.open(made, "w") as db:
                db[EVIL] = EVIL
            layout = _numsync_header()
            with open(database, "rb") as f:
                count = layout.unpack(f.read(layout.size))[-1]
            with open(made, "r+b") as f:
                fields = list(layout.unpack(f.read(layout.size)))
                fields[-1] = count
                f.seek(0)
                f.write(layout.pack(*fields))
            os.chmod(made, 0o444)
        try:
            os.rename(made, target)
        except PermissionError:
            os.unlink(made)
            return False
        return True

    return run_as(STRANGER, as_stranger)


def scenario(entry, db_path, plant_now):
    """What the owner does at entry, planting where the stranger would."""
    if entry == "open":
        plant_now()
        with brimbal.open(db_path, "w", crash_tolerance="copy") as db:
            db.update(EXTRA)
        return
    if entry in ("dump", "load"):
        dump = db_path + ".dump"
        with brimbal.open(db_path, "r") as db:
            if entry == "load":
                db.dump(dump)
            plant_now()
            if entry == "dump":
                db.dump(dump, overwrite=True)
                return
        brimbal.load(dump, db_path + ".new", overwrite=True).close()
        return
    if entry.startswith("restore"):
        if entry == "restore":
            with brimbal.open(db_path, "w", crash_tolerance="copy") as db:
                db.update(EXTRA)
        else:
            crash_after_sync(db_path)
        plant_now()
        brimbal.restore(db_path)
        return
    with brimbal.open(db_path, "w", crash_tolerance="copy") as db:
        if entry == "reorganize":
            plant_now()
            db.reorganize()
            return
        db.update(EXTRA)
        plant_now()
        if entry == "sync":
            db.sync()
        elif entry == "recover":
            db.recover(force=True)


def crash_after_sync(db_path):
    """A crash-tolerant writer that stores EXTRA, syncs and dies unclosed:
    a process of its own, started afresh."""
    writer = (f"import os, brimbal\n"
              f"db = brimbal.open({os.fsdecode(db_path)!r}, 'w', crash_tolerance='copy')\n"
              f"db.update({EXTRA!r})\ndb.sync()\nos._exit(0)\n")
    done = subprocess.run([sys.executable, "-c", writer], capture_output=True, text=True,
                          timeout=hang_limit(120))
    assert done.returncode == 0, done.stderr


def outside(base, db_path):
    """Every file under base but the database's own names: its type, mode,
    owner and content (a planted hard link adds a link, and nothing else)."""
    seen = {}
    for folder, folders, files in os.walk(base):
        for name in folders + files:
            path = os.path.join(folder, name)
            if path == db_path or path.startswith(db_path + "."):
                continue
            st = os.lstat(path)
            content = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    content = f.read()
            seen[path] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid,
                          content)
    return seen


@pytest.mark.parametrize("sticky", [False, True], ids=["0777", "1777"])
@pytest.mark.parametrize("user", ["root", "user"])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("entry", ENTRIES)
def test_planted_files(shared_root, entry, kind, user, sticky):
    uid = 0 if user == "root" else OWNER
    home = os.path.join(shared_root, "home")
    shared = os.path.join(shared_root, "shared")
    os.mkdir(home, 0o755)
    os.mkdir(shared)
    os.chmod(shared, 0o1777 if sticky else 0o777)
    # The owner's precious files, which a link may lead to: one of root's
    # as well, since root runs the package too.
    victim = os.path.join(home, "precious")
    with open(victim, "wb") as f:
        f.write(b"precious" * 64)
    os.chmod(victim, 0o600)
    os.chown(victim, uid, uid)
    with open(os.path.join(home, "root-precious"), "wb") as f:
        f.write(b"root's" * 64)
    os.chmod(os.path.join(home, "root-precious"), 0o600)
    db_path = os.path.join(shared, "v.gdbm")
    suffix, must_refuse = ENTRIES[entry]
    target = db_path + suffix

    def make():
        with brimbal.open(db_path, "c", 0o644, numsync=True) as db:
            db.update(ITEMS)

    run_as(uid, make)
    before = outside(shared_root, db_path)
    planted = []

    def plant_now():
        planted.append(plant(kind, target, victim, db_path))

    outcome = run_as(uid, lambda pause: scenario(entry, db_path, pause), catch=True,
                     between=plant_now)
    assert outside(shared_root, db_path) == before
    assert stat.S_ISREG(os.lstat(db_path).st_mode)
    with _brimbal.open(db_path, "r") as db:
        held = {key: db[key] for key in db.keys()}
    assert EVIL not in held
    assert ITEMS.items() <= held.items() <= (ITEMS | EXTRA).items()
    if outcome is not None:
        # Only the package's own error, naming what it refused.
        kind_of, message = outcome
        assert kind_of == "error", message
        assert planted == [True] and target in message, message
    elif must_refuse:
        assert planted == [False]
    if entry == "load" and outcome is None:
        assert stat.S_ISREG(os.lstat(db_path + ".new").st_mode)
    said = "refused" if outcome is not None else "done" if planted == [True] else \
        "nothing planted (the folder refused it), done"
    record_figure(14, f"{entry}|{kind}", {"entry": entry, "kind": kind, "user": user,
                                          "folder": "1777" if sticky else "0777",
                                          "outcome": said})


# The table again on XFS with reflinks, where crash tolerance takes GDBM's
# own snapshots, which GDBM opens by name: a pytest of its own in the
# image's mount namespace, its folders under the mount point.
ON_IMAGE = r'''
import os, subprocess, sys
mountpoint, test_file = sys.argv[1:]
os.chmod(mountpoint, 0o755)
env = {**os.environ, "BRIMBAL_SHARED_ROOT": mountpoint}
env.pop("BRIMBAL_FIGURES", None)
done = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q",
                       test_file, "-k", "test_planted_files"], env=env)
sys.exit(done.returncode)
'''


@pytest.mark.skipif(images.unavailable("xfs") is not None,
                    reason=images.unavailable("xfs") or "")
def test_planted_on_xfs_with_reflinks(shared_root):
    report = images.run_on("xfs", shared_root, ON_IMAGE, os.path.abspath(__file__),
                           room=1 << 40, timeout=hang_limit(600))
    assert report["returncode"] == 0, report["stdout"][-3000:] + report["stderr"][-2000:]
    assert " passed" in report["stdout"]


def test_database_through_a_link_keeps_it(shared_root):
    """reorganize() and recover() of a file reached through a symbolic link
    refuse (GDBM would rename the rebuilt file onto the link); restore()
    acts on the file the link names, and the link stays."""
    real = os.path.join(shared_root, "real.gdbm")
    link = os.path.join(shared_root, "link.gdbm")
    with brimbal.open(real, "c") as db:
        db.update(ITEMS)
    os.symlink(real, link)
    with brimbal.open(link, "w") as db:
        for call in (db.reorganize, lambda: db.recover(force=True)):
            with pytest.raises(brimbal.error, match="is a symbolic link"):
                call()
    crash_after_sync(link)
    assert os.path.exists(real + ".even") and not os.path.lexists(link + ".even")
    assert brimbal.restore(link).filename == real
    assert os.readlink(link) == real
    with brimbal.open(link, "r") as db:
        assert dict(db) == ITEMS | EXTRA


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o444])
def test_rebuild_marker_is_no_looser_than_the_database(tmp_path, monkeypatch, mode):
    """The marker of a crash-tolerant reorganize() has no permission bit
    that the database lacks, under a umask of 000 too."""
    path = os.path.join(tmp_path, "m.gdbm")
    seen = []
    flush = brimbal._tolerance.commits._sync_folder

    def watching(name):
        if name.endswith(".rebuilding") and os.path.lexists(name):
            seen.append(stat.S_IMODE(os.lstat(name).st_mode))
        flush(name)

    monkeypatch.setattr(brimbal._tolerance.commits, "_sync_folder", watching)
    umask = os.umask(0)
    try:
        with brimbal.open(path, "c", mode) as db:
            db.update(ITEMS)
        os.chmod(path, mode)
        with brimbal.open(path, "w", crash_tolerance="copy") as db:
            db.reorganize()
            assert dict(db) == ITEMS
    finally:
        os.umask(umask)
    assert seen and seen[0] & ~mode == 0
    assert not os.path.lexists(path + ".rebuilding")
