"""Damaged and foreign files never crash or hang the process.

Seeded mutations of valid database files go through every reading
operation, a few stores and deletions, and reorganize, each mutation in a
process of its own with a time limit.  Allowed are ordinary results, the module's error, KeyError
(a lookup the damage hides) and MemoryError: a damaged length field may
ask for an item as long as GDBM allows (2 GiB), which GDBM hands to the
interpreter's allocator like any real item, and the child's address space
is capped, so such a request fails the interpreter's way rather than by
swapping.  A signal, a hang or any other exception fails the test, naming
the mutation; so does a firstkey/nextkey walk that never ends, except where
GDBM is known to loop (its reproducer is below).
"""

import collections
import gzip
import json
import math
import os
import random
import struct
import subprocess
import sys
import time

import pytest

import _brimbal

try:
    import sqlite3
except ImportError:  # an interpreter built without it
    sqlite3 = None
from conftest import CORES, hang_limit, record_figure

SEED = 20261221

# Runs the mutations listed in a JSON file, one forked child each, and
# prints one JSON line per mutation.  The child reports each operation as
# it finishes, so that a child that dies is known by the operation it was in.
WORKER = r'''
import json, os, resource, signal, sys
import _brimbal

bases_dir, mutations_file, work_dir, FILE_SIZE, TIME_LIMIT = sys.argv[1:6]
FILE_SIZE = int(FILE_SIZE)  # the most a store may grow the file to (see FILE_SIZE below)
TIME_LIMIT = int(TIME_LIMIT)  # seconds for one mutation; a sound one takes milliseconds
MEMORY = 2 << 30           # more address space for a child: refuses the absurd sizes
FETCHES = 40               # lookups by key, per source of keys

bases = {}
for name in os.listdir(bases_dir):
    with open(os.path.join(bases_dir, name), "rb") as f:
        bases[name] = f.read()

class Cycle(Exception):
    pass

def walk(db, limit):
    steps = 0
    key = db.firstkey()
    while key is not None:
        steps += 1
        if steps > limit:
            raise Cycle("walk went on past %d keys" % limit)
        key = db.nextkey(key)
    return steps

def exercise(path, known, limit, report):
    def note(name, call):
        report(name, "started")
        value = None
        try:
            value = call()
        except _brimbal.error:
            outcome = "error"
        except KeyError:
            outcome = "KeyError"
        except MemoryError:
            outcome = "MemoryError"
        except Cycle:
            outcome = "never ends"
        except BaseException as exc:
            outcome = "unexpected %s: %.200s" % (type(exc).__name__, exc)
        else:
            outcome = "ok"
        report(name, outcome)
        return outcome, value

    _, db = note("open", lambda: _brimbal.open(path, "r"))

    def read(name, call):
        nonlocal db
        if db is None:
            return None
        outcome, value = note(name, lambda: call(db))
        if outcome == "error":
            # Once GDBM has met damage it refuses every later call on the
            # handle ("needs recovery"): a fresh one keeps the test going.
            note("close", db.close)
            _, db = note("open", lambda: _brimbal.open(path, "r"))
        return value

    read("len", len)
    read("bool", bool)
    read("walk", lambda db: walk(db, limit))
    found = read("keys", lambda db: db.keys()) or []
    for key in known[:FETCHES] + found[:FETCHES]:
        read("fetch", lambda db: db[key])
        read("in", lambda db: key in db)
        read("get", lambda db: db.get(key))
    if db is not None:
        note("close", db.close)
    _, db = note("open-w", lambda: _brimbal.open(path, "w"))
    if db is not None:
        for key in known[:5] + found[:5]:
            note("store", lambda: db.__setitem__(key, b"x" * 300))
            note("delete", lambda: db.__delitem__(key))
        note("store-long", lambda: db.__setitem__(b"long new key", b"y" * 5000))
        note("close-w", db.close)
        report("file size", os.path.getsize(path))
    _, db = note("open-w", lambda: _brimbal.open(path, "w"))
    if db is not None:
        note("reorganize", db.reorganize)
        note("keys-after", db.keys)
        note("close-w", db.close)

def apply(mutation):
    if "content" in mutation:
        return bytes.fromhex(mutation["content"])
    data = bytearray(bases[mutation["base"]])
    for offset, patch in mutation.get("writes", []):
        patch = bytes.fromhex(patch)
        data[offset:offset + len(patch)] = patch
    if "truncate" in mutation:
        del data[mutation["truncate"]:]
    return bytes(data)

with open(mutations_file) as f:
    mutations = json.load(f)
path = os.path.join(work_dir, "mutated.gdbm")
for number, mutation in mutations:
    for name in os.listdir(work_dir):
        os.remove(os.path.join(work_dir, name))
    with open(path, "wb") as f:
        f.write(apply(mutation))
    known = [bytes.fromhex(k) for k in mutation["known"]]
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        status = 1
        try:
            # An alarm that nothing handles ends the child: a hang shows as SIGALRM.
            signal.alarm(TIME_LIMIT)
            # Counted from what is mapped already: a sanitizer's runtime
            # reserves terabytes up front.
            with open("/proc/self/statm") as statm:
                mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
            resource.setrlimit(resource.RLIMIT_AS, (mapped + MEMORY, mapped + MEMORY))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE, FILE_SIZE))
            def report(name, outcome):
                os.write(writer, (json.dumps([name, outcome]) + "\n").encode())
            exercise(path, known, mutation["limit"], report)
            status = 0
        finally:
            os._exit(status)
    os.close(writer)
    with os.fdopen(reader, "rb") as f:
        lines = f.read().decode().splitlines()
    _, status = os.waitpid(pid, 0)
    outcomes = {}
    last = None
    size = None
    for line in lines:
        name, outcome = json.loads(line)
        if name == "file size":
            size = outcome
            continue
        if outcome == "started":
            last = name
            continue
        last = None
        outcomes.setdefault(name, [])
        if outcome not in outcomes[name]:
            outcomes[name].append(outcome)
    print(json.dumps({"number": number, "outcomes": outcomes, "dying_in": last, "size": size,
                      "signal": os.WTERMSIG(status) if os.WIFSIGNALED(status) else None,
                      "exit": os.WEXITSTATUS(status) if os.WIFEXITED(status) else None}),
          flush=True)
'''

