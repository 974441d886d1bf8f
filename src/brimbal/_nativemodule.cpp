// brimbal._native: GDBM's open options and maintenance calls, for the
// database objects of _brimbal.  The brimbal package offers them; this
// module only calls GDBM.
//
//     db = _native.open(filename, open_flags, mode, block_size, cache_size,
//                       mmap, map_size, lock_timeout)      # a _brimbal.gdbm
//     _native.properties(db) -> (block_size, cache_size, memory_mapped,
//                                format, open_flags, filename, sync)
//     _native.set_cache_size(db, size);  _native.set_sync(db, on)
//     _native.READER, WRITER, WRCREAT, NEWDB, SYNC, NOLOCK, NOMMAP, PREREAD,
//     XVERIFY, NUMSYNC: GDBM's open flags
//     _native.failure_atomic(db, even, odd);  _native.park_snapshots(db, even, odd)
//     _native.latest_snapshot(even, odd)
//     _native.needs_recovery(db);  _native.raise_if_damaged(db);  _native.recover(db, flags, ...);  _native.check(db)
//     SNAPSHOT_*, RCVR_*: GDBM's snapshot statuses and recovery flags
//
// Every call that takes a database object checks that it is one of
// _brimbal's (the type in the _brimbal module state of the calling
// interpreter), holds its critical section as _brimbal's own operations do,
// and refuses a closed object with _brimbal's closed error.

#include "brimbal_record.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

using brimbal::database_object;
using brimbal::map_can_fault;

// ---------------------------------------------------------------------------
// State

struct native_state {
    PyObject *brimbal_module;  // the _brimbal module of this interpreter
};

native_state *state_of_module(PyObject *module) noexcept
{
    return static_cast<native_state *>(PyModule_GetState(module));
}

// _brimbal's state, reached through the module this one imported.
brimbal::module_state *brimbal_state(PyObject *module) noexcept
{
    return static_cast<brimbal::module_state *>(
        PyModule_GetState(state_of_module(module)->brimbal_module));
}

// ---------------------------------------------------------------------------
// Helpers

// An owned reference, released when it goes out of scope unless handed on.
class owned_ref {
public:
    explicit owned_ref(PyObject *op = nullptr) noexcept : op_(op) {}
    owned_ref(const owned_ref &) = delete;
    owned_ref &operator=(const owned_ref &) = delete;
    ~owned_ref() { Py_XDECREF(op_); }
    PyObject *get() const noexcept { return op_; }
    PyObject *release() noexcept
    {
        PyObject *op = op_;
        op_ = nullptr;
        return op;
    }
    explicit operator bool() const noexcept { return op_ != nullptr; }

private:
    PyObject *op_;
};

// Holds the object's critical section for the guard's lifetime, the same
// section that _brimbal's operations take.
class critical_section {
public:
#ifdef Py_GIL_DISABLED
    explicit critical_section(PyObject *op) noexcept { PyCriticalSection_Begin(&section_, op); }
    ~critical_section() { PyCriticalSection_End(&section_); }
#else
    explicit critical_section(PyObject *) noexcept {}
#endif
    critical_section(const critical_section &) = delete;
    critical_section &operator=(const critical_section &) = delete;

private:
#ifdef Py_GIL_DISABLED
    PyCriticalSection section_;
#endif
};

// Method functions enter the method table through the generic function type.
template <typename F>
PyCFunction as_cfunction(F *function) noexcept
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

// Raises _brimbal's error for a failed GDBM call: from errno when the call
// set it (naming `filename` if given), else with GDBM's message for its code.
// The caller clears errno before the call.
void raise_gdbm_error(PyObject *module, const char *fixed_text,
                      const char *filename = nullptr) noexcept
{
    PyObject *error_class = brimbal_state(module)->error_class;
    if (errno != 0) {
        if (filename != nullptr) {
            PyErr_SetFromErrnoWithFilename(error_class, filename);
        }
        else {
            PyErr_SetFromErrno(error_class);
        }
        return;
    }
    const char *message = gdbm_strerror(gdbm_errno);
    if (message == nullptr || message[0] == '\0') {
        message = fixed_text;
    }
    PyObject *text = PyUnicode_DecodeLocale(message, "surrogateescape");
    if (text != nullptr) {
        PyErr_SetObject(error_class, text);
        Py_DECREF(text);
    }
}

