"""Signals inside the package's own steps: Ctrl-C at seeded instants through
close(), reorganize(), restore(), sync() (snapshots by reflink and by copy),
dump() and load(), each run ending in a documented state; and the blocking
calls that the first Ctrl-C must end or that must not block at all.

The storm runs on loop-mounted XFS (reflink snapshots) and ext4 (snapshots
by copy), BRIMBAL_SIGNAL_RUNS instants per case (tools/reliability runs
hundreds; the default is a sample).
"""

import json
import os
import signal
import subprocess
import sys
import threading

import pytest

import brimbal
import images
from conftest import hang_limit

RUNS = int(os.environ.get("BRIMBAL_SIGNAL_RUNS", "20"))
SEED = int(os.environ.get("BRIMBAL_SIGNAL_SEED", "26"))
# The reliability report's part for these figures.
PART = 15

# Runs in the file system's mount point: argv is the mount point, the case,
# the snapshot method, the count of runs and the seed.  Each run forks a
# child that takes the case's step under a timer set to a seeded instant
# within the step's own duration; the timer sends SIGINT.  The child then
# ends as the case says: a clean close, or a crash (os._exit) right after a
# sync() of one more item.  The driver then looks at the files as the next
# user would: the database opens crash-tolerant without restore(), or, after
# the crash alone, opens after restore(); either way with every item that a
# sync() or close() acknowledged, no other value, no snapshot or marker
# beside it, and for a load all of the dump or none.
STORM = r'''
import json, os, random, signal, statistics, sys, time, traceback
import brimbal

folder, case, method, runs, seed = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), \
    int(sys.argv[5])
tolerance = True if method == "reflink" else "copy"
name = os.path.join(folder, "storm.gdbm")
dump = os.path.join(folder, "items.dump")
source = os.path.join(folder, "source.dump")
ITEMS = 300
# What the mount point holds besides a run's files.
OURS = {"lost+found", "filler", "source.dump", "items.source"}


def key(i):
    return b"k%05d" % i


def value(i):
    return b"%d:" % i + b"v" * 300


def fresh():
    for entry in set(os.listdir(folder)) - OURS:
        os.unlink(os.path.join(folder, entry))
    with brimbal.open(name, "n", crash_tolerance=tolerance) as db:
        db.update((key(i), value(i)) for i in range(ITEMS))


def crash_after_sync():
    # Leaves the file awaiting restore(), its last sync() acknowledged.
    with brimbal.open(name, "w", crash_tolerance=tolerance) as db:
        db.update((key(i), value(i)) for i in range(ITEMS, ITEMS + 50))
        db.sync()
        db[key(ITEMS + 60)] = value(ITEMS + 60)
        os._exit(0)


def quiet():
    # No timer, no SIGINT from here on; a signal still pending is taken.
    interrupted = False
    while True:
        try:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, signal.SIG_IGN)
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            return interrupted
        except KeyboardInterrupt:
            interrupted = True


def child(out, delay, finish):
    """One run: the case's step under the timer, then its end."""
    said = {"interrupted": False, "acknowledged": [], "finish": finish}
    db = None
    if case != "restore":
        db = brimbal.open(name, "w", crash_tolerance=tolerance)
        said["acknowledged"] = list(range(ITEMS))
    if case == "close":
        db.update((key(i), value(i)) for i in range(ITEMS, 2 * ITEMS))
    if case == "reorganize":
        for i in range(0, ITEMS, 2):
            del db[key(i)]
        db.sync()
        said["acknowledged"] = list(range(1, ITEMS, 2))
    signal.signal(signal.SIGALRM, lambda number, frame: os.kill(os.getpid(), signal.SIGINT))
    start = time.perf_counter()
    end = None
    try:
        if delay is not None:
            signal.setitimer(signal.ITIMER_REAL, delay)
        if case == "close":
            db.close()
        elif case == "reorganize":
            db.reorganize()
        elif case == "restore":
            brimbal.restore(name)
        elif case == "sync":
            # No loop whose body ends in an if: the interpreter leaves that
            # branch's jump back outside the try, where a signal escapes it.
            for first in range(ITEMS, 2 * ITEMS, 10):
                for i in range(first, first + 10):
                    db[key(i)] = value(i)
                db.sync()
                said["acknowledged"].extend(range(first, first + 10))
        elif case == "dump":
            with db:
                # A signal before this line finds the block not begun, as
                # any with statement does.
                said["entered"] = True
                db.dump(dump)
        elif case == "load":
            db.load(source)
        end = time.perf_counter()
    except KeyboardInterrupt:
        # The signal cut the call: it came out of the step itself.
        said["interrupted"] = said["cut"] = True
    # The timer may still go off past the call: here, and in quiet() itself.
    while True:
        try:
            said["interrupted"] |= quiet()
            break
        except KeyboardInterrupt:
            said["interrupted"] = True
    said["took"] = (end or time.perf_counter()) - start
    if case == "close":
        # A close that a signal cut completes when called again.
        db.close()
        said["acknowledged"] = list(range(2 * ITEMS))
    elif case == "restore":
        if said["interrupted"]:
            try:
                brimbal.restore(name)
            except brimbal.error as e:
                if "no snapshot of" not in str(e):
                    raise
        said["acknowledged"] = list(range(ITEMS, ITEMS + 50))
    elif case == "dump":
        said["closed"] = "closed>" in repr(db) or not said.get("entered")
        db.close()
    else:
        said["tolerant"] = db.crash_tolerant
        if finish == "crash" and db.crash_tolerant:
            db[b"post"] = b"synced"
            db.sync()
            said["post"] = True
            os.write(out, json.dumps(said).encode())
            os._exit(0)
        db.close()
    os.write(out, json.dumps(said).encode())


def run(delay, finish):
    """Forks a run; what its child said."""
    fresh()
    if case == "restore":
        writer = os.fork()
        if writer == 0:
            crash_after_sync()
        os.waitpid(writer, 0)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            child(write, delay, finish)
        except BaseException:
            os.write(write, json.dumps({"error": traceback.format_exc()}).encode())
        os._exit(0)
    os.close(write)
    chunks = []
    while chunk := os.read(read, 65536):
        chunks.append(chunk)
    os.close(read)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        return {"error": f"the child ended with status {status}"}
    return json.loads(b"".join(chunks))


def verdict(said):
    """How the run ended: "clean" or "restored", else what is wrong."""
    if "error" in said:
        return "the step raised: " + "\n".join(said["error"].strip().splitlines()[-12:])
    if said.get("tolerant") is False:
        return "the database no longer says crash_tolerant"
    if said.get("closed") is False:
        return "the with block left the database open"
    crashed = said.get("post", False)
    try:
        db = brimbal.open(name, "r", crash_tolerance=tolerance)
        state = "clean"
    except brimbal.error as e:
        if not crashed or "brimbal.restore(" not in str(e):
            return f"does not open: {e}"
        try:
            brimbal.restore(name)
        except brimbal.error as e:
            return f"restore() refuses: {e}"
        db = brimbal.open(name, "r", crash_tolerance=tolerance)
        state = "restored"
    with db:
        held = dict(db.items())
    left = sorted(set(os.listdir(folder)) - OURS - {"storm.gdbm", "items.dump"})
    if left:
        return f"{state}, with {left} left beside it"
    if crashed and state == "clean":
        return "a crash after a sync() left no snapshot to restore"
    expected = {key(i): value(i) for i in said["acknowledged"]}
    if crashed:
        expected[b"post"] = b"synced"
    missing = [k for k in expected if held.get(k) != expected[k]]
    if missing:
        return f"{state}, without {len(missing)} acknowledged items ({missing[0]!r}...)"
    known = {key(i): value(i) for i in range(3 * ITEMS)} | {b"post": b"synced"}
    strange = [k for k in held if known.get(k) != held[k]]
    if strange:
        return f"{state}, with {len(strange)} items never stored ({strange[0]!r}...)"
    if case == "load":
        loaded = sum(key(i) in held for i in range(2 * ITEMS, 3 * ITEMS))
        if loaded not in (0, ITEMS):
            return f"{state}, with {loaded} of the dump's {ITEMS} items"
    if case == "dump" and os.path.exists(dump):
        with brimbal.load(dump, os.path.join(folder, "items.check")) as copy:
            if dict(copy.items()) != held:
                return f"{state}, with a dump in place that is not whole"
    # The file takes a crash-tolerant writer again.
    with brimbal.open(name, "w", crash_tolerance=tolerance):
        pass
    return state


with brimbal.open(os.path.join(folder, "items.source"), "n") as db:
    db.update((key(i), value(i)) for i in range(2 * ITEMS, 3 * ITEMS))
    db.dump(source)
# The call's duration: the median of its last five whole runs, first
# without a timer, then each run whose timer came after the call had
# returned, or the last of them where that is shorter.  So the instants
# follow the machine's pace as it goes: a machine that speeds up lets a
# call end first, whose duration draws the next instants in at once.
durations = [run(None, "close")["took"] for _ in range(5)]
rng = random.Random(seed)
outcomes = {"runs": runs, "cut": 0, "interrupted": 0, "clean": 0, "restored": 0, "wrong": []}
for _ in range(runs):
    took = min(statistics.median(durations[-5:]), durations[-1])
    delay = rng.uniform(0, took * 1.1) + 1e-6
    finish = rng.choice(("close", "crash"))
    said = run(delay, finish)
    outcomes["cut"] += bool(said.get("cut"))
    outcomes["interrupted"] += bool(said.get("interrupted"))
    if not said.get("cut") and "took" in said:
        durations.append(said["took"])
    state = verdict(said)
    if state in ("clean", "restored"):
        outcomes[state] += 1
    else:
        outcomes["wrong"].append(f"delay {delay:.6f} s, {finish}: {state}")
outcomes["took"] = min(statistics.median(durations[-5:]), durations[-1])
print(json.dumps(outcomes))
'''

