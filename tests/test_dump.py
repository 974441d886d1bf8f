"""Dump and load: GDBM's flat-file formats, both ways with GDBM's own tools."""

import errno
import os
import pwd
import shutil
import stat
import struct
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import brimbal
from conftest import exactly, hang_limit
from test_interop import ASCII_LOADABLE, BINARY_LOADABLE, ITEMS, TOOL_ENVIRONMENT, ascii_dump

GDBM_DUMP = shutil.which("gdbm_dump")
GDBM_LOAD = shutil.which("gdbm_load")
GDBMTOOL = shutil.which("gdbmtool")
needs_tools = pytest.mark.skipif(None in (GDBM_DUMP, GDBM_LOAD, GDBMTOOL),
                                 reason="GDBM's tools are not installed")
FORMATS = ["ascii", "binary"]


def run(*command):
    done = subprocess.run(command, capture_output=True, env=TOOL_ENVIRONMENT)
    assert (done.returncode, done.stderr) == (0, b""), command
    return done.stdout


def contents(filename):
    with brimbal.open(filename) as db:
        return dict(db.items())


@pytest.fixture
def source(tmp_path):
    """A closed database file holding ITEMS: binary keys, NUL bytes, an empty
    key, an empty value, a 105,000-byte value."""
    filename = str(tmp_path / "source.gdbm")
    with brimbal.open(filename, "n") as db:
        db.update(ITEMS)
    return filename


def write_dump(source, dump, dump_format, writer):
    """Dumps source to dump with the module, gdbm_dump or gdbmtool's export."""
    if writer == "module":
        with brimbal.open(source) as db:
            assert db.dump(dump, format=dump_format) == len(ITEMS)
    elif writer == "gdbm_dump":
        run(GDBM_DUMP, f"--format={dump_format}", source, dump)
    else:
        run(GDBMTOOL, "--norc", "--quiet", "--read-only", source, "export", dump, dump_format)


@pytest.mark.parametrize("dump_format", FORMATS)
@pytest.mark.parametrize("writer", [
    "module", pytest.param("gdbm_dump", marks=needs_tools),
    pytest.param("gdbmtool", marks=needs_tools)])
def test_module_loads_every_item(source, tmp_path, writer, dump_format):
    dump = str(tmp_path / "items.dump")
    write_dump(source, dump, dump_format, writer)
    with brimbal.open(str(tmp_path / "into.gdbm"), "n") as db:
        assert db.load(dump) == len(ITEMS)
        assert dict(db.items()) == ITEMS
    if dump_format == "ascii":
        # A new file from the dump alone, under the name it records.
        os.unlink(source)
        brimbal.load(dump).close()
        assert contents(source) == ITEMS


@needs_tools
@pytest.mark.parametrize("dump_format, loadable",
                         [("ascii", ASCII_LOADABLE), ("binary", BINARY_LOADABLE)], ids=FORMATS)
@pytest.mark.parametrize("loader", ["gdbm_load", "gdbmtool"])
def test_gdbm_loads_module_dump(tmp_path, loader, dump_format, loadable):
    # Only what GDBM's loader can read at all: no empty key, nor an empty
    # value in the ASCII format (see test_interop).
    source, dump, target = (str(tmp_path / name) for name in ("s.gdbm", "s.dump", "t.gdbm"))
    with brimbal.open(source, "n") as db:
        db.update(loadable)
        db.dump(dump, format=dump_format)
    os.unlink(source)
    if loader == "gdbm_load":
        run(GDBM_LOAD, dump, target)
    else:
        run(GDBMTOOL, "--norc", "--quiet", "--newdb", target, "import", dump)
        if dump_format == "ascii":
            # gdbmtool loads an ASCII dump into the file that it names.
            target = source
    assert contents(target) == loadable


@needs_tools
def test_module_dump_matches_gdbm_dump(source, tmp_path):
    # Byte for byte but the first line's date; binary but its version line.
    ours, theirs = str(tmp_path / "ours"), str(tmp_path / "theirs")
    for dump_format, skip in (("ascii", 1), ("binary", 0)):
        with brimbal.open(source) as db:
            db.dump(ours, format=dump_format, overwrite=True)
        run(GDBM_DUMP, f"--format={dump_format}", source, theirs)
        with open(ours, "rb") as a, open(theirs, "rb") as b:
            assert a.read().split(b"\n")[skip:] == b.read().split(b"\n")[skip:]
        os.unlink(theirs)


