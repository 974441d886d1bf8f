"""Power cuts: what a writer's acknowledged changes come to when the machine
stops, not only the process (powercut.py runs the guest and makes the
states of the disk).

Each case boots a user-mode Linux guest, runs one writer on one file
system in one mode, and checks states of its disk cut at flush points, at
any entry of the log and as subsets of the writes between two flushes.
With crash tolerance every state must give back every acknowledged item,
the way back never refused and the file sound and writable after; in
every mode no call of the way back may die of a signal or hang.  The
other modes are measured: their states that lose items are kept as
reproducers where BRIMBAL_POWER_CUT_KEEP names a folder for them
(tools/reliability does).

BRIMBAL_POWER_CUT_STATES sets how many states of each kind a case checks
(a few by default, to stay within CI's time); with
BRIMBAL_POWER_CUT_ALL_FLUSHES=1 the cases marked ALL are cut at every
flush point of their run.  BRIMBAL_POWER_CUT_SECONDS sets how long the
writers run.
"""

import collections
import concurrent.futures
import functools
import os
import shutil
import tempfile
import threading

import pytest

import brimbal
import powercut
from conftest import CORES, record_figure

STATES = int(os.environ.get("BRIMBAL_POWER_CUT_STATES", "3"))
ALL_FLUSHES = os.environ.get("BRIMBAL_POWER_CUT_ALL_FLUSHES") == "1"
SECONDS = float(os.environ.get("BRIMBAL_POWER_CUT_SECONDS", "2"))
# Two guests at a time, one where there is one core: more would hold more
# disks and logs in the tmpfs /tmp at once.
GUESTS = int(os.environ.get("BRIMBAL_POWER_CUT_GUESTS", min(2, CORES)))
EVERY = 10

if powercut.unavailable() is not None:
    pytest.skip(powercut.unavailable(), allow_module_level=True)


@functools.cache
def copy_mode_refusal():
    """Why crash_tolerance="copy" cannot be used here, None if it can."""
    with tempfile.TemporaryDirectory() as scratch:
        try:
            brimbal.open(os.path.join(scratch, "probe"), "c", crash_tolerance="copy").close()
        except (brimbal.error, TypeError, ValueError) as e:
            return ('this brimbal has no crash tolerance by copies: '
                    f'brimbal.open(..., crash_tolerance="copy") on tmpfs raised {e}')
    return None


# Every flush point of a run (a sample of them in CI), or a sample.
ALL = ("flushes", None)
FLUSHES = ("flushes", 1)
SAMPLED = (("prefixes", 1), ("subsets", 1))

