"""The commands that read a file: info, check, count, keys, items and get."""

import argparse
import dataclasses
import os
import shlex
import stat

import brimbal

from ._cli_common import (NOT_FOUND, OK, Damaged, Failure, Output, Progress, decode_item,
                          encode_item, escape, json_item, open_database, open_reading,
                          pending_lines, write_bytes, write_json, write_line)
from ._errors import _is_dump


def cmd_info(args: argparse.Namespace) -> int:
    with open_database(args) as db:
        info = {
            "filename": db.filename,
            "items": len(db),
            "file_size": os.stat(args.file).st_size,
            "block_size": db.block_size,
            "format": db.format,
            "cache_size": db.cache_size,
            "memory_mapped": db.memory_mapped,
            "needs_recovery": db.needs_recovery,
            "pending_snapshots": list(db.pending_snapshots),
        }
        if db.snapshot_view:
            info["sync_count"] = db.sync_count
        pending = db.pending_snapshots
    if args.json:
        write_json(info)
    else:
        for name, value in info.items():
            if isinstance(value, list):
                if not value:
                    continue
                value = " ".join(value)
            shown = escape(os.fsencode(str(value))) if name == "filename" else value
            write_line(f"{name}: {shown}")
        for line in pending_lines(args.file, pending):
            write_line(line)
    return OK


def _refused_for_a_fault(path: str) -> bool:
    """Whether a file that GDBM refused to open, for a reason of its own and
    not the system's, has a fault: it starts with GDBM's magic, so GDBM
    found the rest of its first block wrong (a block size, a directory
    beyond the end), or with neither GDBM's magic nor a dump's (its first
    block lost, or another kind of file, as the message says).  An empty
    file is no database yet, and a dump is a dump: neither is a fault."""
    try:
        info = os.stat(path)
    except OSError:
        return False
    if not stat.S_ISREG(info.st_mode) or info.st_size == 0:
        return False
    return brimbal.is_database(path) or not _is_dump(path)


def cmd_check(args: argparse.Namespace) -> int:
    try:
        db = open_database(args)
    except brimbal.error as e:
        if e.errno is None and _refused_for_a_fault(args.file):
            raise Damaged(e) from None
        raise
    with db, Progress(f"checking {args.file}", timed=True):
        report = db.check()
    fields = dataclasses.asdict(report)
    fields["counts_agree"] = report.counts_agree
    fields["pending_snapshots"] = list(report.pending_snapshots)
    if args.json:
        write_json(fields)
    else:
        for name, value in fields.items():
            if value != []:
                write_line(f"{name}: {' '.join(value) if isinstance(value, list) else value}")
        write_line(f"{args.file}: {'sound' if report.sound else 'FAULTS FOUND'}")
        if not report.sound:
            write_line(f"to rebuild it: brimbal recover {shlex.quote(args.file)}")
        for line in pending_lines(args.file, report.pending_snapshots):
            write_line(line)
    return OK if report.sound else NOT_FOUND


def cmd_count(args: argparse.Namespace) -> int:
    with open_reading(args) as db:
        count = len(db)
    if args.json:
        write_json({"items": count})
    else:
        write_line(str(count))
    return OK


def cmd_keys(args: argparse.Namespace) -> int:
    with open_reading(args) as db, Output(args, ("key",)) as out:
        for key in db:
            out.write(key)
    return OK


def cmd_items(args: argparse.Namespace) -> int:
    with open_reading(args) as db, Output(args, ("key", "value")) as out:
        for key in db:
            value = db.get(key)
            # A key deleted by another writer since the walk passed it.
            if value is not None:
                out.write(key, value)
    return OK


def cmd_get(args: argparse.Namespace) -> int:
    key = decode_item(args.key, args.encoding)
    with open_reading(args) as db:
        value = db.get(key)
    if value is None:
        raise Failure(f"no such key in {args.file}: {args.key!r}", NOT_FOUND)
    if args.json:
        record = dict(zip(("key", "key_encoding"), json_item(key, args.encoding)))
        record.update(zip(("value", "value_encoding"), json_item(value, args.encoding)))
        write_json(record)
    elif args.raw:
        # The bytes as they are, so that `get` can feed another program.
        write_bytes(value)
    elif args.null:
        write_bytes(value + b"\0")
    else:
        write_line(encode_item(value, args.encoding))
    return OK
