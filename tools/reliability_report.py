"""Render docs/reliability.md from the figures that tools/reliability gathers.

    python3 tools/reliability_report.py FIGURES [EARLIER-REPORT [TABLES]]
    python3 tools/reliability_report.py --tables REPORT TABLES DATE COMMIT

Each line of the input is a JSON object: either a figure
{"part", "what", "value", "python"} or a part's outcome
{"part", "outcome", "command", "seconds"}.  The sections of parts that
did not run are taken from EARLIER-REPORT where it has them.

TABLES (docs/reliability-figures.json) receives the report's tables as
data, with the run's date and commit, for the site's pages to cite (see
docs/_ext/figures.py); --tables makes it from a report already written.
"""

import collections
import datetime
import json
import pathlib
import platform
import re
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "docs" / "_ext"))
from figures import tables  # noqa: E402

# For each part: its title and what was tried, in the report's words.
PARTS = {
    1: ("Leaks",
        "`tests/test_leaks.py` runs each case of one table of the module's "
        "operations: `open` in its modes, `close`, the `with` block, an object "
        "dropped while open, subscript get, set and delete, `in`, `len`, "
        "`bool`, `keys`, the `firstkey`/`nextkey` walk, `get`, `setdefault`, "
        "`clear`, `reorganize` and `sync`, each on its success path and on its "
        "error paths (closed object, wrong types, mutable buffers, missing "
        "keys, read-only and locked databases, missing, foreign and unreadable "
        "files, bad flags and modes, wrong argument counts). Each case runs 50 "
        "times to warm up, then in batches of 400 calls, each batch between two "
        "readings of `sys.getallocatedblocks()`, of the C heap in use (glibc's "
        "`mallinfo2()`, small and mmap'd chunks) and of the entries of "
        "`/proc/self/fd`, net of what the readings themselves hold; a case "
        "passes when one batch in three moves none of the three, since a leak "
        "of one block, buffer or descriptor per call moves a figure by 400 in "
        "every batch. The measurement was checked against the module broken "
        "on purpose, never committed: without the `free()` of GDBM's buffers "
        "11 cases fail, without the `Py_DECREF` of a GDBM error message and "
        "the `gdbm_close` of a dropped object 10 cases fail."),
    2: ("Memory failures",
        "`tests/failalloc.c`, a test-only extension that a session fixture "
        "builds with the interpreter's headers, wraps the raw, mem and object "
        "allocators with `PyMem_SetAllocator` and fails the Nth allocation "
        "after arming (that one only), restoring them after. "
        "`tests/test_memory_failures.py` runs each operation of a table (the "
        "operations of part 1 and their error paths, with `str` keys made "
        "afresh so that their UTF-8 form must be built) with N = 1, 2, ... "
        "until a run meets no failure. Every run must raise `MemoryError` or "
        "give the operation's normal outcome (the whole list from `keys()` and "
        "the walk); after it the database holds its contents before the call "
        "or after it, with `len` and `bool` to match, and a second, read-only "
        "database is untouched. The sweep then runs 20 more times with "
        "readings of blocks, C heap and descriptors after each, and the floor "
        "of the last 5 readings may not pass that of the 5 before. Found: an "
        "assignment (and `setdefault`'s store) replaced a `MemoryError` from "
        "converting its key or value with its own `TypeError` \"gdbm mappings "
        "have bytes or string indices only\", calling a sound item refused; a "
        "failed allocation now stays a `MemoryError` (fixed, and the sweep "
        "takes no other error). Checked against the module "
        "broken on purpose: a `keys()` that returns its partial list when an "
        "append fails, and one that leaks the list, each fail; the two "
        "breakages of part 1 fail 47 and 8 of its cases. GDBM's own "
        "`malloc` calls are not failed."),
    3: ("Sanitizers",
        "`tools/sanitize` builds the module with g++ "
        "`-fsanitize=address,undefined -fno-sanitize-recover=all`, preloads "
        "`libasan` and `libubsan` into Python 3.14 with `PYTHONMALLOC=malloc` "
        "(so the interpreter's objects are checked too) and runs the whole "
        "test suite, the 2 GiB tests included, with the child processes under "
        "the runtime as well. Leak detection is off: the interpreter keeps "
        "memory to the end by design, and leaks are part 1's and "
        "`tools/leakcheck`'s. Reports are counted from ASan's log files and "
        "UBSan's lines in the output; any report fails. `tools/memcheck` runs "
        "the suite under valgrind's memcheck on Python 3.14 with "
        "`PYTHONMALLOC=malloc`, without the 2 GiB tests (minutes and twice "
        "their 5 GiB under valgrind) and with children run natively, and "
        "fails on any report (invalid read or write, uninitialised value, bad "
        "free) whose stack passes through the module. Both were checked "
        "against a module broken on purpose (a read one byte past GDBM's "
        "buffer, and a signed overflow for UBSan): each was reported and "
        "failed the run."),
    4: ("File faults",
        "`tests/test_file_faults.py`, every case in a child process.  A file size limit "
        "(`RLIMIT_FSIZE`, SIGXFSZ ignored) at 29 sizes from 16 KiB to 128 KiB, one 4 KiB block "
        "apart: the child stores 100-byte values until a store fails, tries one more store, "
        "closes, lifts the limit, reopens the file and looks up every acknowledged item.  The "
        "same sweep on a full file system: a tmpfs of each size mounted in the child's own "
        "mount namespace (`unshare -m`).  Also a 64 KiB value into a file that may not grow, "
        "`reorganize` on a tmpfs with no room for its copy, writes on a database opened 'r' "
        "(a new key, a missing key, `clear`), a file of root's (0644 in a 0755 directory) opened by a child that has "
        "dropped to `nobody`, and a tmpfs remounted read-only.  GDBM fails such a store with its "
        "code GDBM_FILE_WRITE_ERROR ('File write error') and errno left set; the module reports "
        "every refused store as `_brimbal.error` with errno EFBIG or ENOSPC and the system's "
        "message, a failed `reorganize` likewise, and each "
        "later store as 'Database needs recovery'; writes to a reader fail with GDBM's message "
        "(\"Reader can't store\", ...), opens for writing with EACCES or EROFS and the file's "
        "name, and the items stay.  Found in GDBM 1.26 (expected failures with reproducers in "
        "that file): at about half of the sizes the failing store has already damaged the file "
        "when it returns (with or without mmap, with or without GDBM_SYNC), which then lacks "
        "earlier acknowledged items or needs recovery, and `gdbmtool recover` gets back only "
        "part of them; a `reorganize` that fails for room leaves its temporary copy behind."),
    5: ("Corrupt files",
        "`tests/test_corruption.py` builds four valid databases (4 items; 307 items from 0 to "
        "20,000 bytes with binary and UTF-8 keys; 2,000 items in 16 buckets; the 307 after "
        "deleting a third, so that the free lists are in use) and derives seeded mutations from "
        "them: truncation at every block boundary and at 15 random offsets of each, 1,200 sets "
        "of 1 to 8 bit flips (half in the first bytes of a block), 500 extreme values (0, -1, "
        "2^31, 2^40, the file's size, ...) in 4- or 8-byte fields, 400 overwritten blocks "
        "(zeros, 0xff, random, a copy of another block, a random span), 400 damaged bucket "
        "fields (count, depth, free-space count, an element's hash, address, key or data "
        "size), 200 directory slots pointed elsewhere, and 21 zero-length or foreign files "
        "(text, gzip, SQLite, an ELF program, random bytes, GDBM's magic before rubbish).  Each "
        "runs in a child forked from a worker (two workers; a 10 s alarm; 2 GiB more address "
        "space) through `open` 'r', `len`, `bool`, the `firstkey`/`nextkey` walk (cut off at "
        "ten times the item count plus 1,000), `keys`, fetch, `in` and `get` of up to 80 keys "
        "(on a fresh handle after each error, as GDBM refuses every later call once it has met "
        "damage), `close`; then `open` 'w', five stores over and deletions of known and found "
        "keys each and a 5,000-byte store, `close`; then `open` 'w', `reorganize`, `keys` and "
        "`close`, with the file's size capped at 64 MiB.  Allowed: "
        "results, `_brimbal.error`, KeyError, and MemoryError (a damaged length may ask for up "
        "to 2 GiB, which fails the interpreter's way); anything else, a signal or a hang fails. "
        "Found: `keys()` grew its list until memory ran out on a directory whose later slot "
        "names an earlier bucket, where GDBM's walk never ends; it now raises `_brimbal.error` "
        "(fixed, with a test); and after `reorganize` of a damaged file `len()` gave the count "
        "from before (fixed, with a test).  Found in GDBM 1.26, expected failures with "
        "reproducers: the endless walk there (`gdbmtool list` and `gdbm_dump` do not end "
        "either); `reorganize` of a damaged file drops what it cannot read and reports "
        "success; a store into a file whose header names a next block far past its end writes "
        "zeros up to it: without the size cap a child wrote until its time limit, and a small "
        "file system fills."),
    6: ("Threads and interpreters",
        "Sixteen threads, with the switch interval at one microsecond, share one "
        "database object and mix stores, fetches, `get`, deletions of present and "
        "missing keys, `in`, `len`, truth, `keys`, the `firstkey`/`nextkey` walk, "
        "`setdefault`, `sync` and `reorganize` until one of them closes it. Keys "
        "that one thread owns must read back as that thread left them, and after "
        "the close the file must hold exactly its acknowledged changes; keys that "
        "all threads share may give only values that some thread stored; keys "
        "given only to `setdefault` must give every thread the one value that the "
        "file holds; after the close every operation must raise the closed error. "
        "Further runs race each operation, `clear` included, against a close, "
        "check each thread's own keys in `keys()`, and call `setdefault` on 200 "
        "shared keys from sixteen threads. Sixteen threads each drive an object "
        "of their own, with reopening, `reorganize`, `sync`, `clear` and error "
        "paths (missing keys, `ENOENT` for a missing file). Eight interpreters, "
        "each with its own GIL (`concurrent.interpreters` on 3.14 and 3.15, the "
        "private `_interpreters` on 3.13), import the module and work on files of "
        "their own from eight threads at once; each checks that its errors are "
        "its own `_brimbal.error`, and the error classes and database types of "
        "all nine interpreters are distinct objects. The critical sections were "
        "reviewed for free-threaded builds, which this machine lacks: "
        "`setdefault` could overwrite a value that another thread stored while "
        "its default converted (a `__buffer__` method lets other threads run), "
        "and relied on nested sections, which a free-threaded 3.13 releases; it "
        "now holds one section, converts the key once and stores with "
        "`GDBM_INSERT`."),
    7: ("Model-based testing",
        "A Hypothesis `RuleBasedStateMachine` drives a database and a `dict` side "
        "by side: stores and replacements, deletions of present and missing keys, "
        "fetches, `get`, `in`, `setdefault`, `keys` (as a set, without "
        "duplicates), the `firstkey`/`nextkey` walk (every key once) and "
        "`nextkey` of a missing key, `clear`, `reorganize`, `sync`, closing and "
        "reopening with 'w', 'c', 'wf', 'ws', 'wu', 'cu' and 'n', a second reader "
        "opened after a `sync` (with 'u' while the first holds GDBM's lock), and "
        "a second writer opened with 'wu' that takes over once the first has "
        "closed; `len` and truth are checked after every step. Keys and values "
        "are bytes and str with NUL bytes, non-ASCII text and empty items; a str "
        "is stored as its UTF-8 bytes, the same key as those bytes. "
        "GDBM's `reorganize` turned out to lock the file that it "
        "rebuilds even for a database opened with 'u', so that a locking reader "
        "is refused afterwards; the model allows for it."),
    8: ("Processes and durability",
        "Locking between processes: a child process holds a database open while the "
        "test process opens it; 6 pairs of flags (a writer, or a reader, against a "
        "writer, a reader, 'c' or 'n') must be refused and 8 (two readers, or 'u' on "
        "either side or both) must both open.  A refusal must be the module's error "
        "with errno EAGAIN, the file name and the file untouched, 'n' included, and "
        "the same open must succeed once the holder has closed.  Durability: a child "
        "process runs a fixed workload of stores, replacements and deletions (values "
        "up to 3,000 bytes, so buckets split and the file grows), reports each call "
        "on a pipe once it has returned and then waits; it is killed with SIGKILL "
        "after 1, 40, 250 or 1,000 calls, and the file is reopened with locking.  With the "
        "'s' flag, and with sync() after each call, its contents must equal the "
        "acknowledged changes exactly, and it must take a further store.  Measured "
        "without asserting: the same kills with neither 's' nor sync(), and 20 kills "
        "per mode of a free-running writer at a random moment, with gdbmtool's "
        "recover applied to files that need it.  SIGKILL leaves the kernel's page "
        "cache alone, so this shows that each change is in the file when the call "
        "returns, not that it is on the disk; the files are on tmpfs.  What reaches "
        "the disk is counted instead: a preloaded library counts the flushes (msync, "
        "fsync, fdatasync) of 300 calls of the workload with and without 's', and of "
        "the sync() after them; without 's' no call may flush, with it some must, "
        "and sync() must flush in both."),
    9: ("Interoperability",
        "A file written by the module with 10 items (keys and values with NUL "
        "bytes, the empty key, an empty value, a NUL-terminated key and value as C "
        "programs store them, UTF-8 text given as bytes and again as str, all 256 "
        "byte values, a value of 105,000 bytes) is read item for item by gdbm_dump "
        "(its ASCII format, parsed), by gdbmtool (fetch by key, with its structured "
        "types for keys that hold NUL bytes, and count) and by Perl's GDBM_File "
        "(a walk with each, and a fetch by key).  The module reads what gdbm_load "
        "writes from an ASCII dump made by the tests and from a binary dump of a "
        "module file, what gdbmtool's store writes (the same items as far as its "
        "syntax can spell them: NUL bytes only after letters or at the end, no "
        "argument near 16 KiB) and what Perl writes (the same items, and a text "
        "item that Perl encodes).  GDBM 1.26's gdbm_load refuses an empty key in "
        "either dump format and an empty value in an ASCII one, even in dumps that "
        "gdbm_dump wrote: three reproducers marked as GDBM's (expected failures), "
        "and the other dump tests leave those items out.  Each tool is skipped, "
        "with its reason, where it is not installed."),
    10: ("Full disks",
        "`tests/test_full_disk.py` makes small images with `mkfs.btrfs -M` (64 MiB), "
        "`mkfs.xfs -m reflink=1` (300 MiB) and `mkfs.ext4` (16 MiB), and takes a 16 MiB "
        "tmpfs; a child in a mount namespace of its own (`unshare -m --propagation private`) "
        "loop-mounts one, fills it with a preallocated file but for 2 MiB (8 MiB on Btrfs) and "
        "runs a writer in a process of its own, which repeats one writing operation on new "
        "4,000-byte values until a call fails: plain stores, `setdefault`, a store replaced by "
        "another, a store beside a deletion, a store and `sync()`, a store and `reorganize()` once "
        "the disk lacks room for two copies of the file (down to none, where GDBM's own "
        "rebuild dies of SIGBUS on Btrfs), and `clear()` of a database that fills the disk, "
        "then stores; each with "
        "flags `c` and `cs`.  The writer must end with `_brimbal.error` and errno ENOSPC or "
        "EFBIG, never a signal, or with EIO or EROFS where the file system itself gave up "
        "and turned read-only (Btrfs aborts its transaction for want of room at times: "
        "\"Transaction aborted (error -28)\" in the kernel's log); how many acknowledged items a new open finds is reported, "
        "not judged, since GDBM itself can lose items on a failed store (part 4); where the "
        "file opens needing recovery (a failed store grew it past what its header says), a "
        "copy is given to `gdbmtool recover` and counted instead.  Every run checks that no loop "
        "device is left on its image, and one test kills the mounter mid-run to check the "
        "same.  Before this, on Btrfs 13 of these 14 writers died of SIGBUS (the other one met "
        "ENOSPC first), and none on the other file systems: GDBM writes through "
        "its memory map, and a full copy-on-write file system answers a write into a map "
        "with SIGBUS.  Writers now turn the map off where a write through it could need a new "
        "block (Btrfs, bcachefs, ZFS, and XFS files that share blocks, as a reflinked copy "
        "does), and `reorganize()` there rebuilds through GDBM's public calls with the map off, "
        "since GDBM's own rebuild maps its new file; the tests check which opens map the "
        "file (`/proc/self/maps`), that the rebuild keeps the items, the name, the mode and "
        "the lock, and that one refused for room leaves no temporary file."),
    11: ("Crash tolerance and recovery",
         "`tests/test_crash_runs.py` mounts an XFS image (`mkfs.xfs -m reflink=1`) and a Btrfs "
         "image (images.py) and runs a writer that stores 100-byte items and calls `sync()` every "
         "10, printing the count after each completed `sync()`.  Kills: SIGKILL at a random moment, "
         "after a seeded count of 0 to 3 completed `sync()`s and a pause of 0 to 0.3 s (inside "
         "calls and between them; every kill must meet the writer still at work, and at least "
         "half of them come after a `sync()`), a fresh file each run.  "
         "Fills: a ballast file leaves 2 to 4 MiB free, and the writer (values of 2,000, 8,000 or "
         "16,000 bytes) runs until a call fails, which must be ENOSPC and never a signal, then "
         "either closes or lets the error end the program uncaught (the column \"how the "
         "writer ended\"); with crash tolerance, `restore()` is tried on the still full disk (it must work "
         "or raise ENOSPC with both snapshots unchanged), then the ballast goes.  The way back: "
         "with crash tolerance, a crash-tolerant open and, when it asks, `restore()`; without, an "
         "open and `recover()` where `check()` finds the file unsound.  Then every synced item is "
         "looked up, `check()` must find the file sound, and stores, `setdefault`, deletions, "
         "iteration, `sync()` and `reorganize()` must work; with crash tolerance the clean close "
         "must leave no snapshot.  Lost synced items must be 0 with crash tolerance; the runs "
         "without it are measured beside.  `tests/test_crash_tolerance.py`: refusal on ext4 and "
         "tmpfs images (no file made, the old one unchanged), `restore()`'s choices and refusals, "
         "the snapshots through open, crash, restore, reorganize and recover (read by `gdbmtool`, "
         "its `snapshot` command included), every writing call on a full disk with crash "
         "tolerance, a writer on a full disk ending by `close()`, a `with` block, `del`, a "
         "collected cycle, an uncaught exception, interpreter exit, `os._exit` or SIGKILL (its "
         "snapshots unchanged by the ending), damaged snapshots for `restore()`, and every "
         "writing entry point on a file that awaits `restore()`.  `recover(force=True)` "
         "killed at every step it takes on the disk (XFS and Btrfs with reflink snapshots, "
         "ext4 by copy): a writer commits 400 items in 9 syncs, stores 40 more, and calls "
         "`recover(force=True)` under a preloaded counter of the calls that change the disk "
         "(flushes, renames, removals, mode changes, clones, creations, truncations) that "
         "SIGKILLs it just before the first such call of the rebuild, then the second, and so "
         "on until one rebuild returns; after each kill the way back, then every committed "
         "item, the 40 all there or none (all once `recover()` returned), and nothing but the "
         "snapshots beside the open file (no marker, no `FILE.XXXXXX` of GDBM's rebuild).  "
         "Before the fix, on main fe91c16, 8 of 80 kills on XFS, 8 of 78 on Btrfs and 6 of 39 "
         "on ext4 were refused by `restore()` (\"synced 4294967288 times after its snapshot\", "
         "\"both snapshots are complete and their counts of syncs are too far apart\"), and 4 "
         "on each left GDBM's temporary beside the file for good.  `tests/test_recovery.py`: `recover()` and `check()` on damaged, looping "
         "and sound files, and `recover()` on 300 files from part 5's seeded mutations, each in "
         "a child: no crash, `recovered_keys - duplicate_keys` equals the items the file then "
         "holds, never more than were stored, and the file is sound afterwards."),
    12: ("Interference during load and dump",
         "`tests/test_interference.py` runs each case in a child process: a database of "
         "10,000 items and a dump of 20,000 new items of 200 bytes (50 more that replace "
         "items of the database, where the load replaces), then `load()` or `dump()` with "
         "one interference: a progress callback that raises, Ctrl-C (SIGINT raised in the "
         "callback), the callback or another thread closing the `_brimbal` object, a signal "
         "handler closing it (a one-shot SIGALRM armed by the load's count callback or the "
         "dump's first progress call, the work done again at twice the size should it end "
         "first), another thread or the "
         "callback storing through the same `Database`, the dump file rewritten or cut to "
         "4 KiB during the stores, a dump into a pipe that a thread of the same process "
         "reads, a dump into a pipe nobody reads past its first byte (the thread that read "
         "it sends the SIGALRM whose handler gives Ctrl-C until the dump ends), and a full ext4 or Btrfs image (images.py; 2 MiB left on ext4, 8 MiB on "
         "Btrfs, and for the dump a ballast that leaves 384 KiB).  The file is then opened "
         "again and compared item for item: a load must leave it as it was or load the "
         "whole dump, a dump must leave no file or one that loads back to what the "
         "database holds, and no temporary file may stay.  Where GDBM refuses to undo a "
         "load (a full disk, once a store has failed), the error must say how many items "
         "stay and how to get back; the test then frees the room, runs `recover()` and "
         "loads the dump again with `replace=True`, as the error says, and reports what "
         "the file holds.  Before this, a signal handler closing the database crashed the "
         "load (SIGSEGV), a dump cut short under the load killed it (SIGBUS, the dump was "
         "mapped), a dump into a pipe read by the same process hung, and an interrupted "
         "or failed load left what it had stored."),
    13: ("Power cuts",
         "`tests/test_power_cut.py` (with `tests/powercut.py` and `tests/powercut_guest.py`) "
         "boots a user-mode Linux guest (Debian's `user-mode-linux`, no virtualisation "
         "needed) whose root is the development root itself, mounted read-only through hostfs. "
         "Its test disk is a ubd file holding a fresh file system made on the host (ext4 of "
         "192 MiB, XFS of 300 MiB with `-m reflink=1` and, for crash tolerance by copies, "
         "`reflink=0`, Btrfs of 256 MiB); the guest loads `dm-log-writes` from the kernel's "
         "own modules and puts it over the disk, logging every write, flush and FUA to a "
         "second ubd file.  The writer marks the log (device-mapper's `DM_TARGET_MSG` ioctl, "
         "`mark`) after each change it may count as acknowledged: each completed `sync()` "
         "(every 10 operations), each store with the `s` flag, and the clean `close()` "
         "followed by the system's sync.  Writers: 100-byte stores; stores with 30% of the "
         "operations deleting an earlier key; values of 100 to 300 KiB; stores with "
         "`reorganize()` and `clear()` in the middle (at operations 40 and 70 of every "
         "100); stores paced to run 40 s, past Btrfs's 30 s commit; a crash-tolerant writer "
         "killed after its 6th `sync()`, whose file `restore()` brings back before a new "
         "writer stores 10 more items, syncs and closes (the cuts fall from the start of "
         "`restore()` on: its rename, folder sync, mode change and snapshot removal); and "
         "the cuts from the last `sync()` of a writer on, through its clean `close()`; and "
         "a writer without crash tolerance (300 stores, or values of 4 KiB until the "
         "header's table of free space is too full for the numsync format's) that closes, "
         "then the first crash-tolerant open of its file, which converts it, cut inside "
         "that open alone.  Modes: "
         "crash tolerance (`crash_tolerance=True`, XFS and Btrfs), crash tolerance by copies "
         "(`crash_tolerance=\"copy\"`, ext4 and XFS without reflink; skipped, saying why, "
         "where `brimbal` lacks it), plain `sync()` every 10, the `s` flag (every store "
         "acknowledged), and no sync at all (only the clean close and the system's sync "
         "acknowledge anything).  On "
         "the host the log is replayed onto a copy of the empty image: up to every flush "
         "point (FLUSH or FUA entry) of the case, to entries picked at random, and up to a "
         "flush followed by a random subset of the writes logged before the next one (a disk "
         "may put those on its media in any order).  Replaying the whole log must give the "
         "guest's final disk byte for byte, checked on every run.  Each state is "
         "loop-mounted in a mount namespace of its own (XFS with `-o nouuid`; Btrfs "
         "states one at a time, since every copy has the image's file-system id), and a child with a 90 s timeout takes "
         "the way back: with crash tolerance a crash-tolerant open, and `restore()` when it "
         "asks; without it an open (`recover()` first if the open asks for it), and "
         "`recover()` where `check()` finds the file unsound.  It then looks up every "
         "acknowledged item (an item changed or deleted by a later operation may hold its "
         "later value or be gone), runs `check()`, stores and syncs a probe and reads it back. "
         "Asserted: with crash tolerance no acknowledged item lost in any state, the way "
         "back never refused, the file sound and writable after; in every mode no signal, "
         "no hang, and the whole-log replay equal to the guest's disk.  The other modes are "
         "measured, and their first states that lose items are kept as reproducers (image "
         "and JSON) under `build/power-cut/` (`python3 tests/powercut.py NAME.json` checks one again)."
         "  Found by an earlier run of this part, and fixed before this one: a cut during a clean "
         "`close()` could leave both snapshots complete with one count of syncs (GDBM's "
         "close takes a snapshot without counting a sync; the close now parks the snapshots "
         "and removes them before the handle closes), and a cut just after `reorganize()` "
         "left the rebuilt file, whose count of syncs starts again, beside the old file's "
         "snapshots, which `restore()` refused (a crash-tolerant `reorganize()` now syncs, "
         "removes the snapshots, rebuilds, and takes new ones).  The `s` flag loses items in "
         "most states on every file system: GDBM does not flush every store it makes with it."),
    14: ("Planted files",
         "`tests/test_planted.py` runs the owner of a database in a child process, as root "
         "or as an ordinary user (setuid), in a folder that every user may write to (0777) "
         "or with the sticky bit (1777).  At the name each entry point meets, another user "
         "plants one thing: a symbolic link to the owner's 0600 file, a hard link to it "
         "(planted by root, as a stranger may where fs.protected_hardlinks is 0), a FIFO, a "
         "file of their own (0444), or their own numsync database with the owner's count of "
         "syncs copied from the readable file (0444).  The entry points: a crash-tolerant "
         "open (at `FILE.even`), `sync()` and `close()` (the snapshot's name replaced "
         "while open), `reorganize()` (at the marker `FILE.rebuilding`), `restore()` of a "
         "file closed cleanly (at `FILE.even`), of a file a crash left (its snapshot "
         "replaced, or a marker added), `recover()` (the snapshot's name replaced), `dump()` "
         "and `load()` (at their target, with overwrite).  Each case passes when every "
         "file outside the database's own names is as it was (type, mode, owner, content), "
         "the database is a regular file that holds its items and none of the stranger's, "
         "and the call either went on or raised `brimbal.error` naming what was planted; "
         "where the package would trust what it found (a snapshot, a marker) it must "
         "refuse.  Before this, `reorganize()` truncated the link's target (as root too), "
         "root's `restore()` put the stranger's database in place under the owner's name, "
         "and a planted link was renamed over the database; the table below is what each "
         "call did."),
    15: ("Signal storms",
         "`tests/test_signals.py` runs each of six calls on a crash-tolerant database "
         "(`close()`, `reorganize()`, `restore()`, `sync()` every 10 stores, `dump()` in a "
         "`with` block, `load()`) on loop-mounted XFS with reflink snapshots and on ext4 with "
         "snapshots by copy, in forked children of one driver: each child takes the call "
         "under a timer set to a seeded instant within the call's own measured duration "
         "(uniform over 0 to 1.1 times the median of its last five whole runs, or the last of "
         "them where shorter, seed 26), whose "
         "SIGALRM handler sends SIGINT, and the signal must cut the call itself in at least half "
         "the runs; the "
         "child then "
         "ends with a clean close, or crashes (`os._exit`) right after storing one more item "
         "and a `sync()`. The driver then opens the file as the next user would: it must open "
         "crash-tolerant without `restore()` (after the crash: open after `restore()`), with "
         "every item that a `sync()` or `close()` acknowledged and no value never stored, "
         "nothing else beside it (no snapshot, marker or temporary), a load whole or not at "
         "all, a dump in place only whole, the `with` block's database closed, and the file "
         "must take a crash-tolerant writer again. The same file also sends SIGINT at every "
         "line that the package runs after `dump()` and `load()` return on the command line "
         "(exit 130 each time), `dump()` to a full pipe (ended by the first SIGINT), and "
         "`is_database()` and the command line on a FIFO and a device (an answer at once). "
         "Before the fixes, on main 744d9f1, 150 runs each on XFS: `close()` left 93 files "
         "awaiting `restore()` after a clean close, `reorganize()` left its marker in 33, "
         "`dump()` left 78 `with` blocks with the database open (\"the database is being "
         "dumped\"), and the command line exited 3 for a Ctrl-C after `dump()` or `load()` "
         "returned; a dump to a full pipe took two SIGINTs."),
    16: ("Snapshot views beside a committing writer",
         "`tests/test_snapshot_stress.py` loop-mounts a fresh file system (XFS with "
         "`reflink=1` and Btrfs, the writer with `crash_tolerance=True`; ext4, the writer "
         "with `crash_tolerance=\"copy\"`) and runs one writer process that commits as fast "
         "as it can: each commit writes its generation number into all 10 keys of one of 20 "
         "groups (values of 2,000 bytes, a file of about 600 KiB) and syncs, a sync every 10 "
         "changes.  8 reader processes open `brimbal.open(path, \"r\", snapshot=True)` in a "
         "loop, without `lock_timeout`, and on every view read all 200 keys and check that "
         "each group's 10 keys hold one generation.  Counted: views, torn views (a group "
         "with two generations), steps back (a view whose newest generation is older than "
         "one its reader saw before), errors raised by the open or the reads, readers "
         "ended by a signal, and the distinct commits (counts of syncs) the readers saw.  "
         "In the "
         "second run of each file system the writer is killed (SIGKILL) at random, every "
         "0.05 to 0.5 s, and `restore()` brought back before a new writer goes on, while "
         "the readers go on throughout, each pausing up to 2 ms between views: between "
         "`restore()` and the next writer there are no snapshots, so views copy the file "
         "itself, each holding its reader's lock while it copies, which the next writer "
         "waits for (the longest wait is shown).  In the third run the writer, killed as in the second, also "
         "rebuilds the file, `reorganize()` every 7th generation and `recover(force=True)` "
         "every 11th, so that kills land inside rebuilds and views meet parked snapshots and "
         "the rebuild's marker.  Asserted: 0 torn views, 0 steps back, 0 errors, 0 signals.  The "
         "check was tried against the package broken on purpose, never committed: without "
         "the comparison of the snapshot's status and count of syncs before and after its "
         "copy, 8,000 views on ext4 gave 12 torn views."),
}

