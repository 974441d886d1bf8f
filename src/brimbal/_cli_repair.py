"""The commands that mend or rebuild a file: recover, restore and reorganize."""

import argparse
import dataclasses
import errno
import os
import shlex
import time

import brimbal

from ._cli_common import OK, Failure, Progress, open_database, report

def cmd_recover(args: argparse.Namespace) -> int:
    # As brimbal.recover() does: GDBM itself tells whether there is damage.
    with open_database(args, "w") as db:
        result = db.recover(backup=args.backup, force=args.force,
                            max_failed_keys=args.max_failed_keys,
                            max_failed_buckets=args.max_failed_buckets,
                            max_failures=args.max_failures)
    if not args.force and result == brimbal.RecoveryReport(0, 0, 0, 0, 0, None):
        report(args, {"recovered": False, "needs_recovery": False},
               f"{args.file}: GDBM finds no damage, so there is nothing to recover; "
               f"`brimbal check {shlex.quote(args.file)}` checks it through, and "
               "--force rebuilds it all the same")
        return OK
    fields = dataclasses.asdict(result)
    report(args, {"recovered": True, **fields},
           "\n".join(f"{name}: {value}" for name, value in fields.items()))
    return OK


def cmd_restore(args: argparse.Namespace) -> int:
    # restore() refuses while any process has the file open, a reader
    # included, having changed nothing: --wait tries again until it is free.
    deadline = time.monotonic() + (args.wait or 0.0)
    while True:
        try:
            result = brimbal.restore(args.file)
            break
        except brimbal.error as e:
            if e.errno != errno.EAGAIN:
                raise
            if time.monotonic() >= deadline:
                step = (f"still after --wait {args.wait:g} (close it there, or give a longer "
                        "--wait)" if args.wait else "(close it there, or wait for it with "
                        "--wait SECONDS)")
                raise Failure(f"{e.strerror} {step}") from None
        time.sleep(0.1)
    report(args, dataclasses.asdict(result), f"{result.filename}: restored from {result.snapshot}")
    return OK


def cmd_reorganize(args: argparse.Namespace) -> int:
    with open_database(args, "w") as db, Progress(f"reorganizing {args.file}", timed=True):
        before = os.stat(args.file).st_size
        # A Ctrl-C is held until the rebuild is over, then exits 130.
        db.reorganize()
    after = os.stat(args.file).st_size
    grown = (f" (larger: GDBM's rebuild lays every bucket out anew, and a file with little "
             "free space to give back can come out larger than it went in)"
             if after > before else "")
    report(args, {"size_before": before, "size_after": after},
           f"{args.file}: {before} bytes before, {after} after{grown}")
    return OK
