import contextlib
import ctypes
import ctypes.util
import gc
import json
import os
import re
import select
import signal
import struct
import subprocess
import sys

from types import SimpleNamespace

import pytest

import _brimbal
import brimbal

# The largest length GDBM can take; one byte more must be refused.
INT_MAX = 2**31 - 1

# A suite started in the background by a shell without job control (a CI
# runner, `cmd &` in a script) inherits SIGINT ignored, and so would every
# process it starts: the tests of what Ctrl-C does need it delivered.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# The cores this process may run on (taskset, a CI machine's quota), which
# os.cpu_count() does not see: what the tests run side by side is sized to it.
CORES = len(os.sched_getaffinity(0))


def hang_limit(seconds):
    """A time limit of the suite: `seconds` on two cores, more on fewer.

    Every time limit in a test is a hang detector, never a speed bound
    (speed is the benchmark's): it is written as ten times or more what its
    case takes on two quiet cores, and passes through here, which stretches
    it where this process may use fewer, since a case's processes (writers,
    mounters, checkers, guests) then take turns on them.
    """
    return seconds * max(1.0, 2 / CORES)


# The module's own messages.
CLOSED = "GDBM object has already been closed"
INDICES = "gdbm mappings have bytes or string indices only"
TOO_LONG = "size does not fit in an int"


def exactly(message):
    """A pattern for pytest.raises(match=...) that takes message whole."""
    return f"^{re.escape(message)}$"


class Exporter:
    """Read-only bytes through the buffer protocol, but neither str nor bytes."""

    def __init__(self, data):
        self.data = data

    def __buffer__(self, flags):
        return memoryview(self.data)


@pytest.fixture
def path(tmp_path):
    """The name of a database file that does not exist yet."""
    return os.path.join(tmp_path, "test.gdbm")


@pytest.fixture
def db(path):
    """A new, empty database open for reading and writing."""
    with _brimbal.open(path, "c") as opened:
        yield opened


@pytest.fixture
def populated(path):
    """A database holding ITEMS, open for reading and writing."""
    with _brimbal.open(path, "c") as opened:
        for key, value in ITEMS.items():
            opened[key] = value
        yield opened


ITEMS = {b"alpha": b"1", b"beta": b"22", b"gamma": b"", b"nul\x00key": b"nul\x00value"}


@pytest.fixture
def readonly(path):
    """A database holding ITEMS, reopened for reading only."""
    with _brimbal.open(path, "c") as writer:
        for key, value in ITEMS.items():
            writer[key] = value
    with _brimbal.open(path, "r") as opened:
        yield opened


@pytest.fixture
def database(path):
    """A new, empty brimbal.Database open for reading and writing."""
    with brimbal.open(path, "c") as opened:
        yield opened


@pytest.fixture
def filled(path):
    """A brimbal.Database holding ITEMS, open for reading and writing."""
    with brimbal.open(path, "c") as opened:
        opened.update(ITEMS)
        yield opened


@pytest.fixture
def closed(path):
    """A database object that has been closed."""
    opened = _brimbal.open(path, "c")
    opened[b"key"] = b"value"
    opened.close()
    return opened


# Items of 2**31 bytes cannot be had from smaller objects ("s#" takes only
# str and buffers without a release function), so each is made once.
@pytest.fixture(scope="session")
def too_long():
    """2**31 bytes: one more than GDBM's int length can hold."""
    return bytes(INT_MAX + 1)


@pytest.fixture(scope="session")
def longest():
    """2**31 - 1 bytes: the longest item that passes the length test."""
    return bytes(INT_MAX)


def record_figure(part, what, value):
    """Note a figure of the reliability report (see tools/reliability).

    Lines go to the file named by BRIMBAL_FIGURES, one JSON object each,
    appended so that child processes and several runs add to one file;
    without that variable the figure is dropped.
    """
    target = os.environ.get("BRIMBAL_FIGURES")
    if not target:
        return
    line = json.dumps({"part": part, "what": what, "value": value,
                       "python": "%d.%d" % sys.version_info[:2]})
    with open(target, "a") as out:
        out.write(line + "\n")


@pytest.fixture(scope="session")
def figure():
    """record_figure, for tests: figure(part, what, value)."""
    return record_figure


