"""The brimbal command line: what an operator does to a GDBM file.

    python -m brimbal get FILE KEY
    brimbal dump FILE backup.dump

Run `brimbal --help`, and `brimbal COMMAND --help`, for the reference.
"""

import argparse
import base64
import binascii
import dataclasses
import json
import os
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from typing import IO, Any, Final, NoReturn

import brimbal

# Exit statuses that scripts can rely on.
OK: Final = 0
NOT_FOUND: Final = 1  # a missing key, or a check that found faults
USAGE: Final = 2  # argparse's own
FAILED: Final = 3  # the database or the system refused
INTERRUPTED: Final = 130

EPILOG: Final = """\
exit status: 0 success; 1 a missing key (get, delete) or a check that
found faults; 2 a usage error; 3 an error from the database or the system
(the message says which); 130 interrupted.

Keys and values are given and shown as text (UTF-8) unless --encoding
says hex or base64.  With --wait SECONDS, commands wait that long for
another process's lock on the file instead of failing at once.  A progress
display goes to the standard error for dump, load, check and reorganize
when it is a terminal; none otherwise."""


class Failure(Exception):
    """Ends the command with a message and an exit status."""

    def __init__(self, message: str, status: int = FAILED) -> None:
        super().__init__(message)
        self.status = status


# -- keys and values as text, hex or base64


def decode_item(text: str, encoding: str) -> bytes:
    """The bytes that a key or value given on the command line stands for."""
    try:
        if encoding == "hex":
            return bytes.fromhex(text)
        if encoding == "base64":
            return base64.b64decode(text, validate=True)
    except (ValueError, binascii.Error) as e:
        raise Failure(f"not {encoding}: {text!r} ({e})", USAGE) from None
    return os.fsencode(text)


def encode_item(data: bytes, encoding: str) -> str:
    """How a key or value is shown: text where it is UTF-8 (undecodable bytes
    kept through surrogate escapes), else in the encoding asked for."""
    if encoding == "hex":
        return data.hex()
    if encoding == "base64":
        return base64.b64encode(data).decode("ascii")
    return data.decode("utf-8", "surrogateescape")


def write_bytes(data: bytes) -> None:
    """data on the standard output as it is, or, where that output takes
    only text (a caller's own stream), as UTF-8 with escapes."""
    buffer = getattr(sys.stdout, "buffer", None)
    if buffer is None:
        sys.stdout.write(data.decode("utf-8", "backslashreplace"))
        return
    sys.stdout.flush()
    buffer.write(data)


def write_line(text: str) -> None:
    write_bytes(text.encode("utf-8", "surrogateescape") + b"\n")


def write_json(value: Any) -> None:
    json.dump(value, sys.stdout, indent=2)
    sys.stdout.write("\n")


# -- progress


class Progress:
    """A line on the standard error, rewritten as work goes on; silent unless
    the standard error is a terminal.  With total, it counts items; without,
    it counts them alone; timed, it shows the time spent instead (for work
    that GDBM does in one call)."""

    def __init__(self, what: str, total: int | None = None, *, timed: bool = False,
                 stream: IO[str] | None = None) -> None:
        self.stream = sys.stderr if stream is None else stream
        self.shown = self.stream.isatty()
        self.what = what
        self.total = total
        self.timed = timed
        self.start = time.monotonic()
        self.stop = threading.Event()
        self.ticker: threading.Thread | None = None

    def __enter__(self) -> "Progress":
        if self.shown and self.timed:
            self.ticker = threading.Thread(target=self._tick, daemon=True)
            self.ticker.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop.set()
        if self.ticker is not None:
            self.ticker.join()
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()

    def __call__(self, done: int) -> None:
        if self.shown:
            share = f" of {self.total} ({100 * done // max(self.total, 1)}%)" if self.total else ""
            self._show(f"{done} items{share}")

    def _tick(self) -> None:
        while not self.stop.wait(0.25):
            self._show(f"{time.monotonic() - self.start:.0f} s")

    def _show(self, text: str) -> None:
        self.stream.write(f"\r\x1b[K{self.what}: {text}")
        self.stream.flush()


# -- the commands


def open_database(args: argparse.Namespace, flags: str = "r") -> brimbal.Database:
    discard = getattr(args, "discard_snapshots", False)
    if args.wait is None:
        return brimbal.open(args.file, flags, discard_snapshots=discard)
    return brimbal.open(args.file, flags, lock_timeout=args.wait, discard_snapshots=discard)


def pending_lines(file: str, pending: tuple[str, ...]) -> list[str]:
    """What info and check say of a file that awaits restore."""
    if not pending:
        return []
    return [f"{file}: awaits restore from {' or '.join(pending)}: run `brimbal restore {file}` "
            "(writers are refused until then; --discard-snapshots drops them instead)"]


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
        pending = db.pending_snapshots
    if args.json:
        write_json(info)
    else:
        for name, value in info.items():
            write_line(f"{name}: {' '.join(value) if isinstance(value, list) else value}")
        for line in pending_lines(args.file, pending):
            write_line(line)
    return OK


