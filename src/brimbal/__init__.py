"""A complete mutable mapping over a GDBM file, built on _brimbal.

    with brimbal.open("file.gdbm", "c") as db:
        db["key"] = "value"
        for key, value in db.items():
            ...

A Database is a collections.abc.MutableMapping of bytes to bytes: keys and
values go in as str (stored as UTF-8) or read-only bytes-like objects and
come back as bytes.  It adds what the _brimbal object deliberately lacks
(iteration, items() and values()) and keeps its errors: brimbal.error is
_brimbal.error.  brimbal.open() also takes GDBM's open options (block size,
cache size, memory mapping, waiting for a lock, ...), and a Database offers
what GDBM reports of the open file; a plain _brimbal object gets all of it
when wrapped, as Database(db).  With crash_tolerance=True (on XFS or Btrfs)
every completed sync() is a commit point, and restore() brings a file back
to its last one after a crash, and open(filename, "r", snapshot=True)
reads the last one while the writer holds the file, without its lock;
recover() repairs a damaged file and check() reports on one without
changing it.  Database.dump() and Database.load()
write and read GDBM's dump formats, and brimbal.load() makes a database
from a dump; brimbal.open_shelf() opens a shelve.Shelf over one in a call;
`python -m brimbal` is the command line.

Options outside what GDBM handles raise ValueError naming the bounds, and
errors name the file, the reason and what to do next.  A Database left
open closes itself when collected, with a ResourceWarning.
"""

from _brimbal import error, open_flags

from ._calls import check, dump_header, load, open, open_shelf, recover
from ._database import Database
from ._errors import explain, is_database
from ._reports import CheckReport, RecoveryReport, Restored
from ._tolerance.restore import restore

__all__ = ["CheckReport", "Database", "RecoveryReport", "Restored", "check", "dump_header",
           "error", "explain", "is_database", "load", "open", "open_flags", "open_shelf",
           "recover", "restore"]



def __getattr__(name: str) -> str:
    # The version is the installed distribution's, looked up when asked for.
    if name == "__version__":
        from importlib.metadata import PackageNotFoundError, version

        try:
            return version("brimbal")
        except PackageNotFoundError:
            return "(not installed)"
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


# The package's names are shown, documented and pickled as brimbal's, not
# as those of the private modules that define them.
for _public in (Database, CheckReport, RecoveryReport, Restored, check, dump_header, explain,
                is_database, load, open, open_shelf, recover, restore):
    _public.__module__ = __name__
del _public
