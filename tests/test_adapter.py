"""brimbal.Database: a collections.abc.MutableMapping over a _brimbal object."""

import collections.abc
import gc
import os
import pathlib
import shutil
import tempfile

import pytest
from hypothesis import settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

import _brimbal
import brimbal
from conftest import CLOSED, INDICES, ITEMS, Exporter, exactly


def raw_order(path):
    """The keys of the file at path in GDBM's own order, read through _brimbal."""
    with _brimbal.open(path, "ru") as raw:
        return raw.keys()


# -- opening, closing, repr and errors


def test_open_defaults_to_reading_only(path):
    brimbal.open(path, "c").close()
    with brimbal.open(path) as db:
        with pytest.raises(brimbal.error):
            db[b"key"] = b"value"


def test_open_takes_keywords_and_path_objects(path):
    with brimbal.open(filename=pathlib.Path(path), flags="c", mode=0o600) as db:
        assert isinstance(db, brimbal.Database)
        db[b"key"] = b"value"
    assert os.stat(path).st_mode & 0o777 == 0o600 & ~current_umask()
    with brimbal.Database(path) as db:
        assert db[b"key"] == b"value"


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_errors_are_the_module_own(path):
    assert brimbal.error is _brimbal.error
    assert brimbal.open_flags == _brimbal.open_flags
    with pytest.raises(brimbal.error) as caught:
        brimbal.open(path)  # no such file
    assert caught.value.filename == path
    # _brimbal's words, and what the string may hold.
    with pytest.raises(brimbal.error, match=r"^Flag 'x' is not supported\. \(flags 'cx': "
                       r"one of 'r', 'w', 'c' or 'n' first.* then any of 'f', 's' and 'u'\)$"):
        brimbal.open(path, "cx")


def test_with_returns_the_database_and_closes_it(path):
    opened = brimbal.open(path, "c")
    with pytest.raises(LookupError):
        with opened as db:
            assert db is opened
            raise LookupError
    with pytest.raises(brimbal.error, match=exactly(CLOSED)):
        len(opened)
    opened.close()  # a second close does nothing


@pytest.mark.parametrize("operation", [
    lambda db: db[b"alpha"],
    lambda db: db.__setitem__(b"alpha", b"1"),
    lambda db: b"alpha" in db,
    lambda db: list(db),
    lambda db: list(db.items()),
    lambda db: db.get(b"alpha", b"default"),
    lambda db: db.pop(b"alpha", b"default"),
    lambda db: db.popitem(),
    lambda db: db.setdefault(b"alpha", b"1"),
    lambda db: db.clear(),
    lambda db: db.sync(),
    lambda db: db.reorganize(),
    lambda db: bool(db),
], ids=["getitem", "setitem", "in", "iter", "items", "get", "pop", "popitem", "setdefault",
        "clear", "sync", "reorganize", "bool"])
def test_closed_database_raises_the_closed_error(filled, operation):
    filled.close()
    with pytest.raises(brimbal.error, match=exactly(CLOSED)):
        operation(filled)


def test_repr_names_file_and_state_only(path):
    db = brimbal.open(path, "c")
    db[b"secret key"] = b"secret value"
    assert repr(db) == f"<brimbal.Database {path!r} open>"
    db.close()
    assert repr(db) == f"<brimbal.Database {path!r} closed>"
    with brimbal.open(os.fsencode(path)) as db:
        assert repr(db) == f"<brimbal.Database {os.fsencode(path)!r} open>"


# -- the mapping, as collections.abc describes it


@pytest.mark.parametrize("abc", [
    collections.abc.MutableMapping, collections.abc.Mapping, collections.abc.Collection,
    collections.abc.Sized, collections.abc.Iterable, collections.abc.Container,
])
def test_is_a_mutable_mapping(database, abc):
    assert isinstance(database, abc)
    assert not isinstance(database, collections.abc.Hashable)


