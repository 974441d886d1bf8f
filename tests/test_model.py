import os
import shutil
import tempfile

import pytest
from hypothesis import settings
from hypothesis import strategies as st
from hypothesis.stateful import (
    RuleBasedStateMachine,
    invariant,
    precondition,
    rule,
    run_state_machine_as_test,
)

import _brimbal
from conftest import record_figure

# The fixed keys give one item under its str and its bytes form; the drawn
# ones add NULs, non-ASCII text and empty items.
TEXT = st.text(alphabet="ab\x00\u00e9\u20ac\U0001f600", max_size=4)
KEYS = st.one_of(
    st.sampled_from([b"a", "a", b"a\x00", "\u00e9", b"\xc3\xa9", b""]),
    st.binary(max_size=4),
    TEXT,
)
VALUES = st.one_of(st.binary(max_size=8), TEXT)


def as_bytes(item):
    return item.encode("utf-8") if isinstance(item, str) else item


# Flags for reopening the file as the object that the rules drive, and
# whether GDBM then holds a lock on it.
REOPEN_FLAGS = {"w": True, "c": True, "wf": True, "ws": True, "wu": False, "cu": False}


class DatabaseAgainstDict(RuleBasedStateMachine):
    # Counted across the run, for the reliability report.
    examples = 0
    checks = 0

    def __init__(self):
        super().__init__()
        self.folder = tempfile.mkdtemp()
        self.path = os.path.join(self.folder, "model.gdbm")
        self.db = _brimbal.open(self.path, "c")
        self.locked = True
        self.model = {}
        DatabaseAgainstDict.examples += 1

    def teardown(self):
        self.db.close()
        shutil.rmtree(self.folder)

    def contents(self, db):
        keys = db.keys()
        assert len(keys) == len(set(keys))
        return {key: db[key] for key in keys}

    @rule(key=KEYS, value=VALUES)
    def store(self, key, value):
        self.db[key] = value
        self.model[as_bytes(key)] = as_bytes(value)

    @rule(key=KEYS)
    def delete(self, key):
        if as_bytes(key) in self.model:
            del self.db[key]
            del self.model[as_bytes(key)]
        else:
            with pytest.raises(KeyError) as caught:
                del self.db[key]
            assert caught.value.args == (key,)

    # Drawn keys seldom name a stored item; these rules always do.
    @precondition(lambda self: self.model)
    @rule(data=st.data())
    def delete_stored(self, data):
        key = data.draw(st.sampled_from(sorted(self.model)))
        del self.db[key]
        del self.model[key]

    @precondition(lambda self: self.model)
    @rule(data=st.data(), value=VALUES)
    def replace_stored(self, data, value):
        key = data.draw(st.sampled_from(sorted(self.model)))
        self.db[key] = value
        self.model[key] = as_bytes(value)

    @rule(key=KEYS)
    def fetch(self, key):
        if as_bytes(key) in self.model:
            assert self.db[key] == self.model[as_bytes(key)]
        else:
            with pytest.raises(KeyError):
                self.db[key]

    @rule(key=KEYS)
    def contains(self, key):
        assert (key in self.db) == (as_bytes(key) in self.model)

    @rule(key=KEYS)
    def get(self, key):
        default = object()
        if as_bytes(key) in self.model:
            assert self.db.get(key, default) == self.model[as_bytes(key)]
        else:
            assert self.db.get(key, default) is default
            assert self.db.get(key) is None

    @rule(key=KEYS, value=VALUES)
    def setdefault(self, key, value):
        expected = self.model.setdefault(as_bytes(key), as_bytes(value))
        assert self.db.setdefault(key, value) == expected

    @rule()
    def clear(self):
        self.db.clear()
        self.model.clear()

    @rule()
    def keys(self):
        keys = self.db.keys()
        # GDBM lists keys in its hash order.
        assert len(keys) == len(self.model)
        assert set(keys) == set(self.model)

    @rule()
    def walk(self):
        seen = []
        key = self.db.firstkey()
        while key is not None and len(seen) <= len(self.model):
            seen.append(key)
            key = self.db.nextkey(key)
        assert key is None
        assert len(seen) == len(set(seen)) == len(self.model)
        assert set(seen) == set(self.model)

    @rule(key=KEYS)
    def nextkey_of_missing_key(self, key):
        if as_bytes(key) not in self.model:
            assert self.db.nextkey(key) is None

    @rule()
    def reorganize(self):
        self.db.reorganize()
        # GDBM locks the file that it rebuilds, even when opened with 'u'.
        self.locked = True
        assert self.contents(self.db) == self.model

    @rule()
    def sync(self):
        self.db.sync()

    # After every step, so that a count cached by the last check must have
    # been dropped by any change since.  The truth test comes first: it asks
    # GDBM only while no count is cached.
    @invariant()
    def size(self):
        DatabaseAgainstDict.checks += 1
        assert bool(self.db) == bool(self.model)
        assert len(self.db) == len(self.model)

    @rule(flags=st.sampled_from(sorted(REOPEN_FLAGS)))
    def reopen(self, flags):
        self.db.close()
        with _brimbal.open(self.path, "r") as reader:
            assert self.contents(reader) == self.model
        self.db = _brimbal.open(self.path, flags)
        self.locked = REOPEN_FLAGS[flags]

    @rule()
    def reopen_new(self):
        self.db.close()
        self.db = _brimbal.open(self.path, "n")
        self.locked = True
        self.model.clear()

    # Two handles on one file each keep GDBM's header and buckets cached, so
    # neither sees what the other writes later.  A second object is made
    # only where that cannot matter: as a reader once the first has synced
    # (the first writes nothing while the reader lives), or as the writer
    # that takes over once the first has closed.  While the first holds
    # GDBM's lock only 'u' lets a reader in; an unlocked first lets a
    # locking reader in too.
    @rule(locking=st.booleans())
    def second_reader(self, locking):
        self.db.sync()
        flags = "r" if locking and not self.locked else "ru"
        with _brimbal.open(self.path, flags) as other:
            assert self.contents(other) == self.model
            assert len(other) == len(self.model)

    @rule(key=KEYS, value=VALUES)
    def second_writer_takes_over(self, key, value):
        self.db.close()
        other = _brimbal.open(self.path, "wu")
        other[key] = value
        self.model[as_bytes(key)] = as_bytes(value)
        self.db, self.locked = other, False


def test_database_behaves_like_dict():
    DatabaseAgainstDict.examples = DatabaseAgainstDict.checks = 0
    run_state_machine_as_test(
        DatabaseAgainstDict,
        settings=settings(max_examples=150, stateful_step_count=50, deadline=None, database=None),
    )
    record_figure(7, "state machine examples run", DatabaseAgainstDict.examples)
    record_figure(7, "steps, each followed by a check of len and truth",
                  DatabaseAgainstDict.checks - DatabaseAgainstDict.examples)