def test_ascii_dump_keeps_name_mode_owner_and_format(tmp_path):
    source = str(tmp_path / "meta.gdbm")
    with brimbal.open(source, "n", numsync=True) as db:
        db[b"k"] = b"v"
        db.dump(str(tmp_path / "meta.dump"))
    os.chmod(source, 0o640)
    owned = os.getuid() == 0
    if owned:
        os.chown(source, 4321, 4321)
    with brimbal.open(source) as db:
        db.dump(str(tmp_path / "meta.dump"), overwrite=True)
    os.unlink(source)

    with brimbal.load(str(tmp_path / "meta.dump")) as db:
        assert db.format == "numsync" and dict(db.items()) == {b"k": b"v"}
    st = os.stat(source)
    assert stat.S_IMODE(st.st_mode) == 0o640
    if owned:
        assert (st.st_uid, st.st_gid) == (4321, 4321)

    umask = os.umask(0o022)
    try:
        plain = str(tmp_path / "plain.gdbm")
        brimbal.load(str(tmp_path / "meta.dump"), plain, restore_mode=False,
                     restore_owner=False).close()
    finally:
        os.umask(umask)
    st = os.stat(plain)
    assert stat.S_IMODE(st.st_mode) == 0o644 and st.st_uid == os.getuid()

    # Into an open database, the metadata only when asked.
    with brimbal.open(plain, "w") as db:
        db.load(str(tmp_path / "meta.dump"), replace=True)
        assert stat.S_IMODE(os.stat(plain).st_mode) == 0o644
        db.load(str(tmp_path / "meta.dump"), replace=True, restore_mode=True, restore_owner=True)
    st = os.stat(plain)
    assert stat.S_IMODE(st.st_mode) == 0o640
    if owned:
        assert (st.st_uid, st.st_gid) == (4321, 4321)


def test_owner_is_restored_by_name_before_id(tmp_path):
    if os.getuid() != 0:
        pytest.skip("only root restores an owner")
    nobody = pwd.getpwnam("nobody")
    dump = tmp_path / "named.dump"
    text = ascii_dump({b"k": b"v"}, str(tmp_path / "named.gdbm"))
    dump.write_text(text.replace("#:format", "#:uid=999999,user=nobody,gid=0\n#:format"))
    brimbal.load(str(dump)).close()
    assert os.stat(tmp_path / "named.gdbm").st_uid == nobody.pw_uid


@pytest.fixture
def held(tmp_path):
    """A database holding two items that a failed load must leave alone."""
    with brimbal.open(str(tmp_path / "held.gdbm"), "n") as db:
        db.update({b"kept": b"1", b"also": b"2"})
        yield db


def good_ascii(target):
    return ascii_dump({b"first": b"1", b"second": b"x" * 200, b"": b""}, target)


def binary_length(size):
    """A length as gdbm_export writes it: htonl(size) in an unsigned long."""
    return struct.pack("L", int.from_bytes(size.to_bytes(4, "big"), sys.byteorder))


def good_binary():
    header = b"!\r\n! GDBM FLAT FILE DUMP -- THIS IS NOT A TEXT FILE\r\n! by the tests\r\n!\r\n"
    return header + b"".join(binary_length(len(d)) + d
                             for d in (b"first", b"1", b"second", b"x" * 200))


def cut(text, marker, keep=0):
    """text up to the end of the line holding marker, plus keep characters more."""
    at = text.index(marker)
    return text[:text.index("\n", at) + 1 + keep]


