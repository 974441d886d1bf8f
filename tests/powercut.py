"""Power cuts: a writer runs in a user-mode Linux guest on a disk whose every
write, flush and mark dm-log-writes logs; the host replays the log to
make the disk as a power cut at any point would have left it, and takes
the documented way back on each such state.

The guest's root is the host's own root, mounted read-only through hostfs,
so it runs this checkout's Python and brimbal; its test disk and its log
are two files, the guest's ubda and ubdb (powercut_guest.py is its init).

A state of the disk is the empty image with a part of the log applied: a
prefix of the log up to a flush (what a flush made durable), any prefix,
or everything up to a flush and then any subset of the writes logged
before the next one (a disk may put those on its media in any order;
dm-log-writes logs a write as it completes, and the writes between two
flushes together, ahead of the second).  Each state is loop-mounted in a
mount namespace of its own (Btrfs ones one at a time, since every copy
has the file system id of the image), and a child process with a timeout takes the
way back on it (CHECKER).
"""

import concurrent.futures
import contextlib
import functools
import json
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
GUEST = os.path.join(HERE, "powercut_guest.py")
KERNEL = "/usr/bin/linux.uml"
LOG_SIZE = 2 << 30

# mkfs of each kind of disk: its size and command.  "xfs" makes reflink
# copies, "xfs-plain" none.
MKFS = {
    "ext4": (192 << 20, ["mkfs.ext4", "-q"]),
    "xfs": (300 << 20, ["mkfs.xfs", "-q", "-m", "reflink=1"]),
    "xfs-plain": (300 << 20, ["mkfs.xfs", "-q", "-m", "reflink=0"]),
    "btrfs": (256 << 20, ["mkfs.btrfs", "-q"]),
}
FSTYPE = {"ext4": "ext4", "xfs": "xfs", "xfs-plain": "xfs", "btrfs": "btrfs"}


def hang_limit(seconds):
    """The suite's time limit (conftest.py), for what the host runs: the
    guest and the checkers import this module without pytest at hand."""
    import conftest
    return conftest.hang_limit(seconds)


# ---------------------------------------------------------------------------
# The writers' operations, made alike in the guest and on the host.


def _value(i, size):
    return (b"%d:" % i).ljust(size, b"v")


# The "fragment" writer's pairs: a value longer than a block (of 4 KiB) and
# a small one, then the long ones deleted one in two, each freed alone (a
# kept item lies between), which fills the file header's table of free space.
PAIRS = 1100


def operations(writer, seed):
    """The endless operations of a writer: ("set", key, value), ("del", key),
    ("clear",) and ("reorganize",)."""
    rng = random.Random(seed)
    live = []
    i = 0
    while True:
        if writer == "fragment" and i < 2 * PAIRS:
            pair = i // 2
            yield (("set", b"big%d" % pair, _value(pair, 4200)) if i % 2 == 0
                   else ("set", b"small%d" % pair, b"s"))
        elif writer == "fragment" and i < 2 * PAIRS + PAIRS // 2:
            yield ("del", b"big%d" % (2 * (i - 2 * PAIRS)))
        elif writer == "delete" and live and rng.random() < 0.3:
            key = live.pop(rng.randrange(len(live)))
            yield ("del", key)
        elif writer == "reorganize" and i % 100 == 40:
            yield ("reorganize",)
        elif writer == "reorganize" and i % 100 == 70:
            live.clear()
            yield ("clear",)
        elif writer == "rewrite" and i >= 200:
            # Values of the first 200 keys replaced, longer or shorter: many
            # blocks rewritten between two syncs, the file hardly growing.
            key = b"k%d" % rng.randrange(200)
            yield ("set", key, _value(i, rng.randint(100, 3000)))
        else:
            size = rng.randint(100 << 10, 300 << 10) if writer == "large" else 100
            key = b"k%d" % i
            live.append(key)
            yield ("set", key, _value(i, size))
        i += 1