@pytest.fixture
def looping(path):
    """The name of a database whose last directory slot names its first bucket.

    GDBM's firstkey/nextkey walk of such a file never ends: from the
    first bucket's keys it goes on to the second bucket, then to the first.
    """
    with _brimbal.open(path, "n") as db:
        for i in range(200):
            db[b"key%d" % i] = b"v" * 20
    with open(path, "r+b") as f:
        directory, size = struct.unpack("=qi", f.read(20)[8:])
        f.seek(directory)
        first = f.read(8)
        f.seek(directory + size - 8)
        assert f.read(8) != first, "the items must fill two buckets"
        f.seek(directory + size - 8)
        f.write(first)
    return path


@contextlib.contextmanager
def stores_of(folder, items):
    """The files and open databases that the leak and allocation-failure
    runs work on, in `folder`: `db` (holding `items`, for writing), `ro`
    (the same, read-only), `scratch` (empty), `closed`, `damaged` (a bucket
    overwritten, open for writing), and the names `db_path`, `ro_path`,
    `new_path`, `missing_path`, `foreign_path` (not a database) and
    `damaged_path`."""
    s = SimpleNamespace(
        folder=folder,
        db_path=os.path.join(folder, "db.gdbm"),
        ro_path=os.path.join(folder, "ro.gdbm"),
        new_path=os.path.join(folder, "new.gdbm"),
        missing_path=os.path.join(folder, "missing"),
        foreign_path=os.path.join(folder, "foreign"),
        damaged_path=os.path.join(folder, "damaged.gdbm"),
    )
    with open(s.foreign_path, "wb") as f:
        f.write(b"not a database\n" * 1000)
    for path, content in ((s.ro_path, items),
                          (s.damaged_path, {b"key%d" % i: b"v" * 50 for i in range(2000)})):
        with _brimbal.open(path, "n") as db:
            for key, value in content.items():
                db[key] = value
    size = os.path.getsize(s.damaged_path)
    with open(s.damaged_path, "r+b") as f:
        f.seek(size // 2)
        f.write(b"\xff" * 8192)
    s.db = _brimbal.open(s.db_path, "c")
    for key, value in items.items():
        s.db[key] = value
    s.ro = _brimbal.open(s.ro_path, "r")
    s.scratch = _brimbal.open(os.path.join(folder, "scratch.gdbm"), "c")
    s.closed = _brimbal.open(os.path.join(folder, "closed.gdbm"), "c")
    s.closed.close()
    s.damaged = _brimbal.open(s.damaged_path, "w")
    try:
        yield s
    finally:
        for db in (s.db, s.ro, s.scratch, s.damaged):
            db.close()


def build_library(tmp_path_factory, name, what, source, *args, required=False):
    """Compiles the C text `source` into a shared library `name` for the
    tests, with `args` for the compiler's command line.  Where no compiler
    is found, or (unless `required`) the build fails, the test is skipped;
    `what` names the library in the reason."""
    import shutil
    import subprocess

    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip(f"no C compiler to build {what}")
    folder = tmp_path_factory.mktemp(name)
    source_file = folder / f"{name}.c"
    source_file.write_text(source)
    library = folder / name
    built = subprocess.run([compiler, "-shared", "-fPIC", "-o", library, source_file, *args],
                           capture_output=True, text=True)
    if built.returncode != 0:
        (pytest.fail if required else pytest.skip)(f"cannot build {what}: {built.stderr}")
    return library


# flock() as the C library has it, but each lock that another holder keeps
# out (EWOULDBLOCK: GDBM's locks are flock()'s) also writes a byte to the
# descriptor named by LOCK_REFUSALS_FD, and the caller sees its errno still.
LOCK_REFUSALS = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

int flock(int fd, int operation)
{
    static int (*real)(int, int);
    if (real == NULL)
        real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    int result = real(fd, operation);
    if (result == -1 && errno == EWOULDBLOCK) {
        int saved = errno;
        const char *to = getenv("LOCK_REFUSALS_FD");
        if (to != NULL && write(atoi(to), "r", 1) < 0) {
            /* The test has read enough of them. */
        }
        errno = saved;
    }
    return result;
}
"""


@pytest.fixture(scope="session")
def lock_refusals_library(tmp_path_factory):
    return build_library(tmp_path_factory, "lockrefusals.so", "the lock refusal reporter",
                         LOCK_REFUSALS, "-O1", "-Wall", "-Werror", "-ldl", required=True)


@pytest.fixture
def waiting_child(lock_refusals_library):
    """Starts a child process that tells of each lock kept from it:
    waiting_child(argv, **popen_options) returns its Popen, whose .refused()
    returns once a lock of GDBM's has been refused to it (False if it ended
    first), and .refusals() how many more it has been refused since.  A test
    lets go of the lock, or interrupts the wait, only once refused: the child
    is waiting for it, however fast or slow its start."""
    reads = []

    def start(argv, **options):
        read, write = os.pipe()
        reads.append(read)
        # Refusals beyond those read are dropped, never waited on.
        os.set_blocking(write, False)
        env = dict(options.pop("env", None) or os.environ)
        env["LD_PRELOAD"] = " ".join(filter(None, [str(lock_refusals_library),
                                                   env.get("LD_PRELOAD")]))
        env["LOCK_REFUSALS_FD"] = str(write)
        try:
            child = subprocess.Popen(argv, env=env, pass_fds=(write,), **options)
        finally:
            os.close(write)

        def refused():
            ready, _, _ = select.select([read], [], [], hang_limit(120))
            assert ready, "the child was never refused the lock, nor did it end"
            return os.read(read, 1) == b"r"

        def refusals():
            """How many refusals it has told of since the last look; waits for none."""
            count = 0
            while select.select([read], [], [], 0)[0]:
                told = os.read(read, 4096)
                if not told:
                    break
                count += len(told)
            return count

        child.refused = refused
        child.refusals = refusals
        return child

    yield start
    for read in reads:
        os.close(read)


@pytest.fixture(scope="session")
def failalloc(tmp_path_factory):
    """The test-only failalloc extension (tests/failalloc.c), built for this
    interpreter: arm(n) fails its nth allocation, disarm() restores."""
    import importlib.util
    import sysconfig

    with open(os.path.join(os.path.dirname(__file__), "failalloc.c")) as f:
        source = f.read()
    library = build_library(tmp_path_factory, "failalloc" + sysconfig.get_config_var("EXT_SUFFIX"),
                            "the failing allocator", source, "-O1", "-Wall", "-Werror",
                            "-I", sysconfig.get_paths()["include"], required=True)
    spec = importlib.util.spec_from_file_location("failalloc", library)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd",
        "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def _load_mallinfo2():
    try:
        function = ctypes.CDLL(ctypes.util.find_library("c")).mallinfo2
    except (AttributeError, OSError):
        return None
    function.restype = mallinfo2
    function.argtypes = []
    return function


# glibc's count of the C heap; None where the C library has no mallinfo2.
MALLINFO2 = _load_mallinfo2()


def heap_in_use():
    """Bytes that malloc has handed out: small chunks plus mmap'd ones."""
    if MALLINFO2 is None:
        return 0
    info = MALLINFO2()
    return info.uordblks + info.hblkhd


