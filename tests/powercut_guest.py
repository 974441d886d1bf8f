"""The guest's side of the power-cut runs (see powercut.py): its init, and
the writer that it runs on the logged disk.

It runs as init, process 1 of a user-mode Linux whose root is the host's,
read only: argv is this file and the host folder of the run.  It mounts what
the guest needs, loads device-mapper and dm-log-writes from the kernel's
own modules, puts a log-writes target over the test disk (ubda) that logs
to the second disk (ubdb), mounts it, runs the writer that run.json of
the run folder describes (in a child forked from it), unmounts, removes
the target (which writes out the rest of the log) and powers off.  The writer's report and the guest's
own go to the run folder, mounted from the host.

The writer marks the log after every change that it may count as
acknowledged: a sync() that returned, a store with the 's' flag, a clean
close followed by the system's sync.  A mark's name is "op" and the
number of operations done, so that the host, which makes the same
operations from the same seed, knows what every state of the disk must
hold.
"""

import ctypes
import fcntl
import json
import os
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import powercut  # noqa: E402

TARGET = "lw"
DISK, LOG = "/dev/ubda", "/dev/ubdb"
RUN = "/run/out"
MOUNT = "/run/disk"

# struct dm_ioctl of <linux/dm-ioctl.h>: version[3], data_size, data_start,
# target_count, open_count, flags, event_nr, padding, dev, name[128],
# uuid[129], data[7]; 312 bytes.  DM_TARGET_MSG is _IOWR(0xfd, 14, it).
_DM_IOCTL = struct.Struct("=3IIIIiIIIQ128s129s7s")
_DM_TARGET_MSG = (3 << 30) | (_DM_IOCTL.size << 16) | (0xFD << 8) | 14


def mark(name):
    """Adds a mark to the log: every write completed before it is logged before it."""
    message = struct.pack("=Q", 0) + b"mark " + name.encode() + b"\0"
    size = _DM_IOCTL.size + len(message)
    header = _DM_IOCTL.pack(4, 0, 0, size, _DM_IOCTL.size, 0, 0, 0, 0, 0, 0,
                            TARGET.encode(), b"", b"")
    buffer = bytearray(header + message)
    fd = os.open("/dev/mapper/control", os.O_RDWR)
    try:
        fcntl.ioctl(fd, _DM_TARGET_MSG, buffer)
    finally:
        os.close(fd)


def header_table_full(path):
    """Whether the header's table of free space of a file in GDBM's standard
    format is too full for the numsync format's (two entries fewer)."""
    with open(path, "rb") as f:
        header = f.read(48)
    block_size = int.from_bytes(header[4:8], sys.byteorder)
    return int.from_bytes(header[44:48], sys.byteorder) > (block_size - 88) // 16


def plain_writer(path, config, ops):
    """The writer without crash tolerance before a conversion: config's
    "convert" operations (the "fragment" writer's go on until the header's
    table of free space is full), a clean close and the system's sync.
    Returns how many it did."""
    import brimbal

    done, fragments = 0, 2 * powercut.PAIRS + powercut.PAIRS // 2
    with brimbal.open(path, "c") as db:
        while done < config["convert"] or (config["writer"] == "fragment" and done < fragments
                                           and not header_table_full(path)):
            powercut.apply(db, next(ops))
            done += 1
    os.sync()
    mark(f"op{done}")
    return done


def write(config):
    """Runs the operations of config on the database, marking each acknowledged point."""
    import brimbal

    path = os.path.join(MOUNT, "power.gdbm")
    mode, every = config["mode"], config["every"]
    options = {}
    flags = "cs" if mode == "s" else "c"
    if mode in ("tolerant", "copy"):
        options["crash_tolerance"] = True if mode == "tolerant" else "copy"
    report = {"acknowledged": 0, "operations": 0}
    done = 0
    ops = powercut.operations(config["writer"], config["seed"])
    if config.get("convert"):
        done = plain_writer(path, config, ops)
        mark("convert")
    try:
        db = brimbal.open(path, flags, **options)
    except (brimbal.error, TypeError, ValueError) as e:
        report["open refused"] = str(e)
        return report
    if config.get("convert"):
        mark("converted")
    deadline = time.monotonic() + config["seconds"]
    # However slow the machine, the writer gets as far as its case is about
    # (a reorganize(), the rewrites) before the clock may stop it.
    least = config.get("least", 0)
    kill_at = config.get("kill after syncs")
    syncs = 0
    try:
        while (time.monotonic() < deadline or done < least) and done < config["limit"]:
            powercut.apply(db, next(ops))
            done += 1
            if mode == "s":
                mark(f"op{done}")
            elif mode in ("tolerant", "copy", "sync") and done % every == 0:
                db.sync()
                mark(f"op{done}")
                syncs += 1
                if kill_at is not None and syncs == kill_at:
                    # A crash of the process, not of the machine: the
                    # snapshots stay, for restore() to take.
                    os.kill(os.getpid(), signal.SIGKILL)
            if config.get("pause"):
                time.sleep(config["pause"])
        if mode in ("tolerant", "copy", "sync") and done % every == 0 and not config.get(
                "close after sync"):
            # The close comes after changes that no sync() covered.
            powercut.apply(db, next(ops))
            done += 1
        elif config.get("close after sync") and done % every:
            db.sync()
            mark(f"op{done}")
    except brimbal.error as e:
        report["error"] = str(e)
    report["operations"] = done
    db.close()
    os.sync()
    mark(f"op{done}")
    report["acknowledged"] = done
    return report