def apply(db, op):
    if op[0] == "set":
        db[op[1]] = op[2]
    elif op[0] == "del":
        del db[op[1]]
    elif op[0] == "clear":
        db.clear()
    else:
        db.reorganize()


def expectations(writer, seed, acknowledged, done):
    """What a state may hold: for each acknowledged key, the values it may
    have (its acknowledged one, or one stored after) and whether a later
    operation may have removed it."""
    ops = operations(writer, seed)
    state = {}
    for _ in range(acknowledged):
        op = next(ops)
        if op[0] == "set":
            state[op[1]] = op[2]
        elif op[0] == "del":
            state.pop(op[1], None)
        elif op[0] == "clear":
            state.clear()
    allowed = {key: ({value}, False) for key, value in state.items()}
    for _ in range(done - acknowledged):
        op = next(ops)
        if op[0] == "set" and op[1] in allowed:
            allowed[op[1]][0].add(op[2])
        elif op[0] == "del" and op[1] in allowed:
            allowed[op[1]] = (allowed[op[1]][0], True)
        elif op[0] == "clear":
            allowed = {key: (values, True) for key, (values, _) in allowed.items()}
    return allowed


# ---------------------------------------------------------------------------
# dm-log-writes' log: a super block in the first sector, then entries, each
# in a sector of its own followed by its data (a mark's name shares the
# entry's sector).

LOG_MAGIC = 0x6A736677736872
SUPER = struct.Struct("<QQQI")
ENTRY = struct.Struct("<QQQQ")
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8


class Entry:
    __slots__ = ("sector", "sectors", "flags", "data", "mark")

    def __init__(self, sector, sectors, flags, data, mark):
        self.sector, self.sectors, self.flags = sector, sectors, flags
        self.data, self.mark = data, mark

    @property
    def durable(self):
        """Whether the disk had everything up to here on its media."""
        return bool(self.flags & (FLUSH | FUA))


def read_log(path):
    """The entries of a log, and its sector size."""
    with open(path, "rb") as log:
        magic, version, count, sectorsize = SUPER.unpack(log.read(SUPER.size))
        if magic != LOG_MAGIC or version != 1:
            raise ValueError(f"{path}: not a dm-log-writes log")
        entries = []
        position = 1
        for _ in range(count):
            log.seek(position * sectorsize)
            head = log.read(sectorsize)
            sector, sectors, flags, length = ENTRY.unpack_from(head)
            name = None
            if flags & MARK:
                name = head[ENTRY.size:ENTRY.size + length].rstrip(b"\0").decode()
            position += 1
            data = None
            if not flags & DISCARD and not flags & MARK and sectors:
                data = position * sectorsize
                position += sectors
            entries.append(Entry(sector * sectorsize, sectors * sectorsize, flags, data, name))
    return entries, sectorsize


def replay(entries, log_path, image, chosen):
    """Writes the entries whose indexes are in `chosen`, in order, to `image`."""
    with open(log_path, "rb") as log, open(image, "r+b") as disk:
        for index in chosen:
            entry = entries[index]
            if entry.flags & DISCARD:
                _punch(disk.fileno(), entry.sector, entry.sectors)
            elif entry.data is not None:
                log.seek(entry.data)
                disk.seek(entry.sector)
                disk.write(log.read(entry.sectors))


@functools.cache
def _libc():
    import ctypes
    return ctypes.CDLL(None, use_errno=True)


def _punch(fd, offset, length):
    import ctypes
    # FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE: reads as zeros after.
    if _libc().fallocate(fd, 3, ctypes.c_long(offset), ctypes.c_long(length)) != 0:
        raise OSError(ctypes.get_errno(), "fallocate")


