"""Errors of the package and the command line: each names the file, says what
is wrong and what to do next, and keeps its errno."""

import errno
import os
import subprocess
import sys

import pytest

import _brimbal
import brimbal

BRIMBAL = [sys.executable, "-m", "brimbal"]


def text_file(path):
    with open(path, "w") as f:
        f.write("not a database\n" * 100)


def random_bytes(path):
    with open(path, "wb") as f:
        f.write(bytes(range(256)) * 40)


def database(path):
    with brimbal.open(path, "n") as db:
        db["k"] = "v"


def locked(path):
    with brimbal.open(path, "w"):
        brimbal.open(path)


def dump_onto(path):
    with brimbal.open(path) as db:
        db.dump(path)


def load_onto(path):
    with brimbal.open(path) as db:
        db.dump(path + ".dump")
    brimbal.load(path + ".dump", path)


def reader_does(change):
    def call(path):
        with brimbal.open(path) as db:
            change(db)
    return call


# Each: how the file is made, what is done with it, the errno kept, and the
# words the message must hold beside the file's name.
PACKAGE = {
    "text file": (text_file, lambda p: brimbal.open(p), None,
                  ["is not a GDBM database", "brimbal.load()"]),
    "random bytes": (random_bytes, lambda p: brimbal.open(p, "w"), None,
                     ["is not a GDBM database", "brimbal.load()"]),
    "text file with options": (text_file, lambda p: brimbal.open(p, cache_size=8), None,
                               ["is not a GDBM database"]),
    "locked": (database, locked, errno.EAGAIN,
               ["locked by another open", "lock_timeout=SECONDS"]),
    "missing": (lambda p: None, lambda p: brimbal.open(p, "w"), errno.ENOENT,
                ["No such file", "flags 'c'"]),
    "dump onto a file": (database, dump_onto, errno.EEXIST, ["exists", "overwrite=True"]),
    "load onto a file": (database, load_onto, errno.EEXIST, ["exists", "overwrite=True"]),
    "clear a reader": (database, reader_does(lambda db: db.clear()), None,
                       ["open for reading only", "open it with 'w'"]),
    "store in a reader": (database, reader_does(lambda db: db.update(k="w")), None,
                          ["open for reading only", "open it with 'w'"]),
    "delete in a reader": (database, reader_does(lambda db: db.pop("k")), None,
                           ["open for reading only", "open it with 'w'"]),
    "numsync on a reader": (database, lambda p: brimbal.open(p, numsync=True), None,
                            ["standard format", "a reader cannot", "open it with 'w'"]),
}


@pytest.mark.parametrize("make, call, code, words", PACKAGE.values(), ids=PACKAGE.keys())
def test_package_errors_name_file_and_next_step(path, make, call, code, words):
    make(path)
    with pytest.raises(brimbal.error) as info:
        call(path)
    assert info.value.errno == code
    # A system error keeps its errno and names the file as OSError does.
    assert info.value.filename == (path if code is not None else None)
    for word in [path, *words]:
        assert word in str(info.value)


def test_a_damaged_file_points_to_check_and_recover(damaged_file):
    with brimbal.open(damaged_file) as db:
        with pytest.raises(brimbal.error) as info:
            list(db)
    assert info.value.errno is None
    for word in [damaged_file, "is damaged", "brimbal.check()", "brimbal.recover()"]:
        assert word in str(info.value)


def test_a_wrong_argument_says_what_is_taken():
    with pytest.raises(TypeError, match="must be a path .* not NoneType"):
        brimbal.open(None)


# Each: key, value, and the message of the store.
WRONG_ITEMS = {
    "value": (b"k", 3, "a value must be bytes, a bytes-like object or str, not 'int'"),
    "key": (3, b"v", "a key must be bytes, a bytes-like object or str, not 'int'"),
    "both": (None, 3.5, "a key must be bytes, a bytes-like object or str, not 'NoneType'"),
}


@pytest.mark.parametrize("key, value, message", WRONG_ITEMS.values(), ids=WRONG_ITEMS.keys())
def test_a_store_names_the_item_it_refuses(database, key, value, message):
    with pytest.raises(TypeError) as info:
        database[key] = value
    assert str(info.value) == message
    assert len(database) == 0


def test_a_flag_string_says_what_it_may_hold(path):
    with pytest.raises(brimbal.error) as info:
        brimbal.open(path, "rw")
    assert str(info.value).startswith("Flag 'w' is not supported. (flags 'rw': one of 'r', 'w'")
    assert not os.path.exists(path)


def cli(*args):
    done = subprocess.run([*BRIMBAL, *map(str, args)], capture_output=True, text=True)
    return done.returncode, done.stderr


# Each: how the file is made, the command's arguments (FILE for the file),
# and the words of its message.
COMMAND_LINE = {
    "text file": (text_file, ["info", "FILE"], ["is not a GDBM database", "brimbal load"]),
    "swapped load arguments": (database, ["load", "FILE", "new.gdbm"],
                               ["is a GDBM database, not a dump", "brimbal load DUMP [FILE]"]),
    "missing": (lambda p: None, ["count", "FILE"], ["No such file", "brimbal set --create"]),
    "dump onto a file": (database, ["dump", "FILE", "FILE"], ["exists", "--overwrite"]),
}


