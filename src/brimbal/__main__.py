"""The brimbal command line: what an operator does to a GDBM file.

    python -m brimbal get FILE KEY
    brimbal dump FILE backup.dump
    brimbal load backup.dump [FILE]

Run `brimbal --help`, and `brimbal COMMAND --help`, for the reference.
"""

import argparse
import contextlib
import errno
import os
import shlex
import sys
from collections.abc import Sequence
from typing import Final

import brimbal
from brimbal._cli_common import (FAILED, INTERRUPTED, PIPE_CLOSED, Damaged, Failure,
                                 OutputFailed, complain, refuse_special, writing_output)
from brimbal._cli_parser import bare_switches, build_parser

__all__ = ["build_parser", "main"]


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
    ("an open with 'w' or 'c' makes one in it",
     "a command that writes makes one in it (`brimbal set FILE KEY VALUE`, or `brimbal load "
     "DUMP FILE --overwrite`)"),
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
    if (getattr(args, "snapshot", None) is False and file is not None
            and "locked by another open of the file" in text
            and os.path.exists(file + ".even")):
        text += ("; its writer is crash-tolerant: --snapshot reads its last commit without "
                 "waiting")
    for python, cli in _CLI_WORDS:
        text = text.replace(python, cli)
    if file is not None:
        quoted = shlex.quote(file)
        text = text.replace("brimbal.check() tells how",
                            f"`brimbal check {quoted}` tells how")
        text = text.replace("brimbal.recover() rebuilds", f"`brimbal recover {quoted}` rebuilds")
        text = text.replace("brimbal.restore() brings back", f"`brimbal restore {quoted}` brings "
                            "back")
        text = text.replace("brimbal.load() makes it anew",
                            f"`brimbal load DUMP {quoted} --overwrite` makes it anew")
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
    except Damaged as e:
        complain(f"brimbal: {explain(e.error, args)}")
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