def test_views_behave_as_the_abcs_say(filled):
    keys, items, values = filled.keys(), filled.items(), filled.values()
    assert isinstance(keys, collections.abc.KeysView)
    assert isinstance(items, collections.abc.ItemsView)
    assert isinstance(values, collections.abc.ValuesView)
    assert keys == ITEMS.keys() and items == ITEMS.items()
    assert sorted(values) == sorted(ITEMS.values())
    assert len(keys) == len(items) == len(values) == len(ITEMS)
    # Keys and items views are sets.
    assert keys & {b"alpha", b"other"} == {b"alpha"}
    assert keys - {b"alpha"} == ITEMS.keys() - {b"alpha"}
    assert (b"beta", b"22") in items and (b"beta", b"other") not in items
    assert b"22" in values and b"other" not in values
    # Views are live: they show later changes.
    filled[b"new"] = b"value"
    assert b"new" in keys and (b"new", b"value") in items and b"value" in values
    assert len(keys) == len(ITEMS) + 1


def test_iteration_walks_the_keys_in_gdbm_order(path, filled):
    filled[b"more"] = b"x"
    filled.close()
    order = raw_order(path)
    with brimbal.open(path) as db:
        assert list(db) == order
        assert list(db.keys()) == order
        assert [key for key, _ in db.items()] == order
        assert list(db.values()) == [db[key] for key in order]


def test_iteration_asks_for_one_key_at_a_time(filled):
    # A walk that had listed the keys would not notice the closing.
    walk = iter(filled)
    assert next(walk) in ITEMS
    filled.close()
    with pytest.raises(brimbal.error, match=exactly(CLOSED)):
        next(walk)


def test_eq_compares_items(filled):
    assert filled == ITEMS and not filled != ITEMS
    assert filled != {**ITEMS, b"alpha": b"other"}
    assert filled != dict(list(ITEMS.items())[1:])
    assert (filled == 1) is False


def test_str_and_buffer_keys_name_the_bytes_key(database):
    database["é"] = "é"
    assert database[b"\xc3\xa9"] == b"\xc3\xa9"
    assert "é" in database and b"\xc3\xa9" in database
    # Membership agrees with lookup for other read-only buffers too.
    assert Exporter(b"\xc3\xa9") in database and Exporter(b"none") not in database
    assert database.get(Exporter(b"\xc3\xa9")) == b"\xc3\xa9"
    assert list(database) == [b"\xc3\xa9"]


@pytest.mark.parametrize("operation, exception", [
    (lambda db: db[b"missing"], KeyError),
    (lambda db: db.__delitem__(b"missing"), KeyError),
    (lambda db: db.pop(b"missing"), KeyError),
    (lambda db: db[1], TypeError),
    (lambda db: 1 in db, TypeError),
    (lambda db: db.__setitem__(b"key", None), TypeError),
    (lambda db: db.__setitem__(bytearray(b"key"), b"value"), TypeError),
], ids=["getitem", "delitem", "pop", "int key", "int in", "None value", "bytearray key"])
def test_refusals_are_the_module_own(filled, operation, exception):
    with pytest.raises(exception):
        operation(filled)
    assert filled == ITEMS


def test_get(filled):
    default = object()
    assert filled.get(b"alpha") == b"1"
    assert filled.get(b"missing") is None
    assert filled.get(b"missing", default) is default
    assert filled.get("alpha", default) == b"1"


def test_pop(filled):
    default = object()
    assert filled.pop(b"alpha") == b"1"
    assert b"alpha" not in filled
    assert filled.pop(b"alpha", default) is default
    with pytest.raises(KeyError):
        filled.pop(b"alpha")
    assert filled.pop("beta", None) == b"22"


