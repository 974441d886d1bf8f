"""Files shared with GDBM's own tools and with Perl's GDBM binding, both ways."""

import base64
import os
import re
import shutil
import subprocess

import pytest

import _brimbal

GDBMTOOL = shutil.which("gdbmtool")
GDBM_DUMP = shutil.which("gdbm_dump")
GDBM_LOAD = shutil.which("gdbm_load")
PERL = shutil.which("perl")
PERL_GDBM = PERL is not None and subprocess.run(
    [PERL, "-MGDBM_File", "-e", "1"], capture_output=True).returncode == 0

needs_gdbmtool = pytest.mark.skipif(GDBMTOOL is None, reason="gdbmtool is not installed")
needs_dump = pytest.mark.skipif(GDBM_DUMP is None, reason="gdbm_dump is not installed")
needs_load = pytest.mark.skipif(GDBM_DUMP is None or GDBM_LOAD is None,
                                reason="gdbm_dump and gdbm_load are not installed")
needs_perl = pytest.mark.skipif(not PERL_GDBM, reason="perl with GDBM_File is not installed")

# The C locale, so that gdbmtool escapes every byte outside printable ASCII
# whatever the machine's locale.
TOOL_ENVIRONMENT = {**os.environ, "LC_ALL": "C"}

# 105,000 bytes: many blocks of the file.
LONG = b"".join(b"%06d|" % i for i in range(15000))
TEXT_KEY, TEXT_VALUE = "t\u00ebxt \u2603", "v\u00e4lue \u2713"

ITEMS = {
    b"plain": b"value",
    b"": b"under the empty key",
    b"empty": b"",
    b"nul\x00key": b"nul\x00value\x00",
    b"c-string\x00": b"terminated\x00",
    TEXT_KEY.encode(): TEXT_VALUE.encode(),
    b"all bytes": bytes(range(256)),
    b"high\x80\xff\x01": bytes(range(255, -1, -1)),
    b'quote" back\\slash': b"tab\tnew\nline",
    b"long": LONG,
}

# What gdbmtool's store can spell (see spell): no NUL byte other than at the
# end or after letters, and no argument near 16 KiB, its scanner's limit.
GDBMTOOL_ITEMS = {**ITEMS, b"all bytes": bytes(range(1, 256)), b"long": LONG[:10500]}


@pytest.fixture
def written(path):
    """The name of a database file that the module wrote ITEMS to, closed."""
    with _brimbal.open(path, "c") as db:
        for key, value in ITEMS.items():
            db[key] = value
        # Once more as str, which the module stores as UTF-8.
        db[TEXT_KEY] = TEXT_VALUE
    return path


def read_back(path):
    with _brimbal.open(path, "r") as db:
        found = {key: db[key] for key in db.keys()}
        assert len(db) == len(found)
    return found


def run(command, stdin=b""):
    """Runs a tool, which must succeed without a complaint; returns its output."""
    done = subprocess.run(command, input=stdin, capture_output=True, env=TOOL_ENVIRONMENT)
    assert (done.returncode, done.stderr) == (0, b""), command
    return done.stdout


# --- gdbm_dump and gdbm_load --------------------------------------------------


def parse_ascii_dump(text):
    """The items of a dump in GDBM's ASCII format.

    After the header, each datum is a "#:len=N" line and N bytes in Base64
    over as many lines as needed (none for an empty datum); key, then value.
    """
    lines = text.splitlines()
    data, count = [], None
    for line in lines[lines.index("# End of header") + 1:]:
        if line.startswith("#:len="):
            data.append([int(line[len("#:len="):]), ""])
        elif line.startswith("#:count="):
            count = int(line[len("#:count="):])
        elif not line.startswith("#"):
            data[-1][1] += line
    decoded = [base64.b64decode(encoded) for _, encoded in data]
    assert [len(datum) for datum in decoded] == [size for size, _ in data]
    assert count == len(decoded) // 2 and len(decoded) % 2 == 0
    items = dict(zip(decoded[::2], decoded[1::2]))
    assert len(items) == count
    return items


def ascii_dump(items, name):
    """A dump of `items` in GDBM's ASCII format, as gdbm_dump writes it."""
    lines = ["# GDBM dump file written by the tests", "#:version=1.1", f"#:file={name}",
             "#:format=standard", "# End of header"]
    for key, value in items.items():
        for datum in (key, value):
            encoded = base64.b64encode(datum).decode()
            lines.append(f"#:len={len(datum)}")
            lines += [encoded[i:i + 76] for i in range(0, len(encoded), 76)]
    lines += [f"#:count={len(items)}", "# End of data"]
    return "\n".join(lines) + "\n"


