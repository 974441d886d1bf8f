// brimbal._native: the first steps of crash tolerance, the parking of
// snapshots, GDBM's choice between two, and the extents that a file drifts
// into under reflink snapshots.
//
//     _native.park_snapshots(db, even, odd)
//     _native.latest_snapshot(even, odd) -> latest_snapshot_result
//     _native.extent_count(db);  _native.keep_contiguous(db) -> bool

#include "native_tolerance.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimbal::native {
namespace {

// Parses (db, even, odd) with `format`, "OO&O&:" and the call's name, so
// that a refusal names the call.  False with the parser's exception set.
bool parse_snapshot_arguments(PyObject *args, const char *format, snapshot_arguments &out) noexcept
{
    PyObject *even = nullptr, *odd = nullptr;
    if (!PyArg_ParseTuple(args, format, &out.db, PyUnicode_FSConverter, &even,
                          PyUnicode_FSConverter, &odd, &out.folder, &out.clone)) {
        Py_XDECREF(even);
        return false;
    }
    out.even.reset(even);
    out.odd.reset(odd);
    return true;
}

}  // namespace

// A gdbm_failure_atomic() starts over by closing GDBM's descriptors of the
// snapshots, and cannot open its new names (nothing is made under /dev/null).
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

namespace {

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

PyStructSequence_Field latest_snapshot_fields[] = {
    {"status", "one of the SNAPSHOT_ constants"},
    {"which", "0 for the even snapshot, 1 for the odd one, -1 for neither"},
    {"code", "the system's error for SNAPSHOT_ERR, else 0"},
    {nullptr, nullptr},
};

}  // namespace

PyStructSequence_Desc latest_snapshot_desc = {
    .name = "brimbal._native.latest_snapshot_result",
    .doc = "GDBM's choice between two snapshots.",
    .fields = latest_snapshot_fields,
    .n_in_sequence = 3,
};

PyMethodDef reflink_methods[] = {
    {.ml_name = "park_snapshots", .ml_meth = as_cfunction(native_park_snapshots),
     .ml_flags = METH_VARARGS, .ml_doc = native_park_snapshots__doc__},
    {.ml_name = "latest_snapshot", .ml_meth = as_cfunction(native_latest_snapshot),
     .ml_flags = METH_VARARGS, .ml_doc = native_latest_snapshot__doc__},
    {.ml_name = "extent_count", .ml_meth = as_cfunction(native_extent_count),
     .ml_flags = METH_O, .ml_doc = native_extent_count__doc__},
    {.ml_name = "keep_contiguous", .ml_meth = as_cfunction(native_keep_contiguous),
     .ml_flags = METH_O, .ml_doc = native_keep_contiguous__doc__},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace brimbal::native
