"""The command line, python -m brimbal and the brimbal script, on real files."""

import base64
import dataclasses
import doctest
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

import pytest

import _brimbal
import brimbal
from conftest import hang_limit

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
        assert err == f"brimbal: no such key in {store}: 'gamma'\n"


def test_keys_and_json_output(store):
    status, out, _ = cli("keys", store, "-e", "hex")
    assert sorted(out.split()) == sorted([b"alpha".hex().encode(), b"beta".hex().encode(),
                                          b"00ff"])
    _, out, _ = cli("keys", store, "--json", "-e", "base64")
    assert sorted(json.loads(out), key=lambda k: k["key"]) == [
        {"key": key, "key_encoding": "base64"} for key in ["AP8=", "YWxwaGE=", "YmV0YQ=="]]
    _, out, _ = cli("get", store, "00ff", "-e", "hex", "--json")
    assert json.loads(out) == {"key": "00ff", "key_encoding": "hex", "value": "0102",
                               "value_encoding": "hex"}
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
    assert (status, err) == (1, f"brimbal: no such key in {store}: 'gamma'\n")
    # A new file only when asked for.
    new = str(tmp_path / "new.gdbm")
    status, _, err = cli("set", new, "k", "v")
    assert status == 3 and "No such file" in err and new in err and not os.path.exists(new)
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
    "recover limit 0": ["recover", "FILE", "--max-failures", "0"],
    "recover limit negative": ["recover", "FILE", "--max-failed-keys", "-3"],
    "recover limit not a number": ["recover", "FILE", "--max-failed-buckets", "many"],
    "load a database as a dump": ["load", "FILE", "other.gdbm"],
    "load with no dump": ["load"],
    "block size too large": ["set", "NEW", "k", "v", "--create", "--block-size", str(2**28 + 1)],
    "block size too small": ["set", "NEW", "k", "v", "--create", "--block-size", "100"],
    "mode negative": ["set", "NEW", "k", "v", "--create", "--mode", "-1"],
    "mode with set-user-ID": ["set", "NEW", "k", "v", "--create", "--mode", "4755"],
    "mode not octal": ["set", "NEW", "k", "v", "--create", "--mode", "rw"],
    "creation options without --create": ["set", "FILE", "k", "v", "--mode", "600"],
    "creation options on a file that exists": ["set", "FILE", "k", "v", "--create",
                                               "--block-size", "1024"],
    "raw and null together": ["keys", "FILE", "--raw", "-0"],
    "owner unknown": ["set", "NEW", "k", "v", "--create", "--owner", "no-such-user"],
    "encoding where none is": ["count", "FILE", "-e", "hex"],
}


@pytest.mark.parametrize("args", USAGE.values(), ids=USAGE.keys())
def test_usage_errors_exit_2(store, tmp_path, args):
    new = tmp_path / "new.gdbm"
    status, out, err = cli(*[store if a == "FILE" else new if a == "NEW" else a for a in args])
    assert status == 2 and out == b"" and err and "Traceback" not in err
    assert not new.exists()


