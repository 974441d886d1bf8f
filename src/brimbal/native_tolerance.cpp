// brimbal._native: crash tolerance, by GDBM's reflink snapshots or by copies
// of the file that take GDBM's steps in GDBM's order.
//
//     _native.failure_atomic(db, even, odd);  _native.park_snapshots(db, even, odd)
//     _native.latest_snapshot(even, odd) -> latest_snapshot_result
//     _native.sync(db)                      # gdbm_sync(), the thread state released
//     _native.extent_count(db);  _native.keep_contiguous(db) -> bool
//     _native.copy_tolerant(db, even, odd) -> copy_tolerant_result
//     _native.copy_snapshot(db, folder_fd, even, odd, even_fd, odd_fd, sync, history, left)
//     _native.close_snapshots(db, even_fd, odd_fd)
//     _native.let_go(db)                 # a forked process's close

#include "native.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimbal::native {
namespace {

// ---------------------------------------------------------------------------
// The handle lent to a sync() (see native.h)

// One per lent handle, on the stack of the thread that has it.
struct lease_node {
    const database_object *db;
    unsigned long owner;  // the thread that has it
    lease_node *next;
};

// The lent handles of the process, few at any time: every interpreter's
// objects are here, told apart by their address.  The lock is held for a
// look or a change of the list alone, never while waiting for anything
// else.
pthread_mutex_t lease_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t lease_returned = PTHREAD_COND_INITIALIZER;
lease_node *leases = nullptr;

// The lease of `db`, or null.  Called with lease_lock held.
lease_node *find_lease(const database_object *db) noexcept
{
    lease_node *lease = leases;
    while (lease != nullptr && lease->db != db) {
        lease = lease->next;
    }
    return lease;
}

// How long a waiter sleeps between two looks for a signal: a Ctrl-C of the
// main thread, waiting for another thread's sync(), lands that soon.
constexpr long wait_slice_ns = 10'000'000;

// Lends the handle of an open database object to a long sync() for the
// guard's lifetime.  Made and destroyed with the thread state held, in
// the object's section; the caller has waited for the handle first.
class handle_lease {
public:
    explicit handle_lease(database_object *self) noexcept
        : self_(self), handle_(self->handle), node_{self, PyThread_get_thread_ident(), nullptr}
    {
        pthread_mutex_lock(&lease_lock);
        node_.next = leases;
        leases = &node_;
        pthread_mutex_unlock(&lease_lock);
        self->handle = nullptr;
    }
    handle_lease(const handle_lease &) = delete;
    handle_lease &operator=(const handle_lease &) = delete;
    ~handle_lease()
    {
        self_->handle = handle_;
        pthread_mutex_lock(&lease_lock);
        lease_node **link = &leases;
        while (*link != &node_) {
            link = &(*link)->next;
        }
        *link = node_.next;
        pthread_cond_broadcast(&lease_returned);
        pthread_mutex_unlock(&lease_lock);
    }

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
bool go_on(released_thread *pause) noexcept
{
    if (pause == nullptr || pause->check_signals()) {
        return true;
    }
    errno = EINTR;
    return false;
}

// Adds `note` to the exception being raised (a signal handler's), which
// then says what the interrupted call left.
void note_on_raised(const char *note) noexcept
{
    PyObject *raised = PyErr_GetRaisedException();
    owned_ref done(PyObject_CallMethod(raised, "add_note", "s", note));
    if (!done) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(raised);
}

// gdbm_sync() with the thread state released; sets errno.
int sync_released(GDBM_FILE handle) noexcept
{
    int synced, saved;
    Py_BEGIN_ALLOW_THREADS
    errno = 0;
    synced = gdbm_sync(handle);
    saved = errno;
    Py_END_ALLOW_THREADS
    errno = saved;
    return synced;
}

constexpr char commit_not_made[] =
    "sync() stopped before its commit point: the file's last commit stands";
constexpr char commit_made[] = "sync() was interrupted after its commit point was made";
constexpr char flush_made[] =
    "sync() was interrupted after its flush (with reflink snapshots, its commit point) was made";

// A call's database object and the names of its two snapshots, as bytes.
struct snapshot_arguments {
    PyObject *db = nullptr;  // borrowed from the call's arguments
    owned_ref even, odd;
    int folder = -1;         // their folder's descriptor, for the calls that take it
    const char *even_path() const noexcept { return PyBytes_AS_STRING(even.get()); }
    const char *odd_path() const noexcept { return PyBytes_AS_STRING(odd.get()); }
};

// Parses (db, even, odd) with `format`, "OO&O&:" and the call's name, so
// that a refusal names the call.  False with the parser's exception set.
bool parse_snapshot_arguments(PyObject *args, const char *format, snapshot_arguments &out) noexcept
{
    PyObject *even = nullptr, *odd = nullptr;
    if (!PyArg_ParseTuple(args, format, &out.db, PyUnicode_FSConverter, &even,
                          PyUnicode_FSConverter, &odd, &out.folder)) {
        Py_XDECREF(even);
        return false;
    }
    out.even.reset(even);
    out.odd.reset(odd);
    return true;
}

// Parses a call's (db, even, odd) with `format` and runs `work` on the open
// database object in its critical section, taken once here for every path.
PyObject *with_snapshot_arguments(PyObject *module, PyObject *args, const char *format,
                                  PyObject *(*work)(PyObject *, database_object *,
                                                    const snapshot_arguments &) noexcept) noexcept
{
    snapshot_arguments given;
    if (!parse_snapshot_arguments(args, format, given)) {
        return nullptr;
    }
    critical_section section(given.db);
    database_object *self = open_database(module, given.db);
    return self != nullptr ? work(module, self, given) : nullptr;
}

// Converts the file of `handle` to numsync and flushes it, the step that a
// sync() then commits.  False with the error raised.
bool convert_to_numsync(PyObject *module, GDBM_FILE handle) noexcept
{
    errno = 0;
    if (gdbm_convert(handle, GDBM_NUMSYNC) < 0) {
        raise_gdbm_error(module, "gdbm_convert() error");
        return false;
    }
    errno = 0;
    if (gdbm_sync(handle) < 0) {
        raise_gdbm_error(module, "gdbm_sync() error");
        return false;
    }
    return true;
}


// The first step of crash tolerance of either kind: the map turned off (the
// snapshots share or copy the file's blocks, so a write through the map
// could meet a full disk), and the file's format, which says whether it must
// be converted to numsync.  Returns false with an exception set.
bool begin_crash_tolerance(PyObject *module, GDBM_FILE handle, int &format) noexcept
{
    errno = 0;
    if (set_option(handle, GDBM_SETMMAP, 0) < 0
        || get_option(handle, GDBM_GETDBFORMAT, format) < 0) {
        raise_gdbm_error(module, "gdbm_setopt() error");
        return false;
    }
    return true;
}

// Raises the error that GDBM recorded when it found the file damaged, and

PyDoc_STRVAR(native_failure_atomic__doc__,
"failure_atomic($module, db, even, odd, /)\n"
"--\n"
"\n"
"Make every sync() of db a commit point, with GDBM's two reflink snapshots\n"
"even and odd (which must not exist), in the numsync format.\n"
"\n"
"The first snapshot is taken before a file of the standard format is\n"
"converted, so that a crash during the conversion leaves the file as it\n"
"was; a sync() then commits the converted file.  The map is turned off:\n"
"the snapshots share the file's blocks, so a write through it could meet\n"
"a full disk.");

PyObject *failure_atomic_lock_held(PyObject *module, database_object *self,
                                   const snapshot_arguments &given) noexcept
{
    GDBM_FILE handle = self->handle;
    int format = 0;
    if (!begin_crash_tolerance(module, handle, format)) {
        return nullptr;
    }
    errno = 0;
    if (gdbm_failure_atomic(handle, given.even_path(),
                            given.odd_path()) < 0) {
        raise_gdbm_error(module, "gdbm_failure_atomic() error");
        return nullptr;
    }
    if (format != GDBM_NUMSYNC && !convert_to_numsync(module, handle)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *native_failure_atomic(PyObject *module, PyObject *args) noexcept
{
    return with_snapshot_arguments(module, args, "OO&O&:failure_atomic", failure_atomic_lock_held);
}

// Has GDBM close its own descriptors of the snapshots and keep none, so
// that no later sync or gdbm_close() takes a snapshot: a
// gdbm_failure_atomic() starts over by closing them, and cannot open its
// new names (nothing is made under /dev/null).  GDBM refuses it where the
// file needs recovery: false then, nothing changed.  errno and GDBM's
// error are left as they were.
bool drop_gdbm_snapshots(GDBM_FILE handle) noexcept
{
    if (gdbm_needs_recovery(handle)) {
        return false;
    }
    int saved_errno = errno;
    int saved_code = gdbm_errno;
    (void)gdbm_failure_atomic(handle, "/dev/null/even", "/dev/null/odd");
    gdbm_clear_error(handle);
    errno = saved_errno;
    gdbm_errno = saved_code;
    return true;
}

PyDoc_STRVAR(native_park_snapshots__doc__,
"park_snapshots($module, db, even, odd, /)\n"
"--\n"
"\n"
"Point the descriptors that GDBM holds of db's snapshots even and odd at a\n"
"pipe, so that the snapshot gdbm_close() takes fails and both files stay\n"
"as they are.");

// gdbm_close() snapshots the file without asking whether it is sound; after
// a failed write that could put a damaged file in place of the last good
// snapshot.  Where the file needs no recovery, GDBM closes its descriptors
// of the snapshots (drop_gdbm_snapshots()).  Where it does, GDBM refuses
// that, and keeps the snapshots open for writing by descriptor, so those
// are found among the process's and replaced: fchmod() of a pipe changes
// nothing on disk, and its fsync() fails, which ends the snapshot before
// the clone.  The object is only checked open: GDBM's snapshots are
// its own while it is.
PyObject *park_snapshots_lock_held(PyObject *module, database_object *self,
                                   const snapshot_arguments &given) noexcept
{
    // A file that needs no recovery: GDBM lets go of the descriptors itself.
    if (drop_gdbm_snapshots(self->handle)) {
        Py_RETURN_NONE;
    }
    struct stat snapshots[2];
    bool present[2] = {stat(given.even_path(), &snapshots[0]) == 0,
                       stat(given.odd_path(), &snapshots[1]) == 0};
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return PyErr_SetFromErrno(error_of(module));
    }
    DIR *listing = opendir("/proc/self/fd");
    if (listing == nullptr) {
        int saved = errno;
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        errno = saved;
        return PyErr_SetFromErrnoWithFilename(error_of(module), "/proc/self/fd");
    }
    int listing_fd = dirfd(listing);
    int failure = 0;
    while (struct dirent *entry = readdir(listing)) {
        char *end;
        long fd = std::strtol(entry->d_name, &end, 10);
        struct stat st;
        if (*end != '\0' || end == entry->d_name || fd == listing_fd
            || fstat(static_cast<int>(fd), &st) != 0) {
            continue;
        }
        int access = fcntl(static_cast<int>(fd), F_GETFL);
        if (access < 0 || (access & O_ACCMODE) != O_WRONLY) {
            continue;
        }
        for (int i = 0; i < 2; i++) {
            if (present[i] && st.st_dev == snapshots[i].st_dev
                && st.st_ino == snapshots[i].st_ino
                && dup3(pipe_fds[0], static_cast<int>(fd), O_CLOEXEC) < 0) {
                failure = errno;
            }
        }
    }
    closedir(listing);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    if (failure != 0) {
        errno = failure;
        return PyErr_SetFromErrno(error_of(module));
    }
    Py_RETURN_NONE;
}

PyObject *native_park_snapshots(PyObject *module, PyObject *args) noexcept
{
    return with_snapshot_arguments(module, args, "OO&O&:park_snapshots", park_snapshots_lock_held);
}

PyDoc_STRVAR(native_latest_snapshot__doc__,
"latest_snapshot($module, even, odd, /)\n"
"--\n"
"\n"
"GDBM's choice between two snapshots, a latest_snapshot_result: status,\n"
"one of the SNAPSHOT_ constants; which, 0 for even, 1 for odd or -1; and\n"
"code, the system's error for SNAPSHOT_ERR.");

PyObject *native_latest_snapshot(PyObject *module, PyObject *args) noexcept
{
    PyObject *even_name = nullptr, *odd_name = nullptr;
    if (!PyArg_ParseTuple(args, "O&O&:latest_snapshot", PyUnicode_FSConverter, &even_name,
                          PyUnicode_FSConverter, &odd_name)) {
        Py_XDECREF(even_name);
        return nullptr;
    }
    owned_ref even(even_name), odd(odd_name);
    const char *even_path = PyBytes_AS_STRING(even.get());
    const char *odd_path = PyBytes_AS_STRING(odd.get());
    const char *chosen = nullptr;
    int status, saved_errno;
    Py_BEGIN_ALLOW_THREADS
    errno = 0;
    status = gdbm_latest_snapshot(even_path, odd_path, &chosen);
    saved_errno = errno;
    Py_END_ALLOW_THREADS
    int which = -1;
    if (status == GDBM_SNAPSHOT_OK) {
        which = chosen == even_path ? 0 : 1;
    }
    return new_record(state_of_module(module)->latest_snapshot_type,
                      Py_BuildValue("iii", status, which,
                                    status == GDBM_SNAPSHOT_ERR ? saved_errno : 0));
}

PyDoc_STRVAR(native_extent_count__doc__,
"extent_count($module, db, /)\n"
"--\n"
"\n"
"How many extents the file system keeps db's file in, or None where it\n"
"cannot tell (no FIEMAP).");

// Runs `step(done)`, one pread() or pwrite() of what is left once `done`
// bytes are through, until all `size` are; an early end (0) is EIO.
// Sets errno.
template <typename Step>
bool transfer_exactly(size_t size, Step step) noexcept
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = step(done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads `size` bytes of `fd` at `offset` into `buffer`.  Sets errno.
bool read_exactly(int fd, char *buffer, size_t size, off_t offset) noexcept
{
    return transfer_exactly(size, [&](size_t done) noexcept {
        return pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
    });
}

// Writes `size` bytes of `buffer` to `fd` at `offset`.  Sets errno.
bool write_exactly(int fd, const char *buffer, size_t size, off_t offset) noexcept
{
    return transfer_exactly(size, [&](size_t done) noexcept {
        return pwrite(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
    });
}

// The unit of the reads and writes of a file's content (a snapshot by
// copy, the file written out anew), and of the comparison that brings a
// snapshot up to date: a whole number of blocks.
constexpr size_t copy_chunk = 1 << 20;
constexpr size_t copy_block = 4096;
// The most that one call of copy_file_range() copies, between two looks for
// a signal.
constexpr size_t copy_span = 8 << 20;

// After `length` bytes written at `start` of `fd`: their write-out begun,
// and that of the `before` bytes written just ahead of them waited for, so
// that the flush that ends the work finds little left and neither it nor a
// signal waits for the whole file to reach the disk.
void flush_behind(int fd, off_t start, off_t length, off_t before) noexcept
{
#ifdef __linux__
    (void)sync_file_range(fd, start, length, SYNC_FILE_RANGE_WRITE);
    if (before > 0 && start >= before) {
        (void)sync_file_range(fd, start - before, before,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE
                                  | SYNC_FILE_RANGE_WAIT_AFTER);
    }
#else
    (void)fd, (void)start, (void)length, (void)before;
#endif
}

#ifdef __linux__
// How many extents the file open as `fd` is kept in, in `count`, with the
// file's status in `st`.  Returns 0, or the system's error (EOPNOTSUPP or
// ENOTTY where FIEMAP is not offered).  FIEMAP walks every extent (some
// milliseconds for thousands): the caller has the handle lent, so that no
// close() of another thread gives GDBM's descriptor back meanwhile, and
// the thread state released.
int count_extents(int fd, struct stat &st, unsigned &count) noexcept
{
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    struct fiemap map;
    std::memset(&map, 0, sizeof map);
    map.fm_length = FIEMAP_MAX_OFFSET;
    // With no room for extents, FIEMAP only counts them.
    map.fm_extent_count = 0;
    if (ioctl(fd, FS_IOC_FIEMAP, &map) != 0) {
        return errno;
    }
    count = map.fm_mapped_extents;
    return 0;
}

// Whether count_extents() failed only because the file system cannot tell.
constexpr bool cannot_tell(int failure) noexcept
{
    return failure == EOPNOTSUPP || failure == ENOTTY;
}
#endif

// Every snapshot shares the file's blocks, so each later write moves a block
// of the file elsewhere, and cloning costs per extent: the count tells how
// far a crash-tolerant file has drifted from one that reorganize() writes
// out anew.
PyObject *native_extent_count(PyObject *module, PyObject *op) noexcept
{
    critical_section section(op);
    database_object *self = open_database(module, op);
    if (self == nullptr) {
        return nullptr;
    }
#ifdef __linux__
    int fd = gdbm_fdesc(self->handle);
    struct stat st;
    unsigned count = 0;
    int failure;
    {
        handle_lease lease(self);
        Py_BEGIN_ALLOW_THREADS
        failure = count_extents(fd, st, count);
        Py_END_ALLOW_THREADS
    }
    if (failure == 0) {
        return PyLong_FromUnsignedLong(count);
    }
    if (!cannot_tell(failure)) {
        errno = failure;
        return PyErr_SetFromErrno(error_of(module));
    }
#endif
    Py_RETURN_NONE;
}

// The file's extents past which keep_contiguous() writes it out anew: a few
// for every 256 KiB, so that a reflink snapshot, which costs per extent,
// stays within a few times that of a file just written.
constexpr unsigned long long extents_allowed(off_t size) noexcept
{
    return 64 + static_cast<unsigned long long>(size) / (256 << 10);
}

PyDoc_STRVAR(native_keep_contiguous__doc__,
"keep_contiguous($module, db, /)\n"
"--\n"
"\n"
"Write db's file out anew, the same bytes over themselves, where it has\n"
"drifted into more extents than its size allows; True if it was.  For a\n"
"file with reflink snapshots, just after a commit: every block is then\n"
"shared with the snapshot, so each write gives it a new one, and the\n"
"file system lays the whole file out afresh.  The file keeps its inode\n"
"and its content at every moment, so that GDBM's open handle and a crash\n"
"meanwhile see the file as committed.  Where the file system has no room\n"
"for the new blocks it stops and returns False, the file as it was; any\n"
"other failure raises error.");

#ifdef __linux__
// The rewrite of keep_contiguous(), the handle lent and the thread state
// released (`pause`): 1 for a file written out anew, 0 where the file
// system had no room (the file as it was), -1 with errno set (EINTR where
// a signal handler raised).  No other thread writes between a read and
// its write back: each one waits for the handle.
int rewrite_in_place(int fd, off_t size, released_thread &pause) noexcept
{
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[copy_chunk]);
    if (!buffer) {
        errno = ENOMEM;
        return -1;
    }
    for (off_t start = 0; start < size; start += static_cast<off_t>(copy_chunk)) {
        size_t length = static_cast<size_t>(size - start) < copy_chunk
                            ? static_cast<size_t>(size - start)
                            : copy_chunk;
        if (!read_exactly(fd, buffer.get(), length, start)) {
            return -1;
        }
        if (!write_exactly(fd, buffer.get(), length, start)) {
            // What was written is the same bytes: the file is unchanged.
            return errno == ENOSPC || errno == EDQUOT ? 0 : -1;
        }
        flush_behind(fd, start, static_cast<off_t>(length), static_cast<off_t>(copy_chunk));
        if (!go_on(&pause)) {
            return -1;
        }
    }
    return fdatasync(fd) == 0 ? 1 : -1;
}
#endif

PyObject *native_keep_contiguous(PyObject *module, PyObject *op) noexcept
{
    critical_section section(op);
    database_object *self = open_database(module, op);
    if (self == nullptr) {
        return nullptr;
    }
#ifdef __linux__
    int fd = gdbm_fdesc(self->handle);
    struct stat st;
    unsigned count = 0;
    int failure, rewritten = 0;
    bool interrupted;
    {
        handle_lease lease(self);
        released_thread pause;
        failure = count_extents(fd, st, count);
        if (failure == 0 && count > extents_allowed(st.st_size)) {
            rewritten = rewrite_in_place(fd, st.st_size, pause);
        }
        interrupted = pause.interrupted;
        pause.attach();
    }
    if (cannot_tell(failure) || (failure == 0 && count <= extents_allowed(st.st_size))) {
        Py_RETURN_FALSE;
    }
    if (failure != 0) {
        errno = failure;
        return PyErr_SetFromErrno(error_of(module));
    }
    if (interrupted) {
        // The bytes written were the same: the commit stands as it was.
        note_on_raised(commit_made);
        return nullptr;
    }
    if (rewritten < 0) {
        return PyErr_SetFromErrno(error_of(module));
    }
    return PyBool_FromLong(rewritten);
#else
    Py_RETURN_FALSE;
#endif
}

// --- Snapshots by copy, where the file system makes no reflink copies.
// The same protocol as GDBM's own (see gdbm_failure_atomic()), each snapshot
// made by copying the whole file, so that gdbm_latest_snapshot() and
// restore() treat these snapshots as GDBM's.

// Copies the whole of `from` over `to` from its start, then cuts `to` to the
// same length.  copy_file_range() where the kernel offers it between the two,
// else reads and writes.  Overwriting in place needs no new room on most
// file systems but for growth.  Sets errno.
bool copy_whole_file(int from, int to, released_thread *pause = nullptr) noexcept
{
    struct stat st;
    if (fstat(from, &st) != 0) {
        return false;
    }
    const off_t size = st.st_size;
    off_t done = 0;
    bool in_kernel = true;
    std::unique_ptr<char[]> buffer;
    while (done < size) {
        size_t wanted = static_cast<size_t>(size - done) < copy_chunk
                            ? static_cast<size_t>(size - done)
                            : copy_chunk;
        if (in_kernel) {
            loff_t in = done, out = done;
            size_t span = static_cast<size_t>(size - done) < copy_span
                              ? static_cast<size_t>(size - done)
                              : copy_span;
            ssize_t n = copy_file_range(from, &in, to, &out, span, 0);
            if (n > 0) {
                flush_behind(to, done, n, static_cast<off_t>(copy_span));
                done += n;
                if (!go_on(pause)) {
                    return false;
                }
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS
                && errno != EOPNOTSUPP && errno != ETXTBSY) {
                return false;
            }
            // Not offered here (or an early end, which a read tells apart).
            in_kernel = false;
        }
        if (!buffer) {
            buffer.reset(new (std::nothrow) char[copy_chunk]);
            if (!buffer) {
                errno = ENOMEM;
                return false;
            }
        }
        if (!read_exactly(from, buffer.get(), wanted, done)
            || !write_exactly(to, buffer.get(), wanted, done)) {
            return false;
        }
        flush_behind(to, done, static_cast<off_t>(wanted), static_cast<off_t>(copy_chunk));
        done += static_cast<off_t>(wanted);
        if (!go_on(pause)) {
            return false;
        }
    }
    return ftruncate(to, size) == 0;
}

// What a pair of snapshots by copy knows between two snapshots, kept in a
// bytearray that the caller holds for the pair's life and passes to every
// snapshot, under the database's section.  Its first byte names the
// snapshot that the next one goes into (1 even, 2 odd, 0 none known); for
// that snapshot, each byte after it tells whether the file's block of that
// number differs between the named snapshot's content and the other's.
// A snapshot that fails leaves it knowing nothing.
constexpr char history_unknown = 0, history_even = 1, history_odd = 2;

// A descriptor open for reading on the complete snapshot open as `written`
// (for writing only), reopened through /proc so that no name is looked up
// in the folder, and checked to be the same file.  -1 where it cannot be.
int reopen_for_reading(int written) noexcept
{
    char name[32];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", written);
    int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    struct stat reopened, st;
    if (fstat(fd, &reopened) != 0 || fstat(written, &st) != 0 || !S_ISREG(reopened.st_mode)
        || reopened.st_dev != st.st_dev || reopened.st_ino != st.st_ino) {
        close(fd);
        return -1;
    }
    return fd;
}

// Brings `target` up to the content of `from` and cuts it to its length,
// comparing `from` block by block, byte for byte, with `reference` (the
// complete snapshot, open for reading).  A block is written where it
// differs from the reference, where `changes` says that the target differs
// from the reference (when `known`), and everywhere when not `known`.  On
// return `changes` tells, for every block of `from`, whether the reference
// differs from it: what the reference lacks to be brought up to `from` at
// the next snapshot.  `changes` has a byte for every block of `from`.
// Sets errno.
bool update_snapshot(int from, int target, int reference, bool known,
                     unsigned char *changes, off_t size, released_thread *pause) noexcept
{
    struct stat st;
    if (fstat(reference, &st) != 0) {
        return false;
    }
    const off_t reference_size = st.st_size;
    std::unique_ptr<char[]> file(new (std::nothrow) char[copy_chunk]);
    std::unique_ptr<char[]> old(new (std::nothrow) char[copy_chunk]);
    if (!file || !old) {
        errno = ENOMEM;
        return false;
    }
    for (off_t start = 0; start < size; start += static_cast<off_t>(copy_chunk)) {
        size_t length = static_cast<size_t>(size - start) < copy_chunk
                            ? static_cast<size_t>(size - start)
                            : copy_chunk;
        size_t compared = 0;
        if (reference_size > start) {
            compared = static_cast<size_t>(reference_size - start) < length
                           ? static_cast<size_t>(reference_size - start)
                           : length;
        }
        if (!read_exactly(from, file.get(), length, start)
            || !read_exactly(reference, old.get(), compared, start)) {
            return false;
        }
        // Runs of blocks to write, each written whole once it ends.
        size_t run = 0, run_length = 0;
        for (size_t at = 0; at < length; at += copy_block) {
            size_t block = length - at < copy_block ? length - at : copy_block;
            // A block that the reference ends inside or before differs.
            bool differs = at + block > compared
                           || std::memcmp(file.get() + at, old.get() + at, block) != 0;
            unsigned char &change = changes[(start + static_cast<off_t>(at)) / copy_block];
            bool write = differs || !known || change != 0;
            change = differs;
            if (write) {
                if (run_length == 0) {
                    run = at;
                }
                run_length += block;
            }
            if (run_length != 0 && (!write || at + block == length)) {
                if (!write_exactly(target, file.get() + run, run_length,
                                   start + static_cast<off_t>(run))) {
                    return false;
                }
                run_length = 0;
            }
        }
        if (!go_on(pause)) {
            return false;
        }
    }
    return ftruncate(target, size) == 0;
}

// Puts the content of the file open as `fd` into `target`, given the
// complete snapshot `old` (if `old_complete`) and the pair's history
// (nullptr: none kept).  With a history and a complete snapshot that can be
// read, only the blocks in which the target differs from the file are
// written, and `learnt` is set: the history's blocks then tell what the
// next snapshot, into `old`, must write.  Else the file is copied whole.
// The history's first byte is left at history_unknown.  Sets errno.
bool copy_into_snapshot(int fd, int target, int old, bool old_complete, PyObject *history,
                        char target_id, bool &learnt, released_thread *pause) noexcept
{
    learnt = false;
    if (history == nullptr) {
        return copy_whole_file(fd, target, pause);
    }
    char *state = PyByteArray_AS_STRING(history);
    const bool known = state[0] == target_id;
    state[0] = history_unknown;
    int reference = old_complete ? reopen_for_reading(old) : -1;
    struct stat st;
    if (reference < 0 || fstat(fd, &st) != 0) {
        if (reference >= 0) {
            close(reference);
        }
        return copy_whole_file(fd, target, pause);
    }
    const off_t size = st.st_size;
    const Py_ssize_t before = PyByteArray_GET_SIZE(history);
    const Py_ssize_t blocks = static_cast<Py_ssize_t>((size + copy_block - 1) / copy_block);
    auto resize = [&]() noexcept {
        if (PyByteArray_Resize(history, 1 + blocks) == 0) {
            return true;
        }
        PyErr_Clear();
        return false;
    };
    if (!(pause != nullptr ? pause->held(resize) : resize())) {
        // Nothing learnt: the file is copied whole.
        close(reference);
        return copy_whole_file(fd, target, pause);
    }
    auto *changes = reinterpret_cast<unsigned char *>(PyByteArray_AS_STRING(history)) + 1;
    // Blocks past the last size: the reference ends before them.
    if (1 + blocks > before) {
        std::memset(changes + (before - 1), 1, static_cast<size_t>(1 + blocks - before));
    }
    bool done = update_snapshot(fd, target, reference, known, changes, size, pause);
    int saved = errno;
    close(reference);
    errno = saved;
    learnt = done;
    return done;
}

// What a writer left of each of its two snapshots by copy, as the fstat of
// its descriptor gave it after the writer's last change of the file: kept
// in a bytearray that the caller holds for the pair's life (made by
// copy_tolerant(), passed to every copy_snapshot(), read and changed under
// the database's section).  A snapshot is trusted to hold what the writer
// put in it only while its descriptor shows the same inode, size, times and
// mode, with one link.  The change time is the proof that nothing touched
// it: every write, truncation, chmod, link, rename and unlink sets it, no
// user can set it back, and since the writer's own fstat came after its
// last change, the kernel gives the next change a time of its own even
// within the same clock tick (Linux's fine-grained timestamps, 6.13 on).
struct snapshot_left {
    unsigned long long device, inode;
    long long size, mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
    unsigned long long mode;
};

struct pair_left {
    snapshot_left snapshot[2];
};

snapshot_left left_from(const struct stat &st) noexcept
{
    return {.device = static_cast<unsigned long long>(st.st_dev),
            .inode = static_cast<unsigned long long>(st.st_ino),
            .size = static_cast<long long>(st.st_size),
            .mtime_sec = static_cast<long long>(st.st_mtim.tv_sec),
            .mtime_nsec = static_cast<long long>(st.st_mtim.tv_nsec),
            .ctime_sec = static_cast<long long>(st.st_ctim.tv_sec),
            .ctime_nsec = static_cast<long long>(st.st_ctim.tv_nsec),
            .mode = static_cast<unsigned long long>(st.st_mode)};
}

// Whether the file of `st` is the one the writer left as `left`, untouched.
bool is_as_left(const struct stat &st, const snapshot_left &left) noexcept
{
    snapshot_left now = left_from(st);
    return st.st_nlink == 1 && now.device == left.device && now.inode == left.inode
           && now.size == left.size && now.mtime_sec == left.mtime_sec
           && now.mtime_nsec == left.mtime_nsec && now.ctime_sec == left.ctime_sec
           && now.ctime_nsec == left.ctime_nsec && now.mode == left.mode;
}

// A writer's two snapshots by copy as one snapshot takes them: their
// descriptors (open for writing) and fstat, with what the writer left of
// them and the folder they are named in, where the pair has been out of the
// writer's hands since its last snapshot (else nullptr and -1: just made).
struct snapshot_pair {
    int fd[2] = {-1, -1};
    struct stat st[2];
    pair_left *left = nullptr;
    int folder = -1;
    const char *path[2] = {nullptr, nullptr};  // absolute, for the names and messages

    const char *name(int i) const noexcept { return std::strrchr(path[i], '/') + 1; }

    // Whether snapshot i's name in its folder still names its descriptor's file.
    bool named(int i) const noexcept
    {
        struct stat at;
        return fstatat(folder, name(i), &at, AT_SYMLINK_NOFOLLOW) == 0
               && at.st_dev == st[i].st_dev && at.st_ino == st[i].st_ino;
    }
};

// Why renew_snapshot() failed, for the message.
constexpr const char *renew_failed =
    "is no longer the snapshot this writer left (another process changed, moved, linked or "
    "replaced it), and a new one could not be made in its place";

// Puts a new, empty snapshot at snapshot i's name, in place of whatever is
// there (the writer's file with another link, or a file another process
// put there: the name is the writer's, and what was there was stale), made
// exclusively at the folder's descriptor without following a link, with
// the mode of a snapshot in progress; its descriptor takes the old one's
// number, and its name is made durable.  Sets errno.
bool renew_snapshot(snapshot_pair &pair, int i) noexcept
{
    struct stat at;
    if (fstatat(pair.folder, pair.name(i), &at, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(at.st_mode)) {
            errno = EISDIR;
            return false;
        }
        if (unlinkat(pair.folder, pair.name(i), 0) != 0 && errno != ENOENT) {
            return false;
        }
    } else if (errno != ENOENT) {
        return false;
    }
    int fresh = openat(pair.folder, pair.name(i),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IWUSR);
    if (fresh < 0) {
        return false;
    }
    // The new file and its name made durable before it takes the old one's place.
    bool done = fstat(fresh, &pair.st[i]) == 0 && fsync(fresh) == 0 && fsync(pair.folder) == 0
                && dup3(fresh, pair.fd[i], O_CLOEXEC) >= 0;
    int saved = errno;
    close(fresh);
    errno = saved;
    return done;
}

// One snapshot of the file open as `fd`, GDBM's steps in GDBM's order: the
// snapshot to write (the one not complete; even when neither is) is marked
// write-only, "in progress", and that made durable; its content brought up
// to the file's (copy_into_snapshot()), made durable; the mark read-only,
// "complete", made durable; then the other one marked write-only,
// "obsolete", and made durable.  A crash at any point leaves one complete
// snapshot, or two whose counts of syncs tell the later.  `history` as
// copy_into_snapshot() takes it: it names the snapshot that the next one
// goes into once this one is complete, and nothing after a failure.
//
// Where the pair has been out of the writer's hands (pair.left), which one
// is complete is what the writer left, and neither is taken on trust: the
// stale one must be as left and still at its name, or it is written whole
// (made anew first where its name no longer names it alone); the complete
// one serves as the reference only if it is as left, and where it is not,
// its name is checked once the new one is complete, and made anew (empty,
// obsolete) where it no longer names it alone, so that restore() finds the
// new snapshot beside nothing but the writer's own.  The pair's record is
// then what the writer leaves.  Sets errno, and `why` where the failure is
// that a snapshot could not be made anew (its index in `which`).  With
// `pause`, the copy lets go of the thread state between its chunks (see
// copy_into_snapshot()).
bool take_copy_snapshot(int fd, snapshot_pair &pair, PyObject *history, const char *&why,
                        int &which, released_thread *pause = nullptr) noexcept
{
    why = nullptr;
    bool complete[2];
    for (int i = 0; i < 2; i++) {
        complete[i] = ((pair.left != nullptr ? pair.left->snapshot[i].mode : pair.st[i].st_mode)
                       & S_IRUSR) != 0;
    }
    int target = 0, old = 1;
    char target_id = history_even, old_id = history_odd;
    if (complete[0] && !complete[1]) {
        target = 1;
        old = 0;
        target_id = history_odd;
        old_id = history_even;
    }
    bool old_complete = complete[old];
    bool old_as_left = true;
    if (pair.left != nullptr) {
        bool target_as_left = is_as_left(pair.st[target], pair.left->snapshot[target]);
        bool named = pair.named(target);
        if (!target_as_left || !named) {
            if (history != nullptr) {
                // Every block written, whatever the history says.
                PyByteArray_AS_STRING(history)[0] = history_unknown;
            }
            if ((!named || pair.st[target].st_nlink != 1) && !renew_snapshot(pair, target)) {
                why = renew_failed;
                which = target;
                return false;
            }
        }
        old_as_left = is_as_left(pair.st[old], pair.left->snapshot[old]);
        old_complete = old_complete && old_as_left;
    }
    bool learnt = false;
    // GDBM's order, each step made durable before the next: the stale
    // snapshot's mark "being written" (0200), its content, its mark
    // "complete" (0400), and then the other snapshot's mark "being
    // written", so that one snapshot alone is complete at every moment
    // but the last.
    bool done = fchmod(pair.fd[target], S_IWUSR) == 0 && fsync(pair.fd[target]) == 0
                && copy_into_snapshot(fd, pair.fd[target], pair.fd[old], old_complete, history,
                                      target_id, learnt, pause)
                && fsync(pair.fd[target]) == 0 && fchmod(pair.fd[target], S_IRUSR) == 0
                && fsync(pair.fd[target]) == 0;
    if (done && !old_as_left
        && (fstat(pair.fd[old], &pair.st[old]) != 0 || pair.st[old].st_nlink != 1
            || !pair.named(old))) {
        done = renew_snapshot(pair, old);
        if (!done) {
            why = renew_failed;
            which = old;
        }
    } else if (done) {
        done = fchmod(pair.fd[old], S_IWUSR) == 0 && fsync(pair.fd[old]) == 0;
    }
    if (history != nullptr) {
        PyByteArray_AS_STRING(history)[0] = done && learnt ? old_id : history_unknown;
    }
    if (done && pair.left != nullptr) {
        // What the writer leaves, looked at after its last change of each.
        for (int i = 0; i < 2 && done; i++) {
            done = fstat(pair.fd[i], &pair.st[i]) == 0;
            pair.left->snapshot[i] = left_from(pair.st[i]);
        }
    }
    return done;
}

// Raises _brimbal's error from errno for a failed snapshot.
void raise_snapshot_error(PyObject *module) noexcept
{
    PyErr_SetFromErrno(error_of(module));
}

// Raises _brimbal's error from errno for a snapshot at `path` that `why`
// tells of, naming it.
void raise_snapshot_error(PyObject *module, const char *path, const char *why) noexcept
{
    int code = errno;
    PyObject *args = Py_BuildValue("(iNN)", code,
                                   PyUnicode_FromFormat("%s %s: %s", path, why,
                                                        std::strerror(code)),
                                   PyUnicode_DecodeFSDefault(path));
    if (args != nullptr) {
        PyErr_SetObject(error_of(module), args);
        Py_DECREF(args);
    }
}

// Whether `st` (the fstat of a descriptor) is still the file it was opened
// as, `left`: not a number that a close let another file take, nor a
// parked one.
bool is_same_file(const struct stat &st, const snapshot_left &left) noexcept
{
    return S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_dev) == left.device
           && static_cast<unsigned long long>(st.st_ino) == left.inode;
}

// The pair's record in `left` (a bytearray of copy_tolerant()'s), or
// nullptr with ValueError set.
pair_left *left_of(PyObject *left) noexcept
{
    if (PyByteArray_GET_SIZE(left) != static_cast<Py_ssize_t>(sizeof(pair_left))) {
        PyErr_SetString(PyExc_ValueError, "left is not a record made by copy_tolerant()");
        return nullptr;
    }
    // A bytearray's buffer has malloc()'s alignment.
    return reinterpret_cast<pair_left *>(PyByteArray_AS_STRING(left));
}

PyDoc_STRVAR(native_copy_snapshot__doc__,
"copy_snapshot($module, db, folder_fd, even, odd, even_fd, odd_fd, sync,\n"
"              history, left, /)\n"
"--\n"
"\n"
"Take a snapshot of db's file by copying it into whichever of the\n"
"snapshots even and odd (open as even_fd and odd_fd, named in the folder\n"
"open as folder_fd) the writer left stale, in the order GDBM takes its\n"
"own.  left, copy_tolerant_result.left, is what the writer left of each;\n"
"a snapshot that is no longer so (its size, times, mode or links changed,\n"
"or its name names another file or none) is not trusted: the stale one is\n"
"written whole, made anew at its name where the name no longer names it\n"
"alone, and a complete one is not used to tell what to write and is made\n"
"anew, empty, once the new one is complete, where its name no longer\n"
"names it alone.  Where a snapshot cannot be made anew, error says so and\n"
"names it.  history, a bytearray that the caller keeps for the pair (one\n"
"zero byte at first), lets a snapshot write only the blocks in which the\n"
"one it replaces differs from the file; the first snapshot of a pair, and\n"
"one after a failure, copies the file whole.  With sync, gdbm_sync() comes\n"
"first, in the same section, and no snapshot is taken if it fails or\n"
"finds the file damaged.  A descriptor that is no longer the snapshot it\n"
"was opened as (device and inode) raises error with EBADF before\n"
"anything is written.");

PyObject *copy_snapshot_lock_held(PyObject *module, PyObject *op, snapshot_pair &pair,
                                  int sync, PyObject *history) noexcept
{
    database_object *self = open_database(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < 2; i++) {
        if (fstat(pair.fd[i], &pair.st[i]) != 0
            || !is_same_file(pair.st[i], pair.left->snapshot[i])) {
            errno = EBADF;
            raise_snapshot_error(module);
            return nullptr;
        }
    }
    GDBM_FILE handle = self->handle;
    if (raise_recorded_damage(module, handle)) {
        return nullptr;
    }
    // The flush and the copy run with the handle lent and the thread state
    // released; the damage checks and the errors, with both back.
    handle_lease lease(self);
    if (sync) {
        if (sync_released(handle) < 0) {
            raise_gdbm_error(module, "gdbm_sync() error");
            return nullptr;
        }
        // A header that gdbm_sync() could not write marks the file damaged
        // and the call returns as if it had worked.
        if (raise_recorded_damage(module, handle)) {
            return nullptr;
        }
    }
    const char *why;
    int which = 0;
    bool taken, interrupted;
    {
        released_thread pause;
        taken = take_copy_snapshot(gdbm_fdesc(handle), pair, history, why, which, &pause);
        interrupted = pause.interrupted;
        pause.attach();
    }
    if (interrupted) {
        // The snapshot being written is still marked in progress: the
        // complete one is the last commit.
        note_on_raised(commit_not_made);
        return nullptr;
    }
    if (!taken) {
        if (why != nullptr) {
            raise_snapshot_error(module, pair.path[which], why);
        } else {
            raise_snapshot_error(module);
        }
        return nullptr;
    }
    if (PyErr_CheckSignals() < 0) {
        note_on_raised(commit_made);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyDoc_STRVAR(native_sync__doc__,
"sync($module, db, /)\n"
"--\n"
"\n"
"db.sync() with the thread state released: GDBM's flush (and, with reflink\n"
"snapshots, GDBM's snapshot of the file: a commit point) while the\n"
"process's other threads run.  Their calls on db through this package wait\n"
"for it to end.");

PyObject *native_sync(PyObject *module, PyObject *op) noexcept
{
    critical_section section(op);
    database_object *self = open_database(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    GDBM_FILE handle = self->handle;
    int synced;
    {
        handle_lease lease(self);
        synced = sync_released(handle);
    }
    // A flush that failed leaves the data off the disk: the caller must know.
    if (synced < 0) {
        raise_gdbm_error(module, "gdbm_sync() error");
        return nullptr;
    }
    // A header that gdbm_sync() could not write marks the file damaged
    // and the call returns as if it had worked.
    if (raise_recorded_damage(module, handle)) {
        return nullptr;
    }
    // A Ctrl-C that came during the flush lands now, once it is over.
    if (PyErr_CheckSignals() < 0) {
        note_on_raised(flush_made);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *native_copy_snapshot(PyObject *module, PyObject *args) noexcept
{
    PyObject *op, *history, *left;
    PyObject *even_name = nullptr, *odd_name = nullptr;
    snapshot_pair pair;
    int sync;
    if (!PyArg_ParseTuple(args, "OiO&O&iipYY:copy_snapshot", &op, &pair.folder,
                          PyUnicode_FSConverter, &even_name, PyUnicode_FSConverter, &odd_name,
                          &pair.fd[0], &pair.fd[1], &sync, &history, &left)) {
        Py_XDECREF(even_name);
        return nullptr;
    }
    owned_ref even(even_name), odd(odd_name);
    pair.path[0] = PyBytes_AS_STRING(even.get());
    pair.path[1] = PyBytes_AS_STRING(odd.get());
    if (std::strchr(pair.path[0], '/') == nullptr || std::strchr(pair.path[1], '/') == nullptr) {
        PyErr_SetString(PyExc_ValueError, "the snapshots' names must be absolute");
        return nullptr;
    }
    if (PyByteArray_GET_SIZE(history) == 0) {
        // Nothing to keep it in: every snapshot copies the file whole.
        history = nullptr;
    }
    critical_section section(op);
    // Inside the section: the record is read and changed there alone.
    pair.left = left_of(left);
    return pair.left != nullptr ? copy_snapshot_lock_held(module, op, pair, sync, history)
                                : nullptr;
}

PyDoc_STRVAR(native_close_snapshots__doc__,
"close_snapshots($module, db, even_fd, odd_fd, folder_fd=-1, /)\n"
"--\n"
"\n"
"Close the descriptors of db's snapshots made by copy (and of their folder,\n"
"where given), inside db's section (db may be closed), so that no\n"
"copy_snapshot() is using them meanwhile.");

PyObject *native_close_snapshots(PyObject *module, PyObject *args) noexcept
{
    PyObject *op;
    int even, odd, folder = -1;
    if (!PyArg_ParseTuple(args, "Oii|i:close_snapshots", &op, &even, &odd, &folder)) {
        return nullptr;
    }
    database_object *self = database_of(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    critical_section section(op);
    // Not while a copy_snapshot() of another thread writes through them.
    if (!wait_for_handle(error_of(module), self)) {
        return nullptr;
    }
    int failure = 0;
    for (int fd : {even, odd, folder}) {
        if (fd >= 0 && close(fd) != 0 && errno != EINTR) {
            failure = errno;
        }
    }
    if (failure != 0) {
        errno = failure;
        return PyErr_SetFromErrno(error_of(module));
    }
    Py_RETURN_NONE;
}

// Points `fd` at /dev/null, where the fd table may be full: with no free
// slot, closing `fd` leaves it the only one, which the open then takes.
bool point_at_null(int fd) noexcept
{
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0 && errno == EMFILE) {
        (void)close(fd);
        null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    if (null_fd < 0) {
        return false;
    }
    if (null_fd == fd) {
        return true;
    }
    int placed = dup3(null_fd, fd, O_CLOEXEC);
    int saved = errno;
    (void)close(null_fd);
    errno = saved;
    return placed >= 0;
}

}  // namespace

// GDBM's descriptors are shared with the process that opened the file, and
// so are the flock() lock and the snapshots they hold: gdbm_close() syncs,
// snapshots (fchmod() of a snapshot that may be the opener's last commit)
// and unlocks, each of them the opener's.  Its own snapshot descriptors are
// closed first (drop_gdbm_snapshots()); and the
// file's descriptor is pointed at /dev/null, which takes no fsync(), so
// that gdbm_close() takes no snapshot either, and unlocks and closes
// /dev/null.  The close then frees GDBM's memory by db's own close().
bool let_go(PyObject *error_class, PyObject *op) noexcept
{
    {
        critical_section section(op);
        GDBM_FILE handle = reinterpret_cast<database_object *>(op)->handle;
        if (handle == nullptr) {
            return true;
        }
        int saved_errno = errno;
        int saved_code = gdbm_errno;
        (void)drop_gdbm_snapshots(handle);
        gdbm_clear_error(handle);
        if (!point_at_null(gdbm_fdesc(handle))) {
            PyErr_SetFromErrno(error_class);
            return false;
        }
        errno = saved_errno;
        gdbm_errno = saved_code;
    }
    owned_ref done(PyObject_CallMethod(op, "close", nullptr));
    return bool(done);
}

namespace {

PyDoc_STRVAR(native_let_go__doc__,
"let_go($module, db, /)\n"
"--\n"
"\n"
"Close db in a process forked from the one that opened it, touching\n"
"nothing of the opener's: no sync, no snapshot, no unlock of the lock that\n"
"both processes share.  A closed db is left as it is.");

PyObject *native_let_go(PyObject *module, PyObject *op) noexcept
{
    if (database_of(module, op) == nullptr || !let_go(error_of(module), op)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyDoc_STRVAR(native_copy_tolerant__doc__,
"copy_tolerant($module, db, even, odd, folder_fd, /)\n"
"--\n"
"\n"
"Make every sync() of db a commit point, as failure_atomic() does, with\n"
"snapshots even and odd (which must not exist) made by copying the file:\n"
"both are made write-only at the descriptor of their folder folder_fd and\n"
"their names made durable by one flush of it, the first\n"
"snapshot is taken, and a file of the standard format is then converted\n"
"to numsync, synced and snapshotted again.  The map is turned off.\n"
"Returns the snapshots' descriptors, a copy_tolerant_result (even_fd,\n"
"odd_fd), which the caller closes, with what the writer left of each\n"
"(its attribute left, for copy_snapshot()); on an error none is left\n"
"open.");

// Creates the snapshot `path` (absolute) exclusively, write-only, at the
// descriptor of its folder and without following a link, so that nothing
// another user put at the name or on the way to it is written.  Sets errno.
int create_beside(int folder, const char *path) noexcept
{
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr || slash[1] == '\0') {
        errno = EINVAL;
        return -1;
    }
    return openat(folder, slash + 1, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  S_IWUSR);
}

PyObject *copy_tolerant_lock_held(PyObject *module, database_object *self,
                                  const snapshot_arguments &given) noexcept
{
    GDBM_FILE handle = self->handle;
    int format = 0;
    if (!begin_crash_tolerance(module, handle, format)) {
        return nullptr;
    }
    const char *paths[2] = {given.even_path(), given.odd_path()};
    int fds[2] = {-1, -1};
    auto fail = [&](const char *filename) noexcept -> PyObject * {
        int saved = errno;
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
        errno = saved;
        if (filename != nullptr) {
            PyErr_SetFromErrnoWithFilename(error_of(module), filename);
        }
        return nullptr;
    };
    for (int i = 0; i < 2; i++) {
        fds[i] = create_beside(given.folder, paths[i]);
        if (fds[i] < 0) {
            return fail(paths[i]);
        }
    }
    // Makes both names durable: a crash from here on leaves two snapshots,
    // write-only, beside the file until the first is complete.  Their
    // folder already holds the database file, whose own name the caller
    // made durable, so nothing above it changes.
    if (fsync(given.folder) != 0) {
        return fail(paths[0]);
    }
    // Just made: nothing to check them against.  Each copies the file
    // whole: with the handle lent and the thread state released, as a
    // sync() by copy.  False with the error raised.
    snapshot_pair pair;
    pair.fd[0] = fds[0];
    pair.fd[1] = fds[1];
    const char *why;
    int which;
    auto snapshot = [&]() noexcept {
        bool taken, interrupted;
        {
            handle_lease lease(self);
            released_thread pause;
            taken = fstat(fds[0], &pair.st[0]) == 0 && fstat(fds[1], &pair.st[1]) == 0
                    && take_copy_snapshot(gdbm_fdesc(handle), pair, nullptr, why, which, &pause);
            interrupted = pause.interrupted;
            pause.attach();
        }
        if (!taken && !interrupted) {
            raise_snapshot_error(module);
        }
        return taken;
    };
    if (!snapshot()) {
        return fail(nullptr);
    }
    if (format != GDBM_NUMSYNC) {
        if (!convert_to_numsync(module, handle) || !snapshot()) {
            return fail(nullptr);
        }
    }
    // What the writer leaves, looked at after its last change of each.
    pair_left left;
    for (int i = 0; i < 2; i++) {
        if (fstat(fds[i], &pair.st[i]) != 0) {
            return fail(paths[i]);
        }
        left.snapshot[i] = left_from(pair.st[i]);
    }
    PyObject *record = new_record(
        state_of_module(module)->copy_tolerant_type,
        Py_BuildValue("iiN", fds[0], fds[1],
                      PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(&left),
                                                    sizeof left)));
    return record != nullptr ? record : fail(nullptr);
}

PyObject *native_copy_tolerant(PyObject *module, PyObject *args) noexcept
{
    return with_snapshot_arguments(module, args, "OO&O&i:copy_tolerant", copy_tolerant_lock_held);
}

PyStructSequence_Field latest_snapshot_fields[] = {
    {"status", "one of the SNAPSHOT_ constants"},
    {"which", "0 for the even snapshot, 1 for the odd one, -1 for neither"},
    {"code", "the system's error for SNAPSHOT_ERR, else 0"},
    {nullptr, nullptr},
};

PyStructSequence_Field copy_tolerant_fields[] = {
    {"even_fd", "the even snapshot's descriptor, open for writing"},
    {"odd_fd", "the odd snapshot's descriptor, open for writing"},
    {"left", "what the writer left of each snapshot, for copy_snapshot()"},
    {nullptr, nullptr},
};

}  // namespace

bool handle_lent(const database_object *self) noexcept
{
    if (self->handle != nullptr) {
        return false;
    }
    pthread_mutex_lock(&lease_lock);
    bool lent = find_lease(self) != nullptr;
    pthread_mutex_unlock(&lease_lock);
    return lent;
}

bool wait_for_handle(PyObject *error_class, database_object *self) noexcept
{
    if (self->handle != nullptr) {
        return true;
    }
    const unsigned long me = PyThread_get_thread_ident();
    for (;;) {
        pthread_mutex_lock(&lease_lock);
        lease_node *lease = find_lease(self);
        bool own = lease != nullptr && lease->owner == me;
        pthread_mutex_unlock(&lease_lock);
        if (lease == nullptr) {
            return true;
        }
        if (own) {
            PyErr_SetString(error_class, "the database is being synced by this thread (a signal "
                                         "handler cannot use it until the sync() ends)");
            return false;
        }
        // The section, if held, is given up with the thread state, so that
        // the sync() takes it back between its chunks and at its end.
        Py_BEGIN_ALLOW_THREADS
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += wait_slice_ns;
        if (until.tv_nsec >= 1'000'000'000) {
            until.tv_sec += 1;
            until.tv_nsec -= 1'000'000'000;
        }
        pthread_mutex_lock(&lease_lock);
        while (find_lease(self) != nullptr
               && pthread_cond_timedwait(&lease_returned, &lease_lock, &until) == 0) {
        }
        pthread_mutex_unlock(&lease_lock);
        Py_END_ALLOW_THREADS
        if (PyErr_CheckSignals() < 0) {
            return false;
        }
    }
}

PyStructSequence_Desc latest_snapshot_desc = {
    .name = "brimbal._native.latest_snapshot_result",
    .doc = "GDBM's choice between two snapshots.",
    .fields = latest_snapshot_fields,
    .n_in_sequence = 3,
};

PyStructSequence_Desc copy_tolerant_desc = {
    .name = "brimbal._native.copy_tolerant_result",
    .doc = "The descriptors of two snapshots made by copy.",
    .fields = copy_tolerant_fields,
    .n_in_sequence = 2,
};

PyMethodDef tolerance_methods[] = {
    {.ml_name = "failure_atomic", .ml_meth = as_cfunction(native_failure_atomic),
     .ml_flags = METH_VARARGS, .ml_doc = native_failure_atomic__doc__},
    {.ml_name = "park_snapshots", .ml_meth = as_cfunction(native_park_snapshots),
     .ml_flags = METH_VARARGS, .ml_doc = native_park_snapshots__doc__},
    {.ml_name = "latest_snapshot", .ml_meth = as_cfunction(native_latest_snapshot),
     .ml_flags = METH_VARARGS, .ml_doc = native_latest_snapshot__doc__},
    {.ml_name = "sync", .ml_meth = as_cfunction(native_sync), .ml_flags = METH_O,
     .ml_doc = native_sync__doc__},
    {.ml_name = "extent_count", .ml_meth = as_cfunction(native_extent_count),
     .ml_flags = METH_O, .ml_doc = native_extent_count__doc__},
    {.ml_name = "keep_contiguous", .ml_meth = as_cfunction(native_keep_contiguous),
     .ml_flags = METH_O, .ml_doc = native_keep_contiguous__doc__},
    {.ml_name = "copy_tolerant", .ml_meth = as_cfunction(native_copy_tolerant),
     .ml_flags = METH_VARARGS, .ml_doc = native_copy_tolerant__doc__},
    {.ml_name = "copy_snapshot", .ml_meth = as_cfunction(native_copy_snapshot),
     .ml_flags = METH_VARARGS, .ml_doc = native_copy_snapshot__doc__},
    {.ml_name = "close_snapshots", .ml_meth = as_cfunction(native_close_snapshots),
     .ml_flags = METH_VARARGS, .ml_doc = native_close_snapshots__doc__},
    {.ml_name = "let_go", .ml_meth = as_cfunction(native_let_go), .ml_flags = METH_O,
     .ml_doc = native_let_go__doc__},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace brimbal::native
