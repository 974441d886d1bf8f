"""Install a wheel into a fresh venv and use every public call it offers.

    tools/cleanroot python3.X tools/wheel_smoke.py build/wheelhouse/WHEEL  (X: 13, 14, 15)

Meant for the root without GDBM (tools/cleanroot), where the wheel's own
copy of libgdbm is the only one.  Every public name of _brimbal, of its
database type, of brimbal, of its Database and of its reports is reached
through a recording proxy, and every command of the command line is run
through the installed script; the run fails when a name or a command was
never used, so that what the API gains later is smoke-tested too.
"""

import argparse
import dataclasses
import errno
import json
import os
import pathlib
import re
import shelve
import subprocess
import sys
import tempfile
import zipfile
from typing import Any


def glibc_needed(wheel: str) -> tuple[int, int]:
    """The newest glibc symbol version that the wheel's binaries name."""
    with zipfile.ZipFile(wheel) as archive:
        found = {(int(major), int(minor)) for name in archive.namelist() if ".so" in name
                 for major, minor in re.findall(rb"GLIBC_(\d+)\.(\d+)", archive.read(name))}
    return max(found)


def install(wheel: str) -> int:
    # The platform tag claims no older glibc than the binaries need.
    tag = re.search(r"manylinux_(\d+)_(\d+)_", os.path.basename(wheel))
    assert tag, f"{wheel} has no manylinux tag"
    claimed = (int(tag.group(1)), int(tag.group(2)))
    assert claimed == glibc_needed(wheel), (claimed, glibc_needed(wheel))
    venv = pathlib.Path(tempfile.mkdtemp()) / "venv"
    subprocess.run([sys.executable, "-m", "venv", venv], check=True)
    subprocess.run([venv / "bin/python", "-m", "pip", "install", "--quiet", "--no-index", wheel],
                   check=True)
    # Away from the checkout, so that nothing of it is imported.
    return subprocess.run([venv / "bin/python", os.path.abspath(__file__), "--run"],
                          cwd=tempfile.mkdtemp()).returncode


seen: set[str] = set()


class Traced:
    """Forwards to an object, noting each public name reached through it."""

    def __init__(self, target: Any, prefix: str) -> None:
        object.__setattr__(self, "_target", target)
        object.__setattr__(self, "_prefix", prefix)

    def __getattr__(self, name: str) -> Any:
        seen.add(self._prefix + name)
        return getattr(self._target, name)

    def __setattr__(self, name: str, value: Any) -> None:
        seen.add(self._prefix + name)
        setattr(self._target, name, value)


def public(prefix: str, names: Any) -> set[str]:
    return {prefix + name for name in names if not name.startswith("_")}