# A store into a file whose header names a block far past its end makes
# GDBM write zeros up to that block (see the reproducer below): the children
# may not grow a file past this, so such a store fails with EFBIG instead of
# filling the file system.
FILE_SIZE = 64 << 20

# Outcomes that pass, and what GDBM is known to do (see the reproducer
# below): its walk of some damaged directories never ends.
ALLOWED = {"ok", "error", "KeyError", "MemoryError"}
GDBM_KNOWN = {"walk: never ends"}

# Values that a damaged 4- or 8-byte field takes: the edges of int and of
# the offsets, and sizes just past the file.
EXTREMES = [0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, -1, 4096, 4095, 1 << 40, -(1 << 40)]


def make_bases(directory):
    """Valid database files of several shapes; returns {name: (bytes, keys)}."""
    rng = random.Random(SEED)
    shapes = {
        "small": {b"alpha": b"1", b"beta": b"22", b"gamma": b"", b"nul\x00key": b"nul\x00value"},
        # Values of every kind of length: none, inside a bucket's block,
        # longer than a block, over several blocks.
        "mixed": {rng.randbytes(rng.randint(1, 40)): rng.randbytes(rng.choice([0, 5, 100, 600]))
                  for _ in range(300)}
                 | {b"long%d" % i: rng.randbytes(5000) for i in range(6)}
                 | {b"longest": rng.randbytes(20000)},
        "many": {b"key%d" % i: b"v" * 20 for i in range(2000)},
    }
    shapes["mixed"]["caf\u00e9 \u2603".encode()] = "UTF-8 \u00e9t\u00e9".encode()
    bases = {}
    for name, items in shapes.items():
        path = os.path.join(directory, name)
        with _brimbal.open(path, "n") as db:
            for key, value in items.items():
                db[key] = value
        with open(path, "rb") as f:
            bases[name] = (f.read(), list(items))
    # Deletions fill the free-space lists, which the others lack.
    path = os.path.join(directory, "holes")
    items = shapes["mixed"]
    with _brimbal.open(path, "n") as db:
        for key, value in items.items():
            db[key] = value
        for key in list(items)[::3]:
            del db[key]
    with open(path, "rb") as f:
        bases["holes"] = (f.read(), [k for i, k in enumerate(items) if i % 3])
    return bases


def block_size(data):
    """GDBM's block size from a file's header, or 4096 where it is implausible."""
    size = struct.unpack_from("=i", data, 4)[0]
    return size if 512 <= size <= 65536 and size & (size - 1) == 0 else 4096