# The full-disk runs' figures: "file system|operation|flags" with a dict.
ERRNO_FULL = (28, 27)  # ENOSPC, EFBIG


def full_disk_table(entries):
    """One row per file system and operation, over flags and Pythons."""
    rows = {}
    for e in entries:
        kind, operation, _ = e["what"].split("|")
        row = rows.setdefault((kind, operation), collections.Counter())
        v = e["value"]
        row["runs"] += 1
        row["signals"] += v["signal"] is not None
        row["full"] += v["errno"] in ERRNO_FULL
        row["gave up"] += bool(v.get("read-only")) and v["errno"] not in ERRNO_FULL
        if isinstance(v["found"], int):
            row["acknowledged"] += v["acknowledged"] or 0
            row["found"] += v["found"]
            row["reopened"] += 1
        elif v["found"] is not None:
            row["damaged"] += 1
            row["damaged acknowledged"] += v["acknowledged"] or 0
            row["recovered"] += v["recovered"] if isinstance(v.get("recovered"), int) else 0
    lines = ["| file system | operation | runs | killed by a signal | ENOSPC or EFBIG "
             "| EIO or EROFS, the file system turned read-only "
             "| acknowledged items a new open finds | files left needing recovery: "
             "acknowledged items `gdbmtool recover` gets back |",
             "|---|---|---:|---:|---:|---:|---:|---:|"]
    for (kind, operation), row in rows.items():
        clean = f"{row['found']} / {row['acknowledged']}" if row["reopened"] else ""
        damaged = (f"{row['damaged']}: {row['recovered']} / {row['damaged acknowledged']}"
                   if row["damaged"] else "0")
        lines.append(f"| {kind} | `{operation}` | {row['runs']} | {row['signals']} "
                     f"| {row['full']} | {row['gave up']} | {clean} | {damaged} |")
    return lines + [""]