def test_errors_exit_3(tmp_path):
    status, out, err = cli("count", tmp_path / "missing.gdbm")
    assert (status, out) == (3, b"")
    assert err.startswith("brimbal: [Errno 2] No such file or directory (check the name")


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
    status, out, err = cli("load", dump, copy, "--json")
    assert (status, json.loads(out)) == (0, {"items": 3, "file": copy}), err
    # Into an existing file: made anew, as gdbm_load does; --update adds
    # to it, a key already there refused unless replaced.
    with brimbal.open(copy, "w") as db:
        db[b"stale"] = b"x"
    assert cli("load", tmp_path / "ascii.dump", copy)[0] == 0
    with brimbal.open(copy) as db, brimbal.open(store) as original:
        assert dict(db.items()) == dict(original.items())
    # The dump's mode, or with --no-meta the old file's, as gdbm_load -n.
    assert os.stat(copy).st_mode & 0o777 == os.stat(store).st_mode & 0o777
    os.chmod(copy, 0o604)
    assert cli("load", tmp_path / "ascii.dump", copy, "--no-meta")[0] == 0
    assert os.stat(copy).st_mode & 0o777 == 0o604
    with brimbal.open(copy, "w") as db:
        db[b"kept"] = b"x"
    # The refusal names the dump, the key and the file, a dump on the
    # standard input as such.
    for dump_arg, stdin, shown in [(tmp_path / "ascii.dump", b"", str(tmp_path / "ascii.dump")),
                                   ("-", (tmp_path / "ascii.dump").read_bytes(),
                                    "the standard input")]:
        status, _, err = cli("load", dump_arg, copy, "--update", stdin=stdin)
        assert status == 3 and err.startswith(f"brimbal: {shown}: item ") and "--replace" in err
        assert any(f"key {key!r} is already in {copy}, and nothing was stored" in err
                   for key in (b"alpha", b"beta", b"\x00\xff")), err
    assert cli("load", tmp_path / "ascii.dump", copy, "--replace")[0] == 0
    with brimbal.open(copy) as db, brimbal.open(store) as original:
        assert dict(db.items()) == {**dict(original.items()), b"kept": b"x"}
    (tmp_path / "bad.dump").write_bytes((tmp_path / "ascii.dump").read_bytes()[:-40])
    status, _, err = cli("load", tmp_path / "bad.dump", copy, "--replace")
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
        done = subprocess.run([*BRIMBAL, "load", "--update", dump, target], capture_output=True,
                              text=True, user="nobody")
        assert done.returncode == 0, done.stderr
        assert os.stat(target).st_mode & 0o777 == 0o666
        with brimbal.open(target) as db, brimbal.open(store) as original:
            assert dict(db.items()) == dict(original.items())
    finally:
        shutil.rmtree(shared)


# argv: the database.  Ctrl-C arrives while GDBM's rebuild runs (held
# pending until it has returned): the rebuild completes, and then the
# command ends as interrupted.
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


def test_ctrl_c_during_reorganize_exits_130_after_the_rebuild(store):
    with brimbal.open(store) as db:
        before = dict(db.items())
    done = subprocess.run([sys.executable, "-c", REORGANIZE_INTERRUPTED, store],
                          capture_output=True, text=True, timeout=hang_limit(60))
    assert (done.returncode, done.stdout, done.stderr) == (130, "", "brimbal: interrupted\n")
    with brimbal.open(store) as db:
        assert dict(db.items()) == before


def test_check_of_a_damaged_file_exits_1(looping):
    status, out, _ = cli("check", looping, "--json")
    assert status == 1 and json.loads(out)["sound"] is False


def _over(offset, data):
    def damage(path):
        with open(path, "r+b") as f:
            f.seek(offset)
            f.write(data)
    return damage


def _truncated(path):
    os.truncate(path, 600)


def _emptied(path):
    os.truncate(path, 0)


def _dumped(path):
    assert cli("dump", path, path + ".dump")[0] == 0
    os.replace(path + ".dump", path)


# Each: what is done to the file, the exit status of check, words of its
# message.  A file that GDBM refuses to open for a fault of its own has
# faults, as a check that opens it and finds some; a file that is no
# database yet, or a dump, is an error.
CHECK_REFUSALS = {
    "its first block lost": (_over(0, b"\0" * 512), 1, "starts with no GDBM header"),
    "its first block garbage": (_over(0, b"\xa5" * 512), 1, "--overwrite"),
    "its block size damaged": (_over(4, b"\0" * 508), 1, "Block size error"),
    "cut short in its directory": (_truncated, 1, "is damaged (Malformed database file header)"),
    "an empty file": (_emptied, 3, "is empty (0 bytes)"),
    "a dump": (_dumped, 3, "but a dump: `brimbal load` it"),
}


@pytest.mark.parametrize("damage, status, words", CHECK_REFUSALS.values(),
                         ids=CHECK_REFUSALS.keys())
def test_check_of_a_file_gdbm_refuses(store, damage, status, words):
    damage(store)
    for args in ([], ["--json"]):
        got, out, err = cli("check", store, *args)
        assert (got, out) == (status, b""), err
        assert err.startswith(f"brimbal: {store}") and words in err, err
        assert err.count("\n") == 1 and "Traceback" not in err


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
    status, shown = on_terminal("dump", filename, tmp_path / "tty.dump")
    assert status == 0
    assert b"dumping " in shown and b"8192 items of 10000 (81%)" in shown
    # load reads the whole dump first, and so knows its total.
    status, shown = on_terminal("load", tmp_path / "big.dump", tmp_path / "loaded.gdbm")
    assert status == 0
    assert b"loading " in shown and b"8192 items of 10000 (81%)" in shown


