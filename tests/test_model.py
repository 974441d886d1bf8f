import os
import shutil
import tempfile

import pytest
from hypothesis import settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

import _brimbal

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


class DatabaseAgainstDict(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.folder = tempfile.mkdtemp()
        self.path = os.path.join(self.folder, "model.gdbm")
        self.db = _brimbal.open(self.path, "c")
        self.model = {}

    def teardown(self):
        self.db.close()
        shutil.rmtree(self.folder)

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

    # After every step, so that a count cached by the last check must have
    # been dropped by any change since.  The truth test comes first: it asks
    # GDBM only while no count is cached.
    @invariant()
    def size(self):
        assert bool(self.db) == bool(self.model)
        assert len(self.db) == len(self.model)

    @rule()
    def reopen(self):
        self.db.close()
        with _brimbal.open(self.path, "r") as reader:
            assert {key: reader[key] for key in reader.keys()} == self.model
        self.db = _brimbal.open(self.path, "w")


DatabaseAgainstDict.TestCase.settings = settings(
    max_examples=60, stateful_step_count=40, deadline=None, database=None
)
test_database_behaves_like_dict = DatabaseAgainstDict.TestCase
