import os
import subprocess
import sys

import pytest

import _brimbal
from conftest import CLOSED, INDICES, ITEMS, TOO_LONG, Exporter, build_library, exactly


class Text(str):
    pass


class Bytes(bytes):
    pass


def contains(db, key):
    return key in db


def fetch(db, key):
    return db[key]


def store(db, key, value=b"value"):
    db[key] = value


def delete(db, key):
    del db[key]


# Keys that every operation refuses.
REFUSED_KEYS = {
    "bytearray": bytearray(b"alpha"),
    "int": 1,
    "lone-surrogate": "\ud800",
}


# --- Items: what goes in comes back -------------------------------------------


@pytest.mark.parametrize(
    "stored, other",
    [("é", "é".encode()), ("é".encode(), "é")],
    ids=["str-then-bytes", "bytes-then-str"],
)
def test_str_and_its_utf8_bytes_are_one_key(db, stored, other):
    db[stored] = b"1"
    assert other in db
    assert db[other] == b"1"
    db[other] = b"2"
    assert len(db) == 1
    assert db[stored] == b"2"
    del db[other]
    assert stored not in db
    assert not db


def test_items_come_back_whole(populated):
    # ITEMS holds an empty value, which must come back as b"", not KeyError.
    for key, value in ITEMS.items():
        assert key in populated
        assert populated[key] == value
    # NUL bytes are part of the key, not its end.
    assert b"nul" not in populated
    with pytest.raises(KeyError):
        populated[b"nul"]


def test_str_value_comes_back_as_utf8_bytes(db):
    db["k"] = "é\x00"
    value = db["k"]
    assert type(value) is bytes
    assert value == b"\xc3\xa9\x00"


def test_store_replaces_and_delete_removes(populated):
    populated[b"alpha"] = b"new"
    assert populated[b"alpha"] == b"new"
    assert len(populated) == len(ITEMS)
    del populated[b"alpha"]
    assert b"alpha" not in populated
    assert len(populated) == len(ITEMS) - 1


@pytest.mark.parametrize("operation", [fetch, delete])
@pytest.mark.parametrize(
    "key", ["missing", b"missing", Exporter(b"missing")], ids=["str", "bytes", "exporter"]
)
def test_key_error_carries_the_key_passed(populated, operation, key):
    with pytest.raises(KeyError) as info:
        operation(populated, key)
    assert info.value.args == (key,)
    assert info.value.args[0] is key


# --- Key and value types ------------------------------------------------------


@pytest.mark.parametrize(
    "key, present",
    [(Text("alpha"), True), (Text("delta"), False), (Bytes(b"alpha"), True), (Bytes(b"delta"), False)],
    ids=["str-subclass-present", "str-subclass-absent", "bytes-subclass-present", "bytes-subclass-absent"],
)
def test_membership_takes_subclasses_of_str_and_bytes(populated, key, present):
    assert (key in populated) is present


def test_exporter_works_as_subscript_but_not_for_membership(db):
    db[Exporter(b"key")] = Exporter(b"value")
    assert db[b"key"] == b"value"
    assert db[Exporter(b"key")] == b"value"
    with pytest.raises(TypeError, match=exactly("gdbm key must be bytes or string, not Exporter")):
        Exporter(b"key") in db
    del db[Exporter(b"key")]
    assert b"key" not in db


@pytest.mark.parametrize(
    "key, name",
    [
        (bytearray(b"alpha"), "bytearray"),
        (memoryview(b"alpha"), "memoryview"),
        (1, "int"),
        (None, "NoneType"),
    ],
    ids=["bytearray", "memoryview", "int", "none"],
)
def test_membership_refuses_other_types(populated, key, name):
    with pytest.raises(TypeError, match=exactly(f"gdbm key must be bytes or string, not {name}")):
        key in populated


@pytest.mark.parametrize("operation", [contains, fetch])
def test_lone_surrogate_key_fails_utf8_conversion(populated, operation):
    with pytest.raises(UnicodeEncodeError):
        operation(populated, "\ud800")


@pytest.mark.parametrize(
    "key", [bytearray(b"alpha"), memoryview(b"alpha"), 1, None], ids=["bytearray", "memoryview", "int", "none"]
)
def test_fetch_passes_on_the_parser_error(populated, key):
    with pytest.raises(TypeError) as info:
        populated[key]
    assert str(info.value) != INDICES