def test_popitem_takes_the_first_key_until_empty(path, filled):
    filled.close()
    first = raw_order(path)[0]
    with brimbal.open(path, "w") as db:
        taken = [db.popitem()]
        assert taken == [(first, ITEMS[first])]
        while db:
            taken.append(db.popitem())
        assert dict(taken) == ITEMS and len(taken) == len(ITEMS)
        with pytest.raises(KeyError, match=exactly("'popitem(): database is empty'")):
            db.popitem()


def test_setdefault_stores_once_and_returns_bytes(database):
    assert database.setdefault(b"key", "é") == b"\xc3\xa9"
    assert database.setdefault(b"key", b"other") == b"\xc3\xa9"
    assert database.setdefault("key") == b"\xc3\xa9"
    # None cannot be stored, so a missing key needs a default.
    with pytest.raises(TypeError, match=exactly(INDICES)):
        database.setdefault(b"missing")
    assert b"missing" not in database


class KeysOnly:
    """Not a Mapping, but what update() reads as one: keys() and lookup."""

    def keys(self):
        return [b"k"]

    def __getitem__(self, key):
        return b"from keys()"


@pytest.mark.parametrize("args, kwargs, expected", [
    ((ITEMS,), {}, ITEMS),
    ((list(ITEMS.items()),), {}, ITEMS),
    ((iter([("a", "1")]),), {}, {b"a": b"1"}),
    ((), {"a": "1", "b": b"2"}, {b"a": b"1", b"b": b"2"}),
    (({b"a": b"1"},), {"a": "named last"}, {b"a": b"named last"}),
    ((KeysOnly(),), {}, {b"k": b"from keys()"}),
], ids=["mapping", "pairs", "iterator", "names", "both", "keys method"])
def test_update(database, args, kwargs, expected):
    database.update(*args, **kwargs)
    assert database == expected


def test_update_from_another_database(path, filled, tmp_path):
    with brimbal.open(tmp_path / "other.gdbm", "c") as other:
        other.update(filled)
        assert other == ITEMS
    filled.update(filled)  # replaces every value by itself, mid-walk
    assert filled == ITEMS


def test_clear_len_bool(filled):
    assert len(filled) == len(ITEMS) and filled
    filled.clear()
    assert len(filled) == 0 and not filled
    assert list(filled) == [] and filled == {}


def test_sync_and_reorganize_keep_the_items(filled):
    for n in range(100):
        filled[b"%d" % n] = b"x" * 100
    for n in range(100):
        del filled[b"%d" % n]
    filled.sync()
    filled.reorganize()
    assert filled == ITEMS


# -- changes while an iterator runs


CHANGES = {
    "store a new key": lambda db: db.__setitem__(b"new", b"value"),
    "delete": lambda db: db.__delitem__(b"alpha"),
    "pop": lambda db: db.pop(b"alpha"),
    "popitem": lambda db: db.popitem(),
    "setdefault a new key": lambda db: db.setdefault(b"new", b"value"),
    "update with a new key": lambda db: db.update({b"new": b"value"}),
    "clear": lambda db: db.clear(),
    "reorganize": lambda db: db.reorganize(),
}

# What a dict allows during iteration: the set of keys stays as it is.
KEEPING_KEYS = {
    "replace a value": lambda db: db.__setitem__(b"alpha", b"other"),
    "setdefault a present key": lambda db: db.setdefault(b"alpha", b"other"),
    "update present keys": lambda db: db.update({b"beta": b"other"}),
    "fail to delete": lambda db: pytest.raises(KeyError, db.__delitem__, b"missing"),
    "fail to store": lambda db: pytest.raises(TypeError, db.__setitem__, b"new", None),
    "read": lambda db: (db.get(b"alpha"), b"beta" in db, len(db), db.sync()),
}

WALKS = {
    "iter": iter,
    "keys": lambda db: iter(db.keys()),
    "items": lambda db: iter(db.items()),
    "values": lambda db: iter(db.values()),
}