def _counted_figures():
    before = heap_in_use()
    probe = ctypes.create_string_buffer(1 << 16)
    heap_seen = heap_in_use() - before >= len(probe)
    blocks_counted = sys.getallocatedblocks() > 0
    # Without the interpreter's own allocator (PYTHONMALLOC=malloc, as under
    # the sanitizers and valgrind) every object and the interpreter's free
    # lists land in malloc too, and the C heap is noise; the tools there
    # keep a malloc of their own, which mallinfo2 may not see at all.
    return blocks_counted, blocks_counted and heap_seen


# Whether usage() reads (interpreter blocks, the C heap): where it cannot,
# it gives 0 for them and only the descriptors are compared.
COUNTED_FIGURES = _counted_figures()


def usage():
    """(interpreter blocks, C heap bytes, open descriptors), after a collection."""
    gc.collect()
    blocks_counted, heap_counted = COUNTED_FIGURES
    return (sys.getallocatedblocks() if blocks_counted else 0,
            heap_in_use() if heap_counted else 0,
            len(os.listdir("/proc/self/fd")))


@pytest.fixture
def frozen_heap():
    """Moves every object alive now out of the collector's sight, so that
    the collections of usage() scan only what the test makes since: with
    the whole suite's objects in view each one would take tens of ms."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


def usage_moved_by(work):
    """How far work() moves each figure of usage(), beyond what the
    measurement itself holds (its first reading, alive at the second)."""
    before = usage()
    work()
    after = usage()
    before_idle = usage()
    after_idle = usage()
    return tuple((a - b) - (ai - bi)
                 for a, b, ai, bi in zip(after, before, after_idle, before_idle))


@pytest.fixture
def damaged_file(path):
    """The name of a database of 2000 items with garbage over one of its buckets."""
    with _brimbal.open(path, "n") as db:
        for i in range(2000):
            db[b"key%d" % i] = b"v" * 50
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.seek(size // 2)
        f.write(b"\xff" * 8192)
    return path


@pytest.fixture
def shared_root():
    """A folder that every user can reach (pytest's own are root's alone),
    removed afterwards; made in BRIMBAL_SHARED_ROOT where that is set (a
    mounted image, say)."""
    import shutil
    import tempfile
    folder = tempfile.mkdtemp(prefix="brimbal-shared-", dir=os.environ.get("BRIMBAL_SHARED_ROOT"))
    os.chmod(folder, 0o755)
    yield folder
    shutil.rmtree(folder)


def run_as(uid, fn, *, catch=False, between=None):
    """Runs fn in a child process as user uid (its group the same number),
    and returns what it returns.  With between, fn is given a pause() that
    stops the child until between() has run in this process (as root).
    With catch, an exception of fn is returned as (type name, message),
    None where it returned; without, it fails the test."""
    import pickle
    import traceback
    up_r, up_w = os.pipe()
    down_r, down_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(up_r)
            os.close(down_w)
            if uid != os.getuid():
                os.setgroups([])
                os.setgid(uid)
                os.setuid(uid)

            def pause():
                os.write(up_w, b"p")
                os.read(down_r, 1)

            try:
                result = ("ok", fn(pause) if between is not None else fn())
            except BaseException as e:
                result = ("raised", (type(e).__name__, str(e), traceback.format_exc()))
            data = pickle.dumps(result)
            os.write(up_w, b"d" + data)
            status = 0
        finally:
            os._exit(status)
    os.close(up_w)
    os.close(down_r)
    with os.fdopen(up_r, "rb") as up, os.fdopen(down_w, "wb", buffering=0) as down:
        while True:
            what = up.read(1)
            if what == b"p":
                between()
                down.write(b"k")
                continue
            data = up.read() if what == b"d" else b""
            break
    _, status = os.waitpid(pid, 0)
    assert data and status == 0, f"the child as user {uid} ended with status {status}"
    how, value = pickle.loads(data)
    if how == "ok":
        return None if catch else value
    if catch:
        return value[0], value[1]
    pytest.fail(f"as user {uid}: {value[2]}")


# A writer in a process of its own: it opens the file with the options
# given, says so, and holds it until told to go on; then it stores w0..w29,
# syncs after each, closes and says so.
WRITER_PROCESS = r'''
import ast, sys
import brimbal
path, options = sys.argv[1], ast.literal_eval(sys.argv[2])
with brimbal.open(path, "c", **options) as db:
    db.sync()
    print("holding", flush=True)
    sys.stdin.readline()
    for i in range(30):
        db[b"w%d" % i] = b"work"
        db.sync()
print("closed", flush=True)
'''


@pytest.fixture
def writer_process():
    """start(path, **options) starts a process that holds path as writer
    (see WRITER_PROCESS) and returns it once it holds the file; finish(p)
    lets it store its work and close, and returns its exit status."""
    import subprocess
    started = []

    def start(path, **options):
        process = subprocess.Popen([sys.executable, "-c", WRITER_PROCESS, os.fspath(path),
                                    repr(options)], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        started.append(process)
        assert process.stdout.readline() == "holding\n"
        return process

    def finish(process):
        process.stdin.write("\n")
        process.stdin.flush()
        assert process.stdout.readline() == "closed\n"
        return process.wait()

    yield SimpleNamespace(start=start, finish=finish)
    for process in started:
        if process.poll() is None:
            process.kill()
        process.wait()
        process.stdin.close()
        process.stdout.close()


@pytest.fixture
def folder_fd(tmp_path):
    """A descriptor of a fresh, empty folder, as the commit log is made at."""
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    yield fd
    os.close(fd)
