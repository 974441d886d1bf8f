"""The brimbal command line: what an operator does to a GDBM file.

    python -m brimbal get FILE KEY
    brimbal dump FILE backup.dump
    brimbal load backup.dump [FILE]

Run `brimbal --help`, and `brimbal COMMAND --help`, for the reference.
"""

import argparse
import base64
import binascii
import contextlib
import dataclasses
import errno
import grp
import json
import os
import pwd
import shlex
import shutil
import stat
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from typing import IO, Any, Final, NoReturn

import _brimbal
import brimbal

# Exit statuses that scripts can rely on.
OK: Final = 0
NOT_FOUND: Final = 1  # a missing key, or a check that found faults
USAGE: Final = 2  # argparse's own
FAILED: Final = 3  # the database or the system refused
INTERRUPTED: Final = 130
# The reader of the output went away (`brimbal keys FILE | head`): the
# status a shell reports for a program ended by SIGPIPE.
PIPE_CLOSED: Final = 141

EPILOG: Final = """\
exit status: 0 success; 1 a missing key (get, delete) or a check that
found faults; 2 a usage error; 3 an error from the database or the system
(the message says which); 130 interrupted; 141 the reader of the output
went away (`brimbal keys FILE | head`), which ends any command quietly.

Keys and values are shown with backslash escapes for backslashes, control
characters, newlines and bytes that are not UTF-8, so that each takes one
line; --raw writes them as they are, --null ends each with a NUL byte, and
--json says how each is encoded.  A progress display goes to the standard
error for dump, load, check and reorganize when it is a terminal; none
otherwise.  `brimbal COMMAND --help` lists a command's own options."""

# Each command's own notes under its help.
SEE_ALSO: Final = "exit statuses and output: brimbal --help"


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


# The escapes of the characters that have a short one.
_SHORT_ESCAPES: Final = {"\\": "\\\\", "\n": "\\n", "\t": "\\t", "\r": "\\r"}


def escape(data: bytes) -> str:
    """data as one line of text a terminal shows as it is: UTF-8, with
    backslashes, control and other unprintable characters and bytes that
    are not UTF-8 written as backslash escapes."""
    text = data.decode("utf-8", "surrogateescape")
    if text.isprintable() and "\\" not in text:
        return text
    parts = []
    for char in text:
        code = ord(char)
        if char in _SHORT_ESCAPES:
            parts.append(_SHORT_ESCAPES[char])
        elif 0xDC80 <= code <= 0xDCFF:
            parts.append(f"\\x{code - 0xDC00:02x}")
        elif char == " " or char.isprintable():
            parts.append(char)
        elif code < 0x100:
            parts.append(f"\\x{code:02x}")
        else:
            parts.append(f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}")
    return "".join(parts)


def encode_item(data: bytes, encoding: str) -> str:
    """How a key or value is shown in the encoding asked for; text is escaped."""
    if encoding == "hex":
        return data.hex()
    if encoding == "base64":
        return base64.b64encode(data).decode("ascii")
    return escape(data)


def json_item(data: bytes, encoding: str) -> tuple[str, str]:
    """data for JSON and the name of its encoding: UTF-8 where it is, and asked
    for as text, else base64 (or the encoding asked for)."""
    if encoding == "text":
        try:
            return data.decode("utf-8"), "utf-8"
        except UnicodeDecodeError:
            encoding = "base64"
    return encode_item(data, encoding), encoding


