"""What every command of the command line shares: its exit statuses and the
one failure that ends a command, keys and values as text, the standard
output and a progress display, and the opening of its files."""

import argparse
import base64
import binascii
import contextlib
import errno
import json
import os
import shlex
import stat
import sys
import threading
import time
from collections.abc import Iterator, Sequence
from typing import IO, Any, Final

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


class Damaged(Failure):
    """GDBM refused to open the file for a fault of its own: the command
    ends with that error, told as any other is, and the status of a check
    that found faults."""

    def __init__(self, error: OSError) -> None:
        super().__init__(str(error), NOT_FOUND)
        self.error = error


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


def pending_lines(file: str, pending: tuple[str, ...]) -> list[str]:
    """What info and check say of a file that awaits restore."""
    if not pending:
        return []
    return [f"{file}: awaits restore from {' or '.join(pending)}: run "
            f"`brimbal restore {shlex.quote(file)}` (writers are refused until then; "
            "--discard-snapshots drops them instead)"]


def complain(text: str) -> None:
    """text on the standard error, where there is one."""
    if sys.stderr is not None:
        with contextlib.suppress(OSError):
            print(text, file=sys.stderr)


def open_reading(args: argparse.Namespace) -> brimbal.Database:
    """args.file opened to read, with a word on the standard error where it
    awaits restore: what is read then is the file as its crash-tolerant
    writer left it, changes after its last commit included."""
    db = open_database(args)
    try:
        pending = () if args.snapshot else db.pending_snapshots
    except BaseException:
        db.close()
        raise
    if pending:
        complain(f"brimbal: {args.file} awaits restore from {' or '.join(pending)}: this is "
                 "the file as its crash-tolerant writer left it, changes after its last "
                 "sync() included; --snapshot reads its last commit, and "
                 f"`brimbal restore {shlex.quote(args.file)}` puts that back")
    return db


def report(args: argparse.Namespace, fields: dict[str, Any], text: str) -> None:
    if args.json:
        write_json(fields)
    else:
        write_line(text)
