"""recover() and check(): GDBM's repair and its report of a file, from Python."""

import errno
import json
import math
import os
import random
import subprocess
import sys

import pytest

import _brimbal
import brimbal
from conftest import CLOSED, ITEMS, exactly, hang_limit, record_figure

COUNT = 2000


def value(i):
    return b"v%d" % i * 5


@pytest.fixture
def damaged(path):
    """The name of a database of COUNT items with garbage over one of its buckets."""
    with _brimbal.open(path, "n") as db:
        for i in range(COUNT):
            db[b"key%d" % i] = value(i)
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.seek(size // 2)
        f.write(b"\xff" * 8192)
    return path


def test_check_of_a_sound_file(filled, path):
    report = filled.check()
    assert report == brimbal.CheckReport(
        items=len(ITEMS), keys_walked=len(ITEMS), buckets=1, free_space_ok=True,
        needs_recovery=False, block_size=filled.block_size, format="standard", sound=True)
    assert report.counts_agree
    filled.close()
    assert brimbal.check(path) == report


@pytest.mark.parametrize("fixture", ["damaged", "looping"])
def test_check_of_a_damaged_file(request, fixture):
    path = request.getfixturevalue(fixture)
    report = brimbal.check(path)
    assert not report.sound and not report.counts_agree
    if fixture == "looping":
        # The walk stops once it has passed more keys than the file holds.
        assert report.keys_walked == report.items + 1 and not report.needs_recovery
    else:
        assert report.needs_recovery


def test_recover_a_damaged_file(damaged):
    with brimbal.open(damaged, "w") as db:
        assert not db.needs_recovery
        with pytest.raises(brimbal.error):
            list(db)
        assert db.needs_recovery
        report = db.recover(backup=True)
        assert not db.needs_recovery
        # The counts add up against what was stored, and the object works.
        assert report.recovered_keys - report.duplicate_keys == len(db)
        assert 0 < len(db) < COUNT and report.failed_buckets >= 1
        # Keys in the overwritten records come back as garbage, if at all.
        intact = sum(db[k] == value(int(k[3:])) for k in db if k[3:].isdigit())
        assert intact > COUNT // 2
        db[b"new"] = b"1"
        db.sync()
        assert db.check().sound
    backup = report.backup
    assert backup is not None and backup.startswith(damaged) and os.path.exists(backup)
    with open(backup, "rb") as f, open(damaged + ".copy", "wb") as g:
        g.write(f.read())
    assert brimbal.check(damaged + ".copy").needs_recovery


@pytest.mark.parametrize("options", [{"max_failed_buckets": 1}, {"max_failures": 1}],
                         ids=["max_failed_buckets", "max_failures"])
def test_recover_stops_at_a_limit(damaged, options):
    with brimbal.open(damaged, "w") as db:
        with pytest.raises(brimbal.error) as raised:
            db.recover(force=True, **options)
    # The error says which limit, and names the file; the rebuild's new file
    # is gone.
    (limit,) = options
    assert f"stopped at its limit {limit}" in raised.value.strerror
    assert (raised.value.errno, raised.value.filename) == (errno.ECANCELED, damaged)
    assert os.listdir(os.path.dirname(damaged)) == [os.path.basename(damaged)]
    # Nothing was replaced: the file is as damaged as before.
    assert brimbal.check(damaged).needs_recovery


def test_recover_a_sound_file(filled, path):
    # GDBM rebuilds only what it finds damaged, unless forced.
    assert filled.recover() == brimbal.RecoveryReport(0, 0, 0, 0, 0, None)
    forced = filled.recover(force=True)
    assert forced.recovered_keys == len(ITEMS) and forced.failed_keys == 0
    assert dict(filled) == ITEMS
    filled.close()
    assert brimbal.recover(path, force=True).recovered_keys == len(ITEMS)


@pytest.mark.parametrize("call, exception, message", [
    (lambda db: db.recover(max_failures=0), ValueError, "max_failures must be at least 1, not 0"),
    (lambda db: db.recover(max_failed_keys="1"), TypeError, None),
])
def test_recover_options_are_checked(filled, call, exception, message):
    with pytest.raises(exception, match=message and exactly(message)):
        call(filled)


def test_reader_cannot_recover(readonly, path):
    db = brimbal.Database(readonly)
    with pytest.raises(brimbal.error, match="Reader can't reorganize"):
        db.recover(force=True)
    assert db.check().sound


@pytest.mark.parametrize("call", [lambda db: db.recover(), lambda db: db.check(),
                                  lambda db: db.needs_recovery],
                         ids=["recover", "check", "needs_recovery"])
def test_closed_object(closed, call):
    with pytest.raises(brimbal.error, match=exactly(CLOSED)):
        call(brimbal.Database(closed))


def test_check_of_a_missing_file(tmp_path):
    with pytest.raises(brimbal.error) as info:
        brimbal.check(tmp_path / "missing.gdbm")
    assert info.value.errno == 2


# --- Files from the corruption run --------------------------------------------

# argv: the folder of mutated files, a JSON list of (name, stored items as
# hex pairs), and the seconds a child may take.  One forked child per file:
# open, check, recover, and use the object; a crash is the child's signal.
RECOVER_EACH = r'''
import json, os, signal, sys
import brimbal
folder, listing, limit = sys.argv[1], json.load(open(sys.argv[2])), int(sys.argv[3])
for name, stored in listing:
    stored = {bytes.fromhex(k): bytes.fromhex(v) for k, v in stored}
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        signal.alarm(limit)
        out = {}
        try:
            with brimbal.open(os.path.join(folder, name), "w") as db:
                out["sound"] = db.check().sound
                # GDBM's own test of the file sees less than check() does.
                report = db.recover(force=not out["sound"])
                out["report"] = [report.recovered_keys, report.failed_keys,
                                 report.failed_buckets, report.duplicate_keys]
                out["length"] = len(db)
                out["intact"] = sum(stored.get(k) == db[k] for k in db)
                db[b"probe"] = b"x"
                del db[b"probe"]
                db.sync()
                out["after"] = db.check().sound
        except brimbal.error as e:
            out["error"] = str(e)
        os.write(writer, json.dumps(out).encode())
        os._exit(0)
    os.close(writer)
    data = b""
    while chunk := os.read(reader, 65536):
        data += chunk
    os.close(reader)
    _, status = os.waitpid(pid, 0)
    print(json.dumps([name, os.WIFSIGNALED(status) and os.WTERMSIG(status),
                      json.loads(data) if data else None]), flush=True)
'''


def test_recover_files_from_the_corruption_run(tmp_path):
    import test_corruption

    bases = test_corruption.make_bases(str(tmp_path))
    values = {}
    for name in bases:
        with _brimbal.open(str(tmp_path / name), "r") as db:
            values[name] = {k: db[k] for k in db.keys()}
    mutations = test_corruption.make_mutations({k: v for k, v in bases.items()})
    rng = random.Random(20261221)
    chosen = rng.sample(mutations, min(len(mutations), 300))
    folder = tmp_path / "mutated"
    folder.mkdir()
    listing = []
    for number, (kind, description, mutation) in enumerate(chosen):
        data = bytearray(bases[mutation["base"]][0]) if "base" in mutation else bytearray(
            bytes.fromhex(mutation.get("content", "")))
        for offset, patch in mutation.get("writes", []):
            patch = bytes.fromhex(patch)
            data[offset:offset + len(patch)] = patch
        if "truncate" in mutation:
            del data[mutation["truncate"]:]
        name = f"m{number}.gdbm"
        (folder / name).write_bytes(bytes(data))
        stored = values.get(mutation.get("base"), {})
        listing.append((name, [(k.hex(), v.hex()) for k, v in stored.items()]))
    (tmp_path / "listing.json").write_text(json.dumps(listing))
    done = subprocess.run([sys.executable, "-c", RECOVER_EACH, str(folder),
                           str(tmp_path / "listing.json"), str(math.ceil(hang_limit(20)))],
                          capture_output=True, text=True, timeout=hang_limit(600))
    assert done.returncode == 0, done.stderr[-3000:]
    results = [json.loads(line) for line in done.stdout.splitlines()]
    assert len(results) == len(chosen)
    crashes = [(name, sig) for name, sig, _ in results if sig]
    assert not crashes
    opened = [out for _, _, out in results if out and "error" not in out]
    stored_of = dict(listing)
    for (name, _, out) in results:
        if not out or "error" in out:
            continue
        recovered, failed_keys, failed_buckets, duplicates = out["report"]
        # What recover() counts is what the file then holds, never more
        # than was stored, and the object works.
        if recovered:
            assert recovered - duplicates == out["length"], (name, out)
        assert out["length"] <= len(stored_of[name]) + 1, (name, out)
        assert out["after"], (name, out)
    record_figure(11, "recover on files from the corruption run: files", len(results))
    record_figure(11, "recover on files from the corruption run: crashes", len(crashes))
    record_figure(11, "recover on files from the corruption run: opened for writing", len(opened))
    record_figure(11, "recover on files from the corruption run: rebuilt",
                  sum(1 for out in opened if out["report"][0] or out["report"][2]))
    record_figure(11, "recover on files from the corruption run: sound afterwards",
                  sum(1 for out in opened if out["after"]))