class Output:
    """Records (keys, items, values) on the standard output in the form asked
    for: escaped lines, raw lines, NUL-ended fields, or a JSON array."""

    def __init__(self, args: argparse.Namespace, names: Sequence[str]) -> None:
        self.style = ("json" if args.json else "null" if args.null
                      else "raw" if args.raw else "text")
        self.encoding = args.encoding
        self.names = names
        self.count = 0

    def __enter__(self) -> "Output":
        with writing_output() as stdout:
            if self.style == "json":
                stdout.write("[")
        return self

    def __exit__(self, *exc: object) -> None:
        if self.style == "json" and exc[0] is None:
            with writing_output() as stdout:
                stdout.write("\n]\n" if self.count else "]\n")

    def write(self, *fields: bytes) -> None:
        if self.style == "json":
            record: dict[str, str] = {}
            for name, data in zip(self.names, fields):
                record[name], record[f"{name}_encoding"] = json_item(data, self.encoding)
            with writing_output() as stdout:
                stdout.write(("," if self.count else "") + "\n  " + json.dumps(record))
        elif self.style == "null":
            write_bytes(b"".join(field + b"\0" for field in fields))
        elif self.style == "raw":
            write_bytes(b"\t".join(fields) + b"\n")
        else:
            write_line("\t".join(encode_item(field, self.encoding) for field in fields))
        self.count += 1


class OutputFailed(Failure):
    """The standard output is closed or refuses what is written to it."""


@contextlib.contextmanager
def writing_output() -> Iterator[IO[str]]:
    """The standard output to write to; a failure to write there (other
    than a reader that went away) becomes OutputFailed, which names it."""
    if sys.stdout is None:
        raise OutputFailed("the standard output is closed: run the command with it open "
                           "(or redirected to a file)")
    try:
        yield sys.stdout
    except BrokenPipeError:
        raise
    except OSError as e:
        if e.errno == errno.EPIPE or isinstance(e, brimbal.error) and e.filename is not None:
            raise
        raise OutputFailed(f"cannot write to the standard output: "
                           f"{e.strerror or e}") from None


def write_bytes(data: bytes) -> None:
    """data on the standard output as it is, or, where that output takes
    only text (a caller's own stream), as UTF-8 with escapes."""
    with writing_output() as stdout:
        buffer = getattr(stdout, "buffer", None)
        if buffer is None:
            stdout.write(data.decode("utf-8", "backslashreplace"))
            return
        stdout.flush()
        buffer.write(data)


def write_line(text: str) -> None:
    write_bytes(text.encode("utf-8", "surrogateescape") + b"\n")


def write_json(value: Any) -> None:
    with writing_output() as stdout:
        json.dump(value, stdout, indent=2)
        stdout.write("\n")


# -- progress


class Progress:
    """A line on the standard error, rewritten as work goes on; silent unless
    the standard error is a terminal.  With a total (given, or set later
    through set_total), it shows the share done; timed, it shows the time
    spent instead (for work that GDBM does in one call)."""

    def __init__(self, what: str, total: int | None = None, *, timed: bool = False,
                 stream: IO[str] | None = None) -> None:
        self.stream = sys.stderr if stream is None else stream
        # No standard error at all (closed by the caller): nothing shown.
        self.shown = self.stream is not None and self.stream.isatty()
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
            share = (f" of {self.total} ({100 * done // max(self.total, 1)}%)"
                     if self.total is not None else "")
            self._show(f"{done} items{share}")

    def set_total(self, total: int) -> None:
        self.total = total
        self(0)

    def _tick(self) -> None:
        while not self.stop.wait(0.25):
            self._show(f"{time.monotonic() - self.start:.0f} s")

    def _show(self, text: str) -> None:
        self.stream.write(f"\r\x1b[K{self.what}: {text}")
        self.stream.flush()


# -- opening files


def open_database(args: argparse.Namespace, flags: str = "r",
                  **options: Any) -> brimbal.Database:
    """args.file opened with the command's --wait and writing options."""
    if args.wait is not None:
        options["lock_timeout"] = args.wait
    if flags != "r" and getattr(args, "crash_tolerance", None):
        options["crash_tolerance"] = args.crash_tolerance
    if getattr(args, "discard_snapshots", False):
        options["discard_snapshots"] = True
    if getattr(args, "snapshot", False):
        options["snapshot"] = True
    return brimbal.open(args.file, flags, **options)