// `op` as a _brimbal database object, or null with TypeError set.  Only the
// type is checked: the caller then takes the section and checks the handle.
database_object *database_of(PyObject *module, PyObject *op) noexcept
{
    if (Py_TYPE(op) != brimbal_state(module)->database_type) {
        PyErr_Format(PyExc_TypeError, "expected a _brimbal.gdbm object, not %.100s",
                     Py_TYPE(op)->tp_name);
        return nullptr;
    }
    return reinterpret_cast<database_object *>(op);
}

// Refuses a closed object with _brimbal's own closed error.
bool check_open(PyObject *module, database_object *self) noexcept
{
    if (self->handle == nullptr) {
        PyErr_SetString(brimbal_state(module)->error_class,
                        "GDBM object has already been closed");
        return false;
    }
    return true;
}

// GDBM options are set through one call that takes a pointer and a size.
template <typename T>
int set_option(GDBM_FILE handle, int option, T value) noexcept
{
    return gdbm_setopt(handle, option, &value, sizeof value);
}

template <typename T>
int get_option(GDBM_FILE handle, int option, T &value) noexcept
{
    return gdbm_setopt(handle, option, &value, sizeof value);
}

// Wraps an open handle in a new _brimbal database object, which owns it from
// then on; closes the handle and returns null if the object can't be made.
PyObject *new_database(PyObject *module, GDBM_FILE handle) noexcept
{
    database_object *self =
        PyObject_GC_New(database_object, brimbal_state(module)->database_type);
    if (self == nullptr) {
        (void)gdbm_close(handle);
        return nullptr;
    }
    self->cached_length = -1;
    self->handle = handle;
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject *>(self);
}

double monotonic_seconds() noexcept
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// ---------------------------------------------------------------------------
// open

PyDoc_STRVAR(native_open__doc__,
"open($module, filename, open_flags, mode, block_size, cache_size, mmap,\n"
"     map_size, lock_timeout, /)\n"
"--\n"
"\n"
"Open a GDBM file with options and return a _brimbal database object.\n"
"\n"
"open_flags are GDBM's (this module's constants); block_size 0 takes\n"
"GDBM's default; cache_size and map_size -1 keep GDBM's; mmap is -1 for\n"
"the map wherever a write into it cannot fault, 0 for none, 1 for the map\n"
"but never on a writer where it can fault; lock_timeout is the seconds to\n"
"wait for another process's lock, negative for none.");

// How long one wait for a lock lasts: short enough that Ctrl-C and the end
// of the timeout are seen within a fraction of a second.
constexpr double lock_poll_seconds = 0.02;

// Opens with GDBM's own lock attempt, retried until `timeout` seconds have
// passed.  The interpreter owns the signals, so the wait is a loop of short
// sleeps with the thread state released, checking for signals between them.
// Returns null with an exception set.
GDBM_FILE open_waiting(PyObject *module, const char *path, int flags,
                       const gdbm_open_spec &spec, double timeout) noexcept
{
    double deadline = monotonic_seconds() + (timeout > 0 ? timeout : 0);
    for (;;) {
        GDBM_FILE handle;
        int saved_errno;
        int code;
        Py_BEGIN_ALLOW_THREADS
        errno = 0;
        handle = gdbm_open_ext(path, flags, &spec);
        saved_errno = errno;
        code = gdbm_errno;
        Py_END_ALLOW_THREADS
        if (handle != nullptr) {
            return handle;
        }
        bool locked_out = (code == GDBM_CANT_BE_READER || code == GDBM_CANT_BE_WRITER)
                          && (saved_errno == EAGAIN || saved_errno == EACCES);
        double left = deadline - monotonic_seconds();
        if (!locked_out || timeout <= 0 || left <= 0) {
            errno = saved_errno;
            gdbm_errno = code;
            raise_gdbm_error(module, "gdbm_open() error", path);
            return nullptr;
        }
        double pause = left < lock_poll_seconds ? left : lock_poll_seconds;
        struct timespec nap;
        nap.tv_sec = static_cast<time_t>(pause);
        nap.tv_nsec = static_cast<long>((pause - static_cast<double>(nap.tv_sec)) * 1e9);
        Py_BEGIN_ALLOW_THREADS
        nanosleep(&nap, nullptr);
        Py_END_ALLOW_THREADS
        if (PyErr_CheckSignals() < 0) {
            return nullptr;
        }
    }
}

