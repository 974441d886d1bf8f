"""The type stub shipped beside the module names what the module has."""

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
