"""Small file systems of each kind, nearly full, for a child to write on.

An image file is made with the file system's own mkfs and loop-mounted by
a child in a mount namespace of its own, so the mount is seen by nobody
else and goes when the namespace does, the child killed included; mount
sets up its loop device to detach itself then (autoclear).  A tmpfs is
mounted the same way, with a size in place of an image.  The child fills
the file system with a preallocated filler, all but the room asked for,
runs the writer script in a process of its own and reports how it ended.
"""

import functools
import json
import os
import shutil
import signal
import subprocess
import sys
import time

from conftest import hang_limit

KINDS = ("btrfs", "xfs", "ext4", "tmpfs")

# The smallest sizes each mkfs takes (XFS refuses less than 300 MiB, Btrfs
# less than about 110 MiB unless data and metadata share its block groups,
# -M).  The images are sparse, so only what is written takes space.
MKFS = {
    "btrfs": (64 << 20, ["mkfs.btrfs", "-q", "-M"]),
    "xfs": (300 << 20, ["mkfs.xfs", "-q", "-m", "reflink=1"]),
    "ext4": (16 << 20, ["mkfs.ext4", "-q"]),
    # XFS as older xfsprogs made it, without reflink copies.
    "xfs-noreflink": (300 << 20, ["mkfs.xfs", "-q", "-m", "reflink=0"]),
}
TMPFS_SIZE = 16 << 20

# How long a writer on an image may take before it counts as hung.  The
# suite's take 1 to 20 seconds on two quiet cores, but filling a disk with a
# sync after each change, 3 seconds there, has taken minutes on a machine
# that other work kept busy: fifty times the slowest, or more.
WRITER_LIMIT = hang_limit(900)

# Runs in the new namespace: argv is the kind, the image, the mount point,
# the room to leave in bytes, the writer's timeout, then the writer script
# and its arguments (the mount point comes first among them).
MOUNTER = r'''
import json, os, subprocess, sys
kind, image, mountpoint, room, timeout, script, *args = sys.argv[1:]
room, timeout = int(room), float(timeout)
if kind == "tmpfs":
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % image, "tmpfs", mountpoint],
                   check=True)
else:
    subprocess.run(["mount", "-o", "loop", image, mountpoint], check=True)
try:
    # Free space is an estimate on some file systems: ask for less until
    # the filler fits.
    fd = os.open(os.path.join(mountpoint, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
    for _ in range(64):
        st = os.statvfs(mountpoint)
        wanted = st.f_bavail * st.f_frsize - room
        if wanted <= 0:
            break
        try:
            os.posix_fallocate(fd, 0, wanted)
            break
        except OSError:
            room += 256 << 10
    os.close(fd)
    os.sync()
    st = os.statvfs(mountpoint)
    free = st.f_bavail * st.f_frsize
    try:
        done = subprocess.run([sys.executable, "-c", script, mountpoint, *args],
                              capture_output=True, text=True, timeout=timeout)
        outcome = {"returncode": done.returncode, "stdout": done.stdout, "stderr": done.stderr}
    except subprocess.TimeoutExpired as exc:
        outcome = {"returncode": None, "stdout": exc.stdout or "", "stderr": "timed out"}
    outcome["free"] = free
    print(json.dumps(outcome))
finally:
    subprocess.run(["umount", mountpoint])
'''


def _missing(*tools):
    return [tool for tool in tools if shutil.which(tool) is None]


@functools.cache
def unavailable(kind):
    """Why file systems of `kind` cannot be mounted here, or None if they can."""
    if os.geteuid() != 0:
        return "needs root to mount file systems"
    tools = ["unshare", "mount", "umount", "losetup"]
    if kind != "tmpfs":
        if not os.path.exists("/dev/loop-control"):
            return "needs loop devices (/dev/loop-control)"
        tools.append(MKFS[kind][1][0])
    missing = _missing(*tools)
    if missing:
        return "needs " + ", ".join(missing)
    # The kernel may lack the file system, or the sandbox may refuse mounts.
    import tempfile
    with tempfile.TemporaryDirectory() as scratch:
        try:
            done = run_on(kind, scratch, "pass", room=0)
        except (OSError, subprocess.SubprocessError, AssertionError) as exc:
            return f"cannot mount {kind}: {exc}"
    if done["returncode"] != 0:
        return f"cannot mount {kind}: {done['stderr'].strip()}"
    return None


def make_image(kind, directory):
    """Makes an empty file system of `kind` in an image file; returns its name.

    For a tmpfs there is no image: the name stands for its size.
    """
    if kind == "tmpfs":
        return str(TMPFS_SIZE)
    size, command = MKFS[kind]
    image = os.path.join(directory, f"{kind}.img")
    with open(image, "wb") as out:
        out.truncate(size)
    subprocess.run([*command, image], check=True, capture_output=True)
    return image


def attached(image, wait=hang_limit(10)):
    """The loop devices that hold `image`, as losetup lists them.

    A namespace whose processes are gone may take a moment to let go of its
    mounts, and so of their devices: asks again for up to `wait` seconds.
    """
    deadline = time.monotonic() + wait
    while True:
        done = subprocess.run(["losetup", "-j", image], capture_output=True, text=True,
                              check=True)
        if not done.stdout.strip() or time.monotonic() > deadline:
            return done.stdout.strip()
        time.sleep(0.1)


def start_on(kind, directory, script, *args, room, timeout=WRITER_LIMIT):
    """Starts the mounter for a new file system of `kind` made in `directory`.

    Returns the Popen of the mounter and the image's name; the writer gets
    the mount point and `args` as its arguments, and `timeout` seconds.
    """
    image = make_image(kind, directory)
    mountpoint = os.path.join(directory, "mnt")
    os.makedirs(mountpoint, exist_ok=True)
    command = ["unshare", "-m", "--propagation", "private", sys.executable, "-c", MOUNTER,
               kind, image, mountpoint, str(room), str(timeout), script, *map(str, args)]
    # A session of its own, so that a kill reaches every process in it.
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    return child, image


def run_on(kind, directory, script, *args, room, timeout=WRITER_LIMIT):
    """Runs `script` on a nearly full file system of `kind`, `room` bytes left.

    Returns the mounter's report: the writer's returncode (negative for a
    signal, None if it timed out), its stdout and stderr, and the space free
    when it started.  Checks that no loop device is left holding the image.
    """
    child, image = start_on(kind, directory, script, *args, room=room, timeout=timeout)
    try:
        # The mounter's own steps: mount, filler, sync, umount.
        stdout, stderr = child.communicate(timeout=timeout + hang_limit(60))
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        raise
    finally:
        if kind != "tmpfs":
            assert attached(image) == "", f"loop device left attached to {image}"
    assert child.returncode == 0, stderr
    return json.loads(stdout.splitlines()[-1])