@pytest.mark.parametrize("operation", [store, delete])
@pytest.mark.parametrize("key", REFUSED_KEYS.values(), ids=REFUSED_KEYS.keys())
def test_store_and_delete_refuse_key_with_own_message(populated, operation, key):
    with pytest.raises(TypeError, match=exactly(INDICES)):
        operation(populated, key)
    assert populated[b"alpha"] == ITEMS[b"alpha"]
    assert len(populated) == len(ITEMS)


@pytest.mark.parametrize(
    "value",
    [None, bytearray(b"v"), memoryview(b"v"), 1, "\ud800"],
    ids=["none", "bytearray", "memoryview", "int", "lone-surrogate"],
)
def test_store_refuses_value(db, value):
    with pytest.raises(TypeError, match=exactly(INDICES)):
        db[b"key"] = value
    assert b"key" not in db


# --- A read-only database -----------------------------------------------------


@pytest.mark.parametrize(
    "operation, message",
    [(store, "Reader can't store"), (delete, "Reader can't delete")],
    ids=["store", "delete"],
)
def test_read_only_database_refuses_changes(readonly, operation, message):
    with pytest.raises(_brimbal.error, match=exactly(message)) as info:
        operation(readonly, b"alpha")
    assert info.value.errno is None
    assert readonly[b"alpha"] == ITEMS[b"alpha"]
    assert len(readonly) == len(ITEMS)


# --- A closed object: which check comes first ---------------------------------


@pytest.mark.parametrize(
    "key",
    [b"key", "key", Exporter(b"key"), *REFUSED_KEYS.values()],
    ids=["bytes", "str", "exporter", *REFUSED_KEYS],
)
def test_membership_on_closed_object_raises_closed_error_for_any_key(closed, key):
    with pytest.raises(_brimbal.error, match=exactly(CLOSED)):
        key in closed


@pytest.mark.parametrize(
    "key, error",
    [
        (b"key", _brimbal.error),
        ("key", _brimbal.error),
        (Exporter(b"key"), _brimbal.error),
        (bytearray(b"key"), TypeError),
        (1, TypeError),
        ("\ud800", UnicodeEncodeError),
    ],
    ids=["bytes", "str", "exporter", "bytearray", "int", "lone-surrogate"],
)
def test_fetch_on_closed_object_converts_the_key_first(closed, key, error):
    with pytest.raises(error) as info:
        closed[key]
    if error is _brimbal.error:
        assert str(info.value) == CLOSED


@pytest.mark.parametrize("operation", [store, delete])
@pytest.mark.parametrize("key", REFUSED_KEYS.values(), ids=REFUSED_KEYS.keys())
def test_store_and_delete_on_closed_object_refuse_the_key_first(closed, operation, key):
    with pytest.raises(TypeError, match=exactly(INDICES)):
        operation(closed, key)


@pytest.mark.parametrize(
    "value",
    [b"value", None, bytearray(b"v"), 1, "\ud800"],
    ids=["bytes", "none", "bytearray", "int", "lone-surrogate"],
)
def test_store_on_closed_object_checks_closed_before_the_value(closed, value):
    with pytest.raises(_brimbal.error, match=exactly(CLOSED)):
        closed["key"] = value


def test_delete_on_closed_object(closed):
    with pytest.raises(_brimbal.error, match=exactly(CLOSED)):
        del closed[b"key"]


@pytest.mark.parametrize("operation", [len, bool])
def test_size_on_closed_object_even_with_cached_count(path, operation):
    db = _brimbal.open(path, "c")
    db[b"key"] = b"value"
    assert len(db) == 1
    db.close()
    with pytest.raises(_brimbal.error, match=exactly(CLOSED)):
        operation(db)


# --- Lengths that GDBM's int cannot hold --------------------------------------


@pytest.mark.bigmem
@pytest.mark.parametrize("operation", [fetch, store, delete])
def test_longest_key_passes_the_length_test(closed, longest, operation):
    # On a closed object the next check is the closed one, so no GDBM work.
    with pytest.raises(_brimbal.error, match=exactly(CLOSED)):
        operation(closed, longest)


@pytest.mark.bigmem
def test_longest_value_reaches_gdbm(readonly, longest):
    with pytest.raises(_brimbal.error, match=exactly("Reader can't store")):
        readonly[b"key"] = longest


@pytest.mark.bigmem
@pytest.mark.parametrize("state", ["open", "closed"])
@pytest.mark.parametrize("operation", [fetch, store, delete])
def test_over_long_key_is_refused_before_closed_check(request, too_long, operation, state):
    db = request.getfixturevalue("populated" if state == "open" else "closed")
    with pytest.raises(OverflowError, match=exactly(TOO_LONG)):
        operation(db, too_long)