@pytest.mark.parametrize("walk", WALKS.values(), ids=list(WALKS))
@pytest.mark.parametrize("change", CHANGES.values(), ids=list(CHANGES))
def test_changing_keys_stops_a_running_iterator(filled, walk, change):
    running = walk(filled)
    next(running)
    change(filled)
    with pytest.raises(RuntimeError, match=exactly("database changed during iteration")):
        next(running)
    # A new iterator walks the database as it now is.
    assert len(list(walk(filled))) == len(filled)


def test_stopped_iterator_stays_stopped(filled):
    running = iter(filled)
    next(running)
    del filled[b"alpha"]
    # As a dict's iterator does, it raises at every later step.
    for _ in range(2):
        with pytest.raises(RuntimeError):
            next(running)


@pytest.mark.parametrize("change", KEEPING_KEYS.values(), ids=list(KEEPING_KEYS))
def test_keeping_the_keys_lets_an_iterator_run(filled, change):
    running = iter(filled)
    seen = [next(running)]
    change(filled)
    seen.extend(running)
    assert sorted(seen) == sorted(ITEMS)


def test_iterator_made_before_a_change_raises_at_its_first_step(filled):
    running = iter(filled)
    filled[b"new"] = b"value"
    with pytest.raises(RuntimeError):
        next(running)


def test_finished_iterator_stays_finished_after_a_change(filled):
    running = iter(filled)
    assert sorted(running) == sorted(ITEMS)
    filled[b"new"] = b"value"
    with pytest.raises(StopIteration):
        next(running)


def test_values_rewritten_in_a_loop(filled):
    for key in filled:
        filled[key] = filled[key] + b"!"
    assert filled == {key: value + b"!" for key, value in ITEMS.items()}


def test_only_the_running_iterators_are_stopped(filled):
    finished = list(filled)
    abandoned = iter(filled)
    next(abandoned)
    del abandoned
    running = iter(filled)
    next(running)
    filled[b"new"] = b"value"
    fresh = iter(filled)
    assert sorted(fresh) == sorted([*finished, b"new"])
    with pytest.raises(RuntimeError):
        next(running)


# -- a model check against a dict

TEXT = st.text(alphabet="ab\x00\u00e9", max_size=3)
KEYS = st.one_of(st.sampled_from([b"a", "a", b"", b"\xc3\xa9"]), st.binary(max_size=3), TEXT)
VALUES = st.one_of(st.binary(max_size=4), TEXT)


def as_bytes(item):
    return item.encode("utf-8") if isinstance(item, str) else item


class AdapterAgainstDict(RuleBasedStateMachine):
    """Every MutableMapping method, on the adapter and on a dict side by side."""

    def __init__(self):
        super().__init__()
        self.folder = tempfile.mkdtemp()
        self.db = brimbal.open(os.path.join(self.folder, "model.gdbm"), "c")
        self.model = {}

    def teardown(self):
        self.db.close()
        shutil.rmtree(self.folder)

    @rule(key=KEYS, value=VALUES)
    def store(self, key, value):
        self.db[key] = value
        self.model[as_bytes(key)] = as_bytes(value)

    @rule(key=KEYS)
    def pop(self, key):
        assert self.db.pop(key, None) == self.model.pop(as_bytes(key), None)

    @precondition(lambda self: self.model)
    @rule(data=st.data())
    def delete_stored(self, data):
        key = data.draw(st.sampled_from(sorted(self.model)))
        del self.db[key]
        del self.model[key]

    @rule()
    def popitem(self):
        if self.model:
            key, value = self.db.popitem()
            assert self.model.pop(key) == value
        else:
            with pytest.raises(KeyError):
                self.db.popitem()

    @rule(key=KEYS, value=VALUES)
    def setdefault(self, key, value):
        assert self.db.setdefault(key, value) == self.model.setdefault(as_bytes(key), as_bytes(value))

    @rule(pairs=st.lists(st.tuples(KEYS, VALUES), max_size=3))
    def update(self, pairs):
        self.db.update(pairs)
        self.model.update((as_bytes(k), as_bytes(v)) for k, v in pairs)

    @rule(key=KEYS)
    def get(self, key):
        assert self.db.get(key) == self.model.get(as_bytes(key))
        assert (key in self.db) == (as_bytes(key) in self.model)

    @precondition(lambda self: len(self.model) > 3)
    @rule()
    def clear(self):
        self.db.clear()
        self.model.clear()

    @invariant()
    def same_items(self):
        walked = list(self.db.items())
        assert len(walked) == len(self.model) == len(self.db)
        assert dict(walked) == self.model
        assert bool(self.db) == bool(self.model)