STORM_FILE_SYSTEMS = [
    pytest.param(kind, method, marks=pytest.mark.skipif(
        images.unavailable(kind) is not None, reason=images.unavailable(kind) or ""),
        id=f"{kind}-{method}")
    for kind, method in (("xfs", "reflink"), ("ext4", "copy"))]


@pytest.mark.parametrize("case", ["close", "reorganize", "restore", "sync", "dump", "load"])
@pytest.mark.parametrize("kind, method", STORM_FILE_SYSTEMS)
def test_signal_storm_ends_in_a_documented_state(kind, method, case, tmp_path, figure):
    report = images.run_on(kind, str(tmp_path), STORM, case, method, RUNS, SEED,
                           room=1 << 40, timeout=hang_limit(120 + RUNS * 10))
    assert report["returncode"] == 0, report["stderr"][-3000:]
    outcomes = json.loads(report["stdout"].splitlines()[-1])
    figure(PART, f"`{case}()`, {kind} ({method}): runs; cut inside the call; interrupted; "
           "opened as left; opened after restore() (a crash after sync()); any other state",
           f"{outcomes['runs']}; {outcomes['cut']}; {outcomes['interrupted']}; "
           f"{outcomes['clean']}; {outcomes['restored']}; {len(outcomes['wrong'])}")
    assert not outcomes["wrong"], "\n".join(outcomes["wrong"])
    # Instants past the end of the call are few: the signal came out of
    # the call itself in most runs.
    assert outcomes["cut"] >= RUNS // 2, outcomes


