"""The command line's parser: its commands, their options, and the types
of the values those take."""

import argparse
import grp
import os
import pwd
import sys
from collections.abc import Callable, Sequence
from typing import Any, Final, NoReturn

import _brimbal
import brimbal

from ._cli_change import cmd_delete, cmd_set
from ._cli_common import USAGE
from ._cli_dumps import cmd_dump, cmd_load
from ._cli_read import cmd_check, cmd_count, cmd_get, cmd_info, cmd_items, cmd_keys
from ._cli_repair import cmd_recover, cmd_reorganize, cmd_restore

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
                        version=f"brimbal {brimbal.__version__} (GDBM "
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
    command("check", cmd_check, "check the file without changing it; exit 1 on faults",
            epilog="A file that GDBM refuses to open for a fault of its own (its first "
            "block lost or damaged) is a file with faults: exit 1, with GDBM's error and "
            "the way back.")
    add_snapshot_option(command("count", cmd_count, "the number of items"))
    add_snapshot_option(command("keys", cmd_keys, "every key, one a line", records=True,
                                encoding=True))
    add_snapshot_option(command("items", cmd_items, "every key and its value, one pair a "
                                "line, split by a tab", records=True, encoding=True))
    sub = command("get", cmd_get, "the value of KEY; exit 1 if missing", records=True,
                  encoding=True, epilog="--raw writes the value's bytes alone, with no "
                  "newline added, for another program to read.")
    sub.add_argument("key", metavar="KEY")
    add_snapshot_option(sub)
    sub = command("set", cmd_set, "store VALUE under KEY", encoding=True, json_output=False)
    sub.add_argument("key", metavar="KEY")
    sub.add_argument("value", metavar="VALUE", help="the value, or - for the standard input's "
                     "bytes")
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
    never takes the word after it (a FILE, a KEY) for one, and with a value
    of --wait that starts with '-' joined to it."""
    out = list(argv)
    for i, word in enumerate(out):
        if word == "--":
            break
        if word == "--crash-tolerance":
            out[i] = "--crash-tolerance=reflink"
        # A value that starts with '-' would be taken for an option (-0 is
        # one): joined to --wait, _seconds() refuses it by name.
        if word == "--wait" and i + 1 < len(out) and out[i + 1].startswith("-"):
            out[i:i + 2] = [f"--wait={out[i + 1]}"]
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
