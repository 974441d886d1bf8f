import os
import re

import pytest

import _brimbal
import brimbal
from conftest import CLOSED, ITEMS


# Enough items to fill many buckets, so that clear has to find the first key
# anew in bucket after bucket.
MANY = {b"key%d" % i: b"value%d" % i for i in range(1000)}


def contents(database):
    return {key: database[key] for key in database.keys()}


@pytest.fixture
def many(db):
    for key, value in MANY.items():
        db[key] = value
    return db


@pytest.fixture
def crowded(db):
    """Hundreds of buckets and many batches of clear's walk.  Deleting a key
    moves later keys of its bucket back, so a single pass of the walk that
    deletes behind it misses some of them (a few dozen at this size)."""
    for i in range(30_000):
        db[b"key%d" % i] = b"v" * (i % 50)
    return db


@pytest.fixture(params=["open", "closed"])
def any_state(request):
    """Argument refusals come first, so they must not depend on the state."""
    return request.getfixturevalue("populated" if request.param == "open" else "closed")


def test_clear_empty_database(db):
    assert db.clear() is None
    assert len(db) == 0
    assert not db


@pytest.mark.parametrize("fixture", ["populated", "many", "crowded"])
def test_clear_removes_every_item(request, path, fixture):
    database = request.getfixturevalue(fixture)
    # A cached count must not survive the clear.
    assert len(database) > 0
    assert database.clear() is None
    assert len(database) == 0
    assert not database
    assert database.keys() == []
    assert database.firstkey() is None
    assert b"key1" not in database and b"alpha" not in database
    # Still usable, and the emptying reached the file.
    database[b"new"] = b"1"
    assert len(database) == 1
    database.close()
    with _brimbal.open(path, "r") as reopened:
        assert contents(reopened) == {b"new": b"1"}


def test_clear_refused_by_readonly_database_keeps_items(readonly):
    with pytest.raises(_brimbal.error) as caught:
        readonly.clear()
    assert caught.type is _brimbal.error
    assert str(caught.value) == "cannot delete item from database"
    assert contents(readonly) == ITEMS
    # The count is asked of GDBM again, which still has every item.
    assert len(readonly) == len(ITEMS)
    assert readonly


@pytest.mark.parametrize("method", ["clear", "reorganize", "sync"])
@pytest.mark.parametrize(
    "args, kwargs",
    [((1,), {}), ((), {"x": 1}), ((1, 2), {"x": 1})],
    ids=["positional", "keyword", "both"],
)
def test_methods_refuse_arguments(any_state, method, args, kwargs):
    with pytest.raises(TypeError, match=re.escape(f"{method}() takes no arguments")):
        getattr(any_state, method)(*args, **kwargs)


def test_arguments_refused_do_not_clear(populated):
    with pytest.raises(TypeError):
        populated.clear(1)
    assert contents(populated) == ITEMS


@pytest.mark.parametrize("method", ["clear", "reorganize", "sync"])
def test_closed_database(closed, method):
    with pytest.raises(_brimbal.error, match=re.escape(CLOSED)) as caught:
        getattr(closed, method)()
    assert caught.type is _brimbal.error


def test_reorganize_keeps_items_and_count(many):
    assert len(many) == len(MANY)
    assert many.reorganize() is None
    assert len(many) == len(MANY)
    assert contents(many) == MANY


def test_reorganize_after_deletions_shrinks_file(path):
    with _brimbal.open(path, "c") as database:
        for i in range(2000):
            database[b"key%d" % i] = b"v" * 100
        for i in range(1900):
            del database[b"key%d" % i]
        before = os.path.getsize(path)
        database.reorganize()
        # GDBM keeps freed space for reuse; only reorganizing gives it back.
        # A twentieth of the items left makes the drop far larger than any
        # slack GDBM might add.
        assert os.path.getsize(path) < before
        assert contents(database) == {b"key%d" % i: b"v" * 100 for i in range(1900, 2000)}
    with _brimbal.open(path, "r") as reopened:
        assert len(reopened) == 100


def test_reorganize_refused_by_readonly_database(readonly):
    with pytest.raises(_brimbal.error) as caught:
        readonly.reorganize()
    assert caught.type is _brimbal.error
    # GDBM's own message, not the fallback text; no errno was involved.
    assert caught.value.args == ("Reader can't reorganize",)
    assert caught.value.errno is None
    assert contents(readonly) == ITEMS
    assert len(readonly) == len(ITEMS)


@pytest.mark.parametrize("flags", ["c", "cf", "cs"], ids=["default", "fast", "synchronous"])
def test_sync_makes_data_readable_elsewhere(path, flags):
    # No locking, so that a reader may open the file while the writer has it.
    with _brimbal.open(path, flags + "u") as writer:
        for key, value in ITEMS.items():
            writer[key] = value
        writer["t\u00e9xt"] = "v\u00e9"
        assert writer.sync() is None
        with _brimbal.open(path, "ru") as reader:
            assert reader[b"t\xc3\xa9xt"] == b"v\xc3\xa9"
            assert len(reader) == len(ITEMS) + 1
        # Syncing changes nothing for the writer itself.
        assert contents(writer) == {**ITEMS, b"t\xc3\xa9xt": b"v\xc3\xa9"}
    with _brimbal.open(path, "r") as reopened:
        assert contents(reopened) == {**ITEMS, b"t\xc3\xa9xt": b"v\xc3\xa9"}


def test_sync_on_readonly_database(readonly):
    assert readonly.sync() is None
    assert contents(readonly) == ITEMS


# A table that is cleared and refilled, as a cache or a queue is.
TABLE = {b"row%05d" % i: b"v" * 100 for i in range(2000)}


@pytest.mark.parametrize("options", [{}, {"crash_tolerance": "copy"}], ids=["plain", "copy"])
def test_clear_and_refill_stays_bounded(tmp_path, path, options):
    empty = os.path.join(tmp_path, "empty.gdbm")
    brimbal.open(empty, "n").close()
    with brimbal.open(path, "c", **options) as database:
        database.update(TABLE)
        database.sync()
        one_round = os.stat(path).st_size
        for _ in range(30):
            database.clear()
            # The emptied file gives its room back.
            assert os.stat(path).st_size <= os.stat(empty).st_size
            assert len(database) == 0
            database.update(TABLE)
        database.sync()
        assert os.stat(path).st_size <= 2 * one_round
        assert dict(database.items()) == TABLE
        if options:
            # The snapshots are of the file as it is, no copy of a grown one.
            assert all(os.stat(name).st_size <= 2 * one_round
                       for name in (path + ".even", path + ".odd"))
    with brimbal.open(path, "r") as reopened:
        assert len(reopened) == len(TABLE)


def test_clear_through_a_symbolic_link_keeps_the_link(tmp_path, path):
    link = os.path.join(tmp_path, "link.gdbm")
    os.symlink(path, link)
    with brimbal.open(link, "c") as database:
        database.update(TABLE)
        database.clear()
        database[b"new"] = b"1"
    assert os.path.islink(link)
    with brimbal.open(path, "r") as reopened:
        assert dict(reopened.items()) == {b"new": b"1"}


def test_clear_of_an_emptied_file_open_for_reading_changes_nothing(path):
    with brimbal.open(path, "c") as database:
        database.update(TABLE)
        for key in TABLE:
            del database[key]
    size = os.stat(path).st_size
    with brimbal.open(path, "r") as reader:
        assert reader.clear() is None
        assert len(reader) == 0
    assert os.stat(path).st_size == size
