"""The type stub shipped with the module names what the module has.

stubtest checks the stub in full against the module (tools/typecheck);
these checks need no mypy and run with every test run.
"""

import ast
import pathlib

import _brimbal

STUB = pathlib.Path(__file__).resolve().parent.parent / "src" / "_brimbal.pyi"


def stub_names():
    tree = ast.parse(STUB.read_text())
    module, methods = set(), set()
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            module.add(node.name)
            if node.name == "gdbm":
                methods = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
        elif isinstance(node, ast.FunctionDef):
            module.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            # Aliases of the stub's own exist for type checkers alone.
            if not (isinstance(node.annotation, ast.Name) and node.annotation.id == "TypeAlias"):
                module.add(node.target.id)
    return module, methods


def test_stub_matches_module(tmp_path):
    module, methods = stub_names()
    with _brimbal.open(str(tmp_path / "db"), "c") as db:
        database_type = type(db)
    public = {name for name in vars(_brimbal) if not name.startswith("__")}
    # The database type is reached through its objects only, never as an attribute.
    assert module - {"gdbm"} == public
    assert database_type.__name__ == "gdbm"
    # The mapping slots show up on the type as their dunder methods.
    slots = {"__getitem__", "__setitem__", "__delitem__", "__contains__", "__len__", "__bool__"}
    runtime = {
        name
        for name in vars(database_type)
        if not name.startswith("__") or name in slots | {"__enter__", "__exit__"}
    }
    assert methods == runtime


def test_stub_is_installed_beside_the_module_and_as_a_stub_package():
    installed = pathlib.Path(_brimbal.__file__).parent
    for place in ["_brimbal.pyi", "_brimbal-stubs/__init__.pyi"]:
        assert (installed / place).read_text() == STUB.read_text(), place