# --- Ctrl-C at every step after dump() or load() returns -----------------

# argv: the command (dump or load), the database, the dump, and how many
# steps.  For each n, a forked child runs the command line with the native
# dump (or load) wrapped: once it has returned, SIGINT is sent at the nth
# line that Python runs after it in the package or contextlib, as
# a Ctrl-C landing there would be, up to the first n past the command's end
# or `steps`.  Prints each n's exit status.
AFTER_RETURN = r'''
import os, signal, sys
import brimbal._native as native, brimbal.__main__ as cli
command, database, dump, steps = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
real = getattr(native, command)
# Lines of the package and of the context managers it uses count.
OURS = tuple(f"{os.sep}{name}.py" for name in (
    "contextlib", "_database", "_signals", "_files", "_errors", "__main__", "_cli_common",
    "_cli_dumps"))
statuses = []
for n in range(1, steps + 1):
    pid = os.fork()
    if pid == 0:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.dup2(null, 2)
        left = [n]

        def trace(frame, event, arg):
            if event == "line" and frame.f_code.co_filename.endswith(OURS):
                left[0] -= 1
                if left[0] == 0:
                    sys.settrace(None)
                    signal.raise_signal(signal.SIGINT)
                    return None
            return trace

        def wrapped(*args):
            result = real(*args)
            frame = sys._getframe(1)
            while frame is not None:
                frame.f_trace = trace
                frame = frame.f_back
            sys.settrace(trace)
            return result

        setattr(native, command, wrapped)
        argv = ["dump", database, "-"] if command == "dump" else ["load", "--replace", dump,
                                                                   database]
        try:
            status = cli.main(argv)
        except BaseException:
            status = 99
        os._exit(status)
    statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    if statuses[-1] == 0:
        break
print(statuses)
'''