# id, file system, mode, writer, the states, and for a few: the kill of the
# writer (after that many syncs) before restore(), the cut from a point on,
# a pause between operations, the seconds it runs, the operations it stops at.
CASES = [
    ("xfs", "tolerant", "store", (ALL, *SAMPLED), {}),
    ("xfs", "tolerant", "delete", (FLUSHES, *SAMPLED), {}),
    ("xfs", "tolerant", "large", (FLUSHES, *SAMPLED), {}),
    ("xfs", "tolerant", "reorganize", (FLUSHES, *SAMPLED), {}),
    ("xfs", "tolerant", "restore", (ALL, *SAMPLED), {"kill": 6, "from": "restore"}),
    ("xfs", "tolerant", "close", (ALL, *SAMPLED), {"from": "last sync"}),
    ("xfs", "tolerant", "close-after-sync", (ALL, *SAMPLED), {"from": "last sync"}),
    ("btrfs", "tolerant", "store", (ALL, *SAMPLED), {}),
    ("btrfs", "tolerant", "delete", (FLUSHES, *SAMPLED), {}),
    ("btrfs", "tolerant", "large", (FLUSHES, *SAMPLED), {}),
    ("btrfs", "tolerant", "reorganize", (FLUSHES, *SAMPLED), {}),
    ("btrfs", "tolerant", "restore", (ALL, *SAMPLED), {"kill": 6, "from": "restore"}),
    ("btrfs", "tolerant", "close", (ALL, *SAMPLED), {"from": "last sync"}),
    ("btrfs", "tolerant", "close-after-sync", (ALL, *SAMPLED), {"from": "last sync"}),
    ("btrfs", "tolerant", "long", (FLUSHES,), {"pause": 0.25, "seconds": 40}),
    ("ext4", "copy", "store", (ALL, *SAMPLED), {}),
    ("ext4", "copy", "delete", (FLUSHES, *SAMPLED), {}),
    ("ext4", "copy", "large", (FLUSHES, *SAMPLED), {}),
    ("ext4", "copy", "reorganize", (FLUSHES, *SAMPLED), {}),
    ("ext4", "copy", "restore", (ALL, *SAMPLED), {"kill": 6, "from": "restore"}),
    ("ext4", "copy", "close", (ALL, *SAMPLED), {"from": "last sync"}),
    ("xfs-plain", "copy", "store", (ALL, *SAMPLED), {}),
    ("xfs-plain", "copy", "delete", (FLUSHES, *SAMPLED), {}),
    ("xfs-plain", "copy", "large", (FLUSHES, *SAMPLED), {}),
    ("xfs-plain", "copy", "reorganize", (FLUSHES, *SAMPLED), {}),
    ("xfs-plain", "copy", "restore", (ALL, *SAMPLED), {"kill": 6, "from": "restore"}),
    ("xfs-plain", "copy", "close", (ALL, *SAMPLED), {"from": "last sync"}),
    ("ext4", "sync", "store", (ALL, *SAMPLED), {}),
    ("ext4", "sync", "delete", (FLUSHES,), {}),
    ("ext4", "sync", "large", SAMPLED, {}),
    ("ext4", "sync", "reorganize", SAMPLED, {}),
    ("xfs", "sync", "store", (ALL, *SAMPLED), {}),
    ("xfs", "sync", "large", SAMPLED, {}),
    ("btrfs", "sync", "store", (FLUSHES, *SAMPLED), {}),
    ("btrfs", "sync", "long", (FLUSHES,), {"pause": 0.25, "seconds": 40}),
    ("ext4", "s", "store", SAMPLED, {}),
    ("xfs", "s", "store", SAMPLED, {}),
    ("btrfs", "s", "store", SAMPLED, {}),
    ("ext4", "none", "store", (FLUSHES,), {}),
    ("xfs", "none", "store", (FLUSHES,), {}),
    ("btrfs", "none", "store", (FLUSHES,), {}),
    # The clean close of a file that has grown since reorganize() rebuilt it
    # (at operation 140; it stops before the clear at 170): once the snapshots go,
    # only the file's own flushes hold it, which GDBM's rebuild narrowed to
    # the part it had mapped.
    ("ext4", "copy", "close-after-reorganize", (ALL, *SAMPLED),
     {"from": "last sync", "limit": 169}),
    # A plain writer's file, then its first crash-tolerant open, which
    # converts it to the numsync format: cut inside that open only.  The
    # fragment writer leaves the header's table of free space too full for
    # the numsync format's, so that the conversion writes more than the header.
    *[(kind, mode, writer, (ALL, *SAMPLED), {"convert": 300, "from": "convert"})
      for kind, mode in (("xfs", "tolerant"), ("btrfs", "tolerant"), ("ext4", "copy"),
                         ("xfs-plain", "copy"))
      for writer in ("convert", "convert-fragment")],
    # Snapshots by copy brought up to date block by block, where many blocks
    # change between two syncs and the file hardly grows.
    ("ext4", "copy", "rewrite", (ALL, *SAMPLED), {}),
    ("xfs-plain", "copy", "rewrite", (ALL, *SAMPLED), {}),
    # And with reflink snapshots, whose file this writer breaks into many
    # extents: cuts while it is written out anew after a commit.
    ("xfs", "tolerant", "rewrite", (ALL, *SAMPLED), {}),
    ("btrfs", "tolerant", "rewrite", (ALL, *SAMPLED), {}),
]

# The operations a writer always does, however long they take: as far as
# its case is about (a reorganize() and a clear(), the rewrites, the growth
# after reorganize() up to its limit), and two syncs' worth for the others.
LEAST = {"reorganize": 100, "close-after-reorganize": 169, "rewrite": 300}

MODES = {"tolerant": "crash tolerance", "copy": "crash tolerance by copies",
         "sync": f"sync() every {EVERY}", "s": "the 's' flag", "none": "no sync"}
KINDS = {"xfs": "XFS (reflink)", "xfs-plain": "XFS (no reflink)", "ext4": "ext4",
         "btrfs": "Btrfs"}