def cmd_check(args: argparse.Namespace) -> int:
    with Progress(f"checking {args.file}", timed=True):
        report = brimbal.check(args.file)
    fields = dataclasses.asdict(report)
    fields["counts_agree"] = report.counts_agree
    fields["pending_snapshots"] = list(report.pending_snapshots)
    if args.json:
        write_json(fields)
    else:
        for name, value in fields.items():
            write_line(f"{name}: {' '.join(value) if isinstance(value, list) else value}")
        write_line(f"{args.file}: {'sound' if report.sound else 'FAULTS FOUND'}")
        for line in pending_lines(args.file, report.pending_snapshots):
            write_line(line)
    return OK if report.sound else NOT_FOUND


def cmd_count(args: argparse.Namespace) -> int:
    with open_database(args) as db:
        count = len(db)
    if args.json:
        write_json({"items": count})
    else:
        write_line(str(count))
    return OK


def cmd_keys(args: argparse.Namespace) -> int:
    with open_database(args) as db:
        keys: Iterator[str] = (encode_item(key, args.encoding) for key in db)
        if args.json:
            write_json(list(keys))
        else:
            for key in keys:
                write_line(key)
    return OK


def cmd_get(args: argparse.Namespace) -> int:
    key = decode_item(args.key, args.encoding)
    with open_database(args) as db:
        value = db.get(key)
    if value is None:
        raise Failure(f"no such key: {args.key!r}", NOT_FOUND)
    if args.json:
        write_json({"key": args.key, "value": encode_item(value, args.encoding)})
    elif args.encoding == "text":
        # The bytes as they are, so that `get` can feed another program.
        write_bytes(value + b"\n")
    else:
        write_line(encode_item(value, args.encoding))
    return OK


def cmd_set(args: argparse.Namespace) -> int:
    key = decode_item(args.key, args.encoding)
    value = decode_item(args.value, args.encoding)
    with open_database(args, "c" if args.create else "w") as db:
        db[key] = value
    return OK


def cmd_delete(args: argparse.Namespace) -> int:
    key = decode_item(args.key, args.encoding)
    with open_database(args, "w") as db:
        try:
            del db[key]
        except KeyError:
            raise Failure(f"no such key: {args.key!r}", NOT_FOUND) from None
    return OK


def cmd_dump(args: argparse.Namespace) -> int:
    with open_database(args) as db:
        with Progress(f"dumping {args.file}", len(db)) as progress:
            if args.output == "-":
                sys.stdout.flush()
                count = db.dump(sys.stdout.fileno(), format=args.format, progress=progress)
            else:
                count = db.dump(args.output, format=args.format, overwrite=args.overwrite,
                                progress=progress)
    if args.output != "-":
        report(args, {"items": count, "dump": args.output}, f"{count} items dumped")
    return OK


def cmd_load(args: argparse.Namespace) -> int:
    meta = not args.no_meta
    with Progress(f"loading {args.dump}") as progress:
        if os.path.lexists(args.file) and not args.overwrite:
            # An existing file keeps its mode and owner, as Database.load
            # leaves them.
            with open_database(args, "w") as db:
                count = db.load(args.dump, replace=args.replace, progress=progress)
        else:
            with brimbal.load(args.dump, args.file, overwrite=args.overwrite, restore_mode=meta,
                              restore_owner=meta, progress=progress,
                              discard_snapshots=args.discard_snapshots) as db:
                count = len(db)
    report(args, {"items": count, "file": args.file}, f"{count} items loaded")
    return OK


def cmd_recover(args: argparse.Namespace) -> int:
    result = brimbal.recover(args.file, backup=args.backup, force=args.force,
                             max_failed_keys=args.max_failed_keys,
                             max_failed_buckets=args.max_failed_buckets,
                             max_failures=args.max_failures,
                             discard_snapshots=args.discard_snapshots)
    fields = dataclasses.asdict(result)
    report(args, fields, "\n".join(f"{name}: {value}" for name, value in fields.items()))
    return OK


def cmd_restore(args: argparse.Namespace) -> int:
    result = brimbal.restore(args.file)
    report(args, dataclasses.asdict(result), f"{result.filename}: restored from {result.snapshot}")
    return OK


def cmd_reorganize(args: argparse.Namespace) -> int:
    before = os.stat(args.file).st_size
    with open_database(args, "w") as db, Progress(f"reorganizing {args.file}", timed=True):
        # GDBM's rebuild cannot stop midway: Ctrl-C is held until it ends,
        # so that a rebuild that completed is not reported as interrupted.
        held: list[int] = []
        previous = signal.signal(signal.SIGINT, lambda number, frame: held.append(number))
        try:
            db.reorganize()
        finally:
            # signal() runs the held handler before it changes the handler.
            signal.signal(signal.SIGINT, previous)
    after = os.stat(args.file).st_size
    report(args, {"size_before": before, "size_after": after},
           f"{args.file}: {before} bytes before, {after} after")
    return OK


