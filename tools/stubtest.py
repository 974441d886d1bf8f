"""Run mypy's stubtest on _brimbal and brimbal as they are installed.

    PYTHON tools/stubtest.py

stubtest finds a class of the stub by looking its name up in the module,
and _brimbal's database type is reached only through its objects, so the
type is made an attribute of the module for this one process.  stubtest
also passes a module with a leading underscore when it finds no stub for
it at all; this run fails then.  mypy parses with the interpreter's own
ast module here, since its native parser is built for one Python only.
"""

import os
import sys
import tempfile

import _brimbal
import mypy.stubtest

MODULES = ["_brimbal", "brimbal"]

with tempfile.TemporaryDirectory() as folder:
    with _brimbal.open(os.path.join(folder, "probe.gdbm"), "c") as db:
        _brimbal.gdbm = type(db)  # type: ignore[attr-defined]
    config = os.path.join(folder, "mypy.ini")
    with open(config, "w") as out:
        out.write("[mypy]\nnative_parser = False\n")
    status = mypy.stubtest.test_stubs(
        mypy.stubtest.parse_options(["--mypy-config-file", config, *MODULES]))

missing = [name for name in MODULES if mypy.stubtest.get_stub(name) is None]
if missing:
    print("stubtest: no stub found for", ", ".join(missing))
    status = 1
sys.exit(status)
