"""The command line, python -m brimbal and the brimbal script, on real files."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

import brimbal

BRIMBAL = [sys.executable, "-m", "brimbal"]


def cli(*args, stdin=b"", command=BRIMBAL, env=None):
    """Runs the command line; returns (exit status, stdout bytes, stderr text)."""
    done = subprocess.run([*command, *map(str, args)], input=stdin, capture_output=True,
                          env=env)
    return done.returncode, done.stdout, done.stderr.decode()


@pytest.fixture
def store(tmp_path):
    """The name of a closed database holding three items, one of them binary."""
    filename = str(tmp_path / "store.gdbm")
    with brimbal.open(filename, "n") as db:
        db.update({b"alpha": b"1", b"beta": "b\u00e9ta", b"\x00\xff": b"\x01\x02"})
    return filename


# Each: arguments after the file, exit status, stdout.
READS = {
    "get text": (["get", "alpha"], 0, b"1\n"),
    "get utf-8 value": (["get", "beta"], 0, "b\u00e9ta\n".encode()),
    "get hex": (["get", "-e", "hex", "00ff"], 0, b"0102\n"),
    "get base64": (["get", "--encoding", "base64", "AP8="], 0, b"AQI=\n"),
    "get missing": (["get", "gamma"], 1, b""),
    "count": (["count"], 0, b"3\n"),
    "keys hex": (["keys", "-e", "hex"], 0, None),
}


@pytest.mark.parametrize("args, status, out", READS.values(), ids=READS.keys())
def test_reads(store, args, status, out):
    got_status, got_out, err = cli(args[0], store, *args[1:])
    assert got_status == status, err
    if out is not None:
        assert got_out == out
    if status == 1:
        assert err == "brimbal: no such key: 'gamma'\n"


def test_keys_and_json_output(store):
    status, out, _ = cli("keys", store, "-e", "hex")
    assert sorted(out.split()) == sorted([b"alpha".hex().encode(), b"beta".hex().encode(),
                                          b"00ff"])
    _, out, _ = cli("keys", store, "--json", "-e", "base64")
    assert sorted(json.loads(out)) == ["AP8=", "YWxwaGE=", "YmV0YQ=="]
    _, out, _ = cli("get", store, "00ff", "-e", "hex", "--json")
    assert json.loads(out) == {"key": "00ff", "value": "0102"}
    _, out, _ = cli("count", store, "--json")
    assert json.loads(out) == {"items": 3}
    _, out, _ = cli("info", store, "--json")
    info = json.loads(out)
    assert info["items"] == 3 and info["format"] == "standard"
    assert info["filename"] == store and info["file_size"] == os.path.getsize(store)
    assert info["needs_recovery"] is False and info["block_size"] > 0
    _, out, _ = cli("info", store)
    assert b"items: 3\n" in out


def test_set_and_delete(store, tmp_path):
    assert cli("set", store, "gamma", "3")[0] == 0
    assert cli("set", store, "-e", "hex", "0a0b", "ff")[0] == 0
    with brimbal.open(store) as db:
        assert db[b"gamma"] == b"3" and db[b"\x0a\x0b"] == b"\xff"
    assert cli("delete", store, "gamma")[0] == 0
    status, _, err = cli("delete", store, "gamma")
    assert (status, err) == (1, "brimbal: no such key: 'gamma'\n")
    # A new file only when asked for.
    new = str(tmp_path / "new.gdbm")
    status, _, err = cli("set", new, "k", "v")
    assert status == 3 and "No such file" in err and not os.path.exists(new)
    assert cli("set", new, "k", "v", "--create")[0] == 0
    assert cli("get", new, "k")[1] == b"v\n"


USAGE = {
    "no command": [],
    "unknown command": ["frobnicate", "x"],
    "no file": ["get"],
    "no key": ["get", "FILE"],
    "bad encoding": ["get", "FILE", "k", "-e", "rot13"],
    "bad hex": ["get", "FILE", "zz", "-e", "hex"],
    "bad wait": ["count", "FILE", "--wait", "soon"],
    "bad format": ["dump", "FILE", "out", "--format", "xml"],
}


@pytest.mark.parametrize("args", USAGE.values(), ids=USAGE.keys())
def test_usage_errors_exit_2(store, args):
    status, out, err = cli(*[store if a == "FILE" else a for a in args])
    assert status == 2 and out == b"" and err


def test_errors_exit_3(tmp_path):
    status, out, err = cli("count", tmp_path / "missing.gdbm")
    assert (status, out) == (3, b"")
    assert err.startswith("brimbal: [Errno 2] No such file or directory")


def test_dump_and_load(store, tmp_path):
    dump = tmp_path / "store.dump"
    status, out, err = cli("dump", store, dump, "--json")
    assert (status, json.loads(out)) == (0, {"items": 3, "dump": str(dump)}), err
    assert cli("dump", store, dump)[0] == 3
    assert cli("dump", store, dump, "--overwrite", "--format", "binary")[0] == 0
    status, out, _ = cli("dump", store, "-", "--format", "ascii")
    assert status == 0 and out.startswith(b"# GDBM dump file created by")
    (tmp_path / "ascii.dump").write_bytes(out)

    copy = str(tmp_path / "copy.gdbm")
    status, out, err = cli("load", copy, dump, "--json")
    assert (status, json.loads(out)) == (0, {"items": 3, "file": copy}), err
    # Into an existing file, its keys refused unless replaced.
    status, _, err = cli("load", copy, tmp_path / "ascii.dump")
    assert status == 3 and "key already in the database" in err
    assert cli("load", copy, tmp_path / "ascii.dump", "--replace")[0] == 0
    with brimbal.open(copy) as db, brimbal.open(store) as original:
        assert dict(db.items()) == dict(original.items())
    (tmp_path / "bad.dump").write_bytes((tmp_path / "ascii.dump").read_bytes()[:-40])
    status, _, err = cli("load", copy, tmp_path / "bad.dump", "--replace")
    assert status == 3 and "(the dump is truncated)" in err


def test_check_reorganize_recover(store, tmp_path):
    status, out, _ = cli("check", store, "--json")
    report = json.loads(out)
    assert status == 0 and report["sound"] and report["items"] == 3 and report["counts_agree"]
    status, out, _ = cli("reorganize", store, "--json")
    assert status == 0 and json.loads(out)["size_after"] == os.path.getsize(store)
    status, out, err = cli("recover", store, "--force", "--json")
    assert status == 0, err
    assert json.loads(out)["recovered_keys"] == 3


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the command as another user")
def test_load_into_a_file_owned_by_another_keeps_its_mode(store):
    # A user who may write the file but does not own it cannot chmod it:
    # the load must neither fail on that after its stores nor try.
    shared = tempfile.mkdtemp()
    try:
        os.chmod(shared, 0o777)
        dump = os.path.join(shared, "store.dump")
        assert cli("dump", store, dump)[0] == 0
        target = os.path.join(shared, "shared.gdbm")
        brimbal.open(target, "n", 0o666).close()
        os.chmod(target, 0o666)
        done = subprocess.run([*BRIMBAL, "load", target, dump], capture_output=True,
                              text=True, user="nobody")
        assert done.returncode == 0, done.stderr
        assert os.stat(target).st_mode & 0o777 == 0o666
        with brimbal.open(target) as db, brimbal.open(store) as original:
            assert dict(db.items()) == dict(original.items())
    finally:
        shutil.rmtree(shared)


# argv: the database.  Ctrl-C arrives while GDBM's rebuild runs (held
# pending until it has returned): the rebuild completed, so the command
# must not report it as interrupted.
REORGANIZE_INTERRUPTED = r'''
import os, signal, sys, brimbal, brimbal.__main__ as cli
rebuild = brimbal.Database.reorganize
def reorganize(self):
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    os.kill(os.getpid(), signal.SIGINT)
    rebuild(self)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
brimbal.Database.reorganize = reorganize
sys.exit(cli.main(["reorganize", "--json", sys.argv[1]]))
'''


def test_ctrl_c_during_a_completed_reorganize_is_no_interruption(store):
    done = subprocess.run([sys.executable, "-c", REORGANIZE_INTERRUPTED, store],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["size_after"] == os.path.getsize(store)


def test_check_of_a_damaged_file_exits_1(looping):
    status, out, _ = cli("check", looping, "--json")
    assert status == 1 and json.loads(out)["sound"] is False


def test_restore_without_snapshots_fails(store):
    status, out, err = cli("restore", store)
    assert status == 3 and out == b"" and err.startswith("brimbal: ")


def test_progress_only_on_a_terminal(tmp_path):
    filename = str(tmp_path / "big.gdbm")
    with brimbal.open(filename, "n") as db:
        db.update((b"%d" % i, b"v") for i in range(10000))
    status, _, err = cli("dump", filename, tmp_path / "big.dump")
    assert status == 0 and err == ""
    # On a terminal, through a pseudo-terminal as the standard error.
    import pty
    leader, follower = pty.openpty()
    done = subprocess.run([*BRIMBAL, "dump", filename, str(tmp_path / "tty.dump")],
                          stderr=follower, capture_output=False, stdout=subprocess.DEVNULL)
    os.close(follower)
    shown = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    os.close(leader)
    assert done.returncode == 0
    assert b"dumping " in shown and b"8192 items of 10000 (81%)" in shown


def test_console_script(store):
    script = shutil.which("brimbal", path=os.path.dirname(sys.executable))
    if script is None:
        pytest.skip("the brimbal script is not installed beside this interpreter")
    assert cli("get", store, "alpha", command=[script]) == (0, b"1\n", "")
    status, out, _ = cli("--help", command=[script])
    assert status == 0 and b"exit status: 0 success" in out