# What a name may stand for that is no file to open as a database or read as
# a dump: GDBM's open and the reading of a dump would wait on a FIFO for a
# writer, and on a device read what it gives.
_SPECIAL_FILES: Final = ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
                         (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


def refuse_special(path: str, what: str) -> None:
    """Refuses a path that names a FIFO, a device or a socket, told from
    stat() alone, before anything opens it; a missing file is left to the
    command."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return
    for test, kind in _SPECIAL_FILES:
        if test(mode):
            hint = (": pipe it in as `brimbal load - FILE`" if what == "dump"
                    else ", not a GDBM database")
            raise Failure(f"{path} is {kind}{hint}")


def create_options(args: argparse.Namespace) -> dict[str, Any]:
    """open()'s options for a file that the command creates."""
    return {} if args.block_size is None else {"block_size": args.block_size}


def keep_metadata(path: str, old: os.stat_result) -> None:
    """Gives the file now at path the permission bits and, where this
    process may, the owner of the file it replaced."""
    if os.getuid() == 0:
        os.chown(path, old.st_uid, old.st_gid)
    os.chmod(path, old.st_mode & 0o7777)


def apply_creation(args: argparse.Namespace, path: str) -> None:
    """Gives a file the command created the --mode and --owner asked for."""
    if args.mode is not None:
        os.chmod(path, args.mode)
    if args.owner is not None:
        uid, gid = args.owner
        os.chown(path, uid, gid)


# -- the commands


def pending_lines(file: str, pending: tuple[str, ...]) -> list[str]:
    """What info and check say of a file that awaits restore."""
    if not pending:
        return []
    return [f"{file}: awaits restore from {' or '.join(pending)}: run "
            f"`brimbal restore {shlex.quote(file)}` (writers are refused until then; "
            "--discard-snapshots drops them instead)"]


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
                value = " ".join(value)
            shown = escape(os.fsencode(str(value))) if name == "filename" else value
            write_line(f"{name}: {shown}")
        for line in pending_lines(args.file, pending):
            write_line(line)
    return OK


def cmd_check(args: argparse.Namespace) -> int:
    with open_database(args) as db, Progress(f"checking {args.file}", timed=True):
        report = db.check()
    fields = dataclasses.asdict(report)
    fields["counts_agree"] = report.counts_agree
    fields["pending_snapshots"] = list(report.pending_snapshots)
    if args.json:
        write_json(fields)
    else:
        for name, value in fields.items():
            write_line(f"{name}: {' '.join(value) if isinstance(value, list) else value}")
        write_line(f"{args.file}: {'sound' if report.sound else 'FAULTS FOUND'}")
        if not report.sound:
            write_line(f"to rebuild it: brimbal recover {shlex.quote(args.file)}")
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
    with open_database(args) as db, Output(args, ("key",)) as out:
        for key in db:
            out.write(key)
    return OK


def cmd_items(args: argparse.Namespace) -> int:
    with open_database(args) as db, Output(args, ("key", "value")) as out:
        for key in db:
            value = db.get(key)
            # A key deleted by another writer since the walk passed it.
            if value is not None:
                out.write(key, value)
    return OK


def cmd_get(args: argparse.Namespace) -> int:
    key = decode_item(args.key, args.encoding)
    with open_database(args) as db:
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


def cmd_set(args: argparse.Namespace) -> int:
    key = decode_item(args.key, args.encoding)
    value = decode_item(args.value, args.encoding)
    created = args.create and not os.path.lexists(args.file)
    if not created and (args.block_size, args.mode, args.owner) != (None, None, None):
        raise Failure("--block-size, --mode and --owner apply to a file that set creates: "
                      + (f"{args.file} exists" if args.create else "add --create"), USAGE)
    with open_database(args, "c" if args.create else "w",
                       **(create_options(args) if created else {})) as db:
        db[key] = value
    if created:
        apply_creation(args, args.file)
    return OK


def cmd_delete(args: argparse.Namespace) -> int:
    key = decode_item(args.key, args.encoding)
    with open_database(args, "w") as db:
        try:
            del db[key]
        except KeyError:
            raise Failure(f"no such key in {args.file}: {args.key!r}", NOT_FOUND) from None
    return OK


def cmd_dump(args: argparse.Namespace) -> int:
    with open_database(args) as db:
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
    # argparse shows an option's value after a space; --crash-tolerance
    # takes one only after '=' (bare_switches).  Python 3.15's argparse
    # gives both a formatter argument, which earlier ones do not have.
    def format_usage(self, *args: Any, **kwargs: Any) -> str:
        return super().format_usage(*args, **kwargs).replace("--crash-tolerance =MODE",
                                                             "--crash-tolerance[=MODE]")

    def format_help(self, *args: Any, **kwargs: Any) -> str:
        return super().format_help(*args, **kwargs).replace("--crash-tolerance =MODE",
                                                            "--crash-tolerance[=MODE]")

    def error(self, message: str) -> NoReturn:
        if sys.stderr is None:
            self.exit(USAGE)
        self.print_usage(sys.stderr)
        if message.startswith("argument COMMAND: invalid choice"):
            message += " (the command comes first: `brimbal COMMAND FILE ...`)"
        self.exit(USAGE, f"{self.prog}: error: {message}\n")


def add_output_options(sub: argparse.ArgumentParser, *, records: bool = False) -> None:
    """--json, and for commands that write keys or values, how they are written."""
    sub.add_argument("--json", action="store_true",
                     help="JSON; keys and values as UTF-8 text where they are, else base64, "
                     "each with its encoding named" if records else "machine-readable output")
    if records:
        style = sub.add_mutually_exclusive_group()
        style.add_argument("--raw", action="store_true",
                           help="keys and values as they are, not escaped")
        style.add_argument("-0", "--null", action="store_true",
                           help="keys and values as they are, each ended by a NUL byte")


def add_encoding_option(sub: argparse.ArgumentParser) -> None:
    sub.add_argument("-e", "--encoding", choices=("text", "hex", "base64"), default="text",
                     help="how KEY and VALUE are given and keys and values shown (text: "
                     "UTF-8, shown escaped)")


def add_writing_options(sub: argparse.ArgumentParser, *, creating: bool) -> None:
    """The options of commands that change a file: crash tolerance, and for
    those that may create it, what gdbm_load sets (-b, -m, -u)."""
    sub.add_argument("--discard-snapshots", action="store_true",
                     help="write even to a file that awaits restore, removing its snapshots "
                     "first")
    sub.add_argument("--crash-tolerance", type=_crash_tolerance, metavar="=MODE",
                     help="open with crash tolerance: --crash-tolerance alone snapshots by "
                     "reflink (brimbal.open(crash_tolerance=True)), --crash-tolerance=copy by "
                     "copy (any file system); a MODE is given only after '='")
    if creating:
        sub.add_argument("--block-size", type=_block_size, metavar="BYTES",
                         help="the block size of a new file (512 to 268435456)")
        sub.add_argument("--mode", type=_mode, metavar="OCTAL",
                         help="the permission bits of a new file, e.g. 600")
        sub.add_argument("--owner", type=_owner, metavar="USER[:GROUP]",
                         help="the owner of a new file (root only)")


def add_snapshot_option(sub: argparse.ArgumentParser) -> None:
    sub.add_argument("--snapshot", action="store_true",
                     help="read the last commit point without waiting for a crash-tolerant "
                     "writer's lock, as brimbal.open(snapshot=True)")


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(prog="brimbal", description="Look at and work on GDBM database files.",
                    epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version",
                        version=f"brimbal {_version()} (GDBM "
                        f"{'.'.join(map(str, _brimbal._GDBM_VERSION))})")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name: str, run: Callable[[argparse.Namespace], int], help: str, *,
                json_output: bool = True, records: bool = False, encoding: bool = False,
                epilog: str = "") -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=help, description=help,
                                  epilog=f"{epilog}\n\n{SEE_ALSO}" if epilog else SEE_ALSO,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
        sub.add_argument("file", metavar="FILE", help="the database file")
        if json_output:
            add_output_options(sub, records=records)
        if encoding:
            add_encoding_option(sub)
        sub.add_argument("--wait", type=_seconds, metavar="SECONDS",
                         help="wait up to SECONDS for another process's lock on FILE")
        sub.set_defaults(run=run, json=False, raw=False, null=False, encoding="text",
                         crash_tolerance=None, block_size=None, mode=None, owner=None)
        return sub

    add_snapshot_option(command("info", cmd_info, "what GDBM reports of the file"))
    command("check", cmd_check, "check the file without changing it; exit 1 on faults")
    add_snapshot_option(command("count", cmd_count, "the number of items"))
    add_snapshot_option(command("keys", cmd_keys, "every key, one a line", records=True,
                                encoding=True))
    command("items", cmd_items, "every key and its value, one pair a line, split by a tab",
            records=True, encoding=True)
    sub = command("get", cmd_get, "the value of KEY; exit 1 if missing", records=True,
                  encoding=True, epilog="--raw writes the value's bytes alone, with no "
                  "newline added, for another program to read.")
    sub.add_argument("key", metavar="KEY")
    add_snapshot_option(sub)
    sub = command("set", cmd_set, "store VALUE under KEY", encoding=True, json_output=False)
    sub.add_argument("key", metavar="KEY")
    sub.add_argument("value", metavar="VALUE")
    sub.add_argument("--create", action="store_true", help="create FILE if it does not exist")
    add_writing_options(sub, creating=True)
    sub = command("delete", cmd_delete, "remove KEY; exit 1 if missing", encoding=True,
                  json_output=False)
    sub.add_argument("key", metavar="KEY")
    add_writing_options(sub, creating=False)
    sub = command("dump", cmd_dump, "write every item to a dump file in GDBM's formats")
    sub.add_argument("output", metavar="OUTPUT", nargs="?", default="-",
                     help="the dump file, or - for the standard output (the default, as "
                     "gdbm_dump's)")
    sub.add_argument("--format", choices=("ascii", "binary"), default="ascii",
                     help="ascii (gdbm_dump's, with the file's name, mode and owner) or binary")
    sub.add_argument("--overwrite", action="store_true", help="replace an existing OUTPUT")
    add_snapshot_option(sub)
    sub = commands.add_parser(
        "load", help="make FILE anew from a dump, as gdbm_load does (--update adds to it)",
        description="Make FILE (by default the file an ASCII dump names) anew from the\n"
        "items of a dump, as gdbm_load does: an existing database is replaced\n"
        "whole, in one rename once every item is in, so a failed load leaves\n"
        "it as it was.  --update stores the items in the existing FILE instead\n"
        "(gdbm_load's -U).  The arguments are in gdbm_load's order.",
        epilog="Departures from gdbm_load: a file that exists and is not a GDBM database\n"
        "is refused unless --overwrite; a key of the dump already in FILE under\n"
        "--update fails the whole load, nothing stored, unless --replace (which\n"
        "implies --update); --no-meta is gdbm_load's -n.\n\n" + SEE_ALSO,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    sub.add_argument("dump", metavar="DUMP",
                     help="a dump in either of GDBM's formats, or - for the standard input")
    sub.add_argument("file", metavar="FILE", nargs="?",
                     help="the database file (default: the one an ASCII dump names)")
    sub.add_argument("--json", action="store_true", help="machine-readable output")
    sub.add_argument("--wait", type=_seconds, metavar="SECONDS",
                     help="wait up to SECONDS for another process's lock on FILE")
    sub.add_argument("-U", "--update", action="store_true",
                     help="store the items in the existing FILE, keeping its other keys "
                     "(a key already there is refused unless --replace)")
    sub.add_argument("-r", "--replace", action="store_true",
                     help="with --update (implied): replace the values of keys already in FILE")
    sub.add_argument("--overwrite", action="store_true",
                     help="replace FILE even where it is not a GDBM database")
    sub.add_argument("--no-meta", action="store_true",
                     help="not the dump's mode and owner: a FILE made anew over a database "
                     "keeps the old file's, a new one gets the umask's and the user's "
                     "(gdbm_load's -n; with --update FILE always keeps its own)")
    add_writing_options(sub, creating=True)
    sub.set_defaults(run=cmd_load)
    sub = command("recover", cmd_recover, "rebuild a damaged file from what GDBM can read of it",
                  epilog="GDBM keeps no checksums: a rebuild keeps every key and value that it\n"
                  "can parse, and damage that still parses (bytes overwritten inside a\n"
                  "bucket) comes back as wrong keys or values, counted as recovered.\n"
                  "Where that matters, restore from crash tolerance's snapshots or load a\n"
                  "dump kept aside; --backup keeps the damaged file.")
    sub.add_argument("--backup", action="store_true", help="keep the damaged file under a new name")
    sub.add_argument("--force", action="store_true", help="recover even if GDBM sees no damage")
    for name in ("keys", "buckets"):
        sub.add_argument(f"--max-failed-{name}", type=_limit, metavar="N",
                         help=f"give up after N failed {name} (N at least 1)")
    sub.add_argument("--max-failures", type=_limit, metavar="N",
                     help="give up after N failures (N at least 1)")
    add_writing_options(sub, creating=False)
    command("restore", cmd_restore,
            "put back a crash-tolerant file's last synced state from its snapshots")
    sub = command("reorganize", cmd_reorganize, "compact the file")
    add_writing_options(sub, creating=False)
    return parser


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}")
    return value