# Each: (the dump's bytes, made from a good one, and the start of the error
# message after the file name).
MALFORMED = {
    "empty file": (lambda a, b: b"", "line 1: empty file, not a GDBM dump"),
    "not a dump": (lambda a, b: b"key=value\n", "line 1: not a GDBM dump"),
    "ascii: no count line": (
        lambda a, b: a[:a.index("#:count")].encode(),
        "line 19: no #:count line: the dump is cut short (the dump is truncated)"),
    "ascii: cut after a key": (
        lambda a, b: cut(a, "Zmlyc3Q=").encode(), "line 8: value missing (the dump is truncated)"),
    "ascii: cut inside a Base64 line": (
        lambda a, b: cut(a, "#:len=200", 30).encode(),
        "line 13: Base64 data cut short (the dump is truncated)"),
    "ascii: cut between the lines of a datum": (
        lambda a, b: cut(a, "#:len=200", 77).encode(),
        "line 12: datum shorter than its #:len (the dump is truncated)"),
    "ascii: length too large": (
        lambda a, b: a.replace("#:len=6", "#:len=7").encode(), "line 10: datum shorter"),
    "ascii: length too small": (
        lambda a, b: a.replace("#:len=6", "#:len=3").encode(), "line 10: datum longer"),
    "ascii: length not a number": (
        lambda a, b: a.replace("#:len=6", "#:len=six").encode(), "line 10: malformed #: line"),
    "ascii: a parameter without a value": (
        lambda a, b: a.replace("#:len=6", "#:len").encode(), "line 10: malformed #: line"),
    "ascii: not Base64": (
        lambda a, b: a.replace("c2Vjb25k", "c2Vj*25k").encode(), "line 11: not a Base64 character"),
    "ascii: data after the padding": (
        lambda a, b: a.replace("Zmlyc3Q=", "Zmlyc3Q=AAAA").encode(),
        "line 7: Base64 data after its padding"),
    "ascii: lone padding": (
        lambda a, b: a.replace("Zmlyc3Q=", "Zmlyc3=Q").encode(), "line 7: bad Base64 padding"),
    "ascii: count too small": (
        lambda a, b: a.replace("#:count=3", "#:count=2").encode(),
        "line 19: #:count differs from the items read"),
    "ascii: data after the count": (
        lambda a, b: (a + "#:len=1\nAA==\n").encode(), "line 21: data after the #:count line"),
    "ascii: a key without a value": (
        lambda a, b: a.replace("#:len=0\n#:len=0\n", "#:len=0\n").encode(),
        "line 18: key without a value"),
    "ascii: Base64 before any length": (
        lambda a, b: a.replace("# End of header\n", "# End of header\nAAAA\n").encode(),
        "line 6: Base64 data before the first #:len line"),
    "binary: header cut short": (lambda a, b: b[:30], "offset 30: truncated header"),
    "binary: cut inside a length": (
        lambda a, b: b[:-204], "offset 108: length cut short (the dump is truncated)"),
    "binary: cut inside a datum": (
        lambda a, b: b[:-1], "offset 108: datum cut short (the dump is truncated)"),
    "binary: key without a value": (
        lambda a, b: b[:-208], "offset 108: value missing (the dump is truncated)"),
    "binary: length over INT_MAX": (
        lambda a, b: b[:-208] + binary_length(2**31) + b[-200:],
        "offset 108: length over the largest GDBM can store"),
}