@pytest.mark.bigmem
def test_over_long_key_in_membership(populated, too_long):
    # Refused rather than truncated, which could match a different key.
    with pytest.raises(OverflowError, match=exactly(TOO_LONG)):
        too_long in populated


@pytest.mark.bigmem
def test_over_long_value(populated, too_long):
    with pytest.raises(OverflowError, match=exactly(TOO_LONG)):
        populated[b"key"] = too_long
    assert b"key" not in populated


@pytest.mark.bigmem
def test_over_long_value_on_closed_object(closed, too_long):
    with pytest.raises(_brimbal.error, match=exactly(CLOSED)):
        closed[b"key"] = too_long


# --- The cached item count ----------------------------------------------------


def test_len_follows_changes_made_through_the_object(populated):
    assert len(populated) == len(ITEMS)
    populated[b"delta"] = b"4"
    assert len(populated) == len(ITEMS) + 1
    del populated[b"alpha"]
    del populated[b"beta"]
    assert len(populated) == len(ITEMS) - 1
    assert populated


def test_bool_of_empty_and_non_empty(db):
    assert not db
    assert len(db) == 0
    db[b"key"] = b"value"
    assert db
    assert len(db) == 1


# Whether len() and bool() ask GDBM cannot be seen from Python: another
# object's stores are no help, since GDBM keeps its buckets in memory and one
# handle never sees another's later changes.  So GDBM's calls are counted
# instead, by a preloaded library that wraps them.
COUNTER_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gdbm.h>

int count_calls;
int firstkey_calls;

int gdbm_count(GDBM_FILE dbf, gdbm_count_t *pcount)
{
    static int (*real)(GDBM_FILE, gdbm_count_t *);
    if (!real)
        real = (int (*)(GDBM_FILE, gdbm_count_t *))dlsym(RTLD_NEXT, "gdbm_count");
    count_calls++;
    return real(dbf, pcount);
}

datum gdbm_firstkey(GDBM_FILE dbf)
{
    static datum (*real)(GDBM_FILE);
    if (!real)
        real = (datum (*)(GDBM_FILE))dlsym(RTLD_NEXT, "gdbm_firstkey");
    firstkey_calls++;
    return real(dbf);
}
"""

# Runs SETUP, then PROBE, and prints the calls of gdbm_count and
# gdbm_firstkey that PROBE made.
COUNTING_SCRIPT = """
import ctypes, sys
from contextlib import suppress
import _brimbal
calls = ctypes.CDLL(None)
count = ctypes.c_int.in_dll(calls, "count_calls")
firstkey = ctypes.c_int.in_dll(calls, "firstkey_calls")
path, setup, probe = sys.argv[1:]
db = _brimbal.open(path, "cu")
def fill():
    for key in (b"alpha", b"beta", b"gamma"):
        db[key] = b"1"