def states_of(spec, mode):
    """A case's states: every flush point (or a sample), and the sampled
    kinds; a third as many in the modes that are measured, not judged."""
    count = STATES if mode in ("tolerant", "copy") else max(1, STATES // 3)
    out = []
    for how, scale in spec:
        if how == "flushes" and scale is None:
            out.append((how, None if ALL_FLUSHES else count))
        else:
            out.append((how, count * scale))
    return out


def make_case(kind, mode, writer, spec, extra, number):
    ops = writer.removeprefix("close-after-").removeprefix("convert-")
    config = {"writer": ops if ops in ("delete", "large", "reorganize", "fragment", "rewrite")
              else "store",
              "mode": mode, "every": EVERY, "seed": number,
              "seconds": extra.get("seconds", SECONDS),
              # Large values stop at about 30 MB, so that the file and its two
              # snapshots fit the smallest disk with room to spare: a full disk
              # is the full-disk tests' concern, not this one's.
              "limit": extra.get("limit", 150 if writer == "large" else 10**9),
              "least": LEAST.get(writer, 2 * EVERY),
              "pause": extra.get("pause", 0)}
    if writer == "close-after-sync":
        config["close after sync"] = True
    if "convert" in extra:
        config["convert"] = extra["convert"]
    if "kill" in extra:
        config["kill after syncs"] = extra["kill"]
        config["seconds"] = 600
    return {"id": f"{kind}-{mode}-{writer}", "kind": kind, "mode": mode, "seed": number,
            "config": config, "states": states_of(spec, mode), "from": extra.get("from")}


@pytest.fixture(scope="module")
def guests(request, tmp_path_factory):
    """The guests' runs of every case selected to run, GUESTS at a time from
    the start: a case's test waits for its own."""
    selected = [item.callspec.params for item in request.session.items
                if getattr(item, "originalname", None) == "test_power_cut"
                and not any(m.args and m.args[0] for m in item.iter_markers("skipif"))]
    pool = concurrent.futures.ThreadPoolExecutor(GUESTS)
    # A guest's disk and log stay until its case is checked: the guests run
    # only so far ahead of the checks, or their files would fill /tmp.
    ahead = threading.Semaphore(2 * GUESTS)

    def run(case, folder):
        ahead.acquire()
        return powercut.run_guest(case, folder)

    runs = {}
    for p in selected:
        case = make_case(p["kind"], p["mode"], p["writer"], p["spec"], p["extra"], p["number"])
        folder = str(tmp_path_factory.mktemp(case["id"]))
        runs[case["id"]] = (folder, pool.submit(run, case, folder), ahead)
    yield runs
    # Guests still waiting for a turn (a session stopped early) go on, so
    # that the shutdown cannot wait on them for ever.
    for _ in selected:
        ahead.release()
    pool.shutdown(cancel_futures=True)


def params():
    for number, (kind, mode, writer, spec, extra) in enumerate(CASES):
        marks = []
        if mode == "copy":
            reason = copy_mode_refusal()
            marks = [pytest.mark.skipif(reason is not None, reason=reason or "")]
        yield pytest.param(kind, mode, writer, spec, extra, number, marks=marks,
                           id=f"{kind}-{mode}-{writer}")


PARAMS = list(params())


@pytest.mark.parametrize("kind, mode, writer, spec, extra, number", PARAMS)
def test_power_cut(guests, kind, mode, writer, spec, extra, number):
    case = make_case(kind, mode, writer, spec, extra, number)
    folder, run, ahead = guests[case["id"]]
    try:
        guest = run.result()
        # Reproducers are kept where asked (tools/reliability asks).
        keep = os.environ.get("BRIMBAL_POWER_CUT_KEEP")
        results, summary = powercut.check_case(case, folder, guest, keep=keep)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        ahead.release()

    writer_report = guest["writer"]
    assert "open refused" not in writer_report["stdout"], writer_report
    if "kill" in extra:
        assert writer_report["returncode"] == -9, writer_report
        assert guest["restorer"]["returncode"] == 0, guest["restorer"]
    else:
        assert writer_report["returncode"] == 0, writer_report
    assert summary["identical"], "replaying the whole log did not give the guest's disk"
    assert summary["operations"] >= case["config"]["least"], summary

    tally = collections.Counter()
    for r in results:
        tally["states"] += 1
        tally[f"states cut at {r['how']}"] += 1
        tally["acknowledged items checked"] += r.get("acknowledged", 0)
        tally["acknowledged items lost"] += r.get("lost", 0)
        tally["states that lost items"] += bool(r.get("lost"))
        for step in r.get("steps", ()):
            tally[step] += 1
        for name in ("refused", "unmountable", "signal", "hang", "failed"):
            tally[name] += name in r
        tally["unsound after"] += r.get("sound") is False
        tally["not writable after"] += r.get("writable") is False
    tally["log entries"] = summary["entries"]
    tally["operations"] = summary["operations"]
    tally["seconds in the guest"] = round(guest["seconds"])
    for name, count in tally.items():
        if count:
            record_figure(13, f"{KINDS[kind]}|{MODES[mode]}|{writer}|{name}", count)

    troubles = [r for r in results if powercut.bad(r)]
    assert not troubles, troubles[:5]
    if mode in ("tolerant", "copy"):
        failures = [r for r in results if r.get("lost") or "refused" in r or "unmountable" in r
                    or r.get("sound") is False or r.get("writable") is False]
        assert not failures, failures[:5]