# The bounds that brimbal.open() gives in its messages, checked here so
# that a wrong value is a usage error before any file is touched.
_BLOCK_SIZES: Final = (512, 2**28)
_MODES: Final = (0, 0o777)


def _integer(text: str, low: int, high: int | None, base: int = 10) -> int:
    try:
        value = int(text, base)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if value < low or (high is not None and value > high):
        bounds = f"at least {low}" if high is None else f"from {low} to {high}"
        raise argparse.ArgumentTypeError(f"must be {bounds}, not {text}")
    return value


def _limit(text: str) -> int:
    return _integer(text, 1, None)


def _block_size(text: str) -> int:
    return _integer(text, *_BLOCK_SIZES)


def _mode(text: str) -> int:
    try:
        return _integer(text, *_MODES, base=8)
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(
            f"not permission bits in octal, from 0 to 777: {text!r}") from None


# --crash-tolerance's modes, as brimbal.open() takes them.
_CRASH_TOLERANCE: Final[dict[str, bool | str]] = {
    "reflink": True, "copy": "copy", "off": False,
    "true": True, "yes": True, "on": True, "false": False, "no": False}


def _crash_tolerance(text: str) -> bool | str:
    try:
        return _CRASH_TOLERANCE[text.lower()]
    except KeyError:
        raise argparse.ArgumentTypeError(
            f"not a mode of crash tolerance: {text!r} (reflink, copy or off)") from None