@needs_dump
def test_gdbm_dump_reads_module_file(written, figure):
    dumped = run([GDBM_DUMP, "--format=ascii", written]).decode("ascii")
    assert parse_ascii_dump(dumped) == ITEMS
    figure(9, "gdbm_dump: items of a module file compared", len(ITEMS))


# GDBM's loaders take no empty key, and its ASCII one no empty value either
# (see the test after these).
ASCII_LOADABLE = {key: value for key, value in ITEMS.items() if key and value}
BINARY_LOADABLE = {key: value for key, value in ITEMS.items() if key}


@needs_load
def test_module_reads_gdbm_load_of_ascii_dump(tmp_path, figure):
    target = str(tmp_path / "loaded.gdbm")
    (tmp_path / "items.dump").write_text(ascii_dump(ASCII_LOADABLE, target))
    run([GDBM_LOAD, "--no-meta", str(tmp_path / "items.dump"), target])
    assert read_back(target) == ASCII_LOADABLE
    figure(9, "gdbm_load (ASCII dump): items read by the module", len(ASCII_LOADABLE))


def dump_and_load(items, source, directory, dump_format):
    """Writes `items` with the module, dumps them and loads the dump into a new file."""
    with _brimbal.open(source, "c") as db:
        for key, value in items.items():
            db[key] = value
    dump, target = str(directory / "items.dump"), str(directory / "loaded.gdbm")
    run([GDBM_DUMP, f"--format={dump_format}", source, dump])
    run([GDBM_LOAD, "--no-meta", dump, target])
    return target


@needs_load
def test_module_reads_gdbm_load_of_binary_dump(path, tmp_path, figure):
    # The binary format is GDBM's own business: it goes both ways unparsed.
    target = dump_and_load(BINARY_LOADABLE, path, tmp_path, "binary")
    assert read_back(target) == BINARY_LOADABLE
    figure(9, "gdbm_dump then gdbm_load (binary): items read by the module", len(BINARY_LOADABLE))


EMPTY_DATA = {
    "ascii-empty-value": ("ascii", {b"empty": b""}),
    "ascii-empty-key": ("ascii", {b"": b"value"}),
    "binary-empty-key": ("binary", {b"": b"value"}),
}


@needs_load
@pytest.mark.xfail(strict=True, raises=AssertionError,
                   reason="GDBM's fault (1.26): gdbm_load refuses an empty key ('File read "
                          "error' in a binary dump, 'Malformed data' in an ASCII one) and, in "
                          "an ASCII dump, an empty value, even in dumps that gdbm_dump wrote")
@pytest.mark.parametrize("dump_format, items", EMPTY_DATA.values(), ids=EMPTY_DATA.keys())
def test_gdbm_load_of_empty_datum(path, tmp_path, dump_format, items):
    target = dump_and_load(items, path, tmp_path, dump_format)
    assert read_back(target) == items


# --- gdbmtool -------------------------------------------------------------------


def quote(data):
    """A gdbmtool string argument holding `data`, which has no NUL byte."""
    assert b"\x00" not in data
    escaped = data.replace(b"\\", b"\\\\").replace(b'"', b'\\"').replace(b"\n", b"\\n")
    return b'"' + escaped + b'"'


def spell(data):
    """How gdbmtool's commands take `data`: (its 'define' type, the literal).

    A plain string has no NUL byte.  Otherwise a structure: the parts before
    each NUL are arrays of characters (letters and digits only) followed by
    a zero pad byte, and the last part is a string, or a NUL-terminated
    string when the datum ends in NUL.
    """
    parts = data.split(b"\x00")
    if len(parts) == 1:
        return b"string", quote(data)
    last = b"stringz" if parts[-1] == b"" else b"string"
    if last == b"stringz":
        parts.pop()
    assert all(part.isalnum() for part in parts[:-1])
    fields = [b"char f%d[%d], pad 1" % (n, len(part)) for n, part in enumerate(parts[:-1])]
    fields.append(last + b" f%d" % (len(parts) - 1))
    values = [b"{" + b",".join(bytes([c]) for c in part) + b"}" for part in parts[:-1]]
    values.append(quote(parts[-1]))
    return b"{ " + b", ".join(fields) + b" }", b"{ " + b", ".join(values) + b" }"


# gdbmtool prints unprintable bytes as C escapes and a backslash as itself, so
# a backslash before three octal digits or one of these letters would read
# wrongly: no item here has one.
NAMED_ESCAPES = {b"a": 7, b"b": 8, b"t": 9, b"n": 10, b"v": 11, b"f": 12, b"r": 13}