PyObject *native_open(PyObject *module, PyObject *args) noexcept
{
    PyObject *converted = nullptr;
    int flags, mode, block_size, mmap;
    long long cache_size, map_size;
    double lock_timeout;
    if (!PyArg_ParseTuple(args, "O&iiiLiLd:open", PyUnicode_FSConverter, &converted, &flags,
                          &mode, &block_size, &cache_size, &mmap, &map_size, &lock_timeout)) {
        return nullptr;
    }
    owned_ref name(converted);
    const char *path = PyBytes_AS_STRING(converted);
    if (std::strlen(path) != static_cast<size_t>(PyBytes_GET_SIZE(converted))) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return nullptr;
    }
    gdbm_open_spec spec;
    gdbm_open_spec_init(&spec);
    spec.mode = mode;
    spec.block_size = block_size;
    spec.lock_wait = GDBM_LOCKWAIT_NONE;
    if (mmap == 0) {
        flags |= GDBM_NOMMAP;
    }
    GDBM_FILE handle = open_waiting(module, path, flags, spec, lock_timeout);
    if (handle == nullptr) {
        return nullptr;
    }
    owned_ref db(new_database(module, handle));
    if (!db) {
        return nullptr;
    }
    errno = 0;
    // The map goes before anything is written through it.
    if ((flags & GDBM_OPENMASK) != GDBM_READER && mmap != 0 && map_can_fault(gdbm_fdesc(handle))
        && set_option(handle, GDBM_SETMMAP, 0) < 0) {
        raise_gdbm_error(module, "gdbm_setopt() error");
        return nullptr;
    }
    if (cache_size >= 0
        && set_option(handle, GDBM_SETCACHESIZE, static_cast<size_t>(cache_size)) < 0) {
        raise_gdbm_error(module, "gdbm_setopt() error");
        return nullptr;
    }
    if (map_size >= 0
        && set_option(handle, GDBM_SETMAXMAPSIZE, static_cast<size_t>(map_size)) < 0) {
        raise_gdbm_error(module, "gdbm_setopt() error");
        return nullptr;
    }
    return db.release();
}

// ---------------------------------------------------------------------------
// Properties

PyDoc_STRVAR(native_properties__doc__,
"properties($module, db, /)\n"
"--\n"
"\n"
"What GDBM reports of an open database: (block_size, cache_size,\n"
"memory_mapped, format, open_flags, filename, sync); format is 0 for the\n"
"standard format and NUMSYNC for the extended one.");

