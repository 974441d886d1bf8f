"""The commands that change an item: set and delete."""

import argparse
import os
import sys

from ._cli_common import (NOT_FOUND, OK, USAGE, Failure, apply_creation, create_options,
                          decode_item, open_database)


def read_value(encoding: str) -> bytes:
    """set's value `-`: the standard input's bytes as they are, or in hex or
    base64 its text less the whitespace around it."""
    if sys.stdin is None:
        raise Failure("the standard input is closed: give the value, or run the command "
                      "with it on its standard input")
    try:
        data = sys.stdin.buffer.read()
    except OSError as e:
        raise Failure(f"cannot read the value from the standard input: {e.strerror or e}") \
            from None
    if encoding == "text":
        return data
    return decode_item(data.decode("ascii", "replace").strip(), encoding)


def cmd_set(args: argparse.Namespace) -> int:
    key = decode_item(args.key, args.encoding)
    value = (read_value(args.encoding) if args.value == "-"
             else decode_item(args.value, args.encoding))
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