@pytest.fixture
def stored(path, tmp_path):
    """A closed database of a few items, and its dump."""
    dump = str(tmp_path / "items.dump")
    with brimbal.open(path, "n") as db:
        db.update({b"alpha": b"1", b"beta": b"22"})
        db.dump(dump)
    return path, dump


@pytest.mark.parametrize("command", ["dump", "load"])
def test_ctrl_c_as_dump_or_load_returns_exits_130(command, stored):
    done = subprocess.run([sys.executable, "-c", AFTER_RETURN, command, *stored, "3000"],
                          capture_output=True, text=True, timeout=hang_limit(300))
    assert done.returncode == 0, done.stderr
    statuses = json.loads(done.stdout)
    # Interrupted wherever the signal came, until it comes after the end.
    assert set(statuses) <= {130, 0}, statuses
    assert statuses[0] == 130 and statuses[-1] == 0
    assert statuses == sorted(statuses, reverse=True)


# --- Blocking calls ------------------------------------------------------

# argv: the database.  dump() into a pipe that nobody reads, made as small
# as Linux allows so that every write of the dump's is cut short; a SIGINT
# comes once dump() sleeps in its write to the full pipe, a second only
# should it go to sleep there again after the first.  Prints how many had
# come when dump() raised KeyboardInterrupt.
FULL_PIPE = r'''
import fcntl, os, signal, sys, threading, time
import brimbal
main = threading.main_thread()
sent = []

def asleep():
    """Whether the main thread sleeps in a write to a pipe (the kernel's
    pipe_write, or anon_pipe_write), and how often it has gone to sleep."""
    task = f"/proc/self/task/{main.native_id}"
    with open(f"{task}/wchan") as f:
        where = f.read()
    with open(f"{task}/status") as f:
        sleeps = next(line.split()[1] for line in f
                      if line.startswith("voluntary_ctxt_switches:"))
    return "pipe_write" in where, sleeps

def interrupt():
    last = None
    for _ in range(2):
        while True:
            writing, sleeps = asleep()
            if writing and sleeps != last:
                break
            time.sleep(0.001)
        last = sleeps
        sent.append(time.monotonic())
        signal.pthread_kill(main.ident, signal.SIGINT)

read, write = os.pipe()
fcntl.fcntl(write, fcntl.F_SETPIPE_SZ, 4096)
with brimbal.open(sys.argv[1]) as db:
    threading.Thread(target=interrupt, daemon=True).start()
    try:
        db.dump(write)
    except KeyboardInterrupt:
        print(len(sent))
'''


def test_dump_to_a_full_pipe_ends_on_the_first_ctrl_c(path):
    with brimbal.open(path, "n") as db:
        db.update((b"%06d" % i, b"v" * 1000) for i in range(2000))
    done = subprocess.run([sys.executable, "-c", FULL_PIPE, path], capture_output=True,
                          text=True, timeout=hang_limit(120))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "1"


@pytest.fixture
def fifo(tmp_path):
    name = str(tmp_path / "fifo")
    os.mkfifo(name)
    return name


IS_DATABASE = "import brimbal, sys; print(brimbal.is_database(sys.argv[1]))"


@pytest.mark.parametrize("special", ["fifo", "/dev/null"])
def test_is_database_of_a_special_file_is_false_at_once(special, fifo):
    name = fifo if special == "fifo" else special
    done = subprocess.run([sys.executable, "-c", IS_DATABASE, name], capture_output=True,
                          text=True, timeout=hang_limit(120))
    assert (done.returncode, done.stdout) == (0, "False\n"), done.stderr


@pytest.mark.parametrize("argv, named, kind", [
    (["info", "{fifo}"], "{fifo}", "a FIFO, not a GDBM database"),
    (["check", "{fifo}"], "{fifo}", "a FIFO, not a GDBM database"),
    (["count", "/dev/null"], "/dev/null", "a character device, not a GDBM database"),
    (["load", "{fifo}", "{db}"], "{fifo}", "a FIFO: pipe it in as `brimbal load - FILE`"),
    (["load", "{dump}", "{fifo}"], "{fifo}", "a FIFO, not a GDBM database"),
], ids=["info", "check", "count-device", "load-from", "load-into"])
def test_command_line_refuses_a_special_file_at_once(argv, named, kind, fifo, stored, tmp_path):
    names = {"fifo": fifo, "db": str(tmp_path / "new.gdbm"), "dump": stored[1]}
    done = subprocess.run([sys.executable, "-m", "brimbal", *(a.format(**names) for a in argv)],
                          capture_output=True, text=True, timeout=hang_limit(120))
    assert done.returncode == 3
    assert done.stderr == f"brimbal: {named.format(**names)} is {kind}\n"


