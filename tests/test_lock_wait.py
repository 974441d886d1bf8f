"""Waiting for another process's lock: brimbal.open(..., lock_timeout=seconds)."""

import errno
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import brimbal

# Holds the file open for writing (so locked) until told on stdin, then closes.
HOLDER = """
import sys, brimbal
db = brimbal.open(sys.argv[1], "c")
print("locked", flush=True)
sys.stdin.readline()
db.close()
print("closed", flush=True)
"""

# Waits for the lock; says when it has begun and how the wait ended.
WAITER = """
import sys, time, brimbal
print("waiting", flush=True)
start = time.monotonic()
try:
    brimbal.open(sys.argv[1], "w", lock_timeout=30).close()
    print("opened", flush=True)
except KeyboardInterrupt:
    print("interrupted %.3f" % (time.monotonic() - start), flush=True)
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


def test_second_process_waits_for_the_first(path, holder):
    with pytest.raises(brimbal.error) as raised:
        brimbal.open(path, "w")
    assert raised.value.errno == errno.EAGAIN
    timer = threading.Timer(0.5, holder.release)
    timer.start()
    start = time.monotonic()
    try:
        with brimbal.open(path, "w", lock_timeout=10) as db:
            waited = time.monotonic() - start
            db[b"mine"] = b"now"
    finally:
        timer.join()
    assert 0.4 < waited < 3


@pytest.mark.parametrize("timeout", [0, 0.3, 1.0])
def test_timeout_raises_in_time(path, holder, timeout):
    start = time.monotonic()
    with pytest.raises(brimbal.error) as raised:
        brimbal.open(path, "r", lock_timeout=timeout)
    waited = time.monotonic() - start
    assert raised.value.errno == errno.EAGAIN
    assert timeout <= waited < timeout + 0.3


def test_other_threads_run_during_the_wait(path, holder):
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    thread = threading.Thread(target=count)
    thread.start()
    try:
        with pytest.raises(brimbal.error):
            brimbal.open(path, "w", lock_timeout=0.5)
    finally:
        stop.set()
        thread.join()
    # Some hundreds of steps of 1 ms in 0.5 s; none if the wait held the
    # interpreter.
    assert ticks > 50


def test_sigint_ends_the_wait(path, holder):
    waiter = subprocess.Popen([sys.executable, "-c", WAITER, path], stdout=subprocess.PIPE,
                              text=True)
    try:
        assert waiter.stdout.readline() == "waiting\n"
        time.sleep(0.5)
        sent = time.monotonic()
        waiter.send_signal(signal.SIGINT)
        out, _ = waiter.communicate(timeout=5)
        ended = time.monotonic() - sent
    finally:
        waiter.kill()
    assert out.startswith("interrupted ")
    assert float(out.split()[1]) >= 0.5
    assert ended < 0.5
