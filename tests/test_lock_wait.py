"""Waiting for another process's lock: brimbal.open(..., lock_timeout=seconds)."""

import errno
import os
import signal
import subprocess
import sys
import time

import pytest

import brimbal
from conftest import hang_limit

# Holds the file open for writing (so locked) until told on stdin, then closes.
HOLDER = """
import sys, brimbal
db = brimbal.open(sys.argv[1], "c")
print("locked", flush=True)
sys.stdin.readline()
db.close()
print("closed", flush=True)
"""

# Waits for the lock, up to argv[2] seconds, and stores an item once it has
# it; says when it has begun and how the wait ended, with the time (the
# clock is the machine's, so the parent can compare).
WAITER = """
import signal, sys, time, brimbal
# A parent started in the background may hand down SIGINT ignored, and then
# the interpreter installs no handler of its own.
signal.signal(signal.SIGINT, signal.default_int_handler)
print("waiting", flush=True)
start = time.monotonic()
try:
    with brimbal.open(sys.argv[1], "w", lock_timeout=float(sys.argv[2])) as db:
        now = time.monotonic()
        db[b"mine"] = b"now"
    print("opened %.3f %.6f" % (now - start, now), flush=True)
except KeyboardInterrupt:
    now = time.monotonic()
    print("interrupted %.3f %.6f" % (now - start, now), flush=True)
"""


@pytest.fixture
def holder(path):
    """Another process holding path's writer lock; .release() makes it close."""
    process = subprocess.Popen([sys.executable, "-c", HOLDER, path], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline() == "locked\n"

    def release():
        process.stdin.write("\n")
        process.stdin.flush()
        assert process.stdout.readline() == "closed\n"

    process.release = release
    yield process
    process.kill()
    process.wait()


def test_second_process_waits_for_the_first(path, holder, waiting_child):
    with pytest.raises(brimbal.error) as raised:
        brimbal.open(path, "w")
    assert raised.value.errno == errno.EAGAIN
    # The holder lets go only once the waiter has been refused the lock, so
    # the waiter's open has begun its wait, however slow its start; it ends
    # after the holder was told to let go.
    waiter = waiting_child([sys.executable, "-c", WAITER, path, str(hang_limit(30))],
                           stdout=subprocess.PIPE, text=True)
    try:
        assert waiter.stdout.readline() == "waiting\n"
        assert waiter.refused(), waiter.communicate()[0]
        released = time.monotonic()
        holder.release()
        out, _ = waiter.communicate(timeout=hang_limit(120))
    finally:
        waiter.kill()
    word, _, opened = out.split()
    assert word == "opened" and float(opened) > released
    with brimbal.open(path, "r") as db:
        assert db[b"mine"] == b"now"


@pytest.mark.parametrize("timeout", [0, 0.3, 1.0])
def test_timeout_raises_in_time(path, holder, timeout):
    # Past the timeout, no more than one poll and a few attempts, each as
    # long as an open that does not wait (long under valgrind), and ten
    # times that to tell a wait that ignores its timeout from a busy machine.
    start = time.monotonic()
    with pytest.raises(brimbal.error):
        brimbal.open(path, "r")
    attempt = time.monotonic() - start
    start = time.monotonic()
    with pytest.raises(brimbal.error) as raised:
        brimbal.open(path, "r", lock_timeout=timeout)
    waited = time.monotonic() - start
    assert raised.value.errno == errno.EAGAIN
    assert timeout <= waited < hang_limit(10 * (timeout + 0.1 + 3 * attempt))


# Waits for the lock, up to argv[2] seconds, beside a second thread that,
# told on stdin, takes TICKS steps of a millisecond's sleep and says so.
TICKS = 50
WAITS_BESIDE_A_THREAD = """
import sys, threading, time, brimbal

def tick():
    sys.stdin.readline()
    for _ in range(%d):
        time.sleep(0.001)
    print("ticked", flush=True)

threading.Thread(target=tick, daemon=True).start()
with brimbal.open(sys.argv[1], "w", lock_timeout=float(sys.argv[2])):
    print("opened", flush=True)
""" % TICKS


def test_other_threads_run_during_the_wait(path, holder, waiting_child):
    waiter = waiting_child([sys.executable, "-c", WAITS_BESIDE_A_THREAD, path,
                            str(hang_limit(30))],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        # The other thread steps only once the open waits, and the holder
        # lets go only after its steps, so they all fall inside the wait.
        assert waiter.refused(), waiter.communicate()[0]
        waiter.refusals()
        waiter.stdin.write("go\n")
        waiter.stdin.flush()
        ticked = waiter.stdout.readline()
        tries = waiter.refusals()
        holder.release()
        out, _ = waiter.communicate(timeout=hang_limit(120))
    finally:
        waiter.kill()
    assert (ticked, out) == ("ticked\n", "opened\n")
    # Many steps to each of the wait's tries of the lock, which it makes a
    # sleep of 20 ms apart: a wait that held the interpreter while it slept
    # would let a step through at each try only, if at all.
    assert tries < TICKS // 2, tries


def test_sigint_ends_the_wait(path, holder, waiting_child):
    # The waiter would give up long after the bound below on its interruption.
    waiter = waiting_child([sys.executable, "-c", WAITER, path, str(hang_limit(60))],
                           stdout=subprocess.PIPE, text=True)
    try:
        assert waiter.stdout.readline() == "waiting\n"
        # Sent once the lock has been refused to it: the signal meets the
        # wait itself, never the code before it.
        assert waiter.refused(), waiter.communicate()[0]
        sent = time.monotonic()
        waiter.send_signal(signal.SIGINT)
        out, _ = waiter.communicate(timeout=hang_limit(120))
    finally:
        waiter.kill()
    word, _, ended = out.split()
    # Interrupted by the signal sent, not before it, and soon after it.
    assert word == "interrupted" and float(ended) >= sent
    assert float(ended) - sent < hang_limit(5)