def bare_switches(argv: Sequence[str]) -> list[str]:
    """argv with a bare --crash-tolerance given its mode, so that the option
    never takes the word after it (a FILE, a KEY) for one."""
    out = list(argv)
    for i, word in enumerate(out):
        if word == "--":
            break
        if word == "--crash-tolerance":
            out[i] = "--crash-tolerance=reflink"
    return out


def _owner(text: str) -> tuple[int, int]:
    if os.getuid() != 0:
        raise argparse.ArgumentTypeError("only root can give a file to another owner")
    user, _, group = text.partition(":")
    try:
        entry = pwd.getpwnam(user) if not user.isdigit() else pwd.getpwuid(int(user))
        gid = entry.pw_gid
        if group:
            gid = grp.getgrnam(group).gr_gid if not group.isdigit() else int(group)
    except KeyError:
        raise argparse.ArgumentTypeError(f"no such user or group here: {text!r}") from None
    return entry.pw_uid, gid


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("brimbal")
    except PackageNotFoundError:
        return "(not installed)"


# The package's next steps in the command line's words.
_CLI_WORDS: Final = (
    ("wait for it with lock_timeout=SECONDS", "wait for it with --wait SECONDS"),
    ("give a longer lock_timeout", "give a longer --wait"),
    ("pass overwrite=True", "pass --overwrite"),
    ("open it with 'w' to convert it, or without numsync to read it", "open it for writing"),
    ("open it with flags 'c' to create it",
     "check the name, or make the file with `brimbal set --create` or `brimbal load`"),
    ("open it with 'w'", "use a command that writes"),
    ("crash_tolerance='copy'", "--crash-tolerance=copy"),
    ("recover() it if it needs recovery", "`brimbal recover` it if it needs recovery"),
    ("with replace=True", "with --replace"),
)


