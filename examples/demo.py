"""A short tour of brimbal: a persistent mapping, a crash-tolerant write
that survives a writer killed after its sync(), and the command line."""

import os
import signal
import subprocess
import sys
import tempfile

import brimbal

# The writer of part 2, run in a child process of its own: crash tolerance
# by copy (any file system), a sync(), a later store never synced, then the
# process dies at once, as in a crash, without closing the file.
KILLED_WRITER = """
import os, signal, sys, brimbal
db = brimbal.open(sys.argv[1], "w", crash_tolerance="copy")
db["balance"] = "100"
db.sync()
db["balance"] = "never synced"
os.kill(os.getpid(), signal.SIGKILL)
"""


def brimbal_cli(*args: str) -> None:
    """Runs `brimbal ARGS...` (python -m brimbal) and shows what it printed."""
    print("$ brimbal", " ".join(args))
    done = subprocess.run([sys.executable, "-m", "brimbal", *args], capture_output=True,
                          text=True)
    print(done.stdout + done.stderr, end="")
    print(f"(exit status {done.returncode})")


with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "demo.gdbm")
    os.chdir(folder)

    print("1. A mapping of bytes to bytes, kept in a GDBM file")
    with brimbal.open(path, "c") as db:
        db["greeting"] = "héllo"  # str is stored as UTF-8
        db[b"answer"] = b"42"
        db.update({f"item{n}": b"x" * 100 for n in range(100)})
        print("   stored", len(db), "items;", "answer ->", db["answer"])
    with brimbal.open(path) as db:  # the name alone opens for reading
        print("   reopened:", db["greeting"].decode(), "and", len(db), "items")
        try:
            db["new"] = "value"
        except brimbal.error as e:
            print("   a store into a reader raises:", e)

    print("2. A crash-tolerant write survives a writer killed after sync()")
    done = subprocess.run([sys.executable, "-c", KILLED_WRITER, path])
    print("   the writer ended by signal", signal.Signals(-done.returncode).name)
    try:
        brimbal.open(path, "w").close()
    except brimbal.error as e:
        print("   a writer is refused until restore:", e)
    restored = brimbal.restore(path)
    print("   restored from", os.path.basename(restored.snapshot))
    with brimbal.open(path) as db:
        print("   balance ->", db["balance"], "(the synced value)")

    print("3. The command line: python -m brimbal, or the brimbal script")
    brimbal_cli("get", "demo.gdbm", "balance")
    brimbal_cli("check", "demo.gdbm")
    brimbal_cli("dump", "demo.gdbm", "demo.dump")
    brimbal_cli("load", "demo.dump", "copy.gdbm")
    brimbal_cli("count", "copy.gdbm")
    brimbal_cli("get", "copy.gdbm", "missing")