exec(setup)
count.value = firstkey.value = 0
exec(probe)
print(count.value, firstkey.value)
"""


@pytest.fixture(scope="module")
def counter(tmp_path_factory):
    # --no-as-needed: the wrappers reach GDBM only through dlsym.
    return build_library(tmp_path_factory, "counter.so", "the GDBM call counter", COUNTER_SOURCE,
                         "-Wl,--no-as-needed", "-lgdbm")


CACHED = "fill(); len(db)"

COUNT_CASES = [
    pytest.param("fill()", "len(db)", (1, 0), id="first-len-asks"),
    pytest.param(CACHED, "len(db)", (0, 0), id="second-len-cached"),
    pytest.param(CACHED, "db[b'delta'] = b'4'; len(db)", (1, 0), id="store-new"),
    pytest.param(CACHED, "db[b'alpha'] = b'9'; len(db)", (1, 0), id="store-replacing"),
    pytest.param(CACHED, "del db[b'alpha']; len(db)", (1, 0), id="delete"),
    pytest.param(CACHED, "with suppress(KeyError): del db[b'missing']\nlen(db)", (1, 0), id="delete-missing"),
    pytest.param(CACHED, "with suppress(TypeError): db[b'delta'] = None\nlen(db)", (1, 0), id="store-none"),
    pytest.param(CACHED, "with suppress(TypeError): db[1] = b'v'\nlen(db)", (0, 0), id="store-refused-key"),
    pytest.param(CACHED, "with suppress(TypeError): del db[bytearray(b'alpha')]\nlen(db)", (0, 0), id="delete-refused-key"),
    pytest.param(CACHED, "db.setdefault(b'delta', b'4'); len(db)", (1, 0), id="setdefault-storing"),
    pytest.param(CACHED, "with suppress(TypeError): db.setdefault(b'delta')\nlen(db)", (1, 0), id="setdefault-none"),
    pytest.param(CACHED, "db.setdefault(b'alpha'); len(db)", (0, 0), id="setdefault-present"),
    pytest.param(
        CACHED,
        "db[b'alpha']; b'beta' in db; db.get(b'missing')\nwith suppress(KeyError): db[b'missing']\nlen(db)",
        (0, 0),
        id="reads",
    ),
    pytest.param(
        CACHED + "\nother = _brimbal.open(path, 'wu'); other[b'delta'] = b'4'",
        "len(db)",
        (0, 0),
        id="other-objects-store-unnoticed",
    ),
    pytest.param("", "bool(db)", (0, 1), id="bool-asks-for-a-key-only"),
    pytest.param("", "bool(db); len(db); bool(db)", (0, 1), id="bool-records-empty"),
    pytest.param("fill()", "bool(db); len(db)", (1, 1), id="bool-over-items-leaves-uncached"),
    pytest.param(CACHED, "bool(db)", (0, 0), id="bool-uses-cached-count"),
    pytest.param(
        CACHED,
        "with suppress(OverflowError): db[b'delta'] = bytes(2**31)\nlen(db)",
        (1, 0),
        id="over-long-value",
        marks=pytest.mark.bigmem,
    ),
    pytest.param(
        CACHED,
        "with suppress(OverflowError): db[bytes(2**31)] = b'v'\n"
        "with suppress(OverflowError): del db[bytes(2**31)]\nlen(db)",
        (0, 0),
        id="over-long-key",
        marks=pytest.mark.bigmem,
    ),
]


@pytest.mark.parametrize("setup, probe, calls", COUNT_CASES)
def test_when_the_count_is_asked_of_gdbm(counter, path, setup, probe, calls):
    environment = dict(os.environ)
    environment["LD_PRELOAD"] = " ".join(filter(None, [str(counter), environment.get("LD_PRELOAD")]))
    result = subprocess.run(
        [sys.executable, "-c", COUNTING_SCRIPT, path, setup, probe],
        env=environment,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr
    count, firstkey = map(int, result.stdout.split())
    assert (count, firstkey) == calls


# --- Exporters that run Python code -------------------------------------------


# Run apart, so that a crash fails this test alone.
CLOSING_SCRIPT = """
import sys, _brimbal
class Closing:
    def __init__(self, data):
        self.data = data
    def __buffer__(self, flags):
        db.close()
        return memoryview(self.data)
db = _brimbal.open(sys.argv[1], "c")
db[b"key"] = b"value"
try:
    exec(sys.argv[2])
except _brimbal.error as error:
    print(error)
"""


@pytest.mark.parametrize(
    "operation",
    [
        "db[b'key'] = Closing(b'new')",
        "db[Closing(b'key')] = b'new'",
        "db[Closing(b'key')]",
        "del db[Closing(b'key')]",
    ],
    ids=["store-value", "store-key", "fetch-key", "delete-key"],
)
def test_exporter_closing_the_database(path, operation):
    result = subprocess.run(
        [sys.executable, "-c", CLOSING_SCRIPT, path, operation], capture_output=True, text=True
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, CLOSED + "\n", "")


def test_exporter_caching_a_count_during_the_store(db):
    class Counting:
        def __buffer__(self, flags):
            assert len(db) == 0
            return memoryview(b"value")

    db[b"key"] = Counting()
    assert len(db) == 1


class Fresh:
    """Exports the memory of a bytes object that only the view refers to."""

    def __init__(self, seed, size):
        self.seed = seed
        self.size = size

    def __buffer__(self, flags):
        return memoryview(self.seed * (self.size // len(self.seed)))


def test_exported_memory_lives_until_gdbm_is_done(db):
    # Large enough for the allocator to hand the memory back at once.
    size = 256 * 4000
    seeds = [b"%04d" % n for n in range(20)]
    for seed in seeds:
        db[Fresh(seed, 16)] = Fresh(seed, size)
    for seed in seeds:
        assert db[Fresh(seed, 16)] == seed * (size // len(seed))