def run() -> None:
    import _brimbal
    import brimbal
    from brimbal.__main__ import build_parser

    site = pathlib.Path(brimbal.__file__).parent.parent
    native = pathlib.Path(_brimbal.__file__)
    assert native.parent == site, native
    maps = pathlib.Path(f"/proc/{os.getpid()}/maps").read_text()
    libraries = {line.split()[-1] for line in maps.splitlines() if "libgdbm" in line}
    assert libraries and all("brimbal.libs/" in path for path in libraries), libraries

    M, B = Traced(_brimbal, "_brimbal."), Traced(brimbal, "brimbal.")
    # _brimbal's object.
    assert set(M.open_flags) == set("rwcnfsu")
    raw = M.open("raw.gdbm", "c", 0o600)
    db = Traced(raw, "gdbm.")
    raw["k"] = "v"
    raw[b"n"] = b"1"
    assert raw["k"] == b"v" and "k" in raw and len(raw) == 2 and raw
    assert sorted(db.keys()) == [b"k", b"n"]
    walked, key = [], db.firstkey()
    while key is not None:
        walked.append(key)
        key = db.nextkey(key)
    assert sorted(walked) == [b"k", b"n"]
    assert db.get("missing") is None and db.setdefault("s", "d") == b"d"
    del raw["s"]
    db.sync()
    db.reorganize()
    db.clear()
    assert len(raw) == 0
    db.close()
    try:
        raw["k"]
    except M.error as e:
        assert "closed" in str(e)
    else:
        raise AssertionError("a closed object answered")
    with _brimbal.open("raw.gdbm", "r"):
        pass

    # brimbal's Database, its options and its reports.
    assert B.error is M.error and B.open_flags == _brimbal.open_flags
    with B.open("full.gdbm", "n", block_size=1024, cache_size=8, mmap=False,
                preread=False, extra_checks=True, numsync=True, lock_timeout=1) as full:
        D = Traced(full, "Database.")
        assert isinstance(full, B.Database)
        D.update({"a": "1", "b": "2"}, c="3")
        assert sorted(D.items()) == [(b"a", b"1"), (b"b", b"2"), (b"c", b"3")]
        assert sorted(D.keys()) == [b"a", b"b", b"c"] and sorted(D.values()) == [b"1", b"2", b"3"]
        assert D.get("a") == b"1" and D.setdefault("d", "4") == b"4" and D.pop("d") == b"4"
        assert D.popitem()[0] in (b"a", b"b", b"c")
        assert D.block_size == 1024 and D.cache_size == 8 and not D.memory_mapped
        assert D.format == "numsync" and "writer" in D.flags and D.filename == "full.gdbm"
        D.cache_size = 16
        D.sync_mode = True
        assert D.sync_mode and not D.crash_tolerant and not D.needs_recovery
        assert D.snapshot_method is None and D.pending_snapshots == ()
        assert D.extent_count is None or D.extent_count >= 1
        D.sync()
        D.reorganize()
        report = Traced(D.check(), "CheckReport.")
        assert report.sound and report.counts_agree and report.items == report.keys_walked == 2
        assert report.buckets >= 1 and report.free_space_ok and not report.needs_recovery
        assert report.block_size == 1024 and report.format == "numsync"
        assert report.pending_snapshots == ()
        rebuilt = Traced(D.recover(force=True), "RecoveryReport.")
        assert rebuilt.recovered_keys == 2 and rebuilt.recovered_buckets >= 1
        assert rebuilt.failed_keys == rebuilt.failed_buckets == rebuilt.duplicate_keys == 0
        assert rebuilt.backup is None
        assert D.dump("full.dump") == 2 and D.dump("full.bin", format="binary") == 2
        assert D.load("full.bin", replace=True) == 2
        D.clear()
        D.close()
    assert B.Database(_brimbal.open("full.gdbm", "r")).filename == "full.gdbm"
    assert B.check("full.gdbm").items == 0
    assert B.recover("full.gdbm", force=True).recovered_keys == 0
    with B.load("full.dump", "loaded.gdbm") as loaded:
        assert len(loaded) == 2
    assert B.is_database("full.gdbm") and not B.is_database("full.dump")
    assert B.dump_header("full.dump")["format"] == "ascii"
    try:
        _brimbal.open("gone.gdbm")
    except brimbal.error as e:
        told = B.explain(e, "gone.gdbm")
        assert told.errno == errno.ENOENT and "flags 'c'" in str(told), told
    # /tmp is a tmpfs here: no reflink copies, so crash tolerance is refused
    # before anything is made, and there is no snapshot to restore.
    try:
        B.open("tolerant.gdbm", "c", crash_tolerance=True)
    except brimbal.error as e:
        assert e.errno == errno.EOPNOTSUPP, e
    try:
        B.restore("tolerant.gdbm")
    except brimbal.error as e:
        assert e.errno == errno.ENOENT, e
    # A snapshot view of a crash-tolerant writer's last commit (by copy here).
    with B.open("viewed.gdbm", "c", crash_tolerance="copy") as busy:
        busy["k"] = "1"
        busy.sync()
        V = Traced(B.open("viewed.gdbm", "r", snapshot=True), "Database.")
        busy["k"] = "2"
        busy.sync()
        assert V.snapshot_view and V.get("k") == b"1" and V.sync_count == 1
        V.refresh()
        assert V.get("k") == b"2" and V.sync_count == 2
        V.close()
    snapshot = Traced(brimbal.Restored("f", "f.even"), "Restored.")
    assert (snapshot.filename, snapshot.snapshot, snapshot.passed_over) == ("f", "f.even", None)
    shelf: shelve.Shelf[object] = B.open_shelf("shelf.gdbm", cache_size=64)
    with shelf:
        shelf["object"] = {"any": [1, 2]}
    shelf = shelve.Shelf(brimbal.open("shelf.gdbm"))
    with shelf:
        assert shelf["object"] == {"any": [1, 2]}

    # The command line, through the script the wheel installs.
    script = pathlib.Path(sys.executable).parent / "brimbal"
    commands: set[str] = set()

    def cli(*args: str, status: int = 0) -> str:
        commands.add(args[0])
        done = subprocess.run([script, *args], capture_output=True, text=True)
        assert done.returncode == status, (args, done)
        return done.stdout

    cli("set", "cli.gdbm", "--create", "key", "value")
    assert cli("get", "cli.gdbm", "key") == "value\n"
    assert cli("get", "cli.gdbm", "key", "--snapshot") == "value\n"
    cli("get", "cli.gdbm", "missing", status=1)
    assert json.loads(cli("count", "cli.gdbm", "--json")) == {"items": 1}
    assert cli("keys", "cli.gdbm", "-e", "hex") == b"key".hex() + "\n"
    assert cli("items", "cli.gdbm") == "key\tvalue\n"
    assert json.loads(cli("info", "cli.gdbm", "--json"))["items"] == 1
    assert json.loads(cli("check", "cli.gdbm", "--json"))["sound"] is True
    cli("dump", "cli.gdbm", "cli.dump")
    cli("load", "cli.dump", "copy.gdbm")
    cli("delete", "copy.gdbm", "key")
    cli("delete", "copy.gdbm", "key", status=1)
    cli("reorganize", "copy.gdbm")
    cli("recover", "copy.gdbm", "--force")
    cli("restore", "copy.gdbm", status=3)
    version = subprocess.run([script, "--version"], capture_output=True, text=True, check=True)
    assert version.stdout.startswith("brimbal "), version

    subcommands = next(action for action in build_parser()._actions
                       if isinstance(action, argparse._SubParsersAction))
    wanted = (public("_brimbal.", dir(_brimbal)) | public("gdbm.", dir(type(raw)))
              | public("brimbal.", brimbal.__all__) | public("Database.", dir(brimbal.Database))
              | public("CheckReport.", dir(brimbal.CheckReport))
              | public("RecoveryReport.", dir(brimbal.RecoveryReport))
              | {f"Restored.{field.name}" for field in dataclasses.fields(brimbal.Restored)}
              | {"brimbal.CheckReport", "brimbal.RecoveryReport"})
    # The report types are reached as results; their names need not be.
    seen.update({"brimbal.CheckReport", "brimbal.RecoveryReport", "brimbal.Restored"})
    missing = sorted(wanted - seen) + sorted(set(subcommands.choices) - commands)
    assert not missing, f"never used here: {missing}"
    print(f"wheel_smoke: {len(wanted)} public names and {len(commands)} commands work,"
          f" with GDBM from {libraries.pop()}")


if __name__ == "__main__":
    if sys.argv[1:] == ["--run"]:
        run()
    else:
        sys.exit(install(sys.argv[1]))