# The figures of part 11 are named "file system|setting|run|how the writer
# ended|count" (older runs: without how it ended): one table, a row for each
# file system, setting, run and ending, a column per count.
CRASH_COLUMNS = ["runs", "killed at work", "killed after a sync", "flushes of the open", "synced items checked", "synced items lost", "opened", "restored",
                 "recovered", "unusable", "writers that met ENOSPC", "open refused on the full disk",
                 "writers killed by a signal", "count and walk disagree after the way back",
                 "calls that failed after the way back",
                 "restore on the full disk: ENOSPC, nothing changed", "restored on the full disk",
                 "recovered keys", "failed keys", "failed buckets",
                 # recover(force=True) killed at its calls.
                 "calls of recover()", "kills", "kills inside recover()",
                 "kills that left the rebuild's marker",
                 "kills that left a temporary of GDBM's rebuild", "refusals",
                 "committed items checked", "committed items lost",
                 "open files left beside the database", "seconds"]


def crash_table(entries):
    rows = {}
    for e in entries:
        fields = e["what"].split("|")
        kind, setting, run, count = fields[0], fields[1], fields[2], fields[-1]
        ended = fields[3] if len(fields) == 5 else ""
        rows.setdefault((kind, setting, run, ended), {})[count] = e["value"]
    columns = [c for c in CRASH_COLUMNS if any(c in r for r in rows.values())]
    lines = ["| file system | setting | run | how the writer ended | " + " | ".join(columns)
             + " |", "|---|---|---|---|" + "---:|" * len(columns)]
    for (kind, setting, run, ended), counts in rows.items():
        cells = " | ".join(str(counts.get(c, 0)) for c in columns)
        lines.append(f"| {kind} | {setting} | {run} | {ended} | {cells} |")
    return lines + [""]