def on_terminal(*args):
    """Runs the command line with a pseudo-terminal as its standard error;
    returns its exit status and what it showed there."""
    import pty
    leader, follower = pty.openpty()
    done = subprocess.run([*BRIMBAL, *map(str, args)], stderr=follower, capture_output=False,
                          stdout=subprocess.DEVNULL)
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
    return done.returncode, shown


def test_console_script(store):
    script = shutil.which("brimbal", path=os.path.dirname(sys.executable))
    if script is None:
        pytest.skip("the brimbal script is not installed beside this interpreter")
    assert cli("get", store, "alpha", command=[script]) == (0, b"1\n", "")
    status, out, _ = cli("--help", command=[script])
    assert status == 0 and b"exit status: 0 success" in out


# Each: a key, and how the default output shows it on its line.
ESCAPED = {
    "plain": (b"plain", b"plain"),
    "utf-8": ("b\u00e9ta".encode(), "b\u00e9ta".encode()),
    "newline": (b"two\nlines", b"two\\nlines"),
    "tab and return": (b"a\tb\rc", b"a\\tb\\rc"),
    "terminal escape": (b"\x1b[31mred", b"\\x1b[31mred"),
    "backslash": (b"back\\slash", b"back\\\\slash"),
    "not utf-8": (b"\xff\x01", b"\\xff\\x01"),
    "right-to-left override": ("\u202eabc".encode(), b"\\u202eabc"),
}


@pytest.fixture
def odd_keys(tmp_path):
    filename = str(tmp_path / "odd.gdbm")
    with brimbal.open(filename, "n") as db:
        for key, _ in ESCAPED.values():
            db[key] = key + b"!"
    return filename


@pytest.mark.parametrize("key, shown", ESCAPED.values(), ids=ESCAPED.keys())
def test_keys_and_values_are_escaped_by_default(odd_keys, key, shown):
    lines = cli("keys", odd_keys)[1].split(b"\n")
    assert shown in lines and len(lines) == len(ESCAPED) + 1
    assert shown + b"\t" + shown + b"!" in cli("items", odd_keys)[1].split(b"\n")
    # A key given as it is, undecodable bytes included.
    assert cli("get", odd_keys, os.fsdecode(key))[1] == shown + b"!\n"


def test_raw_null_and_json_give_the_bytes_back(odd_keys):
    keys = sorted(key for key, _ in ESCAPED.values())
    assert sorted(cli("keys", odd_keys, "-0")[1].split(b"\0")[:-1]) == keys
    fields = cli("items", odd_keys, "--null")[1].split(b"\0")[:-1]
    assert dict(zip(fields[::2], fields[1::2])) == {key: key + b"!" for key in keys}
    assert cli("get", odd_keys, "two\nlines", "--raw")[1] == b"two\nlines!"

    def decoded(text, encoding):
        return text.encode() if encoding == "utf-8" else base64.b64decode(text)

    status, out, _ = cli("items", odd_keys, "--json")
    records = json.loads(out.decode("ascii"))
    assert status == 0 and {r["key_encoding"] for r in records} == {"utf-8", "base64"}
    assert {decoded(r["key"], r["key_encoding"]): decoded(r["value"], r["value_encoding"])
            for r in records} == {key: key + b"!" for key in keys}


def test_json_of_an_empty_database(path):
    brimbal.open(path, "n").close()
    for command in ("keys", "items"):
        assert cli(command, path, "--json")[1] == b"[]\n"


@pytest.fixture
def big(tmp_path):
    """A database larger than any pipe's buffer can take at once."""
    filename = str(tmp_path / "big.gdbm")
    with brimbal.open(filename, "n") as db:
        db.update((b"key%d" % i, b"v" * 20) for i in range(20000))
    return filename


CLOSED_PIPE = {
    "keys": ["keys"],
    "keys json": ["keys", "--json"],
    "items": ["items"],
    "get": ["get", "key7"],
    "count": ["count"],
    "info": ["info"],
    "check": ["check"],
    "dump to stdout": ["dump", "-"],
}


