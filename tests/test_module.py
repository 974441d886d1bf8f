import gc
import importlib.machinery
import importlib.util
import inspect
import os
import re
import subprocess
import sys
import textwrap
import weakref

import pytest

import _brimbal
from conftest import hang_limit

GDBM_HEADER = "/usr/include/gdbm.h"


def load_another_module():
    """A second module object from the same shared object, outside sys.modules."""
    name = _brimbal.__name__
    loader = importlib.machinery.ExtensionFileLoader(name, _brimbal.__file__)
    found = importlib.util.spec_from_file_location(name, _brimbal.__file__, loader=loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


@pytest.fixture
def gdbm_type(db):
    return type(db)


@pytest.fixture
def other():
    return load_another_module()


def test_namespace():
    public = {name for name in dir(_brimbal) if not name.startswith("__")}
    assert public == {"open", "error", "open_flags", "_GDBM_VERSION"}
    # The database type is reachable only through an opened object.
    assert not hasattr(_brimbal, "gdbm")


def test_open_flags():
    assert _brimbal.open_flags == "rwcnfsu"


def test_gdbm_version_shape():
    version = _brimbal._GDBM_VERSION
    assert type(version) is tuple
    assert len(version) == 3
    assert all(type(part) is int and part >= 0 for part in version)
    assert version >= (1, 0, 0)


def test_gdbm_version_matches_header():
    # The tuple is fixed at compile time, so compare with the header rather
    # than with whatever library happens to be loaded.
    try:
        with open(GDBM_HEADER, encoding="ascii", errors="replace") as header:
            text = header.read()
    except FileNotFoundError:
        pytest.skip(f"{GDBM_HEADER} not installed")
    parts = []
    for field in ("MAJOR", "MINOR", "PATCH"):
        match = re.search(rf"#\s*define\s+GDBM_VERSION_{field}\s+(\d+)", text)
        assert match, f"GDBM_VERSION_{field} not found in {GDBM_HEADER}"
        parts.append(int(match.group(1)))
    assert _brimbal._GDBM_VERSION == tuple(parts)


def test_error_class():
    error = _brimbal.error
    assert error.__bases__ == (OSError,)
    assert error.__name__ == "error"
    assert error.__qualname__ == "error"
    assert error.__module__ == "_brimbal"
    # Nothing of its own beyond what every class gets.
    assert set(vars(error)) <= {"__module__", "__doc__", "__weakref__", "__dict__"}


def test_error_caught_as_oserror(path):
    with pytest.raises(OSError) as info:
        _brimbal.open(path)
    assert type(info.value) is _brimbal.error


def test_module_docstring():
    first_line = _brimbal.__doc__.split("\n", 1)[0]
    assert first_line == "This module provides an interface to the GNU DBM (GDBM) library."


def test_type_names_and_docstring(gdbm_type):
    assert gdbm_type.__module__ == "_brimbal"
    assert gdbm_type.__name__ == "gdbm"
    assert gdbm_type.__qualname__ == "gdbm"
    assert gdbm_type.__doc__.startswith("This object represents a GDBM database.\n")
    assert gdbm_type.__text_signature__ is None


# (method, text signature, first sentence, whether that sentence is the whole
# docstring rather than the start of further paragraphs)
METHOD_DOCS = [
    ("close", "($self, /)", "Close the database.", True),
    ("keys", "($self, /)", "Get a list of all keys in the database.", True),
    ("firstkey", "($self, /)", "Return the starting key for the traversal.", False),
    ("nextkey", "($self, key, /)", "Returns the key that follows key in the traversal.", False),
    ("reorganize", "($self, /)", "Reorganize the database.", False),
    ("sync", "($self, /)", "Flush the database to the disk file.", False),
    ("get", "($self, key, default=None, /)",
     "Get the value for key, or default if not present.", True),
    ("setdefault", "($self, key, default=None, /)",
     "Get value for key, or set it to default and return default if not present.", True),
    ("clear", "($self, /)", "Remove all items from the database.", True),
]


def check_doc(doc, sentence, whole):
    if whole:
        assert doc == sentence
    else:
        assert doc.startswith(sentence + "\n\n")
        assert doc[len(sentence):].strip()


def test_open_signature_and_docstring():
    func = _brimbal.open
    assert func.__text_signature__ == "($module, filename, flags='r', mode=0o666, /)"
    check_doc(func.__doc__, "Open a dbm database and return a dbm object.", False)
    params = inspect.signature(func).parameters
    assert list(params) == ["filename", "flags", "mode"]
    assert params["flags"].default == "r"
    assert params["mode"].default == 0o666
    assert all(p.kind is p.POSITIONAL_ONLY for p in params.values())


@pytest.mark.parametrize("name, signature, sentence, whole", METHOD_DOCS,
                         ids=[row[0] for row in METHOD_DOCS])
def test_method_signature_and_docstring(gdbm_type, db, name, signature, sentence, whole):
    method = getattr(gdbm_type, name)
    assert method.__text_signature__ == signature
    check_doc(method.__doc__, sentence, whole)
    # The bound method's signature drops $self and keeps the rest positional-only.
    params = inspect.signature(getattr(db, name)).parameters
    assert all(p.kind is p.POSITIONAL_ONLY for p in params.values())


@pytest.mark.parametrize("name", ["__enter__", "__exit__"])
def test_context_methods_have_no_docstring(gdbm_type, name):
    assert getattr(gdbm_type, name).__doc__ is None


def test_second_module_object_is_separate(other, gdbm_type, path):
    assert other is not _brimbal
    assert other.error is not _brimbal.error
    assert issubclass(other.error, OSError)
    assert not issubclass(other.error, _brimbal.error)
    with other.open(path + ".other", "c") as db:
        other_type = type(db)
    assert other_type is not gdbm_type
    assert (other_type.__module__, other_type.__name__) == ("_brimbal", "gdbm")


# Each way an object finds its module: open through the module, the slots
# through the object's type, the no-argument methods through their defining class.
RAISERS = {
    "open-missing": lambda module, path: module.open(path + ".missing"),
    "open-flags": lambda module, path: module.open(path, "x"),
    "closed-len": lambda module, path: len(closed_by(module, path)),
    "closed-subscript": lambda module, path: closed_by(module, path)[b"key"],
    "closed-keys": lambda module, path: closed_by(module, path).keys(),
    "closed-get": lambda module, path: closed_by(module, path).get(b"key"),
}


def closed_by(module, path):
    db = module.open(path, "c")
    db.close()
    return db


@pytest.mark.parametrize("raiser", RAISERS.values(), ids=RAISERS.keys())
@pytest.mark.parametrize("which", ["first", "second"])
def test_each_module_raises_its_own_error(other, path, raiser, which):
    module, stranger = (_brimbal, other) if which == "first" else (other, _brimbal)
    with pytest.raises(OSError) as info:
        raiser(module, path)
    assert type(info.value) is module.error
    assert not isinstance(info.value, stranger.error)


def test_objects_keep_their_module_state(path):
    module = load_another_module()
    error = module.error
    db = module.open(path, "c")
    watch = [weakref.ref(module), weakref.ref(error), weakref.ref(type(db))]
    del module
    gc.collect()
    # The object still reaches its module's state through its type.
    db[b"key"] = b"value"
    db.close()
    with pytest.raises(error, match="GDBM object has already been closed"):
        db.keys()
    # Once the last object goes, the module, its type and its error are freed:
    # no reference to them is leaked.
    del db, error
    gc.collect()
    assert [ref() for ref in watch] == [None, None, None]


def test_isolated_subinterpreter(tmp_path):
    # An isolated interpreter has its own GIL and refuses extension modules
    # that do not declare support for it.
    script = textwrap.dedent("""
        import sys
        import _interpreters
        import _brimbal

        directory, path = sys.argv[1:]
        code = f'''
        import sys
        sys.path.insert(0, {directory!r})
        import _brimbal
        with _brimbal.open({path!r}, "c") as db:
            db[b"key"] = b"from the subinterpreter"
        try:
            _brimbal.open({path!r} + ".missing")
        except _brimbal.error as exc:
            assert exc.errno == 2, exc
        else:
            raise AssertionError("no error")
        '''
        interp = _interpreters.create("isolated")
        try:
            failure = _interpreters.exec(interp, code)
        finally:
            _interpreters.destroy(interp)
        if failure is not None:
            sys.exit(failure.formatted)
        with _brimbal.open(path) as db:
            print(db[b"key"].decode())
    """)
    directory = os.path.dirname(_brimbal.__file__)
    path = str(tmp_path / "sub.gdbm")
    result = subprocess.run([sys.executable, "-c", script, directory, path],
                            capture_output=True, text=True, timeout=hang_limit(60),
                            env={**os.environ, "PYTHONPATH": directory})
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "from the subinterpreter\n"