@pytest.mark.parametrize("make, args, words", COMMAND_LINE.values(), ids=COMMAND_LINE.keys())
def test_command_line_errors_name_file_and_next_step(path, make, args, words):
    make(path)
    status, err = cli(*[path if a == "FILE" else a for a in args])
    assert status in (2, 3) and "Traceback" not in err
    for word in [path, *words]:
        assert word in err


def test_command_line_on_a_locked_file(path):
    database(path)
    with brimbal.open(path, "w"):
        status, err = cli("keys", path)
    assert status == 3 and path in err and "locked" in err and "--wait SECONDS" in err


def test_command_line_on_a_damaged_file(damaged_file):
    status, err = cli("keys", damaged_file)
    assert status == 3 and "is damaged" in err
    assert f"brimbal check {damaged_file}" in err and f"brimbal recover {damaged_file}" in err


def test_command_line_on_a_dump_with_a_bad_mode(path, tmp_path):
    database(path)
    dump = tmp_path / "bad.dump"
    brimbal.open(path).dump(dump)
    dump.write_bytes(dump.read_bytes().replace(b"mode=", b"mode=9x", 1))
    status, err = cli("load", dump, tmp_path / "new.gdbm")
    assert status == 3 and "Traceback" not in err and "no octal number" in err
    assert not (tmp_path / "new.gdbm").exists()


@pytest.fixture
def unwritable_folder(tmp_path):
    """A folder that the user nobody cannot write, with a database nobody can."""
    if os.getuid() != 0:
        pytest.skip("needs root to run a command as another user")
    folder = tmp_path / "locked-folder"
    folder.mkdir()
    database(str(folder / "db.gdbm"))
    os.chmod(folder / "db.gdbm", 0o666)
    for parent in [folder, *folder.parents]:
        os.chmod(parent, os.stat(parent).st_mode | 0o005)
    return folder


@pytest.mark.parametrize("command", ["reorganize", "recover"])
def test_a_folder_that_refuses_a_new_file(unwritable_folder, command):
    done = subprocess.run([*BRIMBAL, command, str(unwritable_folder / "db.gdbm"), "--force"
                           if command == "recover" else "--json"],
                          capture_output=True, text=True, user=65534, group=65534,
                          extra_groups=[])
    assert done.returncode == 3, done.stderr
    assert f"cannot create a file in {unwritable_folder}" in done.stderr
    assert "make the folder writable" in done.stderr


def test_explain_tells_a_brimbal_error_as_the_package_does(path, tmp_path):
    # An open by _brimbal itself raises GDBM's bare reason; explain() gives
    # it the package's words, and leaves an error it cannot place as it is.
    with pytest.raises(brimbal.error) as info:
        _brimbal.open(path, "r")
    explained = brimbal.explain(info.value, path)
    assert explained.errno == errno.ENOENT and "flags 'c'" in str(explained)
    unrelated = brimbal.error("something else")
    assert brimbal.explain(unrelated, path) is unrelated


@pytest.mark.parametrize("item", [bytearray(b"x"), memoryview(b"x")], ids=type)
def test_a_buffer_whose_bytes_may_change_is_named_as_the_value_it_is(path, item):
    with brimbal.open(path, "c") as db:
        with pytest.raises(TypeError, match=r"^a value must be bytes, a read-only bytes-like "
                           rf"object or str, not '{type(item).__name__}'.*bytes\(value\)"):
            db[b"k"] = item
        with pytest.raises(TypeError, match=r"^a key must be .*bytes\(key\)"):
            db[item] = b"v"
        assert b"k" not in db


def test_an_empty_file_is_told_as_such(path):
    open(path, "wb").close()
    with pytest.raises(brimbal.error, match=r"is empty \(0 bytes\), not a GDBM database yet: "
                       r"an open with 'w' or 'c' makes one in it"):
        brimbal.open(path)


def test_a_failed_open_shows_one_frame_of_the_package(tmp_path):
    import traceback
    with pytest.raises(brimbal.error) as raised:
        brimbal.open(str(tmp_path / "missing.gdbm"))
    frames = [f for f in traceback.extract_tb(raised.value.__traceback__)
              if f"{os.sep}brimbal{os.sep}" in f.filename]
    assert len(frames) == 1 and "open it with flags 'c'" in str(raised.value)


def test_the_package_has_its_version():
    import importlib.metadata
    assert brimbal.__version__ == importlib.metadata.version("brimbal")


def test_a_file_whose_header_is_damaged_is_not_sent_to_load_it_as_a_dump(path, tmp_path):
    with brimbal.open(path, "c") as db:
        db[b"k"] = b"v"
        db.dump(str(tmp_path / "kept.dump"))
    with open(path, "r+b") as f:
        f.write(b"\0" * 512)
    with pytest.raises(brimbal.error, match="starts with no GDBM header, nor a dump's") as raised:
        brimbal.open(path)
    assert "if it is a dump" not in str(raised.value)
    with pytest.raises(brimbal.error, match=r"is not a GDBM database \(.*\) but a dump"):
        brimbal.open(str(tmp_path / "kept.dump"))
    done = subprocess.run([sys.executable, "-m", "brimbal", "count", path],
                          capture_output=True, text=True)
    assert done.returncode == 3 and f"`brimbal load DUMP {path} --overwrite`" in done.stderr