# Part 12: "file system|mode|writer|count", a row per case.
POWER_COLUMNS = ["states", "acknowledged items checked", "acknowledged items lost",
                 "states that lost items", "opened", "restored", "recovered",
                 "recovered before open", "no file", "refused", "unmountable", "unsound after",
                 "not writable after", "signal", "hang", "log entries", "operations",
                 "seconds in the guest"]


def power_table(entries):
    rows = {}
    for e in entries:
        kind, mode, writer, count = e["what"].split("|")
        rows.setdefault((kind, mode, writer), {})[count] = e["value"]
    columns = [c for c in POWER_COLUMNS if any(c in r for r in rows.values())]
    lines = ["| file system | mode | writer | " + " | ".join(columns) + " |",
             "|---|---|---|" + "---:|" * len(columns)]
    totals = {}
    for (kind, mode, writer), counts in rows.items():
        cells = " | ".join(str(counts.get(c, 0)) for c in columns)
        lines.append(f"| {kind} | {mode} | {writer} | {cells} |")
        total = totals.setdefault((kind, mode), collections.Counter())
        for c in ("states", "states that lost items", "acknowledged items checked",
                  "acknowledged items lost"):
            total[c] += counts.get(c, 0)
    lines += ["", "In all, by file system and mode:", "",
              "| file system | mode | states | states that lost acknowledged items "
              "| acknowledged items lost / checked |", "|---|---|---:|---:|---:|"]
    for (kind, mode), t in totals.items():
        lines.append(f"| {kind} | {mode} | {t['states']} | {t['states that lost items']} "
                     f"| {t['acknowledged items lost']} / {t['acknowledged items checked']} |")
    return lines + [""]


