// What the units of crash tolerance share: the handle lent to a sync() and
// the thread state released meanwhile (native_lease.cpp), what an
// interrupted sync() says it left, a call's (db, even, odd) and the first
// step of either kind (native_reflink.cpp), and the reads, writes and copies
// of a file's content (native_copy_content.cpp) that the rewrite of an aged
// file and the snapshots by copy (native_copy.cpp) are made of.  Private to
// the companion.

#ifndef BRIMBAL_NATIVE_TOLERANCE_H
#define BRIMBAL_NATIVE_TOLERANCE_H

#include "native.h"

#include <cerrno>
#include <cstddef>

#include <sys/types.h>

namespace brimbal::native {

// ---------------------------------------------------------------------------
// The handle lent to a sync() (see native.h)

// One per lent handle, on the stack of the thread that has it.
struct lease_node {
    const database_object *db;
    unsigned long owner;  // the thread that has it
    lease_node *next;
};

// Lends the handle of an open database object to a long sync() for the
// guard's lifetime.  Made and destroyed with the thread state held, in
// the object's section; the caller has waited for the handle first.
class handle_lease {
public:
    explicit handle_lease(database_object *self) noexcept;
    handle_lease(const handle_lease &) = delete;
    handle_lease &operator=(const handle_lease &) = delete;
    ~handle_lease();

private:
    database_object *self_;
    GDBM_FILE handle_;
    lease_node node_;
};

// The thread state released for the guard's lifetime, and taken back
// between two chunks of the work to let signal handlers run, so that a
// Ctrl-C lands within a chunk's time.
class released_thread {
public:
    released_thread() noexcept : saved_(PyEval_SaveThread()) {}
    released_thread(const released_thread &) = delete;
    released_thread &operator=(const released_thread &) = delete;
    ~released_thread() { attach(); }

    // Between two chunks: true to go on, the thread state released again;
    // false with the handler's exception set, the thread state held from
    // then on (the caller stops and returns).
    bool check_signals() noexcept
    {
        if (saved_ == nullptr) {
            return false;
        }
        attach();
        if (PyErr_CheckSignals() < 0) {
            interrupted = true;
            return false;
        }
        saved_ = PyEval_SaveThread();
        return true;
    }

    // `work()`, with the thread state held (an allocation of an object).
    template <typename Work>
    auto held(Work work) noexcept
    {
        attach();
        auto result = work();
        saved_ = PyEval_SaveThread();
        return result;
    }

    // The thread state taken back before the guard ends.
    void attach() noexcept
    {
        if (saved_ != nullptr) {
            int saved = errno;
            PyEval_RestoreThread(saved_);
            saved_ = nullptr;
            errno = saved;
        }
    }

    bool interrupted = false;  // whether a signal handler's exception ended the work

private:
    PyThreadState *saved_;
};

// Between two chunks of work that may run with the thread state released
// (`pause` non-null): false where a signal handler raised, with errno EINTR.
inline bool go_on(released_thread *pause) noexcept
{
    if (pause == nullptr || pause->check_signals()) {
        return true;
    }
    errno = EINTR;
    return false;
}

// Adds `note` to the exception being raised (a signal handler's), which
// then says what the interrupted call left.
void note_on_raised(const char *note) noexcept;

// gdbm_sync() with the thread state released; sets errno.
int sync_released(GDBM_FILE handle) noexcept;

// What an interrupted call says that it left, in its note.
constexpr char commit_not_made[] =
    "sync() stopped before its commit point: the file's last commit stands";
constexpr char commit_made[] = "sync() was interrupted after its commit point was made";
constexpr char flush_made[] =
    "sync() was interrupted after its flush (with reflink snapshots, its commit point) was made";

// ---------------------------------------------------------------------------
// The calls that begin crash tolerance

// A call's database object and the names of its two snapshots, as bytes.
struct snapshot_arguments {
    PyObject *db = nullptr;  // borrowed from the call's arguments
    owned_ref even, odd;
    int folder = -1;         // their folder's descriptor, for the calls that take it
    int clone = 0;           // whether snapshots are reflink clones, for those calls
    const char *even_path() const noexcept { return PyBytes_AS_STRING(even.get()); }
    const char *odd_path() const noexcept { return PyBytes_AS_STRING(odd.get()); }
};

// Parses a call's (db, even, odd) with `format` and runs `work` on the open
// database object in its critical section, taken once here for every path.
PyObject *with_snapshot_arguments(PyObject *module, PyObject *args, const char *format,
                                  PyObject *(*work)(PyObject *, database_object *,
                                                    const snapshot_arguments &) noexcept) noexcept;

// Converts the file of `handle` to numsync and flushes it, the step that a
// sync() then commits.  False with the error raised.
bool convert_to_numsync(PyObject *module, GDBM_FILE handle) noexcept;

// The first step of crash tolerance of either kind: the map turned off (the
// snapshots share or copy the file's blocks, so a write through the map
// could meet a full disk), and the file's format, which says whether it must
// be converted to numsync.  Returns false with an exception set.
bool begin_crash_tolerance(PyObject *module, GDBM_FILE handle, int &format) noexcept;

// Has GDBM close its own descriptors of the snapshots and keep none, so
// that no later sync or gdbm_close() takes a snapshot; false where GDBM
// refuses that (a file that needs recovery), nothing changed.  errno and
// GDBM's error are left as they were.
bool drop_gdbm_snapshots(GDBM_FILE handle) noexcept;

// ---------------------------------------------------------------------------
// A file's content, read, written and copied

// Reads `size` bytes of `fd` at `offset` into `buffer`.  Sets errno.
bool read_exactly(int fd, char *buffer, size_t size, off_t offset) noexcept;

// Writes `size` bytes of `buffer` to `fd` at `offset`.  Sets errno.
bool write_exactly(int fd, const char *buffer, size_t size, off_t offset) noexcept;

// The unit of the reads and writes of a file's content (a snapshot by
// copy, the file written out anew), and of the comparison that brings a
// snapshot up to date: a whole number of blocks.
constexpr size_t copy_chunk = 1 << 20;
constexpr size_t copy_block = 4096;

// After `length` bytes written at `start` of `fd`: their write-out begun,
// and that of the `before` bytes written just ahead of them waited for, so
// that the flush that ends the work finds little left and neither it nor a
// signal waits for the whole file to reach the disk.
void flush_behind(int fd, off_t start, off_t length, off_t before) noexcept;

// What a pair of snapshots by copy knows between two snapshots, kept in a
// bytearray that the caller holds for the pair's life and passes to every
// snapshot, under the database's section.  Its first byte names the
// snapshot that the next one goes into (1 even, 2 odd, 0 none known); for
// that snapshot, each byte after it tells whether the file's block of that
// number differs between the named snapshot's content and the other's.
// A snapshot that fails leaves it knowing nothing.
constexpr char history_unknown = 0, history_even = 1, history_odd = 2;

// Puts the content of the file open as `fd` into `target`, given the
// complete snapshot `old` (if `old_complete`) and the pair's history
// (nullptr: none kept).  With a history and a complete snapshot that can be
// read, only the blocks in which the target differs from the file are
// written, and `learnt` is set: the history's blocks then tell what the
// next snapshot, into `old`, must write.  Else the file is copied whole.
// The history's first byte is left at history_unknown.  Sets errno.
bool copy_into_snapshot(int fd, int target, int old, bool old_complete, PyObject *history,
                        char target_id, bool &learnt, released_thread *pause) noexcept;

}  // namespace brimbal::native

#endif