@pytest.mark.parametrize("args", CLOSED_PIPE.values(), ids=CLOSED_PIPE.keys())
def test_a_closed_pipe_ends_quietly(big, args):
    reader, writer = os.pipe()
    os.close(reader)
    try:
        done = subprocess.run([*BRIMBAL, args[0], big, *args[1:]], stdout=writer,
                              stderr=subprocess.PIPE)
    finally:
        os.close(writer)
    assert (done.returncode, done.stderr) == (141, b"")


def test_load_takes_the_dump_first_and_its_file_by_default(store, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    dump = tmp_path / "store.dump"
    assert cli("dump", store, dump)[0] == 0
    os.rename(store, store + ".old")
    # The ASCII dump names the file; a binary one does not.
    status, out, err = cli("load", dump, "--json")
    assert (status, json.loads(out)) == (0, {"items": 3, "file": store}), err
    assert cli("dump", store, tmp_path / "b.dump", "--format", "binary")[0] == 0
    status, _, err = cli("load", tmp_path / "b.dump")
    assert status == 2 and "give FILE" in err
    # From the standard input.
    status, _, err = cli("load", "-", "piped.gdbm", stdin=dump.read_bytes())
    assert status == 0, err
    with brimbal.open("piped.gdbm") as db, brimbal.open(store) as original:
        assert dict(db.items()) == dict(original.items())


def test_writing_options_of_a_new_file(store, tmp_path):
    new = tmp_path / "new.gdbm"
    assert cli("set", new, "k", "v", "--create", "--block-size", "1024", "--mode", "640")[0] == 0
    assert os.stat(new).st_mode & 0o777 == 0o640
    with brimbal.open(new) as db:
        assert db.block_size == 1024
    dump = tmp_path / "store.dump"
    cli("dump", store, dump)
    loaded = tmp_path / "loaded.gdbm"
    status, _, err = cli("load", dump, loaded, "--mode", "600", "--block-size", "2048")
    assert status == 0, err
    assert os.stat(loaded).st_mode & 0o777 == 0o600
    with brimbal.open(loaded) as db:
        assert db.block_size == 2048 and len(db) == 3
    # On an existing file they would change nothing: refused.
    assert cli("load", dump, loaded, "--replace", "--mode", "644")[0] == 2
    if os.getuid() == 0:
        owned = tmp_path / "owned.gdbm"
        assert cli("load", dump, owned, "--owner", "nobody:nogroup")[0] == 0
        assert (os.stat(owned).st_uid, os.stat(owned).st_gid) == (65534, 65534)


def test_recover_of_a_sound_file_has_nothing_to_do(store):
    status, out, err = cli("recover", store)
    assert status == 0 and b"nothing to recover" in out and b"--force" in out, err
    assert json.loads(cli("recover", store, "--json")[1]) == {"recovered": False,
                                                               "needs_recovery": False}


def waited_for(release, args, waiting_child):
    """Runs the command line in a child that tells of the locks kept from it,
    and calls release() once one has been: (exit status, stdout, stderr)."""
    command = waiting_child([*BRIMBAL, *map(str, args)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        refused = command.refused()
    finally:
        release()
    out, err = command.communicate(timeout=hang_limit(120))
    assert refused, err.decode()
    return command.returncode, out, err.decode()


@pytest.mark.parametrize("args", [["check", "FILE"], ["load", "DUMP", "FILE"]],
                         ids=["check", "load over the file"])
def test_every_command_that_opens_a_file_waits(store, tmp_path, args, waiting_child):
    dump = str(tmp_path / "store.dump")
    assert cli("dump", store, dump)[0] == 0
    args = [store if a == "FILE" else dump if a == "DUMP" else a for a in args]
    holder = brimbal.open(store, "w")
    holder[b"while held"] = b"1"
    # Refused while held; with --wait, the holder lets go only once the
    # command has been refused the lock, so that the command waits for it
    # however fast or slow its start.
    status, _, err = cli(*args)
    assert status == 3 and "locked" in err and store in err and "--wait" in err
    status, out, err = waited_for(holder.close, [*args, "--wait", hang_limit(10)],
                                  waiting_child)
    assert status == 0, err
    with brimbal.open(store) as db:
        # A load waited for the writer, then made the file anew from the dump.
        assert (b"while held" in db) == (args[0] != "load")
    for command in ("info", "count", "keys", "items", "check", "recover", "restore",
                    "reorganize", "dump", "set", "delete", "get"):
        assert "--wait" in cli(command, "--help")[1].decode(), command


def test_each_command_help_shows_its_own_options():
    for command in ("info", "count", "check", "dump", "recover", "restore", "reorganize"):
        text = cli(command, "--help")[1].decode()
        assert "--encoding" not in text and "exit status: 0" not in text, command
    assert "--encoding" in cli("keys", "--help")[1].decode()
    assert "exit status: 0 success" in cli("--help")[1].decode()


# Each: arguments (FILE for a database, DIR for a folder), and the exit status.
ODD_INPUTS = {
    "a folder as the file": (["info", "DIR"], 3),
    "an empty name": (["count", ""], 3),
    "dump into a missing folder": (["dump", "FILE", "DIR/no/such/x.dump"], 3),
    "an empty dump": (["load", "/dev/null", "DIR/x.gdbm"], 3),
    "a folder as the dump": (["load", "DIR", "DIR/x.gdbm"], 3),
    "a missing dump": (["load", "DIR/missing.dump", "DIR/x.gdbm"], 3),
    "nan seconds": (["get", "FILE", "k", "--wait", "nan"], 2),
    "recover a missing file": (["recover", "DIR/missing.gdbm"], 3),
    "restore a folder": (["restore", "DIR"], 3),
}


@pytest.mark.parametrize("args, status", ODD_INPUTS.values(), ids=ODD_INPUTS.keys())
def test_no_input_ends_in_a_traceback(store, tmp_path, args, status):
    args = [a.replace("FILE", store).replace("DIR", str(tmp_path)) for a in args]
    got, out, err = cli(*args)
    assert (got, out) == (status, b"") and err.startswith(("brimbal", "usage")), err
    assert "Traceback" not in err


def shell_cli(args, stdout="pipe", stdin=b""):
    """Runs the command line with its standard output closed ("closed"),
    full ("full", /dev/full) or open for reading only ("read-only"), and its
    standard input the bytes given, closed ("closed") or open for writing
    only ("write-only"); returns (status, stderr text)."""
    redirect = {"pipe": "", "closed": " >&-", "full": " >/dev/full",
                "read-only": " 1</dev/null"}[stdout]
    redirect += {"closed": " <&-", "write-only": " 0>/dev/null"}.get(stdin, "")
    done = subprocess.run(["sh", "-c", 'exec "$@"' + redirect, "sh", *BRIMBAL, *args],
                          input=stdin if isinstance(stdin, bytes) else b"",
                          capture_output=True)
    return done.returncode, done.stderr.decode()


# Each: arguments (DB a database, DUMP a dump of it, TEXT a file that is
# neither, MISSING and NODIR/x names of no file), the standard output and
# input, exit status, words of the message, and the file it must name.
COMMAND_CASES = {
    **{f"{args[0]} of a missing file": (args, "pipe", b"", 3, "check the name", "MISSING")
       for args in (["info", "MISSING"], ["check", "MISSING"], ["count", "MISSING"],
                    ["keys", "MISSING"], ["items", "MISSING"], ["get", "MISSING", "k"],
                    ["set", "MISSING", "k", "v"], ["delete", "MISSING", "k"],
                    ["dump", "MISSING", "DUMP"], ["recover", "MISSING"],
                    ["reorganize", "MISSING"])},
    "restore of a missing file": (["restore", "MISSING"], "pipe", b"", 3,
                                  "nor a snapshot of it to restore", "MISSING"),
    **{f"{args[0]} of a file that is no database": (args, "pipe", b"", 3,
                                                    "is not a GDBM database", "TEXT")
       for args in (["count", "TEXT"], ["keys", "TEXT"], ["set", "TEXT", "k", "v"],
                    ["dump", "TEXT", "-"], ["recover", "TEXT"], ["reorganize", "TEXT"])},
    "dump into a missing folder": (["dump", "DB", "NODIR/x"], "pipe", b"", 3,
                                   "No such file", "NODIR/x"),
    "load of a missing dump": (["load", "MISSING", "NODIR/x"], "pipe", b"", 3,
                               "no such dump", "MISSING"),
    "load of a file that is no dump": (["load", "TEXT", "NODIR/x"], "pipe", b"", 3,
                                       "not a GDBM dump", "TEXT"),
    "load over a file that is no database": (["load", "DUMP", "TEXT"], "pipe", b"", 3,
                                             "--overwrite", "TEXT"),
    "load of nonsense from the standard input": (["load", "-", "NEW"], "pipe", b"garbage", 3,
                                                 "the standard input", "the standard input"),
    **{f"{args[0]} to a closed output": (args, "closed", b"", 3,
                                         "the standard output is closed", "")
       for args in (["keys", "DB"], ["items", "DB", "--json"], ["get", "DB", "alpha"],
                    ["count", "DB"], ["info", "DB"], ["check", "DB"], ["dump", "DB"])},
    **{f"{args[0]} to a full output": (args, "full", b"", 3,
                                       "cannot write to the standard output", "")
       for args in (["keys", "DB"], ["count", "DB", "--json"], ["dump", "DB", "-"])},
    **{f"{args[0]} to a read-only output": (args, "read-only", b"", 3,
                                            "cannot write to the standard output", "")
       for args in (["keys", "DB"], ["info", "DB", "--json"], ["dump", "DB"])},
    "load from a closed input": (["load", "-", "NEW"], "pipe", "closed", 3,
                                 "the standard input is closed", ""),
    "load from a write-only input": (["load", "-", "NEW"], "pipe", "write-only", 3,
                                     "cannot read the dump from the standard input", ""),
    "count of an empty file": (["count", "EMPTY"], "pipe", b"", 3,
                               "is empty (0 bytes), not a GDBM database", "EMPTY"),
    "set with its output closed": (["set", "DB", "k", "v"], "closed", "closed", 0, "", ""),
    "load with the database first": (["load", "DB", "DUMP"], "pipe", b"", 2,
                                     "the order is `brimbal load DUMP [FILE]`", "DB"),
    "load with the database first, the second missing": (
        ["load", "DB", "MISSING"], "pipe", b"", 2, "not a dump", "DB"),
    "a wait below zero": (["get", "DB", "alpha", "--wait", "-1"], "pipe", b"", 2,
                          "not a number of seconds: '-1'", ""),
    "the file before the command": (["DB", "count"], "pipe", b"", 2,
                                    "the command comes first", ""),
    "a mode of crash tolerance that is none": (["set", "DB", "--crash-tolerance=bogus", "k",
                                                "v"], "pipe", b"", 2,
                                               "not a mode of crash tolerance", "bogus"),
    "crash tolerance by copy before the key": (["set", "DB", "--crash-tolerance=copy", "k",
                                                "v"], "pipe", b"", 0, "", ""),
}


@pytest.fixture
def files(store, tmp_path):
    """The names the cases above stand for."""
    dump = str(tmp_path / "store.dump")
    assert cli("dump", store, dump)[0] == 0
    text = tmp_path / "notes.txt"
    text.write_text("not a database, nor a dump\n" * 10)
    (tmp_path / "empty.gdbm").touch()
    return {"EMPTY": str(tmp_path / "empty.gdbm"), "DB": store, "DUMP": dump, "TEXT": str(text), "NEW": str(tmp_path / "new.gdbm"),
            "MISSING": str(tmp_path / "missing"), "NODIR": str(tmp_path / "no" / "dir")}


@pytest.mark.parametrize("args, stdout, stdin, status, words, named",
                         COMMAND_CASES.values(), ids=COMMAND_CASES.keys())
def test_every_command_names_the_file_and_a_next_step(files, args, stdout, stdin, status,
                                                      words, named):
    def named_file(word):
        for name, file in files.items():
            word = word.replace(name, file) if word.startswith(name) else word
        return word

    got, err = shell_cli([named_file(a) for a in args], stdout, stdin)
    assert got == status, err
    assert words in err and named_file(named) in err
    assert "Traceback" not in err and "Exception ignored" not in err
    assert "/tmp/brimbal-" not in err
    assert not os.path.exists(files["NEW"])


def test_recover_rebuilds_what_the_python_call_rebuilds(damaged_file, tmp_path):
    twin = str(tmp_path / "twin.gdbm")
    shutil.copyfile(damaged_file, twin)
    status, out, _ = cli("check", damaged_file)
    assert status == 1 and b"brimbal recover" in out
    expected = brimbal.recover(twin)
    status, out, err = cli("recover", damaged_file, "--json")
    assert status == 0, err
    assert json.loads(out) == {"recovered": True, **dataclasses.asdict(expected)}
    assert expected.recovered_keys > 0
    with brimbal.open(damaged_file) as db, brimbal.open(twin) as rebuilt:
        assert dict(db.items()) == dict(rebuilt.items())


# argv: the database.  A crash-tolerant writer (snapshots by copy, so on
# any file system) killed after its sync, its later store never synced.
KILLED_AFTER_SYNC = r'''
import os, signal, sys, brimbal
db = brimbal.open(sys.argv[1], "c", crash_tolerance="copy")
db[b"key"] = b"synced"
db.sync()
db[b"key"] = b"never synced"
os.kill(os.getpid(), signal.SIGKILL)
'''


def test_restore_waits_for_a_reader_with_wait(path, waiting_child):
    done = subprocess.run([sys.executable, "-c", KILLED_AFTER_SYNC, path],
                          timeout=hang_limit(60))
    assert done.returncode == -9
    reader = brimbal.open(path, "r")
    try:
        status, _, err = cli("restore", path)
        assert status == 3 and "open in another process" in err and "--wait SECONDS" in err
        # The reader closes once restore has been refused the file: it waits.
        status, out, err = waited_for(reader.close, ["restore", path, "--wait", hang_limit(30)],
                                      waiting_child)
    finally:
        reader.close()
    assert status == 0 and b"restored from" in out, err
    assert cli("get", path, "key") == (0, b"synced\n", "")


def test_gdbm_dump_habits(store, tmp_path):
    # dump with no OUTPUT writes to the standard output, as gdbm_dump does.
    status, out, _ = cli("dump", store)
    assert status == 0 and out.startswith(b"# GDBM dump file created by")
    status, out, _ = cli("--version")
    major, minor, _ = _brimbal._GDBM_VERSION
    assert status == 0 and f"(GDBM {major}.{minor}.".encode() in out
    # A bare --crash-tolerance takes no word after it for its mode.
    status, _, err = cli("reorganize", "--crash-tolerance", store)
    assert "required" not in err and (status == 0 or "reflink" in err), err
    status, _, err = cli("set", store, "--crash-tolerance", "key", "value")
    assert "required" not in err and (status == 0 or "reflink" in err), err
    # Where it has no reflink copies, the way out is told as an option.
    assert status == 0 or ("--crash-tolerance=copy makes" in err
                           and "crash_tolerance=" not in err), err


# Each: arguments, and the exit status with no standard error to write to.
NO_ERROR_OUTPUT = {
    "dump": (["dump", "DB", "NEW"], 0),
    "check": (["check", "DB"], 0),
    "load": (["load", "DUMP", "NEW"], 0),
    "a missing file": (["count", "MISSING"], 3),
    "a usage error": (["count"], 2),
}


@pytest.mark.parametrize("args, status", NO_ERROR_OUTPUT.values(), ids=NO_ERROR_OUTPUT.keys())
def test_a_closed_standard_error_changes_no_status(files, args, status):
    args = [files.get(a, a) for a in args]
    done = subprocess.run(["sh", "-c", 'exec "$@" 2>&-', "sh", *BRIMBAL, *args],
                          capture_output=True)
    assert (done.returncode, done.stderr) == (status, b"")


@pytest.mark.parametrize("args", [["set", "FILE", "k", "v"], ["delete", "FILE", "alpha"],
                                  ["reorganize", "FILE"], ["recover", "FILE", "--force"]],
                         ids=lambda args: args[0])
def test_a_file_this_user_may_not_write_is_not_called_locked(shared_root, args):
    from conftest import run_as
    store = os.path.join(shared_root, "store.gdbm")
    with brimbal.open(store, "c") as db:
        db[b"alpha"] = b"1"
    os.chmod(store, 0o444)
    status, _, err = run_as(4242, lambda: cli(*[store if a == "FILE" else a for a in args]))
    assert status == 3 and "Permission denied: this user may not write the file" in err, err
    assert "locked" not in err and "--wait" not in err


def test_reads_of_a_file_that_awaits_restore_say_so(path):
    # The killed writer synced "synced", then stored "never synced".
    done = subprocess.run([sys.executable, "-c", KILLED_AFTER_SYNC, path],
                          timeout=hang_limit(60))
    assert done.returncode == -9
    for command in (["get", path, "key"], ["count", path], ["keys", path], ["items", path]):
        status, out, err = cli(*command)
        assert status == 0 and "awaits restore" in err and "--snapshot" in err, err
    assert cli("get", path, "key") [1] == b"never synced\n"
    assert cli("get", path, "key", "--snapshot") == (0, b"synced\n", "")


def test_a_lock_of_a_crash_tolerant_writer_points_to_snapshot(path):
    with brimbal.open(path, "c", crash_tolerance="copy") as db:
        db[b"key"] = b"committed"
        db.sync()
        status, _, err = cli("get", path, "key")
        assert status == 3 and "locked by another open" in err and "--snapshot" in err, err
        assert cli("get", path, "key", "--snapshot") == (0, b"committed\n", "")
        # A command with no --snapshot of its own is not sent to it.
        assert "--snapshot" not in cli("set", path, "key", "v")[2]


def test_set_takes_its_value_from_the_standard_input(store):
    assert cli("set", store, "piped", "-", stdin=b"line one\nline \x00two") == (0, b"", "")
    assert cli("get", store, "piped", "--raw")[1] == b"line one\nline \x00two"
    assert cli("set", store, "6b", "-", "-e", "hex", stdin=b"00ff\n")[0] == 0
    assert cli("get", store, "k", "--raw")[1] == b"\x00\xff"


def test_info_prints_no_empty_fields(store):
    status, out, _ = cli("info", store)
    assert status == 0 and b"pending_snapshots" not in out
    assert all(not line.endswith(b": ") for line in out.splitlines())


GUIDE = pathlib.Path(__file__).resolve().parent.parent / "docs" / "guide" / "cli.rst"


def test_the_guide_shows_what_the_commands_print(tmp_path):
    # Each "$ " line of the guide's console blocks runs in one folder, in
    # order; what follows it up to the next is what it prints, the standard
    # output and error together, with "(exit status N)" where N is not 0.
    bin_folder = tmp_path / "bin"
    bin_folder.mkdir()
    script = bin_folder / "brimbal"
    script.write_text(f'#!/bin/sh\nexec {shlex.quote(sys.executable)} -m brimbal "$@"\n')
    script.chmod(0o755)
    env = {**os.environ, "PATH": f"{bin_folder}{os.pathsep}{os.environ['PATH']}"}
    checker = doctest.OutputChecker()
    blocks = re.findall(r"^\.\. code-block:: console\n\n((?:   .*\n|\n)+)", GUIDE.read_text(),
                        re.M)
    sessions = [line[3:] for block in blocks for line in block.rstrip("\n").split("\n")]
    commands = []
    for line in sessions:
        if line.startswith("$ "):
            commands.append((line[2:], []))
        else:
            commands[-1][1].append(line)
    assert len(commands) > 5
    for command, expected in commands:
        done = subprocess.run(["sh", "-c", command], cwd=tmp_path, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=hang_limit(60))
        shown = done.stdout + (f"(exit status {done.returncode})\n" if done.returncode else "")
        want = "".join(line + "\n" for line in expected)
        assert checker.check_output(want, shown, doctest.ELLIPSIS), (command, shown)


def test_reorganize_says_when_the_file_came_out_larger(path):
    with brimbal.open(path, "n") as db:
        db.update({b"key%d" % i: b"v" * 100 for i in range(2000)})
    status, out, _ = cli("reorganize", path)
    before, after = map(int, re.findall(rb"(\d+) bytes before, (\d+) after", out)[0])
    assert status == 0 and after > before and b"larger: GDBM's rebuild" in out, out
    # One with room to give back says nothing more.
    with brimbal.open(path, "w") as db:
        for i in range(0, 2000, 2):
            del db[b"key%d" % i]
    status, out, _ = cli("reorganize", path)
    assert status == 0 and b"larger" not in out, out