def figure_table(entries):
    """One row per figure, one column per Python, in the order first seen.

    A figure recorded more than once on one Python (a part run by two
    commands, say) keeps its last value.
    """
    pythons = sorted({e["python"] for e in entries}, key=lambda v: tuple(map(int, v.split("."))))
    rows = {}
    for e in entries:
        rows.setdefault(e["what"], {})[e["python"]] = e["value"]
    lines = ["| figure | " + " | ".join(f"Python {v}" for v in pythons) + " |",
             "|---|" + "---|" * len(pythons)]
    for what, values in rows.items():
        cells = " | ".join(str(values.get(v, "")) for v in pythons)
        lines.append(f"| {what} | {cells} |")
    return lines + [""]


def interference_table(entries):
    """One row per case and place: how the call ended, what it said, and
    what the file held afterwards, with the Pythons where they differ."""
    rows = {}
    for e in entries:
        v = e["value"]
        # The message without the path it starts with.
        said = re.sub(r"^/\S*: ", "", v["message"]).split(": '/")[0]
        cells = (v["outcome"], said[:100] + ("..." if len(said) > 100 else ""),
                 ", ".join(v["met"]) or "-", v["state"])
        row = rows.setdefault(tuple(e["what"].split("|")), {"cells": {}, "seconds": 0.0})
        row["cells"].setdefault(cells, []).append(e["python"])
        row["seconds"] = max(row["seconds"], v["seconds"])
    lines = ["| case | where | the call | what it said | the thread met | the file afterwards "
             "| seconds, at most |", "|---|---|---|---|---|---|---:|"]
    for (case, where), row in rows.items():
        outcomes = row["cells"]
        for cells, pythons in outcomes.items():
            tag = f" (Python {', '.join(pythons)})" if len(outcomes) > 1 else ""
            lines.append(f"| {case}{tag} | {where} | " + " | ".join(cells)
                         + f" | {row['seconds']} |")
    return lines + [""]