# GDBM's on-disk structures on a 64-bit build: the header's directory
# address and size, and in a bucket its free-space count, its depth, its
# count and a table of elements (hash, first key bytes, data address, key
# size, data size).  Used only to aim mutations; a file that does not parse
# so gets none of these.
HEADER_DIRECTORY = struct.Struct("=qi")  # at offset 8; elements per bucket at 28
BUCKET_TABLE = 112
ELEMENT = struct.Struct("=i4sqii")
BUCKET_FIELDS = {"free-space count": (0, 4), "depth": (104, 4), "count": (108, 4)}
ELEMENT_FIELDS = {"hash": (0, 4), "data address": (8, 8), "key size": (16, 4), "data size": (20, 4)}


def buckets_of(data):
    """The directory's address and size and the buckets' addresses, or None."""
    directory, size = HEADER_DIRECTORY.unpack_from(data, 8)
    if not (0 < directory and 0 < size and directory + size <= len(data)):
        return None
    slots = struct.unpack_from(f"={size // 8}q", data, directory)
    buckets = sorted(set(slots))
    if not all(0 < b < len(data) for b in buckets):
        return None
    return directory, size, buckets


def foreign_files(rng, valid):
    """Files that are no GDBM database, or only start like one."""
    magic = valid[:4]
    text = b"".join(b"line %d of a text file, not a database\n" % i for i in range(400))
    with open(sys.executable, "rb") as f:
        program = f.read(65536)
    files = {
        "empty": b"",
        "one byte": b"\x00",
        "text": text,
        "gzip of a database": gzip.compress(valid, mtime=0),
        "magic only": magic,
        "magic then zeros": magic + bytes(len(valid) - 4),
        "magic then 0xff": magic + b"\xff" * (len(valid) - 4),
        "magic then text": magic + text,
        "byte-swapped magic then the rest": magic[::-1] + valid[4:],
        "this interpreter's program": program,
    }
    if sqlite3 is not None:
        connection = sqlite3.connect(":memory:")
        connection.execute("create table t (k blob primary key, v blob)")
        connection.executemany("insert into t values (?, ?)",
                               [(b"k%d" % i, b"v" * 50) for i in range(200)])
        connection.commit()
        files["sqlite database"] = connection.serialize()
        connection.close()
    for size in (3, 100, 4096, 4097, 65536):
        files[f"random {size} bytes"] = rng.randbytes(size)
        files[f"magic then random {size} bytes"] = magic + rng.randbytes(size)
    return files