PyObject *native_properties(PyObject *module, PyObject *op) noexcept
{
    database_object *self = database_of(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    critical_section section(op);
    if (!check_open(module, self)) {
        return nullptr;
    }
    GDBM_FILE handle = self->handle;
    int block_size, mapped, format, flags, sync;
    size_t cache_size;
    char *filename = nullptr;
    errno = 0;
    if (get_option(handle, GDBM_GETBLOCKSIZE, block_size) < 0
        || get_option(handle, GDBM_GETCACHESIZE, cache_size) < 0
        || get_option(handle, GDBM_GETMMAP, mapped) < 0
        || get_option(handle, GDBM_GETDBFORMAT, format) < 0
        || get_option(handle, GDBM_GETFLAGS, flags) < 0
        || get_option(handle, GDBM_GETSYNCMODE, sync) < 0
        || get_option(handle, GDBM_GETDBNAME, filename) < 0) {
        raise_gdbm_error(module, "gdbm_setopt() error");
        return nullptr;
    }
    owned_ref name(PyUnicode_DecodeFSDefault(filename));
    std::free(filename);
    if (!name) {
        return nullptr;
    }
    return Py_BuildValue("inOiiOi", block_size, static_cast<Py_ssize_t>(cache_size),
                         mapped ? Py_True : Py_False, format, flags, name.get(), sync);
}

PyDoc_STRVAR(native_set_cache_size__doc__,
"set_cache_size($module, db, size, /)\n"
"--\n"
"\n"
"Set the number of buckets GDBM keeps in memory.");

PyObject *native_set_cache_size(PyObject *module, PyObject *args) noexcept
{
    PyObject *op;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "On:set_cache_size", &op, &size)) {
        return nullptr;
    }
    database_object *self = database_of(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    if (size < 1) {
        PyErr_SetString(PyExc_ValueError, "cache size must be at least 1");
        return nullptr;
    }
    critical_section section(op);
    if (!check_open(module, self)) {
        return nullptr;
    }
    errno = 0;
    if (set_option(self->handle, GDBM_SETCACHESIZE, static_cast<size_t>(size)) < 0) {
        raise_gdbm_error(module, "gdbm_setopt() error");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyDoc_STRVAR(native_set_sync__doc__,
"set_sync($module, db, on, /)\n"
"--\n"
"\n"
"Turn GDBM's flush to the disk after every change on or off.");

PyObject *native_set_sync(PyObject *module, PyObject *args) noexcept
{
    PyObject *op;
    int on;
    if (!PyArg_ParseTuple(args, "Op:set_sync", &op, &on)) {
        return nullptr;
    }
    database_object *self = database_of(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    critical_section section(op);
    if (!check_open(module, self)) {
        return nullptr;
    }
    errno = 0;
    if (set_option(self->handle, GDBM_SETSYNCMODE, on ? 1 : 0) < 0) {
        raise_gdbm_error(module, "gdbm_setopt() error");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Crash tolerance, recovery and checks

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

PyObject *native_failure_atomic(PyObject *module, PyObject *args) noexcept
{
    PyObject *op, *even_name = nullptr, *odd_name = nullptr;
    if (!PyArg_ParseTuple(args, "OO&O&:failure_atomic", &op, PyUnicode_FSConverter, &even_name,
                          PyUnicode_FSConverter, &odd_name)) {
        Py_XDECREF(even_name);
        return nullptr;
    }
    owned_ref even(even_name), odd(odd_name);
    database_object *self = database_of(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    critical_section section(op);
    if (!check_open(module, self)) {
        return nullptr;
    }
    GDBM_FILE handle = self->handle;
    int format = 0;
    errno = 0;
    if (set_option(handle, GDBM_SETMMAP, 0) < 0
        || get_option(handle, GDBM_GETDBFORMAT, format) < 0) {
        raise_gdbm_error(module, "gdbm_setopt() error");
        return nullptr;
    }
    errno = 0;
    if (gdbm_failure_atomic(handle, PyBytes_AS_STRING(even.get()),
                            PyBytes_AS_STRING(odd.get())) < 0) {
        raise_gdbm_error(module, "gdbm_failure_atomic() error");
        return nullptr;
    }
    if (format != GDBM_NUMSYNC) {
        errno = 0;
        if (gdbm_convert(handle, GDBM_NUMSYNC) < 0) {
            raise_gdbm_error(module, "gdbm_convert() error");
            return nullptr;
        }
        errno = 0;
        if (gdbm_sync(handle) < 0) {
            raise_gdbm_error(module, "gdbm_sync() error");
            return nullptr;
        }
    }
    Py_RETURN_NONE;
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
// snapshot.  GDBM keeps the snapshots open for writing by descriptor, so
// those are found among the process's and replaced: fchmod() of a pipe
// changes nothing on disk, and its fsync() fails, which ends the snapshot
// before the clone.
PyObject *native_park_snapshots(PyObject *module, PyObject *args) noexcept
{
    PyObject *op, *even_name = nullptr, *odd_name = nullptr;
    if (!PyArg_ParseTuple(args, "OO&O&:park_snapshots", &op, PyUnicode_FSConverter,
                          &even_name, PyUnicode_FSConverter, &odd_name)) {
        Py_XDECREF(even_name);
        return nullptr;
    }
    owned_ref even(even_name), odd(odd_name);
    database_object *self = database_of(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    critical_section section(op);
    if (!check_open(module, self)) {
        return nullptr;
    }
    struct stat snapshots[2];
    bool present[2] = {stat(PyBytes_AS_STRING(even.get()), &snapshots[0]) == 0,
                       stat(PyBytes_AS_STRING(odd.get()), &snapshots[1]) == 0};
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    DIR *listing = opendir("/proc/self/fd");
    if (listing == nullptr) {
        int saved = errno;
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        errno = saved;
        return PyErr_SetFromErrnoWithFilename(PyExc_OSError, "/proc/self/fd");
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
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    Py_RETURN_NONE;
}

PyDoc_STRVAR(native_latest_snapshot__doc__,
"latest_snapshot($module, even, odd, /)\n"
"--\n"
"\n"
"GDBM's choice between two snapshots: (status, chosen, errno), where\n"
"status is one of the SNAPSHOT_ constants, chosen is 0 for even, 1 for\n"
"odd or -1, and errno is the system's error for SNAPSHOT_ERR.");

PyObject *native_latest_snapshot(PyObject *, PyObject *args) noexcept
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
    return Py_BuildValue("iii", status, which, status == GDBM_SNAPSHOT_ERR ? saved_errno : 0);
}

PyDoc_STRVAR(native_needs_recovery__doc__,
"needs_recovery($module, db, /)\n"
"--\n"
"\n"
"Whether GDBM has found db's file damaged and refuses to go on without a\n"
"recover().");

PyObject *native_needs_recovery(PyObject *module, PyObject *op) noexcept
{
    database_object *self = database_of(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    critical_section section(op);
    if (!check_open(module, self)) {
        return nullptr;
    }
    return PyBool_FromLong(gdbm_needs_recovery(self->handle));
}

PyDoc_STRVAR(native_raise_if_damaged__doc__,
"raise_if_damaged($module, db, /)\n"
"--\n"
"\n"
"Raise the error that made GDBM find db's file damaged, if it has.");

// Some of GDBM's writes fail without failing the call: a bucket that its
// cache cannot write out, or the header that gdbm_sync() writes, mark the
// file as needing recovery and the call returns as if it had worked.  The
// error that GDBM recorded is the one to raise.
PyObject *native_raise_if_damaged(PyObject *module, PyObject *op) noexcept
{
    database_object *self = database_of(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    critical_section section(op);
    if (!check_open(module, self)) {
        return nullptr;
    }
    GDBM_FILE handle = self->handle;
    if (!gdbm_needs_recovery(handle)) {
        Py_RETURN_NONE;
    }
    gdbm_errno = gdbm_last_errno(handle);
    errno = gdbm_check_syserr(gdbm_errno) ? gdbm_last_syserr(handle) : 0;
    raise_gdbm_error(module, "gdbm error");
    return nullptr;
}

// Whether a rebuild of the file open as `fd` has room.  GDBM rebuilds into
// a new file of its own that it writes through a memory map, and a write
// into a map that meets a full disk kills the process; where that can
// happen the rebuild is refused up front unless twice the file's size is
// free, which the rebuilt file (never larger than the old one by more than
// a few blocks) and the file system's own copies fit in.  Sets errno.
bool rebuild_has_room(int fd) noexcept
{
    if (!map_can_fault(fd)) {
        return true;
    }
    struct stat st;
    struct statfs fs;
    if (fstat(fd, &st) != 0 || fstatfs(fd, &fs) != 0) {
        return false;
    }
    unsigned long long free_bytes =
        static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_bsize);
    unsigned long long needed = 2ULL * static_cast<unsigned long long>(st.st_size) + (1ULL << 20);
    if (free_bytes < needed) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

PyDoc_STRVAR(native_recover__doc__,
"recover($module, db, flags, max_failed_keys, max_failed_buckets,\n"
"        max_failures, /)\n"
"--\n"
"\n"
"Rebuild db's file from what GDBM can still read of it (gdbm_recover) and\n"
"return (recovered_keys, recovered_buckets, failed_keys, failed_buckets,\n"
"duplicate_keys, backup_name or None).  flags are the RCVR_ constants;\n"
"a limit is read only where its flag is given.");

PyObject *native_recover(PyObject *module, PyObject *args) noexcept
{
    PyObject *op;
    int flags;
    Py_ssize_t max_failed_keys, max_failed_buckets, max_failures;
    if (!PyArg_ParseTuple(args, "Oinnn:recover", &op, &flags, &max_failed_keys,
                          &max_failed_buckets, &max_failures)) {
        return nullptr;
    }
    database_object *self = database_of(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    critical_section section(op);
    if (!check_open(module, self)) {
        return nullptr;
    }
    GDBM_FILE handle = self->handle;
    errno = 0;
    if (!rebuild_has_room(gdbm_fdesc(handle))) {
        raise_gdbm_error(module, "gdbm_recover() error");
        return nullptr;
    }
    gdbm_recovery report;
    std::memset(&report, 0, sizeof report);
    report.max_failed_keys = static_cast<size_t>(max_failed_keys);
    report.max_failed_buckets = static_cast<size_t>(max_failed_buckets);
    report.max_failures = static_cast<size_t>(max_failures);
    // Even a failed rebuild may have replaced the file, or moved it aside.
    self->cached_length = -1;
    errno = 0;
    if (gdbm_recover(handle, &report, flags) < 0) {
        std::free(report.backup_name);
        raise_gdbm_error(module, "gdbm_recover() error");
        return nullptr;
    }
    owned_ref backup(report.backup_name != nullptr
                         ? PyUnicode_DecodeFSDefault(report.backup_name)
                         : Py_NewRef(Py_None));
    std::free(report.backup_name);
    if (!backup) {
        return nullptr;
    }
    // The rebuilt file comes with GDBM's map, whatever the old one had.
    errno = 0;
    if (map_can_fault(gdbm_fdesc(handle)) && set_option(handle, GDBM_SETMMAP, 0) < 0) {
        raise_gdbm_error(module, "gdbm_setopt() error");
        return nullptr;
    }
    return Py_BuildValue("nnnnnO", static_cast<Py_ssize_t>(report.recovered_keys),
                         static_cast<Py_ssize_t>(report.recovered_buckets),
                         static_cast<Py_ssize_t>(report.failed_keys),
                         static_cast<Py_ssize_t>(report.failed_buckets),
                         static_cast<Py_ssize_t>(report.duplicate_keys), backup.get());
}

PyDoc_STRVAR(native_check__doc__,
"check($module, db, /)\n"
"--\n"
"\n"
"What GDBM can tell of db's file without changing it: (items, keys_walked,\n"
"buckets, free_space_ok, walk_ended, needs_recovery).  items is GDBM's\n"
"count, -1 where it cannot count; buckets -1 likewise; walk_ended is false\n"
"where the walk of the keys met an error or passed more keys than the\n"
"count (a walk that would never end).  GDBM remembers damage it finds, so\n"
"db may need recovery afterwards.");

PyObject *native_check(PyObject *module, PyObject *op) noexcept
{
    database_object *self = database_of(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    critical_section section(op);
    if (!check_open(module, self)) {
        return nullptr;
    }
    GDBM_FILE handle = self->handle;
    gdbm_count_t count = 0;
    long long items = gdbm_count(handle, &count) == 0 ? static_cast<long long>(count) : -1;
    size_t bucket_count = 0;
    long long buckets =
        gdbm_bucket_count(handle, &bucket_count) == 0 ? static_cast<long long>(bucket_count) : -1;
    bool free_space_ok = gdbm_avail_verify(handle) == 0;
    // A key takes at least a byte of the file, so a walk longer than the
    // file is one that loops.
    long long limit = items;
    if (limit < 0) {
        struct stat st;
        limit = fstat(gdbm_fdesc(handle), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    }
    long long walked = 0;
    bool walk_ended = false;
    datum key = gdbm_firstkey(handle);
    while (key.dptr != nullptr) {
        walked++;
        if (walked > limit) {
            std::free(key.dptr);
            break;
        }
        datum next = gdbm_nextkey(handle, key);
        std::free(key.dptr);
        key = next;
    }
    if (key.dptr == nullptr) {
        walk_ended = gdbm_errno == GDBM_ITEM_NOT_FOUND;
    }
    return Py_BuildValue("LLLOOO", items, walked, buckets, free_space_ok ? Py_True : Py_False,
                         walk_ended ? Py_True : Py_False,
                         gdbm_needs_recovery(handle) ? Py_True : Py_False);
}

// ---------------------------------------------------------------------------
// The module

int native_exec(PyObject *module) noexcept
{
    native_state *state = state_of_module(module);
    state->brimbal_module = PyImport_ImportModule("_brimbal");
    if (state->brimbal_module == nullptr) {
        return -1;
    }
    // Only _brimbal's own module has the state this module reads.
    PyModuleDef *def = PyModule_GetDef(state->brimbal_module);
    if (def == nullptr || std::strcmp(def->m_name, "_brimbal") != 0
        || def->m_size != static_cast<Py_ssize_t>(sizeof(brimbal::module_state))) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError, "_brimbal is not the module brimbal was built with");
        return -1;
    }
    struct constant {
        const char *name;
        int value;
    };
    static const constant constants[] = {
        {"READER", GDBM_READER},   {"WRITER", GDBM_WRITER},   {"WRCREAT", GDBM_WRCREAT},
        {"NEWDB", GDBM_NEWDB},     {"SYNC", GDBM_SYNC},       {"NOLOCK", GDBM_NOLOCK},
        {"NOMMAP", GDBM_NOMMAP},   {"PREREAD", GDBM_PREREAD}, {"XVERIFY", GDBM_XVERIFY},
        {"NUMSYNC", GDBM_NUMSYNC},
        {"SNAPSHOT_OK", GDBM_SNAPSHOT_OK}, {"SNAPSHOT_BAD", GDBM_SNAPSHOT_BAD},
        {"SNAPSHOT_ERR", GDBM_SNAPSHOT_ERR}, {"SNAPSHOT_SAME", GDBM_SNAPSHOT_SAME},
        {"SNAPSHOT_SUSPICIOUS", GDBM_SNAPSHOT_SUSPICIOUS},
        {"RCVR_MAX_FAILED_KEYS", GDBM_RCVR_MAX_FAILED_KEYS},
        {"RCVR_MAX_FAILED_BUCKETS", GDBM_RCVR_MAX_FAILED_BUCKETS},
        {"RCVR_MAX_FAILURES", GDBM_RCVR_MAX_FAILURES}, {"RCVR_BACKUP", GDBM_RCVR_BACKUP},
        {"RCVR_FORCE", GDBM_RCVR_FORCE},
    };
    for (const constant &c : constants) {
        if (PyModule_AddIntConstant(module, c.name, c.value) < 0) {
            return -1;
        }
    }
    return 0;
}

// Visits the one reference the state holds.
int native_traverse(PyObject *module, visitproc visit, void *arg) noexcept
{
    Py_VISIT(state_of_module(module)->brimbal_module);
    return 0;
}

int native_clear(PyObject *module) noexcept
{
    Py_CLEAR(state_of_module(module)->brimbal_module);
    return 0;
}

void native_free(void *module) noexcept
{
    (void)native_clear(static_cast<PyObject *>(module));
}

PyMethodDef native_methods[] = {
    {.ml_name = "open", .ml_meth = as_cfunction(native_open),
     .ml_flags = METH_VARARGS, .ml_doc = native_open__doc__},
    {.ml_name = "properties", .ml_meth = as_cfunction(native_properties),
     .ml_flags = METH_O, .ml_doc = native_properties__doc__},
    {.ml_name = "set_cache_size", .ml_meth = as_cfunction(native_set_cache_size),
     .ml_flags = METH_VARARGS, .ml_doc = native_set_cache_size__doc__},
    {.ml_name = "set_sync", .ml_meth = as_cfunction(native_set_sync),
     .ml_flags = METH_VARARGS, .ml_doc = native_set_sync__doc__},
    {.ml_name = "failure_atomic", .ml_meth = as_cfunction(native_failure_atomic),
     .ml_flags = METH_VARARGS, .ml_doc = native_failure_atomic__doc__},
    {.ml_name = "park_snapshots", .ml_meth = as_cfunction(native_park_snapshots),
     .ml_flags = METH_VARARGS, .ml_doc = native_park_snapshots__doc__},
    {.ml_name = "latest_snapshot", .ml_meth = as_cfunction(native_latest_snapshot),
     .ml_flags = METH_VARARGS, .ml_doc = native_latest_snapshot__doc__},
    {.ml_name = "needs_recovery", .ml_meth = as_cfunction(native_needs_recovery),
     .ml_flags = METH_O, .ml_doc = native_needs_recovery__doc__},
    {.ml_name = "raise_if_damaged", .ml_meth = as_cfunction(native_raise_if_damaged),
     .ml_flags = METH_O, .ml_doc = native_raise_if_damaged__doc__},
    {.ml_name = "recover", .ml_meth = as_cfunction(native_recover),
     .ml_flags = METH_VARARGS, .ml_doc = native_recover__doc__},
    {.ml_name = "check", .ml_meth = as_cfunction(native_check),
     .ml_flags = METH_O, .ml_doc = native_check__doc__},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot native_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(native_exec)},
    // Each interpreter's module reaches its own _brimbal.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    // Without this slot a free-threaded interpreter would turn the GIL back on.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyDoc_STRVAR(native__doc__,
"GDBM's open options and maintenance calls for _brimbal's database objects.\n"
"\n"
"Used by the brimbal package, which validates the arguments.");

PyModuleDef native_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "brimbal._native",
    .m_doc = native__doc__,
    .m_size = sizeof(native_state),
    .m_methods = native_methods,
    .m_slots = native_slots,
    .m_traverse = native_traverse,
    .m_clear = native_clear,
    .m_free = native_free,
};

}  // namespace

// The only exported symbol (PyMODINIT_FUNC carries the C linkage).
PyMODINIT_FUNC PyInit__native(void)
{
    return PyModuleDef_Init(&native_module);
}