# --- Ctrl-C at every line of a snapshot view's open and refresh() ---------

# argv: the database, and whether a crash-tolerant writer holds it (views
# of its snapshots through private copies) or none does (views of the file
# itself).  For each n, SIGINT is sent at the nth line that the package runs
# (the holding of signals aside) in open(snapshot=True), then in refresh(),
# up to the first n past the call's end.  Prints, for each n that left a descriptor open or a file in
# the folder, the call, n, and what was left.
VIEW_CUT = r'''
import gc, json, os, signal, sys
import brimbal
database, tolerant = sys.argv[1], sys.argv[2] == "writer"
folder = os.path.dirname(database)
writer = brimbal.open(database, "c", crash_tolerance="copy" if tolerant else False)
writer[b"a"] = b"1"
writer.sync()
if not tolerant:
    writer.close()


def descriptors():
    return len(os.listdir("/proc/self/fd"))


files, fds = sorted(os.listdir(folder)), descriptors()
view = brimbal.open(database, "r", snapshot=True)
with_view = descriptors()
left = []
for call in ("open", "refresh"):
    for n in range(1, 1000):
        lines = [n]

        def trace(frame, event, arg):
            code = frame.f_code.co_filename
            if event == "line" and f"{os.sep}brimbal{os.sep}" in code \
                    and not code.endswith("_signals.py"):
                lines[0] -= 1
                if lines[0] == 0:
                    sys.settrace(None)
                    signal.raise_signal(signal.SIGINT)
                    return None
            return trace

        sys.settrace(trace)
        try:
            if call == "open":
                brimbal.open(database, "r", snapshot=True).close()
            else:
                view.refresh()
        except KeyboardInterrupt:
            pass
        else:
            break
        finally:
            sys.settrace(None)
        gc.collect()
        if sorted(os.listdir(folder)) != files or descriptors() != with_view:
            left.append([call, n, sorted(set(os.listdir(folder)) - set(files)),
                         descriptors() - with_view])
            break
view.close()
print(json.dumps({"left": left, "n": n, "after": [sorted(os.listdir(folder)) == files,
                                                   descriptors() - fds]}))
'''


@pytest.mark.parametrize("holder", ["writer", "none"])
def test_ctrl_c_in_a_views_open_or_refresh_leaves_no_copy_and_no_descriptor(holder, path):
    done = subprocess.run([sys.executable, "-c", VIEW_CUT, path, holder], capture_output=True,
                          text=True, timeout=hang_limit(120))
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stdout)
    assert result["left"] == [] and result["after"] == [True, 0], result
    # refresh() ran whole at last.
    assert 1 < result["n"] < 1000


# --- Holding signals -------------------------------------------------------


class Interrupted(Exception):
    pass


@pytest.fixture
def usr1():
    """SIGUSR1 with a handler that notes it and raises Interrupted; the notes."""
    noted = []

    def handler(number, frame):
        noted.append("handler")
        raise Interrupted

    previous = signal.signal(signal.SIGUSR1, handler)
    yield noted, handler
    signal.signal(signal.SIGUSR1, previous)


def test_a_signal_inside_a_held_step_is_raised_once_it_is_over(usr1):
    from brimbal._signals import _uncut
    noted, handler = usr1

    @_uncut
    def step():
        signal.raise_signal(signal.SIGUSR1)
        noted.append("step over")

    with pytest.raises(Interrupted):
        step()
    assert noted == ["step over", "handler"]
    assert signal.getsignal(signal.SIGUSR1) is handler


def test_holding_in_another_thread_leaves_the_handlers_alone(usr1):
    from brimbal._signals import _uncut
    noted, handler = usr1
    seen = []

    @_uncut
    def step():
        seen.append(signal.getsignal(signal.SIGUSR1))

    worker = threading.Thread(target=step)
    worker.start()
    worker.join()
    assert seen == [handler] and noted == []
