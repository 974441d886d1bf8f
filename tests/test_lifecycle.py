import gc
import re
import weakref

import pytest

import _brimbal
from conftest import CLOSED, ITEMS



def assert_closed(db):
    with pytest.raises(_brimbal.error, match=re.escape(CLOSED)):
        len(db)


def test_close_twice(path):
    db = _brimbal.open(path, "c")
    assert db.close() is None
    assert db.close() is None
    assert_closed(db)


def test_with_binds_and_closes(path):
    opened = _brimbal.open(path, "c")
    with opened as db:
        assert db is opened
        db[b"key"] = b"value"
    assert_closed(opened)
    with _brimbal.open(path) as db:
        assert db[b"key"] == b"value"


def test_with_closes_and_propagates_exception(path):
    opened = _brimbal.open(path, "c")
    raised = LookupError("from the block")
    with pytest.raises(LookupError) as info:
        with opened:
            raise raised
    assert info.value is raised
    assert_closed(opened)


def test_with_on_closed_object(closed):
    with closed as db:
        assert db is closed
        with pytest.raises(_brimbal.error, match=re.escape(CLOSED)):
            db[b"key"]
    assert_closed(closed)


EXIT_ARGS = {
    "none": (),
    "one": (None,),
    "with-triple": (None, None, None),
    "exception-triple": (KeyError, KeyError("k"), None),
    "five": (1, 2, 3, 4, 5),
}


@pytest.mark.parametrize("args", EXIT_ARGS.values(), ids=EXIT_ARGS.keys())
def test_exit_arguments(path, args):
    db = _brimbal.open(path, "c")
    assert db.__exit__(*args) is None
    assert_closed(db)
    assert db.__exit__(*args) is None


CALL_ERRORS = {
    "close-argument": lambda db: db.close(None),
    "enter-argument": lambda db: db.__enter__(None),
    "exit-keyword": lambda db: db.__exit__(exc_type=None),
}


@pytest.mark.parametrize("call", CALL_ERRORS.values(), ids=CALL_ERRORS.keys())
def test_lifecycle_methods_refuse_bad_calls(db, call):
    with pytest.raises(TypeError):
        call(db)
    # The refused call did not close the database.
    db[b"key"] = b"value"


def delete(db, key):
    del db[key]


CLOSED_OPERATIONS = {
    "in-bytes": lambda db: b"key" in db,
    "in-str": lambda db: "key" in db,
    "len": len,
    "bool": bool,
    "subscript": lambda db: db[b"key"],
    "assign": lambda db: db.__setitem__(b"key", b"value"),
    "delete": lambda db: delete(db, b"key"),
    "keys": lambda db: db.keys(),
    "firstkey": lambda db: db.firstkey(),
    "nextkey": lambda db: db.nextkey(b"key"),
    "get": lambda db: db.get(b"key"),
    "get-default": lambda db: db.get(b"key", b"default"),
    "setdefault": lambda db: db.setdefault(b"key", b"value"),
    "clear": lambda db: db.clear(),
    "reorganize": lambda db: db.reorganize(),
    "sync": lambda db: db.sync(),
}


@pytest.mark.parametrize("operation", CLOSED_OPERATIONS.values(), ids=CLOSED_OPERATIONS.keys())
def test_operations_after_close(closed, operation):
    with pytest.raises(_brimbal.error) as info:
        operation(closed)
    assert type(info.value) is _brimbal.error
    assert str(info.value) == CLOSED
    assert info.value.errno is None


def test_dropping_last_reference_closes(path):
    db = _brimbal.open(path, "c")
    db[b"key"] = b"value"
    # While it is open, GDBM's lock keeps a second writer out.
    with pytest.raises(_brimbal.error):
        _brimbal.open(path, "w")
    del db
    with _brimbal.open(path, "w") as db:
        assert db[b"key"] == b"value"


def test_dropping_closed_object(path):
    db = _brimbal.open(path, "c")
    db.close()
    del db
    _brimbal.open(path, "w").close()


def test_repr_hides_data(populated):
    text = repr(populated)
    assert re.fullmatch(r"<_brimbal\.gdbm object at 0x[0-9a-fA-F]+>", text)
    assert hex(id(populated))[2:].lower() in text.lower()
    assert str(populated) == text


def test_gc_tracked_and_refers_only_to_its_type(db):
    assert gc.is_tracked(db)
    assert gc.get_referents(db) == [type(db)]


def subclass(cls):
    return type("sub", (cls,), {})


def set_type_attribute(cls):
    cls.extra = 1


def replace_method(cls):
    cls.close = None


def delete_method(cls):
    del cls.close


TYPE_REFUSALS = {
    "call": lambda cls: cls(),
    "new": lambda cls: cls.__new__(cls),
    "subclass": subclass,
    "set-attribute": set_type_attribute,
    "replace-method": replace_method,
    "delete-method": delete_method,
}


@pytest.mark.parametrize("refusal", TYPE_REFUSALS.values(), ids=TYPE_REFUSALS.keys())
def test_type_refusals(db, refusal):
    gdbm_type = type(db)
    with pytest.raises(TypeError):
        refusal(gdbm_type)
    assert not hasattr(gdbm_type, "extra")
    assert gdbm_type.close.__name__ == "close"


def set_new_attribute(db):
    db.extra = 1


def replace_bound_method(db):
    db.keys = None


@pytest.mark.parametrize("change", [set_new_attribute, replace_bound_method],
                         ids=["new", "method"])
def test_instance_attributes_refused(db, change):
    with pytest.raises(AttributeError):
        change(db)
    assert not hasattr(db, "__dict__")


def test_no_weak_references(db):
    with pytest.raises(TypeError):
        weakref.ref(db)


def test_not_iterable(populated):
    with pytest.raises(TypeError):
        iter(populated)
    with pytest.raises(TypeError):
        for _ in populated:
            pass
    # Walking the keys is done with keys(), firstkey() and nextkey().
    assert sorted(populated.keys()) == sorted(ITEMS)