def copy_sparse(source, target):
    """Copies a sparse image, its holes left holes."""
    with open(source, "rb") as src, open(target, "wb") as dst:
        size = os.fstat(src.fileno()).st_size
        dst.truncate(size)
        offset = 0
        while offset < size:
            try:
                start = os.lseek(src.fileno(), offset, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(src.fileno(), start, os.SEEK_HOLE)
            while start < end:
                try:
                    copied = os.copy_file_range(src.fileno(), dst.fileno(), end - start,
                                                start, start)
                except OSError:
                    # Between file systems, on older kernels: by hand.
                    data = os.pread(src.fileno(), min(end - start, 1 << 20), start)
                    copied = os.pwrite(dst.fileno(), data, start)
                if copied == 0:
                    break
                start += copied
            offset = end


def same_contents(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        while True:
            block_x, block_y = x.read(1 << 20), y.read(1 << 20)
            if block_x != block_y:
                return False
            if not block_x:
                return True


# ---------------------------------------------------------------------------
# The guest.


@functools.cache
def unavailable():
    """Why this machine cannot run the power-cut runs, or None if it can."""
    if os.geteuid() != 0:
        return "needs root to mount file systems"
    if not os.path.exists("/dev/loop-control"):
        return "needs loop devices (/dev/loop-control)"
    if not os.access(KERNEL, os.X_OK):
        return f"needs user-mode Linux ({KERNEL}, Debian's user-mode-linux)"
    modules = f"/usr/lib/uml/modules/{uml_release()}/kernel/drivers/md/dm-log-writes.ko"
    if not uml_release() or not os.path.exists(modules):
        return f"needs the user-mode kernel's dm-log-writes module ({modules})"
    missing = [tool for tool in ("unshare", "mount", "umount", "dmsetup", "insmod", "blockdev",
                                 "mkfs.ext4", "mkfs.xfs", "mkfs.btrfs")
               if shutil.which(tool) is None]
    if missing:
        return "needs " + ", ".join(missing)
    # The sandbox may refuse what the guest needs (its memory file must be
    # mapped executable, for one): boot one that only powers off.
    with tempfile.TemporaryDirectory() as scratch:
        try:
            report = boot("ext4", {"writer": "store", "mode": "none", "every": 1, "seed": 0,
                                   "seconds": 0, "limit": 0}, scratch, timeout=hang_limit(240))
        except (OSError, subprocess.SubprocessError, RuntimeError) as exc:
            return f"cannot run a user-mode Linux guest: {exc}"
        if "guest error" in report:
            return f"the guest cannot log its disk: {report['guest error']}"
    return None


@functools.cache
def uml_release():
    folder = "/usr/lib/uml/modules"
    found = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    return found[-1] if found else ""


def make_image(kind, path):
    size, command = MKFS[kind]
    with open(path, "wb") as out:
        out.truncate(size)
    subprocess.run([*command, path], check=True, capture_output=True)


def boot(kind, config, folder, timeout):
    """Makes an empty disk of `kind` in `folder` (empty.img, kept), runs the
    guest on a copy (disk.img) with its log (log.img) and returns its report."""
    empty, disk, log = (os.path.join(folder, name) for name in ("empty.img", "disk.img", "log.img"))
    make_image(kind, empty)
    copy_sparse(empty, disk)
    with open(log, "wb") as out:
        out.truncate(LOG_SIZE)
    with open(os.path.join(folder, "run.json"), "w") as out:
        json.dump({**config, "fstype": FSTYPE[kind]}, out)
    command = [KERNEL, "mem=384M", "root=/dev/root", "rootfstype=hostfs", "rootflags=/", "ro",
               f"ubd0={disk}", f"ubd1={log}", "con=null", "con0=null,fd:1", "quiet",
               f"init={sys.executable}", "--", GUEST, os.path.abspath(folder)]
    with open(os.path.join(folder, "console.txt"), "w") as console:
        # A session of its own: the kernel's helper processes go with it.
        guest = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=console,
                                 stderr=subprocess.STDOUT, start_new_session=True,
                                 env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                      "TMPDIR": folder, "HOME": folder})
        try:
            guest.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(guest.pid, signal.SIGKILL)
            guest.wait()
            raise RuntimeError(f"the guest did not power off within {timeout} s") from None
        finally:
            try:
                os.killpg(guest.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    try:
        with open(os.path.join(folder, "guest.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        with open(os.path.join(folder, "console.txt")) as f:
            raise RuntimeError("the guest left no report: " + f.read()[-2000:]) from None


# ---------------------------------------------------------------------------
# Crash states.


def acknowledged_at(entries):
    """For every entry, the operations acknowledged by the marks up to it."""
    counts, current = [], 0
    for entry in entries:
        if entry.mark and entry.mark.startswith("op"):
            current = int(entry.mark[2:])
        counts.append(current)
    return counts


def choose_states(entries, how, count, rng, start=0, end=None):
    """The states to check: the sorted indexes of the entries applied, and
    the entry whose marks tell what the state must hold.

    how: "flushes", at every flush point (all of them if count is None,
    else an even sample); "prefixes", any prefix; "subsets", up to a
    flush, then some of the writes logged before the next.  Only entries
    from `start` on (and before `end`, where given) are cut at."""
    end = len(entries) if end is None else end
    flushes = [i for i, e in enumerate(entries) if e.durable and start <= i < end]
    if how == "flushes":
        if count is not None and len(flushes) > count:
            step = len(flushes) / count
            flushes = [flushes[int(k * step)] for k in range(count)] + [flushes[-1]]
        return [(list(range(i + 1)), i) for i in sorted(set(flushes))]
    if how == "prefixes":
        ends = sorted(rng.sample(range(start, end), min(count, end - start)))
        return [(list(range(i + 1)), i) for i in ends]
    states = []
    bounds = [i for i, e in enumerate(entries) if e.durable]
    for _ in range(count):
        candidates = [(a, b) for a, b in zip([-1] + bounds, bounds + [len(entries)])
                      if b - a > 2 and b > start and a < end]
        if not candidates:
            break
        a, b = rng.choice(candidates)
        between = [i for i in range(a + 1, b) if entries[i].data is not None]
        kept = sorted(rng.sample(between, rng.randint(0, len(between)))) if between else []
        # A mark before the next flush counts a sync whose flush came before.
        states.append((list(range(a + 1)) + kept, b - 1))
    return states


# Runs in a mount namespace of its own.  argv: the image, its file system
# type, the mount point, the checker's time limit, then the checker's arguments.
MOUNTER = r'''
import json, subprocess, sys
image, fstype, mountpoint, limit, *args = sys.argv[1:]
options = "loop,nouuid" if fstype == "xfs" else "loop"
mounted = subprocess.run(["mount", "-t", fstype, "-o", options, image, mountpoint],
                         capture_output=True, text=True)
if mounted.returncode != 0:
    print(json.dumps({"unmountable": mounted.stderr.strip()}))
    sys.exit()
try:
    try:
        done = subprocess.run([sys.executable, "-c", CHECKER, mountpoint, *args],
                              capture_output=True, text=True, timeout=float(limit))
        lines = done.stdout.splitlines()
        if done.returncode == 0 and lines:
            print(lines[-1])
        else:
            print(json.dumps({"signal" if done.returncode < 0 else "failed": done.returncode,
                              "stderr": done.stderr[-2000:]}))
    except subprocess.TimeoutExpired:
        print(json.dumps({"hang": True}))
finally:
    subprocess.run(["umount", mountpoint])
'''

# The way back, on a mounted state.  argv: the mount point, the mode, the
# writer, its seed, the operations acknowledged and done.  Prints a JSON
# report.
CHECKER = r'''
import json, os, sys
sys.path.insert(0, HERE)
import brimbal, powercut
folder, mode, writer, seed, acknowledged, done = sys.argv[1:]
seed, acknowledged, done = int(seed), int(acknowledged), int(done)
path = os.path.join(folder, "power.gdbm")
report = {"steps": [], "lost": 0, "acknowledged": 0}
allowed = powercut.expectations(writer, seed, acknowledged, done)
report["acknowledged"] = len(allowed)
option = {"tolerant": True, "copy": "copy"}.get(mode)
if not any(name.startswith("power.gdbm") for name in os.listdir(folder)):
    report["steps"].append("no file")
    report["lost"] = sum(not gone for _, gone in allowed.values())
    print(json.dumps(report))
    sys.exit()
try:
    if option is not None:
        try:
            db = brimbal.open(path, "w", crash_tolerance=option)
            report["steps"].append("opened")
        except brimbal.error as e:
            if "brimbal.restore" not in str(e):
                raise
            brimbal.restore(path)
            report["steps"].append("restored")
            db = brimbal.open(path, "w", crash_tolerance=option)
    else:
        try:
            db = brimbal.open(path, "w")
        except brimbal.error as e:
            if "recover" not in str(e):
                raise
            brimbal.recover(path)
            report["steps"].append("recovered before open")
            db = brimbal.open(path, "w")
        if db.check().sound:
            report["steps"].append("opened")
        else:
            db.recover()
            report["steps"].append("recovered")
except (brimbal.error, OSError) as e:
    report["refused"] = str(e)
    report["lost"] = sum(not gone for _, gone in allowed.values())
    print(json.dumps(report))
    sys.exit()
with db:
    lost = 0
    for key, (values, gone) in allowed.items():
        got = db.get(key)
        if got is None and gone:
            continue
        lost += got not in values
    report["lost"] = lost
    report["found"] = len(db)
    report["sound"] = db.check().sound
    db[b"probe"] = b"x"
    db.sync()
with brimbal.open(path, "r", crash_tolerance=option) if option else brimbal.open(path, "r") as db:
    report["writable"] = db.get(b"probe") == b"x" and db.check().sound
print(json.dumps(report))
'''.replace("HERE", repr(HERE))


_BTRFS = threading.Lock()


def check_state(image, kind, mode, writer, seed, acknowledged, done, scratch):
    """Mounts a state in a namespace of its own and takes the way back on it."""
    mountpoint = os.path.join(scratch, "mnt-" + os.path.basename(image))
    os.makedirs(mountpoint, exist_ok=True)
    # The way back on a state takes a second or two on two quiet cores, and
    # its syncs on a loop device ten or twenty times that on a busy machine.
    limit = hang_limit(300)
    command = ["unshare", "-m", "--propagation", "private", sys.executable, "-c",
               MOUNTER.replace("CHECKER", repr(CHECKER)), image, FSTYPE[kind], mountpoint,
               str(limit), mode, writer, str(seed), str(acknowledged), str(done)]
    try:
        # Btrfs knows its devices by the file system's id, which every copy
        # of one image shares: one at a time.
        with _BTRFS if FSTYPE[kind] == "btrfs" else contextlib.nullcontext():
            done_ = subprocess.run(command, capture_output=True, text=True,
                                   timeout=limit + hang_limit(60))
    except subprocess.TimeoutExpired:
        return {"hang": True, "stderr": "the mounter hung"}
    finally:
        try:
            os.rmdir(mountpoint)
        except OSError:
            pass
    lines = done_.stdout.splitlines()
    if not lines:
        return {"failed": done_.returncode, "stderr": done_.stderr[-2000:]}
    return json.loads(lines[-1])


def run_case(case, folder, workers=2, keep=None, kept_at_most=2):
    """Runs one case: boots the guest, replays its log into the chosen
    states and checks each.  Returns the guest's report, the states'
    reports and a summary; the first few states that lose acknowledged
    items (or fail) are kept under `keep`, each image with a JSON file of
    its case, its report and the entries applied, as reproducers."""
    guest = run_guest(case, folder)
    return (guest, *check_case(case, folder, guest, workers, keep, kept_at_most))


def run_guest(case, folder):
    """The guest's run of a case, in `folder`."""
    return boot(case["kind"], case["config"], folder,
                timeout=case["config"]["seconds"] + hang_limit(240))


def check_case(case, folder, guest, workers=2, keep=None, kept_at_most=2):
    """The states' reports and a summary of a case whose guest has run in `folder`."""
    rng = random.Random(case["seed"])
    if "guest error" in guest:
        raise RuntimeError(f"guest: {guest['guest error']}")
    log = os.path.join(folder, "log.img")
    entries, _ = read_log(log)
    acks = acknowledged_at(entries)
    done = acks[-1]
    empty, disk = os.path.join(folder, "empty.img"), os.path.join(folder, "disk.img")
    whole = os.path.join(folder, "whole.img")
    copy_sparse(empty, whole)
    replay(entries, log, whole, range(len(entries)))
    identical = same_contents(whole, disk)
    os.unlink(whole)
    os.unlink(disk)
    start = 0
    if case.get("from") == "last sync":
        # The clean close: every cut after the last sync's mark.
        marks = [i for i, e in enumerate(entries) if e.mark and e.mark.startswith("op")]
        start = marks[-2] if len(marks) > 1 else 0
    elif case.get("from") == "restore":
        start = next(i for i, e in enumerate(entries) if e.mark == "restore")
    end = None
    if case.get("from") == "convert":
        # The first crash-tolerant open of a plain writer's file, alone.
        start = next(i for i, e in enumerate(entries) if e.mark == "convert")
        end = next(i for i, e in enumerate(entries) if e.mark == "converted")
    states = []
    for how, count in case["states"]:
        states += [(how, s) for s in choose_states(entries, how, count, rng, start, end)]
    results = []
    lock = threading.Lock()
    kept = []

    def one(index, how, state):
        chosen, counted = state
        image = os.path.join(folder, f"state{index}.img")
        copy_sparse(empty, image)
        replay(entries, log, image, chosen)
        acknowledged = acks[counted] if counted >= 0 else 0
        report = check_state(image, case["kind"], case["mode"], case["config"]["writer"],
                             case["config"]["seed"], acknowledged, done, folder)
        report.update(how=how, entries=len(chosen), cut=chosen[-1] if chosen else -1,
                      acknowledged_ops=acknowledged)
        with lock:
            keeping = (keep is not None and (report.get("lost") or bad(report))
                       and len(kept) < kept_at_most)
            if keeping:
                kept.append(index)
        if keeping:
            os.makedirs(keep, exist_ok=True)
            name = f"{case['id']}-state{index}"
            shutil.move(image, os.path.join(keep, name + ".img"))
            with open(os.path.join(keep, name + ".json"), "w") as f:
                json.dump({"case": case, "state": report, "entries": chosen,
                           "operations": done}, f)
        else:
            os.unlink(image)
        with lock:
            results.append(report)

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for future in [pool.submit(one, i, how, s) for i, (how, s) in enumerate(states)]:
            future.result()
    os.unlink(log)
    return results, {"entries": len(entries), "identical": identical, "operations": done}


def bad(report):
    """What must never happen in any mode: a signal, a hang, a checker that failed."""
    return any(k in report for k in ("signal", "hang", "failed"))


if __name__ == "__main__":
    # A kept state again: python3 tests/powercut.py NAME.json (NAME.img beside it).
    with open(sys.argv[1]) as f:
        kept = json.load(f)
    case, state = kept["case"], kept["state"]
    with tempfile.TemporaryDirectory() as scratch:
        image = os.path.join(scratch, "state.img")
        copy_sparse(sys.argv[1][:-len(".json")] + ".img", image)
        print(json.dumps(check_state(image, case["kind"], case["mode"], case["config"]["writer"],
                                     case["config"]["seed"], state["acknowledged_ops"],
                                     kept["operations"], scratch)))