def restore_and_go_on(config):
    """After a writer killed with its snapshots left: the way back, then more."""
    import brimbal

    path = os.path.join(MOUNT, "power.gdbm")
    done = config["kill after syncs"] * config["every"]
    option = True if config["mode"] == "tolerant" else "copy"
    mark("restore")
    try:
        brimbal.open(path, "w", crash_tolerance=option).close()
    except brimbal.error:
        brimbal.restore(path)
    mark("restored")
    db = brimbal.open(path, "w", crash_tolerance=option)
    ops = powercut.operations(config["writer"], config["seed"])
    for _ in range(done):
        next(ops)
    for _ in range(config["every"]):
        powercut.apply(db, next(ops))
        done += 1
    db.sync()
    mark(f"op{done}")
    powercut.apply(db, next(ops))
    done += 1
    db.close()
    os.sync()
    mark(f"op{done}")
    return {"acknowledged": done, "operations": done}


def forked(function, config):
    """Runs function(config) in a child (forked: a new interpreter starts
    slowly in the guest); returns how it ended and what it reported."""
    import brimbal  # noqa: F401  (once, before the fork)
    reading, writing = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reading)
        status = 0
        try:
            out = json.dumps(function(config))
        except BaseException as e:
            out, status = json.dumps({"error": f"{type(e).__name__}: {e}"}), 1
        os.write(writing, out.encode())
        os._exit(status)
    os.close(writing)
    with os.fdopen(reading, "rb") as pipe:
        out = pipe.read().decode()
    _, status = os.waitpid(pid, 0)
    code = -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
    return {"returncode": code, "stdout": out}


def sh(*command):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: {done.stderr.strip()}")
    return done.stdout


def init(host_folder):
    os.environ["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin"
    for kind, target in (("proc", "/proc"), ("sysfs", "/sys"), ("devtmpfs", "/dev"),
                         ("tmpfs", "/run")):
        sh("mount", "-t", kind, kind, target)
    os.makedirs(RUN)
    os.makedirs(MOUNT)
    # Kernels since 6.10 name the host's folder as an option of its own.
    try:
        sh("mount", "-t", "hostfs", "-o", "hostfs=" + host_folder, "none", RUN)
    except RuntimeError:
        sh("mount", "-t", "hostfs", "-o", host_folder, "none", RUN)
    report = {"times": {}}
    started = time.monotonic()

    def lap(name):
        report["times"][name] = round(time.monotonic() - started, 2)

    try:
        with open(os.path.join(RUN, "run.json")) as f:
            config = json.load(f)
        modules = f"/usr/lib/uml/modules/{os.uname().release}/kernel/drivers/md"
        for module in ("dm-mod.ko", "dm-log-writes.ko"):
            sh("insmod", os.path.join(modules, module))
        lap("modules")
        sectors = int(sh("blockdev", "--getsz", DISK))
        sh("dmsetup", "create", TARGET, "--noudevsync", "--table",
           f"0 {sectors} log-writes {DISK} {LOG}")
        sh("dmsetup", "mknodes", TARGET)
        sh("mount", "-t", config["fstype"], f"/dev/mapper/{TARGET}", MOUNT)
        mark("mounted")
        lap("mounted")
        report["writer"] = forked(write, config)
        lap("written")
        if config.get("kill after syncs") is not None:
            report["restorer"] = forked(restore_and_go_on, config)
        sh("umount", MOUNT)
        sh("dmsetup", "remove", TARGET)
        os.sync()
        lap("removed")
    except Exception as e:
        report["guest error"] = f"{type(e).__name__}: {e}"
    report["seconds"] = round(time.monotonic() - started, 1)
    with open(os.path.join(RUN, "guest.json"), "w") as f:
        json.dump(report, f)
    os.sync()


if __name__ == "__main__":
    try:
        init(sys.argv[1])
    except BaseException:
        import traceback
        traceback.print_exc()
        sys.stderr.flush()
    finally:
        # Process 1 must never end: power off instead.
        ctypes.CDLL(None, use_errno=True).reboot(0x4321FEDC)