def explain(e: OSError, args: argparse.Namespace) -> str:
    """The message for an error of the package or the system, in the
    command line's words, naming the file where the error does not."""
    file = getattr(args, "file", None)
    if e.filename is not None and os.fsdecode(e.filename) != file:
        # About another file (a dump, an output): told as it came.
        file = None
    if isinstance(e, brimbal.error) and file is not None:
        e = brimbal.explain(e, file)
    text = str(e)
    if text == "Empty database" and file is not None:
        text = (f"{file} is empty (0 bytes), not a GDBM database: remove it, or make it "
                "anew with `brimbal load DUMP FILE --overwrite` or `brimbal set --create`")
    for python, cli in _CLI_WORDS:
        text = text.replace(python, cli)
    if file is not None:
        quoted = shlex.quote(file)
        text = text.replace("brimbal.check() tells how",
                            f"`brimbal check {quoted}` tells how")
        text = text.replace("brimbal.recover() rebuilds", f"`brimbal recover {quoted}` rebuilds")
        text = text.replace(f"brimbal.restore({file!r})", f"`brimbal restore {quoted}`")
        dump = getattr(args, "dump", None)
        if dump == "-":
            dump = "the standard input"
        if (file not in text and getattr(e, "filename", None) is None
                and (dump is None or dump not in text)):
            text = f"{file}: {text}"
    text = text.replace("make a database of it with brimbal.load()", "`brimbal load` it")
    text = text.replace("load the dump here with brimbal.load()", "`brimbal load` the dump here")
    return text


