"""The commands that move items between a file and a dump: dump and load."""

import argparse
import contextlib
import errno
import os
import shutil
import sys
import tempfile
from collections.abc import Iterator

import brimbal

from ._cli_common import (OK, USAGE, Failure, Progress, apply_creation, create_options,
                          keep_metadata, open_database, open_reading, refuse_special,
                          report, writing_output)

def cmd_dump(args: argparse.Namespace) -> int:
    with open_reading(args) as db:
        with Progress(f"dumping {args.file}", len(db)) as progress:
            if args.output == "-":
                with writing_output() as stdout:
                    stdout.flush()
                    count = db.dump(stdout.fileno(), format=args.format, progress=progress)
            else:
                count = db.dump(args.output, format=args.format, overwrite=args.overwrite,
                                progress=progress)
    if args.output != "-":
        report(args, {"items": count, "dump": args.output}, f"{count} items dumped")
    return OK


@contextlib.contextmanager
def dump_path(name: str) -> Iterator[str]:
    """The dump to read: name, or for `-` a copy of the standard input (a
    dump is read twice: its header, then its items)."""
    if name != "-":
        yield name
        return
    if sys.stdin is None:
        raise Failure("the standard input is closed: give the dump's name, or run the "
                      "command with the dump on its standard input")
    with tempfile.NamedTemporaryFile(prefix="brimbal-", suffix=".dump") as copy:
        try:
            shutil.copyfileobj(sys.stdin.buffer, copy)
            copy.flush()
        except OSError as e:
            if e.filename is not None:
                raise
            raise Failure(f"cannot read the dump from the standard input: "
                          f"{e.strerror or e}") from None
        try:
            yield copy.name
        except OSError as e:
            # The copy's name means nothing to the user: the dump is the
            # standard input.
            raise _renamed(e, copy.name, "the standard input") from None


def _renamed(e: OSError, hidden: str, shown: str) -> OSError:
    """e with the name of a file the command made for itself shown as the
    user knows it."""
    text = str(e).replace(f"[Errno {e.errno}] ", "") if e.errno is not None else str(e)
    text = text.replace(f": {hidden!r}", "").replace(hidden, shown)
    if e.filename == hidden or e.filename is None and shown not in text:
        text = f"{shown}: {text}"
    return brimbal.error(e.errno, text) if e.errno is not None else brimbal.error(text)


def cmd_load(args: argparse.Namespace) -> int:
    meta = not args.no_meta
    update = args.update or args.replace
    if args.dump != "-" and brimbal.is_database(args.dump):
        raise Failure(f"{args.dump} is a GDBM database, not a dump: the order is "
                      "`brimbal load DUMP [FILE]`", USAGE)
    if args.dump != "-" and not os.path.lexists(args.dump):
        raise Failure(f"no such dump: {args.dump} (the order is `brimbal load DUMP [FILE]`)")
    if update and (args.block_size, args.mode, args.owner) != (None, None, None):
        raise Failure("--block-size, --mode and --owner apply to a file that load makes: "
                      "not with --update or --replace", USAGE)
    with dump_path(args.dump) as dump:
        if args.file is None:
            header = brimbal.dump_header(dump)
            if "file" not in header:
                raise Failure(f"{args.dump} names no database file (a binary dump names "
                              "none): give FILE, as in `brimbal load DUMP FILE`", USAGE)
            args.file = header["file"]
            refuse_special(args.file, "database")
        exists = os.path.lexists(args.file)
        if exists and not args.overwrite and not brimbal.is_database(args.file):
            raise Failure(f"{args.file} exists and is not a GDBM database: load makes a "
                          "database anew only over one (--overwrite replaces any file)")
        with Progress(f"loading {args.dump}") as progress:
            if exists and update:
                with open_database(args, "w") as db:
                    # An existing file keeps its mode and owner, as
                    # Database.load leaves them.
                    try:
                        count = db.load(dump, replace=args.replace, progress=progress,
                                        on_count=progress.set_total)
                    except brimbal.error as e:
                        if " is already in " not in str(e):
                            raise
                        told = (_renamed(e, dump, "the standard input") if args.dump == "-"
                                else e)
                        raise Failure(f"{told}, and nothing was stored (--replace takes the "
                                      "dump's values, and load without --update makes the "
                                      "file anew)") from None
            else:
                old = os.stat(args.file) if exists and args.no_meta else None
                with holding_off_writers(args), \
                        brimbal.load(dump, args.file, overwrite=exists, restore_mode=meta,
                                     restore_owner=meta, progress=progress,
                                     on_count=progress.set_total,
                                     discard_snapshots=args.discard_snapshots,
                                     **create_options(args)) as db:
                    count = len(db)
                if old is not None:
                    # As gdbm_load -n, which empties the old file in place.
                    keep_metadata(args.file, old)
                apply_creation(args, args.file)
                if args.crash_tolerance:
                    # A clean crash-tolerant open and close leaves the file
                    # in the format crash tolerance needs.
                    open_database(args, "w").close()
    report(args, {"items": count, "file": args.file}, f"{count} items loaded")
    return OK


@contextlib.contextmanager
def holding_off_writers(args: argparse.Namespace) -> Iterator[None]:
    """Holds a reader's lock on args.file, where it is a database that opens,
    while the command puts a new file in its place: a writer that has it
    open is waited for (--wait), and none can open it meanwhile and write
    to a file about to be replaced.  A file that does not open (damaged,
    awaiting restore) is replaced all the same, as gdbm_load would."""
    holder = None
    if brimbal.is_database(args.file):
        try:
            holder = brimbal.open(args.file, "r", mmap=False,
                                  lock_timeout=args.wait)
        except brimbal.error as e:
            if e.errno in (errno.EAGAIN, errno.EACCES, errno.EWOULDBLOCK):
                raise
    try:
        yield
    finally:
        if holder is not None:
            holder.close()