def planted_table(entries):
    """One row per entry point and planted thing, one column per user and
    folder: what the call did with it."""
    columns = [(user, folder) for user in ("root", "user") for folder in ("0777", "1777")]
    rows = {}
    for e in entries:
        v = e["value"]
        cells = rows.setdefault((v["entry"], v["kind"]), {})
        cells.setdefault((v["user"], v["folder"]), set()).add(v["outcome"])
    lines = ["| entry point | planted | " + " | ".join(f"{u}, {f}" for u, f in columns) + " |",
             "|---|---|" + "---|" * len(columns)]
    for (entry, kind), cells in rows.items():
        lines.append(f"| {entry} | {kind} | "
                     + " | ".join(" / ".join(sorted(cells.get(c, {"-"}))) for c in columns)
                     + " |")
    return lines + [""]


def snapshot_table(entries):
    """One row per file system and run of the snapshot views' stress test."""
    lines = ["| file system | writer | views | torn views | steps back | errors | signals "
             "| writer kills | commits seen | longest writer start, s | seconds |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for e in entries:
        kind, run = e["what"].split("|")
        v = e["value"]
        lines.append(f"| {kind} | {run} | {v['views']:,} | {v['torn']} "
                     f"| {v.get('steps_back', '-')} | {v['errors']} "
                     f"| {v['signals']} | {v['kills']} | {v['commits_seen']:,} "
                     f"| {v['writer_start_seconds']} | {v['seconds']} |")
    return lines + [""]


def old_sections(path):
    """The sections of an earlier report, by part: kept for parts not run now."""
    sections = {}
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return sections
    part = None
    for line in text.splitlines():
        if line.startswith("## "):
            number = line[3:].split(".", 1)[0]
            part = int(number) if number.isdigit() else None
            if part is not None:
                sections[part] = []
        if part is not None:
            sections[part].append(line)
    return sections


def write_tables(report, path, date, commit):
    """The report's tables as data, with the run they come from."""
    with open(path, "w") as f:
        json.dump({"run": {"date": date, "commit": commit}, "tables": tables(report)}, f,
                  indent=1, ensure_ascii=False)
        f.write("\n")


def this_commit():
    """The checkout's commit, as the figures' run: the code they measured."""
    done = subprocess.run(["git", "-c", "safe.directory=*", "rev-parse", "--short", "HEAD"],
                          capture_output=True, text=True,
                          cwd=pathlib.Path(__file__).resolve().parents[1])
    return done.stdout.strip() or "unknown"


def main(source, earlier=None, table_path=None):
    figures = collections.defaultdict(list)
    outcomes = collections.defaultdict(list)
    with open(source) as lines:
        for line in lines:
            entry = json.loads(line)
            if "outcome" in entry:
                outcomes[entry["part"]].append(entry)
            else:
                figures[entry["part"]].append(entry)

    out = ["# Reliability report", "",
           "Written by `tools/devroot tools/reliability`; every figure below "
           "was measured by that run on this machine "
           f"({platform.machine()}, {platform.release()}).", ""]
    kept = old_sections(earlier) if earlier else {}
    reused = [part for part in PARTS if not outcomes.get(part) and part in kept]
    if reused:
        out += ["Parts " + ", ".join(map(str, reused)) + " did not run this time: their "
                "sections are those of the run before.", ""]
    for part, (title, tried) in PARTS.items():
        results = outcomes.get(part, [])
        if not results and part in kept:
            out += kept[part]
            continue
        verdict = ("passed" if results and all(r["outcome"] == "passed" for r in results)
                   else "FAILED" if results else "not run")
        out += [f"## {part}. {title}: {verdict}", "", tried, ""]
        runs = [e for e in figures.get(part, []) if isinstance(e["value"], dict)]
        crash = [e for e in figures.get(part, [])
                 if not isinstance(e["value"], dict) and e["what"].count("|") in (3, 4)]
        others = [e for e in figures.get(part, [])
                  if not isinstance(e["value"], dict) and e["what"].count("|") not in (3, 4)]
        if part == 12:
            out += interference_table(runs)
        elif part == 14:
            out += planted_table(runs)
        elif part == 16:
            out += snapshot_table(runs)
        elif runs:
            out += full_disk_table(runs)
        if crash and part == 13:
            out += power_table(crash)
        elif crash:
            out += crash_table(crash)
        if others:
            out += figure_table(others)
        for r in results:
            out.append(f"- `{r['command']}`: {r['outcome']} in {r['seconds']} s")
        out.append("")
    sys.stdout.write("\n".join(out))
    if table_path:
        write_tables("\n".join(out), table_path,
                     datetime.datetime.now(datetime.timezone.utc).date().isoformat(),
                     this_commit())


if __name__ == "__main__":
    if sys.argv[1:2] == ["--tables"]:
        report, path, date, commit = sys.argv[2:6]
        with open(report) as f:
            write_tables(f.read(), path, date, commit)
    else:
        main(*sys.argv[1:4])