def unescape(line):
    return re.sub(rb"\\([0-7]{3}|[abtnvfr])", lambda m: bytes(
        [int(m[1], 8) if len(m[1]) == 3 else NAMED_ESCAPES[m[1]]]), line)


@needs_gdbmtool
def test_gdbmtool_fetches_from_module_file(written, tmp_path, figure):
    script = []
    for key in ITEMS:
        kind, literal = spell(key)
        script += [b"define key " + kind, b"fetch " + literal]
    (tmp_path / "fetch.txt").write_bytes(b"\n".join(script) + b"\n")
    output = run([GDBMTOOL, "--norc", "--quiet", "--read-only",
                  f"--file={tmp_path / 'fetch.txt'}", written])
    # One line per fetch: the value, unprintable bytes escaped.
    assert [unescape(line) for line in output.split(b"\n")[:-1]] == list(ITEMS.values())
    counted = run([GDBMTOOL, "--norc", "--quiet", "--read-only", written, "count"])
    assert counted == b"There are %d items in the database.\n" % len(ITEMS)
    figure(9, "gdbmtool fetch: items of a module file compared", len(ITEMS))


@needs_gdbmtool
def test_module_reads_gdbmtool_store(path, tmp_path, figure):
    script = []
    for key, value in GDBMTOOL_ITEMS.items():
        (key_kind, key_literal), (value_kind, value_literal) = spell(key), spell(value)
        script += [b"define key " + key_kind, b"define content " + value_kind,
                   b"store " + key_literal + b" " + value_literal]
    (tmp_path / "store.txt").write_bytes(b"\n".join(script) + b"\n")
    run([GDBMTOOL, "--norc", "--quiet", "--newdb", f"--file={tmp_path / 'store.txt'}", path])
    assert read_back(path) == GDBMTOOL_ITEMS
    figure(9, "gdbmtool store: items read by the module", len(GDBMTOOL_ITEMS))


# --- Perl's GDBM_File ---------------------------------------------------------------

# Prints every item as "key value" in hex, then the value of each key given
# on stdin in hex, or "missing".
PERL_READER = r"""
use strict; use warnings; use GDBM_File;
tie my %db, "GDBM_File", $ARGV[0], &GDBM_READER, 0 or die "cannot open: $!";
while (my ($key, $value) = each %db) { print unpack("H*", $key), " ", unpack("H*", $value), "\n"; }
print "--\n";
while (my $key = <STDIN>) {
    chomp $key; $key = pack("H*", $key);
    print exists $db{$key} ? unpack("H*", $db{$key}) : "missing", "\n";
}
untie %db;
"""

# Stores the "key value" lines in hex from stdin, and a text item of its own.
PERL_WRITER = r"""
use strict; use warnings; use utf8; use GDBM_File;
tie my %db, "GDBM_File", $ARGV[0], &GDBM_NEWDB, 0644 or die "cannot open: $!";
while (my $line = <STDIN>) {
    chomp $line; my ($key, $value) = split / /, $line, -1;
    $db{pack("H*", $key)} = pack("H*", $value);
}
my ($key, $value) = ("perl \x{263a}", "caf\x{e9}");
utf8::encode($key); utf8::encode($value);
$db{$key} = $value;
untie %db;
"""


@needs_perl
def test_perl_reads_module_file(written, figure):
    keys = b"".join(key.hex().encode() + b"\n" for key in ITEMS)
    output = run([PERL, "-e", PERL_READER, written], stdin=keys).decode("ascii")
    walked, fetched = output.split("--\n")
    pairs = [line.split(" ") for line in walked.splitlines()]
    assert len(pairs) == len(ITEMS)
    assert {bytes.fromhex(key): bytes.fromhex(value) for key, value in pairs} == ITEMS
    assert [bytes.fromhex(value) for value in fetched.splitlines()] == list(ITEMS.values())
    figure(9, "Perl GDBM_File: items of a module file compared", len(ITEMS))


@needs_perl
def test_module_reads_perl_file(path, figure):
    lines = b"".join(b"%s %s\n" % (key.hex().encode(), value.hex().encode())
                     for key, value in ITEMS.items())
    run([PERL, "-e", PERL_WRITER, path], stdin=lines)
    expected = {**ITEMS, "perl \u263a".encode(): "caf\u00e9".encode()}
    assert read_back(path) == expected
    figure(9, "Perl GDBM_File: items read by the module", len(expected))