def _closed_pipe() -> int:
    _drop_output()
    return PIPE_CLOSED


def _drop_output() -> None:
    # Nothing more reaches the standard output; the interpreter's own last
    # flush must not complain either.
    with contextlib.suppress(OSError, AttributeError, ValueError):
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def _hold_standard_descriptors() -> None:
    # A standard descriptor that the caller closed is held on /dev/null, so
    # that no file the command opens takes its number (and output meant for
    # the terminal lands in a database); sys.stdin and sys.stdout stay None,
    # which is how the commands see that it is closed.
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            with contextlib.suppress(OSError):
                os.open(os.devnull, os.O_RDWR)


def complain(text: str) -> None:
    """text on the standard error, where there is one."""
    if sys.stderr is not None:
        with contextlib.suppress(OSError):
            print(text, file=sys.stderr)


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit status."""
    _hold_standard_descriptors()
    args = build_parser().parse_args(bare_switches(sys.argv[1:] if argv is None else argv))
    try:
        if isinstance(getattr(args, "file", None), str):
            refuse_special(args.file, "database")
        if getattr(args, "dump", "-") != "-":
            refuse_special(args.dump, "dump")
        status: int = args.run(args)
        if sys.stdout is not None:
            with writing_output() as stdout:
                stdout.flush()
        return status
    except OutputFailed as e:
        _drop_output()
        complain(f"brimbal: {e}")
        return e.status
    except Failure as e:
        complain(f"brimbal: {e}")
        return e.status
    except BrokenPipeError:
        return _closed_pipe()
    except OSError as e:
        if e.errno == errno.EPIPE:
            return _closed_pipe()
        complain(f"brimbal: {explain(e, args)}")
        return FAILED
    except (ValueError, TypeError) as e:
        # What the package refuses of the values given (a dump's bad mode,
        # an option out of range): no traceback for what the user typed.
        file = getattr(args, "file", None)
        complain(f"brimbal: {file}: {e}" if file else f"brimbal: {e}")
        return FAILED
    except KeyboardInterrupt:
        print("brimbal: interrupted", file=sys.stderr)
        return INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