TestAdapterAgainstDict = AdapterAgainstDict.TestCase
TestAdapterAgainstDict.settings = settings(max_examples=40, stateful_step_count=25, deadline=None)


def _drop(path, cycle):
    db = brimbal.open(path, "w")
    if cycle:
        db.me = db
    del db
    gc.collect()


@pytest.mark.parametrize("cycle", [False, True], ids=["dropped", "in a cycle"])
def test_an_unclosed_database_warns_and_releases_its_lock(path, cycle):
    brimbal.open(path, "c").close()
    with pytest.warns(ResourceWarning, match="unclosed database <brimbal.Database"):
        _drop(path, cycle)
    brimbal.open(path, "w").close()


def test_a_closed_or_unopened_database_does_not_warn(path, recwarn):
    brimbal.open(path, "c").close()
    with pytest.raises(brimbal.error):
        brimbal.open(path + ".missing")
    gc.collect()
    assert not [w for w in recwarn if issubclass(w.category, ResourceWarning)]


# -- failures raised as the Python methods word them

def test_failed_store_raises_the_explanation_in_place_of_the_error(path):
    brimbal.open(path, "c").close()
    with brimbal.open(path, "r") as db, pytest.raises(brimbal.error) as caught:
        db[b"key"] = b"value"
    # As `raise explained from None` in the handler of GDBM's own error.
    assert str(caught.value).startswith(f"{path} is open for reading only, so it cannot store")
    assert caught.value.__cause__ is None and caught.value.__suppress_context__
    assert isinstance(caught.value.__context__, brimbal.error)


@pytest.mark.parametrize("operation", [
    lambda db: db[b"key"],
    lambda db: db.get(b"key"),
    lambda db: next(iter(db)),
    lambda db: next(iter(db.values())),
], ids=["fetch", "get", "iteration", "values"])
def test_failed_reads_go_to_the_failure_hook(filled, monkeypatch, operation):
    seen = []
    monkeypatch.setattr(brimbal.Database, "_failed", lambda self, e: seen.append(e))
    filled._db.close()
    with pytest.raises(brimbal.error, match=exactly(CLOSED)):
        operation(filled)
    assert [str(e) for e in seen] == [CLOSED]


def test_iterators_in_a_collected_cycle_stop_counting(filled):
    held = [iter(filled), iter(filled.items())]
    held.append(held)
    assert filled._iterators == 2
    del held
    gc.collect()
    # With no iterator left a store asks nothing more of the Python class.
    assert filled._iterators == 0


@pytest.mark.parametrize("body, expected", [
    ({}, b"1"),
    ({"get": lambda self, key, default=None: b"own"}, b"own"),
], ids=["inherited", "own"])
def test_subclasses_keep_their_get(filled, body, expected):
    subclass = type("Sub", (brimbal.Database,), body)
    grandchild = type("Grandchild", (subclass,), {})
    with grandchild(filled._db) as db:
        assert db.get(b"alpha") == expected


@pytest.mark.parametrize("view, name", [
    (brimbal.Database.keys, "KeysView"),
    (brimbal.Database.values, "ValuesView"),
    (brimbal.Database.items, "ItemsView"),
], ids=["keys", "values", "items"])
def test_views_show_as_the_abcs(filled, view, name):
    assert repr(view(filled)) == f"{name}({filled!r})"
