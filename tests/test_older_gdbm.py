"""Files and dumps carried between the module and an older GDBM (1.23).

The files in tests/data come from tests/data/gdbm123.pl, run with the
host's Perl GDBM_File, linked against GDBM 1.23; module.dump is the
module's dump of LOADABLE, made by running this file as a script.
"""

import os
import pathlib
import shutil
import sys

import pytest

import brimbal

DATA = pathlib.Path(__file__).resolve().parent / "data"

# As in gdbm123.pl.
ITEMS = {
    b"alpha": b"1",
    b"": b"under the empty key",
    b"empty": b"",
    b"nul\x00key": b"nul\x00value\x00",
    b"all bytes": bytes(range(256)),
    b"long": b"".join(b"%06d|" % i for i in range(3000)),
    "t\u00ebxt".encode(): "v\u00e4lue".encode(),
}
# What GDBM's loader takes: no empty key or value.
LOADABLE = {key: value for key, value in ITEMS.items() if key and value}


def test_module_reads_file_of_older_gdbm(tmp_path):
    # A copy, since a writer would change it.
    copy = tmp_path / "gdbm123.gdbm"
    shutil.copy(DATA / "gdbm123.gdbm", copy)
    with brimbal.open(str(copy)) as db:
        assert dict(db.items()) == ITEMS
        assert db.format == "standard"
    with brimbal.open(str(copy), "w") as db:
        db[b"added"] = b"by the module"
    with brimbal.open(str(copy)) as db:
        assert dict(db.items()) == {**ITEMS, b"added": b"by the module"}


@pytest.mark.parametrize("name, items", [("gdbm123.dump", ITEMS), ("gdbm123.bin", LOADABLE)])
def test_module_loads_dumps_of_older_gdbm(tmp_path, name, items):
    # The ASCII one with the empty key and value, which the older GDBM's
    # dump writes but its load refuses.
    with brimbal.open(str(tmp_path / "loaded.gdbm"), "n") as db:
        assert db.load(str(DATA / name)) == len(items)
        assert dict(db.items()) == items


def test_older_gdbm_loaded_module_dump():
    lines = (DATA / "module-read-by-gdbm123.txt").read_text().splitlines()
    assert lines[0] == "# GDBM 1.23.0"
    read = dict(tuple(bytes.fromhex(field) for field in line.split(" ")) for line in lines[1:])
    assert read == LOADABLE
    # The dump it read is the one the module writes today, but its header.
    written = pathlib.Path(make_module_dump(DATA.parent / ".module.dump.tmp"))
    try:
        ours = written.read_bytes().split(b"# End of header\n")[1]
    finally:
        written.unlink()
    assert (DATA / "module.dump").read_bytes().split(b"# End of header\n")[1] == ours


def make_module_dump(target):
    """The module's ASCII dump of LOADABLE, written to target; returns target."""
    folder = pathlib.Path(target).parent
    source = str(folder / ".module-dump-source.gdbm")
    with brimbal.open(source, "n") as db:
        # In a fixed order, so that the dump is the same each time.
        for key in sorted(LOADABLE):
            db[key] = LOADABLE[key]
        db.dump(str(target), overwrite=True)
    os.unlink(source)
    return str(target)


if __name__ == "__main__":
    print(make_module_dump(sys.argv[1] if len(sys.argv) > 1 else DATA / "module.dump"))