@pytest.mark.parametrize("make, message", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_dump_changes_nothing(held, tmp_path, make, message):
    dump = tmp_path / "bad.dump"
    target = str(tmp_path / "new.gdbm")
    dump.write_bytes(make(good_ascii(target), good_binary()))
    pattern = "^" + exactly(f"{dump}: {message}")[1:].removesuffix("$")
    with pytest.raises(brimbal.error, match=pattern):
        held.load(str(dump), replace=True)
    assert dict(held.items()) == {b"kept": b"1", b"also": b"2"}
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(brimbal.error, match=pattern):
        brimbal.load(str(dump), target)
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("dump_format", FORMATS)
def test_good_dumps_of_the_malformed_table_load(tmp_path, dump_format):
    # The table's faults are the only thing wrong with its dumps.
    dump = tmp_path / "good.dump"
    target = str(tmp_path / "new.gdbm")
    dump.write_bytes(good_ascii(target).encode() if dump_format == "ascii" else good_binary())
    with brimbal.load(str(dump), target) as db:
        assert dict(db.items()) == {b"first": b"1", b"second": b"x" * 200,
                                    **({b"": b""} if dump_format == "ascii" else {})}


def test_keys_present_are_refused_or_replaced(held, tmp_path):
    dump = str(tmp_path / "kept.dump")
    (tmp_path / "kept.dump").write_text(ascii_dump({b"new": b"n", b"kept": b"changed"}, "x"))
    with pytest.raises(brimbal.error, match=exactly(
            f"{dump}: item 2: key b'kept' is already in {held.filename}")):
        held.load(dump)
    assert dict(held.items()) == {b"kept": b"1", b"also": b"2"}
    assert held.load(dump, replace=True) == 2
    assert dict(held.items()) == {b"kept": b"changed", b"also": b"2", b"new": b"n"}


def test_refusals_name_the_database_and_the_key(held, tmp_path):
    # A long key is shown cut, so that the message stays one line.
    dump = str(tmp_path / "long.dump")
    held[b"k" * 100] = b"1"
    (tmp_path / "long.dump").write_text(ascii_dump({b"k" * 100: b"2"}, "x"))
    with pytest.raises(brimbal.error, match=exactly(
            f"{dump}: item 1: key {b'k' * 64!r}... is already in {held.filename}")):
        held.load(dump)
    # A reader's: GDBM's own words, told of the file and what to do.
    filename = held.filename
    held.close()
    with brimbal.open(filename, "r") as reader:
        with pytest.raises(brimbal.error, match=exactly(
                f"{filename} is open for reading only, so it cannot load "
                "(Reader can't store): open it with 'w'")):
            reader.load(dump, replace=True)


def test_key_twice_in_dump_is_undone(held, tmp_path):
    # Only the stores find it: the keys stored before it are deleted again.
    text = ascii_dump({b"a": b"1", b"b": b"2"}, "x")
    text = text.replace("#:count=2", "#:len=1\nYQ==\n#:len=1\nMw==\n#:count=3")
    (tmp_path / "twice.dump").write_text(text)
    with pytest.raises(brimbal.error, match="item 3: key b'a' appears twice in the dump$"):
        held.load(str(tmp_path / "twice.dump"))
    assert dict(held.items()) == {b"kept": b"1", b"also": b"2"}
    assert held.load(str(tmp_path / "twice.dump"), replace=True) == 3
    assert held[b"a"] == b"3"
    # Into an empty database too, where no key is looked up beforehand.
    with brimbal.open(str(tmp_path / "empty.gdbm"), "n") as empty:
        with pytest.raises(brimbal.error, match="item 3: key b'a' appears twice in the dump$"):
            empty.load(str(tmp_path / "twice.dump"))
        assert len(empty) == 0
    with pytest.raises(brimbal.error, match="item 3: key b'a' appears twice in the dump$"):
        brimbal.load(str(tmp_path / "twice.dump"), str(tmp_path / "never.gdbm"))
    assert not os.path.exists(tmp_path / "never.gdbm")


@pytest.mark.parametrize("dump_format", FORMATS)
def test_empty_database_round_trip(tmp_path, dump_format):
    with brimbal.open(str(tmp_path / "empty.gdbm"), "n") as db:
        assert db.dump(str(tmp_path / "empty.dump"), format=dump_format) == 0
        assert db.load(str(tmp_path / "empty.dump")) == 0
    with brimbal.load(str(tmp_path / "empty.dump"), str(tmp_path / "new.gdbm")) as db:
        assert len(db) == 0


def test_dump_replaces_a_file_only_when_told(source, tmp_path):
    dump = tmp_path / "there.dump"
    dump.write_bytes(b"before")
    with brimbal.open(source) as db:
        with pytest.raises(brimbal.error) as raised:
            db.dump(str(dump))
        assert (raised.value.errno, raised.value.filename) == (errno.EEXIST, str(dump))
        assert dump.read_bytes() == b"before"
        db.dump(str(dump), overwrite=True)
    with pytest.raises(brimbal.error) as raised:
        brimbal.load(str(dump), source)
    assert raised.value.errno == errno.EEXIST
    os.unlink(source)
    brimbal.load(str(dump), source).close()
    assert contents(source) == ITEMS


def test_dump_is_no_more_readable_than_the_file(tmp_path):
    filename = str(tmp_path / "private.gdbm")
    with brimbal.open(filename, "n", 0o600) as db:
        db[b"secret"] = b"s"
        db.dump(str(tmp_path / "private.dump"))
    assert stat.S_IMODE(os.stat(tmp_path / "private.dump").st_mode) == 0o600


def test_failed_dump_leaves_no_file(tmp_path):
    filename = str(tmp_path / "many.gdbm")
    with brimbal.open(filename, "n") as db:
        db.update((b"%d" % i, b"v") for i in range(10000))
        seen = []

        def progress(done):
            seen.append(done)
            raise KeyboardInterrupt

        with pytest.raises(KeyboardInterrupt):
            db.dump(str(tmp_path / "many.dump"), progress=progress)
    assert seen == [4096]
    assert os.listdir(tmp_path) == ["many.gdbm"]


def test_dump_to_descriptor_and_progress(source, tmp_path):
    filename = str(tmp_path / "many.gdbm")
    with brimbal.open(filename, "n") as db:
        db.update((b"%d" % i, b"%d" % -i) for i in range(10000))
        with open(tmp_path / "many.dump", "wb") as out:
            out.write(b"")
            assert db.dump(out.fileno(), format="binary") == 10000
    done = []
    with brimbal.open(str(tmp_path / "back.gdbm"), "n") as db:
        assert db.load(str(tmp_path / "many.dump"), progress=done.append) == 10000
        assert done == [4096, 8192]
        assert db[b"9999"] == b"-9999" and len(db) == 10000


def test_closed_database_and_bad_format(source, tmp_path):
    db = brimbal.open(source)
    with pytest.raises(ValueError, match="format must be 'ascii' or 'binary'"):
        db.dump(str(tmp_path / "x"), format="text")  # type: ignore[arg-type]
    db.close()
    for call in (lambda: db.dump(str(tmp_path / "x")), lambda: db.load(source)):
        with pytest.raises(brimbal.error, match=exactly("GDBM object has already been closed")):
            call()
    with pytest.raises(brimbal.error, match="the dump names no database file"):
        (tmp_path / "b.dump").write_bytes(good_binary())
        brimbal.load(str(tmp_path / "b.dump"))


@settings(max_examples=300, deadline=None, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(dump_format=st.sampled_from(FORMATS), data=st.data())
def test_damaged_dumps_load_whole_or_change_nothing(tmp_path, dump_format, data):
    # Bytes overwritten, inserted or cut anywhere: never a crash, and either
    # an error with the database as it was, or the dump's items.
    good = good_ascii("x").encode() if dump_format == "ascii" else good_binary()
    damaged = bytearray(good)
    for _ in range(data.draw(st.integers(1, 4))):
        at = data.draw(st.integers(0, len(damaged)))
        action = data.draw(st.sampled_from(["overwrite", "insert", "cut"]))
        byte = data.draw(st.integers(0, 255))
        if action == "overwrite" and at < len(damaged):
            damaged[at] = byte
        elif action == "insert":
            damaged.insert(at, byte)
        else:
            del damaged[at:]
    dump = tmp_path / "damaged.dump"
    dump.write_bytes(bytes(damaged))
    kept = {b"kept": b"1", b"first": b"old"}
    with brimbal.open(str(tmp_path / "target.gdbm"), "n") as db:
        db.update(kept)
        try:
            count = db.load(str(dump), replace=True)
        except brimbal.error as e:
            assert str(e).startswith(f"{dump}: ")
            assert dict(db.items()) == kept
            return
        loaded = dict(db.items())
    # What the dump gives on its own, over what the database held.
    with brimbal.open(str(tmp_path / "alone.gdbm"), "n") as alone:
        assert alone.load(str(dump), replace=True) == count
        assert loaded == {**kept, **dict(alone.items())}


# argv: a database, then the special file.  Prints what load() and
# brimbal.load() end with; a child, so that a regression that reads
# /dev/zero whole or waits on a FIFO forever stays there.
SPECIAL = r'''
import sys, brimbal
db_path, special = sys.argv[1:]
with brimbal.open(db_path, "w") as db:
    for load in (lambda: db.load(special), lambda: brimbal.load(special, db_path + ".new")):
        try:
            load()
        except brimbal.error as exc:
            print(exc)
    print(sorted(db.items()))
'''


@pytest.mark.parametrize("make", [
    lambda tmp_path: "/dev/zero",
    lambda tmp_path: "/dev/urandom",
    lambda tmp_path: os.mkfifo(tmp_path / "fifo") or str(tmp_path / "fifo"),
    lambda tmp_path: str(tmp_path),
], ids=["/dev/zero", "/dev/urandom", "a FIFO without a writer", "a folder"])
def test_special_files_are_refused(held, tmp_path, make):
    special = make(tmp_path)
    held.close()
    done = subprocess.run([sys.executable, "-c", SPECIAL, str(tmp_path / "held.gdbm"), special],
                          capture_output=True, text=True, timeout=hang_limit(30))
    assert done.returncode == 0, done.stderr
    refused = f"{special}: not a regular file\n"
    assert done.stdout == 2 * refused + "[(b'also', b'2'), (b'kept', b'1')]\n"


@pytest.mark.parametrize("field, header", [
    ("mode", "#:mode=xyz"),
    ("mode", "#:mode=1234567"),
    ("uid", "#:uid=12345678901234567890"),
    ("uid", "#:uid=abc"),
    ("user", "#:user=ro\\0ot"),
], ids=["mode not octal", "mode too long", "uid of 20 digits", "uid not a number",
        "user with NUL"])
def test_bad_header_is_refused_before_the_first_store(held, tmp_path, field, header):
    if field != "mode" and os.geteuid() != 0:
        pytest.skip("the owner is restored only for root")
    dump = tmp_path / "bad.dump"
    text = good_ascii("named.gdbm").replace("#:format=", header + "\n#:format=")
    dump.write_text(text.replace("\\0", "\0"))
    with pytest.raises(brimbal.error, match=f"{dump}: the header's {field} is not valid"):
        held.load(str(dump), restore_mode=True, restore_owner=True)
    assert dict(held.items()) == {b"kept": b"1", b"also": b"2"}
    with pytest.raises(brimbal.error, match="is not valid"):
        brimbal.load(str(dump), str(tmp_path / "new.gdbm"))
    assert not os.path.exists(tmp_path / "new.gdbm")


def test_dump_mode_is_the_open_file_s(tmp_path, monkeypatch):
    # The database's name is relative: after a change of folder it names
    # another file, or none.
    monkeypatch.chdir(tmp_path)
    with brimbal.open("private.gdbm", "n", 0o600) as db:
        db[b"k"] = b"v"
        monkeypatch.chdir("/")
        db.dump(str(tmp_path / "private.dump"))
    assert stat.S_IMODE(os.stat(tmp_path / "private.dump").st_mode) == 0o600


@pytest.mark.parametrize("target, overwrite, code", [
    ("missing/x.dump", False, errno.ENOENT),
    ("folder", True, errno.EISDIR),
    ("source.gdbm", True, errno.EEXIST),
    ("other.gdbm", True, errno.EEXIST),
], ids=["missing folder", "onto a folder", "onto its own file", "onto another database"])
def test_dump_failures_name_the_path_given(source, tmp_path, target, overwrite, code):
    (tmp_path / "folder").mkdir()
    brimbal.open(str(tmp_path / "other.gdbm"), "n").close()
    given = str(tmp_path / target)
    with brimbal.open(source, "w") as db:
        with pytest.raises(brimbal.error) as raised:
            db.dump(given, overwrite=overwrite)
        assert (raised.value.errno, raised.value.filename) == (code, given)
        # The database, its file and the folder are as they were.
        db[b"after"] = b"works"
    assert contents(source) == {**ITEMS, b"after": b"works"}
    assert sorted(os.listdir(tmp_path)) == ["folder", "other.gdbm", "source.gdbm"]


def test_load_failures_name_the_path_given(tmp_path):
    dump = tmp_path / "d.dump"
    dump.write_text(good_ascii("d.gdbm"))
    given = str(tmp_path / "missing" / "d.gdbm")
    with pytest.raises(brimbal.error) as raised:
        brimbal.load(str(dump), given)
    assert (raised.value.errno, raised.value.filename) == (errno.ENOENT, given)


@pytest.mark.parametrize("dump_format", FORMATS)
def test_dump_header_tells_what_load_will_take(source, tmp_path, dump_format):
    dump = str(tmp_path / "source.dump")
    with brimbal.open(source) as db:
        db.dump(dump, format=dump_format)
    header = brimbal.dump_header(dump)
    assert header["format"] == dump_format
    if dump_format == "ascii":
        assert (header["file"], header["dbformat"]) == (source, "standard")
    else:
        assert "file" not in header
    assert brimbal.is_database(source) and not brimbal.is_database(dump)


@pytest.mark.parametrize("make", [
    lambda p: None,
    lambda p: open(p, "w").write("not a dump\n"),
], ids=["missing", "text"])
def test_dump_header_of_no_dump_is_refused(tmp_path, make):
    path = str(tmp_path / "what")
    make(path)
    with pytest.raises(brimbal.error, match="what"):
        brimbal.dump_header(path)
    assert not brimbal.is_database(path)


# --- load() over a file that others may hold

LOADED = {b"dumped%d" % i: b"d" for i in range(20)}
WORK = {b"w%d" % i: b"work" for i in range(30)}


@pytest.fixture
def dump_of_other(tmp_path):
    """An ASCII dump of LOADED, made of a database of its own."""
    dump = str(tmp_path / "other.dump")
    with brimbal.open(str(tmp_path / "other.gdbm"), "c") as other:
        other.update(LOADED)
        other.dump(dump)
    return dump


def leftovers(folder):
    return [name for name in os.listdir(folder) if name.endswith(".tmp")]


def test_load_over_a_file_another_process_writes_is_refused(tmp_path, path, writer_process,
                                                            dump_of_other):
    writer = writer_process.start(path)
    with pytest.raises(brimbal.error) as caught:
        brimbal.load(dump_of_other, path, overwrite=True)
    assert caught.value.errno == errno.EAGAIN
    assert caught.value.filename == path
    assert "locked by another open of the file" in str(caught.value)
    assert leftovers(tmp_path) == []
    # The writer goes on with the file that the name still names.
    assert writer_process.finish(writer) == 0
    with brimbal.open(path) as db:
        assert dict(db.items()) == WORK


def test_load_with_lock_timeout_waits_for_the_writer(tmp_path, path, writer_process,
                                                     dump_of_other):
    import threading
    writer = writer_process.start(path)
    outcome = {}

    def load():
        try:
            with brimbal.load(dump_of_other, path, overwrite=True,
                              lock_timeout=hang_limit(60)) as db:
                outcome["items"] = dict(db.items())
        except BaseException as e:
            outcome["raised"] = e

    thread = threading.Thread(target=load)
    thread.start()
    # While the writer holds the file the load can only be waiting.
    thread.join(0.2)
    assert thread.is_alive() and not outcome, outcome
    assert writer_process.finish(writer) == 0
    thread.join()
    assert outcome == {"items": LOADED}
    with brimbal.open(path) as db:
        assert dict(db.items()) == LOADED


@pytest.mark.parametrize("there", ["database", "nothing"])
def test_load_through_a_symbolic_link_keeps_the_link(tmp_path, path, dump_of_other, there):
    link = str(tmp_path / "link.gdbm")
    os.symlink(path, link)
    if there == "database":
        with brimbal.open(path, "c") as db:
            db.update(WORK)
    with pytest.raises(brimbal.error) as caught:
        brimbal.load(dump_of_other, link)
    assert caught.value.errno == errno.EEXIST
    with brimbal.load(dump_of_other, link, overwrite=True) as db:
        assert db.filename == path
        assert dict(db.items()) == LOADED
    assert os.path.islink(link) and os.readlink(link) == path
    with brimbal.open(path) as db:
        assert dict(db.items()) == LOADED
    assert leftovers(tmp_path) == []