def make_mutations(bases):
    """Seeded mutations: (kind, description, mutation) in a fixed order."""
    out = []

    def add(kind, description, base, **mutation):
        data, keys = bases[base] if base else (b"", [])
        mutation.update(known=[k.hex() for k in keys[:40]], limit=10 * len(keys) + 1000)
        if base:
            mutation["base"] = base
        out.append((kind, f"{base}: {description}" if base else description, mutation))

    names = sorted(bases)
    for base in names:
        data, _ = bases[base]
        block = block_size(data)
        for end in range(0, len(data), block):
            add("truncation at a block boundary", f"truncated to {end}", base, truncate=end)
        rng = random.Random(f"{SEED} truncate {base}")
        for end in sorted(rng.sample(range(1, len(data)), 15)):
            add("truncation inside a block", f"truncated to {end}", base, truncate=end)

    rng = random.Random(f"{SEED} flips")
    for _ in range(1200):
        base = rng.choice(names)
        data, _ = bases[base]
        block = block_size(data)
        writes, flipped = [], []
        for _ in range(rng.choice([1, 1, 2, 4, 8])):
            # Half the flips fall in the first bytes of a block, where the
            # header, the directory and the bucket headers are.
            if rng.random() < 0.5:
                offset = rng.randrange(0, len(data), block) + rng.randrange(min(256, block))
            else:
                offset = rng.randrange(len(data))
            bit = rng.randrange(8)
            writes.append([offset, bytes([data[offset] ^ (1 << bit)]).hex()])
            flipped.append(f"{offset}.{bit}")
        add("bit flips", "flip bits " + ", ".join(flipped), base, writes=writes)

    rng = random.Random(f"{SEED} fields")
    for _ in range(500):
        base = rng.choice(names)
        data, _ = bases[base]
        block = block_size(data)
        width = rng.choice([4, 8])
        region = rng.choice(["header", "any block start", "anywhere"])
        if region == "header":
            offset = rng.randrange(0, 64, 4)
        elif region == "any block start":
            offset = rng.randrange(0, len(data), block) + rng.randrange(0, 1024, 4)
        else:
            offset = rng.randrange(0, len(data) - width, 4)
        value = rng.choice(EXTREMES + [len(data), len(data) + block, rng.randrange(len(data))])
        field = (value % (1 << (8 * width))).to_bytes(width, sys.byteorder)
        add("extreme value in a field", f"{width} bytes at {offset} = {value}", base,
            writes=[[offset, field.hex()]])

    rng = random.Random(f"{SEED} blocks")
    for _ in range(400):
        base = rng.choice(names)
        data, _ = bases[base]
        block = block_size(data)
        blocks = len(data) // block
        target = rng.randrange(blocks) * block
        how = rng.choice(["zeros", "0xff", "random", "another block", "random span"])
        if how == "zeros":
            patch = bytes(block)
        elif how == "0xff":
            patch = b"\xff" * block
        elif how == "random":
            patch = rng.randbytes(block)
        elif how == "another block":
            source = rng.randrange(blocks) * block
            patch = data[source:source + block]
            how = f"the block at {source}"
        else:
            target = rng.randrange(len(data))
            patch = rng.randbytes(rng.randint(1, 512))
            how = f"{len(patch)} random bytes"
        add("overwritten block", f"{how} over {target}", base, writes=[[target, patch.hex()]])

    rng = random.Random(f"{SEED} buckets")
    for _ in range(400):
        base = rng.choice(names)
        data, _ = bases[base]
        parsed = buckets_of(data)
        if parsed is None:
            continue
        directory, size, buckets = parsed
        elements_per_bucket = struct.unpack_from("=i", data, 28)[0]
        bucket = rng.choice(buckets)
        if rng.random() < 0.2:
            name, (at, width) = rng.choice(sorted(BUCKET_FIELDS.items()))
            offset = bucket + at
        else:
            # An element in use: its hash is not -1.
            elements = [bucket + BUCKET_TABLE + i * ELEMENT.size for i in range(elements_per_bucket)]
            used = [e for e in elements if e + ELEMENT.size <= len(data)
                    and ELEMENT.unpack_from(data, e)[0] != -1]
            if not used:
                continue
            name, (at, width) = rng.choice(sorted(ELEMENT_FIELDS.items()))
            offset = rng.choice(used) + at
        nearby = struct.unpack_from("=i", data, offset)[0] + rng.choice([-1, 1])
        value = rng.choice(EXTREMES + [len(data), rng.randrange(len(data)), nearby])
        field = (value % (1 << (8 * width))).to_bytes(width, sys.byteorder)
        add("damaged bucket field", f"bucket at {bucket}: {name} at {offset} = {value}", base,
            writes=[[offset, field.hex()]])
    for _ in range(200):
        base = rng.choice(names)
        data, _ = bases[base]
        parsed = buckets_of(data)
        if parsed is None:
            continue
        directory, size, buckets = parsed
        slot = directory + 8 * rng.randrange(size // 8)
        # Another bucket's address makes a directory that GDBM's walk may
        # visit twice or never; the rest point at no bucket at all.
        value = rng.choice(EXTREMES + buckets + [0, 8, directory, len(data)])
        writes = [[slot, (value % (1 << 64)).to_bytes(8, sys.byteorder).hex()]]
        add("damaged directory slot", f"slot at {slot} = {value}", base, writes=writes)

    rng = random.Random(f"{SEED} foreign")
    for name, content in foreign_files(rng, bases["small"][0]).items():
        add("zero-length or foreign file", name, None, content=content.hex())
    return out


def run_workers(tmp_path, mutations, workers):
    """Runs the mutations, split over `workers` processes; returns their results by number."""
    bases_dir = tmp_path / "bases"
    numbered = list(enumerate(m for _, _, m in mutations))
    procs = []
    for w in range(workers):
        work = tmp_path / f"work{w}"
        work.mkdir()
        listing = tmp_path / f"mutations{w}.json"
        listing.write_text(json.dumps(numbered[w::workers]))
        procs.append(subprocess.Popen(
            [sys.executable, "-c", WORKER, str(bases_dir), str(listing), str(work), str(FILE_SIZE),
             str(math.ceil(hang_limit(10)))],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    results = {}
    for proc in procs:
        out, err = proc.communicate(timeout=hang_limit(900))
        assert proc.returncode == 0, err
        for line in out.splitlines():
            result = json.loads(line)
            results[result["number"]] = result
    return results


def faults_of(result):
    faults = []
    if result["signal"] is not None:
        faults.append(f"killed by signal {result['signal']} in {result['dying_in']}")
    elif result["exit"] != 0:
        faults.append(f"exit status {result['exit']} in {result['dying_in']}")
    for operation, outcomes in result["outcomes"].items():
        faults += [f"{operation}: {o}" for o in outcomes
                   if o not in ALLOWED and f"{operation}: {o}" not in GDBM_KNOWN]
    return faults


def run_child(script, *args):
    """Runs script in a new interpreter, so that a hang or crash stays there."""
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True,
                          text=True, timeout=hang_limit(30))


WALK = r'''
import sys, _brimbal
with _brimbal.open(sys.argv[1], "r") as db:
    steps, key = 0, db.firstkey()
    while key is not None and steps <= 10000:
        steps, key = steps + 1, db.nextkey(key)
print(steps)
'''


@pytest.mark.xfail(reason="GDBM 1.26: firstkey/nextkey never reach the end of a directory "
                   "whose later slot names an earlier bucket (gdbmtool's list and gdbm_dump "
                   "do not end either)", strict=True)
def test_walk_of_a_looping_directory_ends(looping):
    done = run_child(WALK, looping)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) <= 200


CLEAR = r'''
import sys, _brimbal
with _brimbal.open(sys.argv[1], "w") as db:
    db.clear()
    print(len(db), db.firstkey())
'''


def test_clear_of_a_looping_directory_ends_empty(looping):
    # The walk shows the first bucket's keys again; deleting one that is
    # already gone is no failure of clear().
    done = run_child(CLEAR, looping)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "0 None\n"


# argv: a database path.  Its header's next free block is set a terabyte on.
NEXT_BLOCK = r'''
import os, resource, signal, struct, sys, _brimbal
path = sys.argv[1]
with open(path, "r+b") as f:
    f.seek(32)
    f.write(struct.pack("=q", 1 << 40))
size = os.path.getsize(path)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (16 << 20, resource.RLIM_INFINITY))
with _brimbal.open(path, "w") as db:
    try:
        db[b"new"] = b"v" * 5000
    except _brimbal.error as exc:
        print(exc)
print(size, os.path.getsize(path))
'''


@pytest.mark.xfail(reason="GDBM 1.26: a store into a file whose header's next block lies far "
                   "past its end writes zeros up to that block, filling the file system",
                   strict=True)
def test_store_into_a_file_whose_header_overstates_its_size(populated, path):
    populated.close()
    done = run_child(NEXT_BLOCK, path)
    assert done.returncode == 0, done.stderr
    before, after = map(int, done.stdout.split()[-2:])
    assert after - before < 1 << 20, done.stdout


def test_damaged_and_foreign_files(tmp_path):
    start = time.monotonic()
    (tmp_path / "bases").mkdir()
    bases = make_bases(tmp_path / "bases")
    mutations = make_mutations(bases)
    results = run_workers(tmp_path, mutations, workers=min(2, CORES))
    seconds = time.monotonic() - start

    assert len(results) == len(mutations)
    kinds = collections.Counter(kind for kind, _, _ in mutations)
    for kind, count in sorted(kinds.items()):
        record_figure(5, f"mutations: {kind}", count)
    record_figure(5, "mutations in all", len(mutations))
    opened = sum(r["outcomes"].get("open", [None])[0] == "ok" for r in results.values())
    record_figure(5, "mutated files that still opened for reading", opened)
    # Per operation: in how many mutations it gave each outcome (at least once).
    outcomes = collections.defaultdict(collections.Counter)
    for result in results.values():
        for operation, seen in result["outcomes"].items():
            outcomes[operation].update(seen)
    for operation, seen in outcomes.items():
        record_figure(5, f"outcomes of {operation}", ", ".join(
            f"{outcome} {count}" for outcome, count in sorted(seen.items())))
    record_figure(5, "files whose keys() failed but whose reorganize succeeded (GDBM drops "
                  "what it cannot read)", sum(
                      "error" in r["outcomes"].get("keys", [])
                      and r["outcomes"].get("reorganize") == ["ok"] for r in results.values()))
    record_figure(5, "files that stores grew to the size limit (GDBM writing zeros up to a "
                  "damaged header's next block)", sum(
                      (r["size"] or 0) >= FILE_SIZE // 2 for r in results.values()))
    record_figure(5, "seconds for the whole run, mutating and checking", round(seconds, 1))

    faults = {number: faults_of(result) for number, result in sorted(results.items())}
    faults = {number: found for number, found in faults.items() if found}
    record_figure(5, "mutations with a crash, hang or unexpected exception", len(faults))
    assert not faults, "\n".join(
        f"{mutations[n][0]}, {mutations[n][1]}: {'; '.join(found)}"
        for n, found in list(faults.items())[:20])