def report(args: argparse.Namespace, fields: dict[str, Any], text: str) -> None:
    if args.json:
        write_json(fields)
    else:
        write_line(text)


# -- the parser


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(USAGE, f"{self.prog}: error: {message}\n")


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(prog="brimbal", description="Look at and work on GDBM database files.",
                    epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version",
                        version=f"brimbal {_version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name: str, run: Callable[[argparse.Namespace], int], help: str, *,
                json_output: bool = True, encoding: bool = False,
                wait: bool = True) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=help, description=help, epilog=EPILOG,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
        sub.add_argument("file", metavar="FILE", help="the database file")
        if json_output:
            sub.add_argument("--json", action="store_true", help="machine-readable output")
        if encoding:
            sub.add_argument("-e", "--encoding", choices=("text", "hex", "base64"),
                             default="text", help="how keys and values are written (text)")
        if wait:
            sub.add_argument("--wait", type=_seconds, metavar="SECONDS",
                             help="wait up to SECONDS for another process's lock")
        sub.set_defaults(run=run, wait=None)
        return sub

    command("info", cmd_info, "what GDBM reports of the file")
    command("check", cmd_check, "check the file without changing it; exit 1 on faults",
            wait=False)
    command("count", cmd_count, "the number of items")
    command("keys", cmd_keys, "every key, one a line", encoding=True)
    sub = command("get", cmd_get, "the value of KEY; exit 1 if missing", encoding=True)
    sub.add_argument("key", metavar="KEY")
    sub = command("set", cmd_set, "store VALUE under KEY", encoding=True, json_output=False)
    sub.add_argument("key", metavar="KEY")
    sub.add_argument("value", metavar="VALUE")
    sub.add_argument("--create", action="store_true", help="create FILE if it does not exist")
    sub = command("delete", cmd_delete, "remove KEY; exit 1 if missing", encoding=True,
                  json_output=False)
    sub.add_argument("key", metavar="KEY")
    sub = command("dump", cmd_dump, "write every item to a dump file in GDBM's formats")
    sub.add_argument("output", metavar="OUTPUT", help="the dump file, or - for the standard output")
    sub.add_argument("--format", choices=("ascii", "binary"), default="ascii",
                     help="ascii (gdbm_dump's, with the file's name, mode and owner) or binary")
    sub.add_argument("--overwrite", action="store_true", help="replace an existing OUTPUT")
    sub = command("load", cmd_load,
                  "store the items of a dump file in FILE, creating FILE if it does not exist")
    sub.add_argument("dump", metavar="DUMP", help="a dump in either of GDBM's formats")
    sub.add_argument("--replace", action="store_true",
                     help="replace the values of keys already in FILE (else they are refused)")
    sub.add_argument("--overwrite", action="store_true",
                     help="make FILE anew from the dump alone, even if it exists")
    sub.add_argument("--no-meta", action="store_true",
                     help="give a new FILE the mode and owner of the umask and user, not the "
                     "dump's (an existing FILE always keeps its own)")
    sub = command("recover", cmd_recover, "rebuild a damaged file from what GDBM can read of it",
                  wait=False)
    sub.add_argument("--backup", action="store_true", help="keep the damaged file under a new name")
    sub.add_argument("--force", action="store_true", help="recover even if GDBM sees no damage")
    for name in ("keys", "buckets"):
        sub.add_argument(f"--max-failed-{name}", type=int, metavar="N",
                         help=f"give up after N failed {name}")
    sub.add_argument("--max-failures", type=int, metavar="N", help="give up after N failures")
    command("restore", cmd_restore,
            "put back a crash-tolerant file's last synced state from its snapshots", wait=False)
    command("reorganize", cmd_reorganize, "compact the file")
    for name in ("set", "delete", "load", "recover", "reorganize"):
        commands.choices[name].add_argument(
            "--discard-snapshots", action="store_true",
            help="write even to a file that awaits restore, removing its snapshots first")
    return parser


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}")
    return value


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("brimbal")
    except PackageNotFoundError:
        return "(not installed)"


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit status."""
    args = build_parser().parse_args(argv)
    try:
        status: int = args.run(args)
        return status
    except Failure as e:
        print(f"brimbal: {e}", file=sys.stderr)
        return e.status
    except BrokenPipeError:
        # The reader went away (`brimbal keys FILE | head`): nothing more to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return FAILED
    except (brimbal.error, OSError) as e:
        print(f"brimbal: {e}", file=sys.stderr)
        return FAILED
    except KeyboardInterrupt:
        print("brimbal: interrupted", file=sys.stderr)
        return INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
