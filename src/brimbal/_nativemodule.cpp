// brimbal._native: GDBM's open options and maintenance calls, for the
// database objects of _brimbal.  The brimbal package offers them; this
// module only calls GDBM.
//
//     db = _native.open(filename, open_flags, mode, block_size, cache_size,
//                       mmap, map_size, lock_timeout)      # a _brimbal.gdbm
//     _native.properties(db) -> (block_size, cache_size, memory_mapped,
//                                format, open_flags, filename, sync)
//     _native.stat(db) -> os.stat_result of the open file
//     _native.set_cache_size(db, size);  _native.set_sync(db, on)
//     _native.READER, WRITER, WRCREAT, NEWDB, SYNC, NOLOCK, NOMMAP, PREREAD,
//     XVERIFY, NUMSYNC: GDBM's open flags
//     _native.failure_atomic(db, even, odd);  _native.park_snapshots(db, even, odd)
//     _native.latest_snapshot(even, odd);  _native.extent_count(db)
//     _native.copy_tolerant(db, even, odd);  _native.copy_snapshot(db, even_fd, ..., sync)
//     _native.close_snapshots(db, even_fd, odd_fd)
//     _native.needs_recovery(db);  _native.raise_if_damaged(db);  _native.recover(db, flags, ...);  _native.check(db)
//     SNAPSHOT_*, RCVR_*: GDBM's snapshot statuses and recovery flags
//     _native.check_walk(db, visited);  WALK_CHECKED_FROM: the walk rule
//     _native.dump(db, fd, binary, progress) -> items written
//     _native.dump_header(path) -> {"format": "ascii"|"binary", ...}
//     _native.load(db, path, replace, progress, on_count) -> items stored
//
// Every call that takes a database object checks that it is one of
// _brimbal's (the type in the _brimbal module state of the calling
// interpreter), holds its critical section as _brimbal's own operations do,
// and refuses a closed object with _brimbal's closed error.

#include "brimbal_record.h"
#include "brimbal_walk.h"
#include "_database_base.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <arpa/inet.h>
#include <climits>
#include <memory>
#include <new>
#include <cstdint>
#include <cstdio>
#include <grp.h>
#include <pwd.h>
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

// `op` as an open _brimbal database object, or null with the error set.  The
// caller holds `op`'s section first, so that no other thread closes it
// between this check and the caller's GDBM calls.
database_object *open_database(PyObject *module, PyObject *op) noexcept
{
    database_object *self = database_of(module, op);
    return self != nullptr && check_open(module, self) ? self : nullptr;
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

// The database's item count as _brimbal keeps it: the cached one where it
// is known, else GDBM's, then cached.  -1 with the error set on failure.
Py_ssize_t count_items(PyObject *module, database_object *self) noexcept
{
    if (self->cached_length >= 0) {
        return self->cached_length;
    }
    gdbm_count_t count;
    errno = 0;
    if (gdbm_count(self->handle, &count) < 0) {
        raise_gdbm_error(module, "gdbm_count() error");
        return -1;
    }
    if (count > static_cast<gdbm_count_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "count exceeds PY_SSIZE_T_MAX");
        return -1;
    }
    self->cached_length = static_cast<Py_ssize_t>(count);
    return self->cached_length;
}

// The walk rule for a walk of self's keys that has passed `visited` of them.
bool check_walk(PyObject *module, database_object *self, Py_ssize_t visited) noexcept
{
    return brimbal::check_walk(brimbal_state(module)->error_class, visited,
                               [&] { return count_items(module, self); });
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
"wait for another process's lock, negative for none.  NUMSYNC in\n"
"open_flags converts a writer's existing file of the standard format.");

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
    // The map goes before anything is written through it.  As in _brimbal's
    // open, a file that needs recovery keeps it: GDBM refuses every option
    // there and writes nothing to such a file.
    if ((flags & GDBM_OPENMASK) != GDBM_READER && mmap != 0 && !gdbm_needs_recovery(handle)
        && map_can_fault(gdbm_fdesc(handle)) && set_option(handle, GDBM_SETMMAP, 0) < 0) {
        raise_gdbm_error(module, "gdbm_setopt() error");
        return nullptr;
    }
    // GDBM takes NUMSYNC only when it creates the file: an existing file of
    // the standard format is converted here, as the caller asked.
    int format = 0;
    if ((flags & GDBM_NUMSYNC) && (flags & GDBM_OPENMASK) != GDBM_READER
        && !gdbm_needs_recovery(handle)
        && (get_option(handle, GDBM_GETDBFORMAT, format) < 0
            || (format != GDBM_NUMSYNC && gdbm_convert(handle, GDBM_NUMSYNC) < 0))) {
        raise_gdbm_error(module, "gdbm_convert() error");
        return nullptr;
    }
    if (cache_size >= 0
        && set_option(handle, GDBM_SETCACHESIZE, static_cast<size_t>(cache_size)) < 0) {
        raise_gdbm_error(module, "gdbm_setopt() error");
        return nullptr;
    }
    // GDBM applies a new map size only when it maps the file again, and maps
    // it when told the size even where it has no map: so the map is dropped
    // first and taken again, and a file without one keeps none.
    int mapped = 0;
    if (map_size >= 0 && get_option(handle, GDBM_GETMMAP, mapped) == 0 && mapped
        && (set_option(handle, GDBM_SETMMAP, 0) < 0
            || set_option(handle, GDBM_SETMAXMAPSIZE, static_cast<size_t>(map_size)) < 0
            || set_option(handle, GDBM_SETMMAP, 1) < 0)) {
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
    critical_section section(op);
    database_object *self = open_database(module, op);
    if (self == nullptr) {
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

PyDoc_STRVAR(native_stat__doc__,
"stat($module, db, /)\n"
"--\n"
"\n"
"os.fstat() of db's open file: the file itself, whatever its name now.");

PyObject *native_stat(PyObject *module, PyObject *op) noexcept
{
    critical_section section(op);
    database_object *self = open_database(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    owned_ref os(PyImport_ImportModule("os"));
    if (!os) {
        return nullptr;
    }
    return PyObject_CallMethod(os.get(), "fstat", "i", gdbm_fdesc(self->handle));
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
    critical_section section(op);
    database_object *self = open_database(module, op);
    if (self == nullptr) {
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
// returns true, if it has; else returns false.
bool raise_recorded_damage(PyObject *module, GDBM_FILE handle) noexcept
{
    if (!gdbm_needs_recovery(handle)) {
        return false;
    }
    gdbm_errno = gdbm_last_errno(handle);
    errno = gdbm_check_syserr(gdbm_errno) ? gdbm_last_syserr(handle) : 0;
    raise_gdbm_error(module, "gdbm error");
    return true;
}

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
    critical_section section(op);
    database_object *self = open_database(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    GDBM_FILE handle = self->handle;
    int format = 0;
    if (!begin_crash_tolerance(module, handle, format)) {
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
    critical_section section(op);
    database_object *self = open_database(module, op);
    if (self == nullptr) {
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

PyDoc_STRVAR(native_extent_count__doc__,
"extent_count($module, db, /)\n"
"--\n"
"\n"
"How many extents the file system keeps db's file in, or None where it\n"
"cannot tell (no FIEMAP).");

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
    struct fiemap map;
    std::memset(&map, 0, sizeof map);
    map.fm_length = FIEMAP_MAX_OFFSET;
    // With no room for extents, FIEMAP only counts them.
    map.fm_extent_count = 0;
    int fd = gdbm_fdesc(self->handle);
    int result, saved_errno;
    Py_BEGIN_ALLOW_THREADS
    result = ioctl(fd, FS_IOC_FIEMAP, &map);
    saved_errno = errno;
    Py_END_ALLOW_THREADS
    if (result == 0) {
        return PyLong_FromUnsignedLong(map.fm_mapped_extents);
    }
    if (saved_errno != EOPNOTSUPP && saved_errno != ENOTTY) {
        errno = saved_errno;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
#endif
    Py_RETURN_NONE;
}

// --- Snapshots by copy, where the file system makes no reflink copies.
// The same protocol as GDBM's own (see gdbm_failure_atomic()), each snapshot
// made by copying the whole file, so that gdbm_latest_snapshot() and
// restore() treat these snapshots as GDBM's.

// fsync()s the file `path`, then each folder on its full path up to the
// root, as GDBM does for a new snapshot.  Sets errno.
bool sync_to_root(const char *path) noexcept
{
    char full[PATH_MAX];
    if (realpath(path, full) == nullptr) {
        return false;
    }
    char *end = full + std::strlen(full);
    int flags = O_WRONLY;
    while (full < end) {
        *end = '\0';
        int fd = open(full, flags | O_CLOEXEC);
        flags = O_RDONLY;
        if (fd < 0) {
            return false;
        }
        if (fsync(fd) != 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            return false;
        }
        if (close(fd) != 0) {
            return false;
        }
        do {
            --end;
        } while (full < end && end[-1] != '/');
    }
    return true;
}

// Copies the whole of `from` over `to` from its start, then cuts `to` to the
// same length.  copy_file_range() where the kernel offers it between the two,
// else reads and writes.  Overwriting in place needs no new room on most
// file systems but for growth.  Sets errno.
bool copy_whole_file(int from, int to) noexcept
{
    struct stat st;
    if (fstat(from, &st) != 0) {
        return false;
    }
    const off_t size = st.st_size;
    off_t done = 0;
    bool in_kernel = true;
    std::unique_ptr<char[]> buffer;
    constexpr size_t chunk = 1 << 20;
    while (done < size) {
        size_t wanted = static_cast<size_t>(size - done) < chunk ? static_cast<size_t>(size - done)
                                                                 : chunk;
        if (in_kernel) {
            loff_t in = done, out = done;
            ssize_t n = copy_file_range(from, &in, to, &out, static_cast<size_t>(size - done), 0);
            if (n > 0) {
                done += n;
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
            buffer.reset(new (std::nothrow) char[chunk]);
            if (!buffer) {
                errno = ENOMEM;
                return false;
            }
        }
        ssize_t n = pread(from, buffer.get(), wanted, done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        for (ssize_t written = 0; written < n;) {
            ssize_t w = pwrite(to, buffer.get() + written, static_cast<size_t>(n - written),
                               done + written);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                if (w == 0) {
                    errno = EIO;
                }
                return false;
            }
            written += w;
        }
        done += n;
    }
    return ftruncate(to, size) == 0;
}

// One snapshot of the file open as `fd`, GDBM's steps in GDBM's order: the
// snapshot to write (the one not complete; even when neither is) is marked
// write-only, "in progress", and that made durable; the copy, made durable;
// the mark read-only, "complete", made durable; then the other one marked
// write-only, "obsolete", and made durable.  A crash at any point leaves one
// complete snapshot, or two whose counts of syncs tell the later.  Sets errno.
bool take_copy_snapshot(int fd, int even, int odd) noexcept
{
    struct stat st_even, st_odd;
    if (fstat(even, &st_even) != 0 || fstat(odd, &st_odd) != 0) {
        return false;
    }
    bool even_complete = (st_even.st_mode & S_IRUSR) != 0;
    bool odd_complete = (st_odd.st_mode & S_IRUSR) != 0;
    int target = even, old = odd;
    if (even_complete && !odd_complete) {
        target = odd;
        old = even;
    }
    return fchmod(target, S_IWUSR) == 0 && fsync(target) == 0
           && copy_whole_file(fd, target) && fsync(target) == 0
           && fchmod(target, S_IRUSR) == 0 && fsync(target) == 0
           && fchmod(old, S_IWUSR) == 0 && fsync(old) == 0;
}

// Raises _brimbal's error from errno for a failed snapshot.
void raise_snapshot_error(PyObject *module) noexcept
{
    PyErr_SetFromErrno(brimbal_state(module)->error_class);
}

// Whether `fd` is still the file it was opened as (device and inode), not a
// number that a close let another file take, nor a parked one.
bool is_same_file(int fd, unsigned long long device, unsigned long long inode) noexcept
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
           && static_cast<unsigned long long>(st.st_dev) == device
           && static_cast<unsigned long long>(st.st_ino) == inode;
}

PyDoc_STRVAR(native_copy_snapshot__doc__,
"copy_snapshot($module, db, even_fd, even_dev, even_ino, odd_fd, odd_dev,\n"
"              odd_ino, sync, /)\n"
"--\n"
"\n"
"Take a snapshot of db's file by copying it into whichever of the\n"
"snapshots open as even_fd and odd_fd is not the complete one, in the\n"
"order GDBM takes its own.  With sync, gdbm_sync() comes first, in the\n"
"same section, and no snapshot is taken if it fails or finds the file\n"
"damaged.  A descriptor that is no longer the snapshot it was opened as\n"
"(device and inode) raises error with EBADF before anything is written.");

PyObject *native_copy_snapshot(PyObject *module, PyObject *args) noexcept
{
    PyObject *op;
    int even, odd, sync;
    unsigned long long even_dev, even_ino, odd_dev, odd_ino;
    if (!PyArg_ParseTuple(args, "OiKKiKKp:copy_snapshot", &op, &even, &even_dev, &even_ino,
                          &odd, &odd_dev, &odd_ino, &sync)) {
        return nullptr;
    }
    critical_section section(op);
    database_object *self = open_database(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    if (!is_same_file(even, even_dev, even_ino) || !is_same_file(odd, odd_dev, odd_ino)) {
        errno = EBADF;
        raise_snapshot_error(module);
        return nullptr;
    }
    GDBM_FILE handle = self->handle;
    if (raise_recorded_damage(module, handle)) {
        return nullptr;
    }
    if (sync) {
        errno = 0;
        if (gdbm_sync(handle) < 0) {
            raise_gdbm_error(module, "gdbm_sync() error");
            return nullptr;
        }
        // A header that gdbm_sync() could not write marks the file damaged
        // and the call returns as if it had worked.
        if (raise_recorded_damage(module, handle)) {
            return nullptr;
        }
    }
    if (!take_copy_snapshot(gdbm_fdesc(handle), even, odd)) {
        raise_snapshot_error(module);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyDoc_STRVAR(native_close_snapshots__doc__,
"close_snapshots($module, db, even_fd, odd_fd, /)\n"
"--\n"
"\n"
"Close the descriptors of db's snapshots made by copy, inside db's section\n"
"(db may be closed), so that no copy_snapshot() is using them meanwhile.");

PyObject *native_close_snapshots(PyObject *module, PyObject *args) noexcept
{
    PyObject *op;
    int even, odd;
    if (!PyArg_ParseTuple(args, "Oii:close_snapshots", &op, &even, &odd)) {
        return nullptr;
    }
    if (database_of(module, op) == nullptr) {
        return nullptr;
    }
    critical_section section(op);
    int failure = 0;
    for (int fd : {even, odd}) {
        if (fd >= 0 && close(fd) != 0 && errno != EINTR) {
            failure = errno;
        }
    }
    if (failure != 0) {
        errno = failure;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    Py_RETURN_NONE;
}

PyDoc_STRVAR(native_copy_tolerant__doc__,
"copy_tolerant($module, db, even, odd, /)\n"
"--\n"
"\n"
"Make every sync() of db a commit point, as failure_atomic() does, with\n"
"snapshots even and odd (which must not exist) made by copying the file:\n"
"both are made write-only and made durable up to the root, the first\n"
"snapshot is taken, and a file of the standard format is then converted\n"
"to numsync, synced and snapshotted again.  The map is turned off.\n"
"Returns the snapshots' descriptors (even, odd), which the caller closes;\n"
"on an error none is left open.");

PyObject *native_copy_tolerant(PyObject *module, PyObject *args) noexcept
{
    PyObject *op, *even_name = nullptr, *odd_name = nullptr;
    if (!PyArg_ParseTuple(args, "OO&O&:copy_tolerant", &op, PyUnicode_FSConverter, &even_name,
                          PyUnicode_FSConverter, &odd_name)) {
        Py_XDECREF(even_name);
        return nullptr;
    }
    owned_ref even(even_name), odd(odd_name);
    critical_section section(op);
    database_object *self = open_database(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    GDBM_FILE handle = self->handle;
    int format = 0;
    if (!begin_crash_tolerance(module, handle, format)) {
        return nullptr;
    }
    const char *paths[2] = {PyBytes_AS_STRING(even.get()), PyBytes_AS_STRING(odd.get())};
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
            PyErr_SetFromErrnoWithFilename(brimbal_state(module)->error_class, filename);
        }
        return nullptr;
    };
    for (int i = 0; i < 2; i++) {
        fds[i] = open(paths[i], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IWUSR);
        if (fds[i] < 0) {
            return fail(paths[i]);
        }
    }
    for (const char *path : paths) {
        if (!sync_to_root(path)) {
            return fail(path);
        }
    }
    if (!take_copy_snapshot(gdbm_fdesc(handle), fds[0], fds[1])) {
        raise_snapshot_error(module);
        return fail(nullptr);
    }
    if (format != GDBM_NUMSYNC) {
        errno = 0;
        if (gdbm_convert(handle, GDBM_NUMSYNC) < 0) {
            raise_gdbm_error(module, "gdbm_convert() error");
            return fail(nullptr);
        }
        errno = 0;
        if (gdbm_sync(handle) < 0) {
            raise_gdbm_error(module, "gdbm_sync() error");
            return fail(nullptr);
        }
        if (!take_copy_snapshot(gdbm_fdesc(handle), fds[0], fds[1])) {
            raise_snapshot_error(module);
            return fail(nullptr);
        }
    }
    return Py_BuildValue("ii", fds[0], fds[1]);
}

PyDoc_STRVAR(native_needs_recovery__doc__,
"needs_recovery($module, db, /)\n"
"--\n"
"\n"
"Whether GDBM has found db's file damaged and refuses to go on without a\n"
"recover().");

PyObject *native_needs_recovery(PyObject *module, PyObject *op) noexcept
{
    critical_section section(op);
    database_object *self = open_database(module, op);
    if (self == nullptr) {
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
    critical_section section(op);
    database_object *self = open_database(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    if (raise_recorded_damage(module, self->handle)) {
        return nullptr;
    }
    Py_RETURN_NONE;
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
    critical_section section(op);
    database_object *self = open_database(module, op);
    if (self == nullptr) {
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
        // GDBM gives no error for a rebuild that one of its limits stopped.
        if (errno == 0 && gdbm_errno == GDBM_NO_ERROR) {
            const char *limit =
                (flags & GDBM_RCVR_MAX_FAILED_KEYS) != 0
                        && report.failed_keys >= report.max_failed_keys
                    ? "max_failed_keys"
                : (flags & GDBM_RCVR_MAX_FAILED_BUCKETS) != 0
                        && report.failed_buckets >= report.max_failed_buckets
                    ? "max_failed_buckets"
                    : "max_failures";
            owned_ref text(PyUnicode_FromFormat(
                "recover() stopped at its limit %s (%zu keys and %zu buckets failed); "
                "the file is as it was",
                limit, report.failed_keys, report.failed_buckets));
            owned_ref error_args(text ? Py_BuildValue("(iO)", ECANCELED, text.get()) : nullptr);
            if (error_args) {
                PyErr_SetObject(brimbal_state(module)->error_class, error_args.get());
            }
            return nullptr;
        }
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
    critical_section section(op);
    database_object *self = open_database(module, op);
    if (self == nullptr) {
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
        if (brimbal::walk_overruns(walked, limit)) {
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

PyDoc_STRVAR(native_check_walk__doc__,
"check_walk($module, db, visited, /)\n"
"--\n"
"\n"
"Raise error, as _brimbal's keys() does, if a walk of db's keys that has\n"
"passed visited keys is one that does not end.  Walks that pass no more\n"
"than WALK_CHECKED_FROM keys need not ask.");

PyObject *native_check_walk(PyObject *module, PyObject *args) noexcept
{
    PyObject *op;
    Py_ssize_t visited;
    if (!PyArg_ParseTuple(args, "On:check_walk", &op, &visited)) {
        return nullptr;
    }
    critical_section section(op);
    database_object *self = open_database(module, op);
    if (self == nullptr || !check_walk(module, self, visited)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Dump and load
//
// GDBM's two flat-file formats.  The ASCII one (gdbm_dump's default):
//
//     # GDBM dump file created by GDBM version ... on ...
//     #:version=1.1
//     #:file=NAME
//     #:uid=N,user=NAME,gid=N,group=NAME,mode=644
//     #:format=standard            (or numsync)
//     # End of header
//     #:len=N                      then N bytes in Base64, 76 characters a
//     ...                          line, no line at all for an empty datum;
//     #:count=N                    key, value, key, value, ...
//     # End of data
//
// The binary one (gdbm_export's): four text lines starting with "!", then
// each key and value as a length (see binary_length) and the bytes.
// Both are written here as GDBM writes them, and read here rather than by
// GDBM's loader, which refuses empty keys (and, in the ASCII format, empty
// values) that its own dump writes.

// A buffer from malloc(), grown on demand and freed on scope exit.
class byte_buffer {
public:
    byte_buffer() noexcept = default;
    byte_buffer(const byte_buffer &) = delete;
    byte_buffer &operator=(const byte_buffer &) = delete;
    ~byte_buffer() { std::free(data_); }
    // Room for at least `size` bytes; false (and the old contents kept) on
    // failure.
    bool reserve(size_t size) noexcept
    {
        if (size <= capacity_) {
            return true;
        }
        size_t grown = capacity_ * 2 > size ? capacity_ * 2 : size;
        void *moved = std::realloc(data_, grown);
        if (moved == nullptr) {
            return false;
        }
        data_ = static_cast<unsigned char *>(moved);
        capacity_ = grown;
        return true;
    }
    unsigned char *data() const noexcept { return data_; }

private:
    unsigned char *data_ = nullptr;
    size_t capacity_ = 0;
};

// Buffered output to a file descriptor; the first failure sticks in `error`.
class dump_writer {
public:
    explicit dump_writer(int fd) noexcept : fd_(fd) {}
    dump_writer(const dump_writer &) = delete;
    dump_writer &operator=(const dump_writer &) = delete;
    bool open() noexcept { return buffer_.reserve(capacity); }
    void put(const void *bytes, size_t size) noexcept
    {
        const unsigned char *from = static_cast<const unsigned char *>(bytes);
        while (size > 0 && error == 0) {
            if (used_ == capacity && !flush()) {
                return;
            }
            size_t room = capacity - used_;
            size_t n = size < room ? size : room;
            std::memcpy(buffer_.data() + used_, from, n);
            used_ += n;
            from += n;
            size -= n;
        }
    }
    void put(const char *text) noexcept { put(text, std::strlen(text)); }
    // Room for `size` bytes in the buffer, written by the caller and then
    // committed; null if the buffer cannot take that many.
    unsigned char *room(size_t size) noexcept
    {
        if (size > capacity || error != 0) {
            return nullptr;
        }
        if (capacity - used_ < size && !flush()) {
            return nullptr;
        }
        return buffer_.data() + used_;
    }
    void commit(size_t size) noexcept { used_ += size; }
    // Writes the buffer out with the thread state released, since the
    // reader of a pipe may be another thread of this process.  A signal
    // whose handler raises ends the write.
    bool flush() noexcept
    {
        size_t done = 0;
        while (done < used_ && error == 0) {
            ssize_t n;
            int saved;
            Py_BEGIN_ALLOW_THREADS
            n = write(fd_, buffer_.data() + done, used_ - done);
            saved = errno;
            Py_END_ALLOW_THREADS
            if (n < 0) {
                if (saved != EINTR) {
                    error = saved;
                }
                else if (PyErr_CheckSignals() < 0) {
                    error = EINTR;
                    interrupted = true;
                }
                continue;
            }
            done += static_cast<size_t>(n);
        }
        used_ = 0;
        return error == 0;
    }

    int error = 0;             // errno of the first failed write
    bool interrupted = false;  // whether a signal handler's exception ended it

private:
    static constexpr size_t capacity = size_t{1} << 20;
    int fd_;
    byte_buffer buffer_;
    size_t used_ = 0;
};

constexpr char base64_digits[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// GDBM's dump line length.
constexpr size_t dump_line_length = 76;

// Writes `size` bytes as GDBM does: "#:len=N", then the Base64 text in lines
// of dump_line_length characters.
void put_ascii_datum(dump_writer &out, const unsigned char *bytes, size_t size) noexcept
{
    char line[32];
    std::snprintf(line, sizeof line, "#:len=%zu\n", size);
    out.put(line);
    // 57 bytes make one line of 76 characters.
    constexpr size_t per_line = dump_line_length / 4 * 3;
    while (size > 0) {
        size_t n = size < per_line ? size : per_line;
        unsigned char *to = out.room(dump_line_length + 1);
        if (to == nullptr) {
            return;
        }
        unsigned char *start = to;
        size_t i = 0;
        for (; i + 3 <= n; i += 3) {
            unsigned v = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2];
            *to++ = static_cast<unsigned char>(base64_digits[v >> 18]);
            *to++ = static_cast<unsigned char>(base64_digits[(v >> 12) & 63]);
            *to++ = static_cast<unsigned char>(base64_digits[(v >> 6) & 63]);
            *to++ = static_cast<unsigned char>(base64_digits[v & 63]);
        }
        if (i < n) {
            unsigned v = unsigned{bytes[i]} << 16;
            if (i + 1 < n) {
                v |= unsigned{bytes[i + 1]} << 8;
            }
            *to++ = static_cast<unsigned char>(base64_digits[v >> 18]);
            *to++ = static_cast<unsigned char>(base64_digits[(v >> 12) & 63]);
            *to++ = i + 1 < n ? static_cast<unsigned char>(base64_digits[(v >> 6) & 63]) : '=';
            *to++ = '=';
        }
        *to++ = '\n';
        out.commit(static_cast<size_t>(to - start));
        bytes += n;
        size -= n;
    }
}

// gdbm_export's length: the 32-bit count in network order, held in an
// unsigned long (so 8 bytes on 64-bit Linux, the other 4 zero), as GDBM's
// own tools on this machine write and read it.
using binary_length = unsigned long;

void put_binary_datum(dump_writer &out, const void *bytes, size_t size) noexcept
{
    binary_length length = htonl(static_cast<uint32_t>(size));
    out.put(&length, sizeof length);
    out.put(bytes, size);
}

// gdbm_dump's header, the name quoted where GDBM's reader would split it;
// a name that no quoting can carry is left out, and the loader is then given
// one.
void put_ascii_header(dump_writer &out, const char *name, const struct stat &st,
                      bool numsync) noexcept
{
    char line[512];
    time_t now = time(nullptr);
    char when[64];
    if (ctime_r(&now, when) == nullptr) {
        std::strcpy(when, "?\n");
    }
    std::snprintf(line, sizeof line, "# GDBM dump file created by %s on %s", gdbm_version, when);
    out.put(line);
    out.put("#:version=1.1\n");
    if (std::strpbrk(name, "\"\n") == nullptr) {
        bool quoted = std::strpbrk(name, ", \t") != nullptr;
        out.put(quoted ? "#:file=\"" : "#:file=");
        out.put(name);
        out.put(quoted ? "\"\n" : "\n");
    }
    std::snprintf(line, sizeof line, "#:uid=%lu,", static_cast<unsigned long>(st.st_uid));
    out.put(line);
    // Names with a comma would split the line: GDBM then falls back on the id.
    struct passwd pw_entry, *pw = nullptr;
    struct group gr_entry, *gr = nullptr;
    char names[4096];
    if (getpwuid_r(st.st_uid, &pw_entry, names, sizeof names, &pw) == 0 && pw != nullptr
        && std::strchr(pw->pw_name, ',') == nullptr) {
        std::snprintf(line, sizeof line, "user=%s,", pw->pw_name);
        out.put(line);
    }
    std::snprintf(line, sizeof line, "gid=%lu,", static_cast<unsigned long>(st.st_gid));
    out.put(line);
    if (getgrgid_r(st.st_gid, &gr_entry, names, sizeof names, &gr) == 0 && gr != nullptr
        && std::strchr(gr->gr_name, ',') == nullptr) {
        std::snprintf(line, sizeof line, "group=%s,", gr->gr_name);
        out.put(line);
    }
    std::snprintf(line, sizeof line, "mode=%03o\n", static_cast<unsigned>(st.st_mode & 0777));
    out.put(line);
    out.put(numsync ? "#:format=numsync\n" : "#:format=standard\n");
    out.put("# End of header\n");
}

// How many items pass between calls of the progress callback and checks for
// a signal.
constexpr Py_ssize_t progress_interval = 4096;

// Calls progress(done) if given, and lets a signal end the work; false with
// an exception set if either fails, or if the callback closed the database.
bool report_progress(PyObject *module, database_object *self, PyObject *progress,
                     Py_ssize_t done) noexcept
{
    if (PyErr_CheckSignals() < 0) {
        return false;
    }
    if (progress != Py_None) {
        owned_ref result(PyObject_CallFunction(progress, "n", done));
        if (!result) {
            return false;
        }
    }
    return check_open(module, self);
}

// Raises error for the write that failed, unless a signal handler's own
// exception ended it.
void raise_write_error(PyObject *module, const dump_writer &out) noexcept
{
    if (!out.interrupted) {
        errno = out.error;
        PyErr_SetFromErrno(brimbal_state(module)->error_class);
    }
}

// Writes every item of the database to `fd`.  Returns the item count, or -1
// with an exception set.  The writes let other threads run, and one of them
// may close the database: the handle is checked after each.
Py_ssize_t dump_lock_held(PyObject *module, database_object *self, int fd, bool binary,
                          PyObject *progress) noexcept
{
    dump_writer out(fd);
    if (!out.open()) {
        PyErr_NoMemory();
        return -1;
    }
    if (binary) {
        out.put("!\r\n! GDBM FLAT FILE DUMP -- THIS IS NOT A TEXT FILE\r\n! ");
        out.put(gdbm_version);
        out.put("\r\n!\r\n");
    }
    else {
        struct stat st;
        char *name = nullptr;
        int format = 0;
        errno = 0;
        if (get_option(self->handle, GDBM_GETDBNAME, name) < 0
            || get_option(self->handle, GDBM_GETDBFORMAT, format) < 0) {
            raise_gdbm_error(module, "gdbm_setopt() error");
            return -1;
        }
        int failed = fstat(gdbm_fdesc(self->handle), &st);
        if (failed == 0) {
            put_ascii_header(out, name, st, format == GDBM_NUMSYNC);
        }
        std::free(name);
        if (failed != 0) {
            PyErr_SetFromErrno(brimbal_state(module)->error_class);
            return -1;
        }
    }
    Py_ssize_t count = 0;
    errno = 0;
    gdbm_errno = GDBM_NO_ERROR;
    datum key = gdbm_firstkey(self->handle);
    while (key.dptr != nullptr) {
        datum value = gdbm_fetch(self->handle, key);
        if (value.dptr == nullptr) {
            std::free(key.dptr);
            raise_gdbm_error(module, "gdbm_fetch() error");
            return -1;
        }
        size_t key_size = static_cast<size_t>(key.dsize);
        size_t value_size = static_cast<size_t>(value.dsize);
        const unsigned char *key_bytes = reinterpret_cast<unsigned char *>(key.dptr);
        const unsigned char *value_bytes = reinterpret_cast<unsigned char *>(value.dptr);
        if (binary) {
            put_binary_datum(out, key_bytes, key_size);
            put_binary_datum(out, value_bytes, value_size);
        }
        else {
            put_ascii_datum(out, key_bytes, key_size);
            put_ascii_datum(out, value_bytes, value_size);
        }
        std::free(value.dptr);
        ++count;
        if (out.error != 0) {
            std::free(key.dptr);
            raise_write_error(module, out);
            return -1;
        }
        if (!check_open(module, self) || !check_walk(module, self, count)
            || (count % progress_interval == 0
                && !report_progress(module, self, progress, count))) {
            std::free(key.dptr);
            return -1;
        }
        errno = 0;
        datum next = gdbm_nextkey(self->handle, key);
        std::free(key.dptr);
        key = next;
    }
    if (gdbm_errno != GDBM_ITEM_NOT_FOUND && gdbm_errno != GDBM_NO_ERROR) {
        raise_gdbm_error(module, "gdbm_nextkey() error");
        return -1;
    }
    if (!binary) {
        char line[48];
        std::snprintf(line, sizeof line, "#:count=%zd\n# End of data\n", count);
        out.put(line);
    }
    if (!out.flush()) {
        raise_write_error(module, out);
        return -1;
    }
    return count;
}

PyDoc_STRVAR(native_dump__doc__,
"dump($module, db, fd, binary, progress, /)\n"
"--\n"
"\n"
"Write every item of db to the file descriptor fd in GDBM's ASCII dump\n"
"format, or its binary one; return the item count.  progress(done) is\n"
"called every few thousand items unless it is None.");

PyObject *native_dump(PyObject *module, PyObject *args) noexcept
{
    PyObject *op, *progress;
    int fd, binary;
    if (!PyArg_ParseTuple(args, "OipO:dump", &op, &fd, &binary, &progress)) {
        return nullptr;
    }
    critical_section section(op);
    database_object *self = open_database(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    Py_ssize_t count = dump_lock_held(module, self, fd, binary != 0, progress);
    return count < 0 ? nullptr : PyLong_FromSsize_t(count);
}

// A dump file's bytes, read whole into memory.  The loader works on this
// private copy, never on a map of the file: another process that cuts the
// file short or rewrites it can then neither fault the load nor change the
// items between its checking pass and its stores.
class dump_file {
public:
    dump_file() noexcept = default;
    dump_file(const dump_file &) = delete;
    dump_file &operator=(const dump_file &) = delete;

    // Reads the regular file at `path`, every system call with the thread
    // state released.  False with errno set on failure (EINTR where a signal
    // handler raised, with its exception set), or with `fault` saying why
    // the file is no dump to read.
    bool open(const char *path) noexcept
    {
        int fd;
        int saved;
        // A FIFO opened without O_NONBLOCK waits for a writer.
        Py_BEGIN_ALLOW_THREADS
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        saved = errno;
        Py_END_ALLOW_THREADS
        if (fd < 0) {
            errno = saved;
            return false;
        }
        bool done = read_whole(fd);
        saved = errno;
        close(fd);
        errno = saved;
        return done;
    }

    const unsigned char *begin = reinterpret_cast<const unsigned char *>("");
    size_t size = 0;
    const char *fault = nullptr;
    bool interrupted = false;  // whether a signal handler's exception ended the read

private:
    bool read_whole(int fd) noexcept
    {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            return false;
        }
        // A device or a pipe has no end to read up to, and may give bytes
        // without end.
        if (!S_ISREG(st.st_mode)) {
            fault = "not a regular file";
            return false;
        }
        size_t expected = static_cast<size_t>(st.st_size);
        if (!data_.reserve(expected + 1)) {
            errno = ENOMEM;
            return false;
        }
        // One byte more than the size, to tell a file that grew.
        size_t used = 0;
        while (used <= expected) {
            ssize_t n;
            int saved;
            size_t want = expected + 1 - used;
            Py_BEGIN_ALLOW_THREADS
            n = read(fd, data_.data() + used, want < (size_t{1} << 24) ? want : size_t{1} << 24);
            saved = errno;
            Py_END_ALLOW_THREADS
            if (n < 0) {
                if (saved == EINTR && PyErr_CheckSignals() == 0) {
                    continue;
                }
                interrupted = saved == EINTR;
                errno = saved;
                return false;
            }
            if (n == 0) {
                break;
            }
            used += static_cast<size_t>(n);
        }
        if (used != expected) {
            fault = "the file changed while it was read";
            return false;
        }
        if (used > 0) {
            begin = data_.data();
        }
        size = used;
        return true;
    }

    byte_buffer data_;
};

// Raises error for a dump file that open() could not read.
void raise_file_fault(PyObject *module, const dump_file &file, PyObject *path) noexcept
{
    if (file.interrupted) {
        return;
    }
    if (file.fault != nullptr) {
        PyErr_Format(brimbal_state(module)->error_class, "%U: %s", path, file.fault);
        return;
    }
    PyErr_SetFromErrnoWithFilenameObject(brimbal_state(module)->error_class, path);
}

// One "#:" line's parameters, GDBM's way: name=value pairs split at commas,
// a value optionally in double quotes.  Calls `visit(name, value)` for each;
// false if a parameter has no "=".
template <typename Visit>
bool for_each_parameter(const unsigned char *line, const unsigned char *end, Visit visit) noexcept
{
    const unsigned char *p = line + 2;
    while (p < end) {
        while (p < end && (*p == ' ' || *p == '\t')) {
            ++p;
        }
        if (p == end) {
            break;
        }
        const unsigned char *name = p;
        while (p < end && *p != '=') {
            ++p;
        }
        if (p == end) {
            return false;
        }
        size_t name_size = static_cast<size_t>(p - name);
        ++p;
        const unsigned char *value = p;
        size_t value_size;
        if (p < end && *p == '"') {
            value = ++p;
            while (p < end && *p != '"') {
                ++p;
            }
            value_size = static_cast<size_t>(p - value);
            if (p < end) {
                ++p;
            }
            while (p < end && *p != ',') {
                ++p;
            }
        }
        else {
            while (p < end && *p != ',') {
                ++p;
            }
            value_size = static_cast<size_t>(p - value);
        }
        visit(name, name_size, value, value_size);
        if (p < end) {
            ++p;  // the comma
        }
    }
    return true;
}

bool is_name(const unsigned char *name, size_t size, const char *expected) noexcept
{
    return size == std::strlen(expected) && std::memcmp(name, expected, size) == 0;
}

// A decimal number of at most 10 digits that fits in an int; -1 otherwise.
long long parse_length(const unsigned char *digits, size_t size) noexcept
{
    if (size == 0 || size > 10) {
        return -1;
    }
    long long n = 0;
    for (size_t i = 0; i < size; ++i) {
        if (digits[i] < '0' || digits[i] > '9') {
            return -1;
        }
        n = n * 10 + (digits[i] - '0');
    }
    return n <= INT_MAX ? n : -1;
}

// -1 for a byte outside Base64's alphabet.
struct base64_table {
    signed char value[256];
    constexpr base64_table() noexcept : value()
    {
        for (int i = 0; i < 256; ++i) {
            value[i] = -1;
        }
        for (int i = 0; i < 64; ++i) {
            value[static_cast<unsigned char>(base64_digits[i])] = static_cast<signed char>(i);
        }
    }
};
constexpr base64_table base64_values;

// Reads the items of a dump one at a time, in either format.  On a fault,
// next() returns -1 with `fault` saying what and `where` the line (ASCII)
// or byte offset (binary) it was found at.
class dump_reader {
public:
    dump_reader(const unsigned char *begin, size_t size) noexcept
        : begin_(begin), at_(begin), end_(begin + size)
    {
    }

    // Reads the header; false with the fault set if there is no dump.
    bool start() noexcept
    {
        if (at_ == end_) {
            return failed("empty file, not a GDBM dump");
        }
        if (*at_ == '!') {
            binary = true;
            // gdbm_import's rule: four lines that start with "!", through
            // the newline that ends the fourth.
            int bangs = 0, newlines = 0;
            while (at_ < end_) {
                unsigned char c = *at_++;
                bangs += c == '!';
                if (c == '\n') {
                    if (bangs > 3 && newlines > 2) {
                        return true;
                    }
                    ++newlines;
                }
            }
            return failed("truncated header");
        }
        if (*at_ != '#') {
            return failed("not a GDBM dump");
        }
        // Every "#:" line before the first datum belongs to the header.
        while (at_ < end_) {
            const unsigned char *line = at_, *line_end = line_end_of(line);
            if (line[0] != '#') {
                return failed("Base64 data before the first #:len line");
            }
            // The header ends where the data do, or where a dump of no items
            // gives its count.
            if (line_end - line >= 2 && line[1] == ':'
                && (has_parameter(line, line_end, "len") || has_parameter(line, line_end, "count"))) {
                return true;
            }
            if (line_end - line >= 2 && line[1] == ':'
                && !for_each_parameter(line, line_end, [this](const unsigned char *name,
                                                             size_t name_size,
                                                             const unsigned char *value,
                                                             size_t value_size) {
                       keep_header(name, name_size, value, value_size);
                   })) {
                return failed("malformed header line");
            }
            advance(line_end);
        }
        return true;
    }

    // The next item into key and value (pointers valid until the next
    // call): 1, 0 at the end of the dump, -1 on a fault.
    int next(const unsigned char *&key, size_t &key_size, const unsigned char *&value,
             size_t &value_size) noexcept
    {
        if (binary) {
            if (at_ == end_) {
                return 0;
            }
            return binary_datum(key, key_size) && binary_datum(value, value_size) ? 1 : -1;
        }
        int found = ascii_datum(key_buffer_, key, key_size, true);
        if (found <= 0) {
            return found;
        }
        if (ascii_datum(value_buffer_, value, value_size, false) <= 0) {
            return fault == nullptr ? failed("key without a value") : -1;
        }
        ++items_;
        return 1;
    }

    // The header's parameters that the loader reads, empty where absent.
    struct parameter {
        const char *name;
        const unsigned char *value = nullptr;
        size_t size = 0;
    };
    parameter header[8] = {{"file"}, {"format"}, {"mode"}, {"uid"},
                           {"user"}, {"gid"},    {"group"}, {"version"}};

    bool binary = false;
    const char *fault = nullptr;
    size_t where = 0;
    bool ran_out = false;  // whether the fault was the dump's end

private:
    const unsigned char *line_end_of(const unsigned char *line) const noexcept
    {
        const void *newline = std::memchr(line, '\n', static_cast<size_t>(end_ - line));
        return newline == nullptr ? end_ : static_cast<const unsigned char *>(newline);
    }
    void advance(const unsigned char *line_end) noexcept
    {
        at_ = line_end < end_ ? line_end + 1 : end_;
        ++line_;
    }
    int fail(const char *what, bool at_end = false) noexcept
    {
        (void)failed(what, at_end);
        return -1;
    }
    bool failed(const char *what, bool at_end = false) noexcept
    {
        return failed_at(what, binary ? static_cast<size_t>(at_ - begin_) : line_, at_end);
    }
    bool failed_at(const char *what, size_t place, bool at_end = false) noexcept
    {
        fault = what;
        ran_out = at_end;
        where = place;
        return false;
    }
    bool has_parameter(const unsigned char *line, const unsigned char *line_end,
                       const char *name) const noexcept
    {
        bool found = false;
        (void)for_each_parameter(line, line_end, [&](const unsigned char *n, size_t n_size,
                                                     const unsigned char *, size_t) {
            found = found || is_name(n, n_size, name);
        });
        return found;
    }
    void keep_header(const unsigned char *name, size_t name_size, const unsigned char *value,
                     size_t value_size) noexcept
    {
        for (parameter &p : header) {
            if (p.value == nullptr && is_name(name, name_size, p.name)) {
                p.value = value;
                p.size = value_size;
            }
        }
    }

    bool binary_datum(const unsigned char *&bytes, size_t &size) noexcept
    {
        constexpr size_t field = sizeof(binary_length);
        if (static_cast<size_t>(end_ - at_) < field) {
            return failed(at_ == end_ ? "value missing" : "length cut short", true);
        }
        binary_length stored;
        std::memcpy(&stored, at_, field);
        uint32_t length = ntohl(static_cast<uint32_t>(stored));
        if (length > INT_MAX) {
            return failed("length over the largest GDBM can store");
        }
        if (static_cast<size_t>(end_ - at_) - field < length) {
            return failed("datum cut short", true);
        }
        bytes = at_ + field;
        size = length;
        at_ += field + length;
        return true;
    }

    // One "#:len=N" line and its Base64 lines.  Returns 1, 0 where the data
    // end (after checking the count), -1 on a fault.
    int ascii_datum(byte_buffer &buffer, const unsigned char *&bytes, size_t &size,
                    bool may_end) noexcept
    {
        long long length = -1;
        size_t length_line = 0;  // where faults of the datum's length are reported
        for (;;) {
            if (at_ == end_) {
                if (!may_end) {
                    return fail("value missing", true);
                }
                if (!counted_) {
                    return fail("no #:count line: the dump is cut short", true);
                }
                return 0;
            }
            const unsigned char *line = at_, *line_end = line_end_of(line);
            if (line[0] != '#') {
                return fail("Base64 data without a #:len line");
            }
            if (line_end - line >= 2 && line[1] == ':') {
                long long count = -1;
                bool well_formed = for_each_parameter(
                    line, line_end, [&](const unsigned char *name, size_t name_size,
                                        const unsigned char *value, size_t value_size) {
                        if (is_name(name, name_size, "len")) {
                            length = parse_length(value, value_size);
                            length = length < 0 ? -2 : length;
                        }
                        else if (is_name(name, name_size, "count")) {
                            count = parse_length(value, value_size);
                            count = count < 0 ? -2 : count;
                        }
                    });
                if (!well_formed || length == -2 || count == -2) {
                    return fail("malformed #: line");
                }
                if (length >= 0) {
                    if (counted_) {
                        return fail("data after the #:count line");
                    }
                    length_line = line_;
                    advance(line_end);
                    break;
                }
                if (count >= 0) {
                    if (!may_end) {
                        return fail("key without a value");
                    }
                    if (count != items_) {
                        return fail("#:count differs from the items read");
                    }
                    counted_ = true;
                }
            }
            advance(line_end);
        }
        // The Base64 lines, up to the next "#" line or the end.
        size_t expected = static_cast<size_t>(length);
        if (!buffer.reserve(expected + 3)) {
            PyErr_NoMemory();
            fault = "";
            return -1;
        }
        unsigned char *to = buffer.data();
        size_t written = 0;
        bool padded = false;
        unsigned quad = 0;
        int held = 0;
        while (at_ < end_ && *at_ != '#') {
            const unsigned char *line_end = line_end_of(at_);
            for (const unsigned char *p = at_; p < line_end; ++p) {
                int v = base64_values.value[*p];
                if (v < 0) {
                    if (*p == '=' && held >= 2 && !padded) {
                        padded = true;
                        // "xx==" or "xxx=": the quad ends after its padding.
                        int missing = 4 - held;
                        if (line_end - p < missing
                            || (missing == 2 && p[1] != '=')) {
                            return fail("bad Base64 padding");
                        }
                        if (written + static_cast<size_t>(held - 1) > expected) {
                            (void)failed_at("datum longer than its #:len", length_line);
                            return -1;
                        }
                        quad <<= 6 * missing;
                        to[written++] = static_cast<unsigned char>(quad >> 16);
                        if (held == 3) {
                            to[written++] = static_cast<unsigned char>(quad >> 8);
                        }
                        p += missing - 1;
                        held = 0;
                        quad = 0;
                        continue;
                    }
                    return fail(padded ? "Base64 data after its padding"
                                         : "not a Base64 character");
                }
                if (padded) {
                    return fail("Base64 data after its padding");
                }
                quad = (quad << 6) | static_cast<unsigned>(v);
                if (++held == 4) {
                    if (written + 3 > expected) {
                        (void)failed_at("datum longer than its #:len", length_line);
                        return -1;
                    }
                    to[written] = static_cast<unsigned char>(quad >> 16);
                    to[written + 1] = static_cast<unsigned char>(quad >> 8);
                    to[written + 2] = static_cast<unsigned char>(quad);
                    written += 3;
                    held = 0;
                    quad = 0;
                }
            }
            advance(line_end);
        }
        if (held != 0) {
            (void)failed_at("Base64 data cut short", line_ - 1, at_ == end_);
            return -1;
        }
        if (written != expected) {
            (void)failed_at("datum shorter than its #:len", length_line, at_ == end_);
            return -1;
        }
        bytes = buffer.data();
        size = written;
        return 1;
    }

    const unsigned char *begin_, *at_, *end_;
    size_t line_ = 1;
    long long items_ = 0;
    bool counted_ = false;
    byte_buffer key_buffer_, value_buffer_;
};

// Raises error for the reader's fault in `path`: "<path>: line N: ..." or
// "<path>: offset N: ...".
void raise_dump_fault(PyObject *module, const dump_reader &reader, PyObject *path) noexcept
{
    if (reader.fault != nullptr && reader.fault[0] == '\0') {
        return;  // an exception of its own is set
    }
    PyErr_Format(brimbal_state(module)->error_class, "%U: %s %zu: %s%s", path,
                 reader.binary ? "offset" : "line", reader.where, reader.fault,
                 reader.ran_out ? " (the dump is truncated)" : "");
}

PyDoc_STRVAR(native_dump_header__doc__,
"dump_header($module, path, /)\n"
"--\n"
"\n"
"The header of the dump file at path: a dict with \"format\" (\"ascii\" or\n"
"\"binary\") and the ASCII header's parameters (file, format as\n"
"\"dbformat\", mode, uid, user, gid, group, version) that it has.");

PyObject *native_dump_header(PyObject *module, PyObject *arg) noexcept
{
    PyObject *converted = nullptr;
    if (!PyUnicode_FSDecoder(arg, &converted)) {
        return nullptr;
    }
    owned_ref name(converted);
    owned_ref encoded(PyUnicode_EncodeFSDefault(converted));
    if (!encoded) {
        return nullptr;
    }
    dump_file file;
    errno = 0;
    if (!file.open(PyBytes_AS_STRING(encoded.get()))) {
        raise_file_fault(module, file, converted);
        return nullptr;
    }
    dump_reader reader(file.begin, file.size);
    if (!reader.start()) {
        raise_dump_fault(module, reader, converted);
        return nullptr;
    }
    owned_ref result(Py_BuildValue("{ss}", "format", reader.binary ? "binary" : "ascii"));
    if (!result) {
        return nullptr;
    }
    for (const dump_reader::parameter &p : reader.header) {
        if (p.value == nullptr) {
            continue;
        }
        owned_ref value(PyUnicode_DecodeFSDefaultAndSize(reinterpret_cast<const char *>(p.value),
                                                         static_cast<Py_ssize_t>(p.size)));
        const char *key = std::strcmp(p.name, "format") == 0 ? "dbformat" : p.name;
        if (!value || PyDict_SetItemString(result.get(), key, value.get()) < 0) {
            return nullptr;
        }
    }
    return result.release();
}

// GDBM's store wants a non-null pointer even for an empty datum.
datum as_datum(const unsigned char *bytes, size_t size) noexcept
{
    static char empty[1];
    datum d;
    d.dptr = size == 0 ? empty : reinterpret_cast<char *>(const_cast<unsigned char *>(bytes));
    d.dsize = static_cast<int>(size);
    return d;
}

// A C string from GDBM, given back through free().
struct free_deleter {
    void operator()(char *p) const noexcept { std::free(p); }
};
using c_string = std::unique_ptr<char, free_deleter>;

// What a load has stored, so that it can be undone: for each store, its key
// and what the key held before (nothing, or the value it replaced).  Each
// entry is the key's bytes, the old value's, then their sizes, so that the
// log reads back from its end, last store first.
class undo_log {
public:
    // Records a store of `key` over `old` (null where the key was new);
    // false if there is no memory for it.
    bool add(datum key, const datum *old) noexcept
    {
        size_t key_size = static_cast<size_t>(key.dsize);
        size_t old_size = old == nullptr ? 0 : static_cast<size_t>(old->dsize);
        trailer t{key_size, old == nullptr ? -1 : static_cast<Py_ssize_t>(old_size)};
        if (!bytes_.reserve(used_ + key_size + old_size + sizeof t)) {
            return false;
        }
        unsigned char *to = bytes_.data() + used_;
        if (key_size > 0) {
            std::memcpy(to, key.dptr, key_size);
        }
        if (old_size > 0) {
            std::memcpy(to + key_size, old->dptr, old_size);
        }
        std::memcpy(to + key_size + old_size, &t, sizeof t);
        used_ += key_size + old_size + sizeof t;
        return true;
    }

    // Puts back what the stores replaced and deletes the keys they added,
    // last first; returns how many stores GDBM would not undo.
    Py_ssize_t undo(GDBM_FILE handle) noexcept
    {
        Py_ssize_t refused = 0;
        size_t at = used_;
        while (at > 0) {
            trailer t;
            at -= sizeof t;
            std::memcpy(&t, bytes_.data() + at, sizeof t);
            size_t old_size = t.old_size < 0 ? 0 : static_cast<size_t>(t.old_size);
            at -= t.key_size + old_size;
            datum key = as_datum(bytes_.data() + at, t.key_size);
            bool undone;
            if (t.old_size < 0) {
                undone = gdbm_delete(handle, key) == 0 || gdbm_errno == GDBM_ITEM_NOT_FOUND;
            }
            else {
                datum old = as_datum(bytes_.data() + at + t.key_size, old_size);
                undone = gdbm_store(handle, key, old, GDBM_REPLACE) == 0;
            }
            refused += !undone;
        }
        return refused;
    }

private:
    struct trailer {
        size_t key_size;
        Py_ssize_t old_size;  // -1 where the key was new
    };
    byte_buffer bytes_;
    size_t used_ = 0;
};

// Undoes a load that failed with an exception set.  A database closed under
// the load (by a progress callback, a signal handler or another thread) is
// opened again by `filename` for the undo.  Where GDBM refuses (the file
// needs recovery, or the disk is full), replaces the exception with one that
// says what is left, and how to get back, with the first as its cause.
void undo_load_lock_held(PyObject *module, database_object *self, undo_log &log,
                         const char *filename, PyObject *path, Py_ssize_t stored) noexcept
{
    PyObject *cause = PyErr_GetRaisedException();
    self->cached_length = -1;
    GDBM_FILE handle = self->handle;
    bool reopened = false;
    if (handle == nullptr && filename != nullptr) {
        handle = gdbm_open(filename, 0, GDBM_WRITER | GDBM_NOMMAP, 0, nullptr);
        reopened = handle != nullptr;
    }
    Py_ssize_t left = stored;
    bool needs_recovery = false;
    if (handle != nullptr) {
        // The log also holds the store that failed, if one did.
        Py_ssize_t refused = log.undo(handle);
        left = refused < stored ? refused : stored;
        needs_recovery = gdbm_needs_recovery(handle) != 0;
    }
    if (reopened && gdbm_close(handle) != 0) {
        left = stored;
    }
    if (left == 0) {
        PyErr_SetRaisedException(cause);
        return;
    }
    const char *why = handle == nullptr ? "the database was closed during the load"
                      : needs_recovery ? "GDBM refuses every change until the file is recovered"
                                       : "GDBM refused to undo them";
    PyErr_Format(brimbal_state(module)->error_class,
                 "%U: the load failed and %zd of the %zd items it stored stay in the "
                 "database (%s): once there is room, recover() it if it needs recovery "
                 "(which drops what GDBM cannot read back), then load the dump again with "
                 "replace=True to finish the load",
                 path, left, stored, why);
    PyObject *raised = PyErr_GetRaisedException();
    PyException_SetCause(raised, Py_NewRef(cause));
    PyException_SetContext(raised, cause);
    PyErr_SetRaisedException(raised);
}

// Loads the dump in `file` into the database: first a pass that reads the
// whole dump (and, without `replace`, checks that none of its keys is in the
// database), so that a malformed dump changes nothing; then the stores.  A
// store pass that fails or is interrupted is undone.  Returns the item
// count, or -1 with an exception set.
Py_ssize_t load_lock_held(PyObject *module, database_object *self, const dump_file &file,
                          PyObject *path, bool replace, PyObject *progress,
                          PyObject *on_count) noexcept
{
    Py_ssize_t items = 0;
    unsigned long long need = 0;  // the bytes of the dump's keys and values
    const unsigned char *key, *value;
    size_t key_size, value_size;
    // Into an empty database (the new file of brimbal.load), no key can be
    // there already: the lookups are skipped, and a key twice in the dump is
    // still caught by the stores.
    bool look_up = !replace;
    if (look_up) {
        errno = 0;
        gdbm_errno = GDBM_NO_ERROR;
        datum first = gdbm_firstkey(self->handle);
        if (first.dptr != nullptr) {
            std::free(first.dptr);
        }
        else if (gdbm_errno == GDBM_ITEM_NOT_FOUND) {
            look_up = false;
        }
        else {
            raise_gdbm_error(module, "gdbm_firstkey() error");
            return -1;
        }
    }
    {
        dump_reader reader(file.begin, file.size);
        if (!reader.start()) {
            raise_dump_fault(module, reader, path);
            return -1;
        }
        int found;
        while ((found = reader.next(key, key_size, value, value_size)) == 1) {
            ++items;
            need += key_size + value_size;
            if (look_up) {
                errno = 0;
                gdbm_errno = GDBM_NO_ERROR;
                if (gdbm_exists(self->handle, as_datum(key, key_size))) {
                    PyErr_Format(brimbal_state(module)->error_class,
                                 "%U: item %zd: key already in the database", path, items);
                    return -1;
                }
                if (gdbm_errno != GDBM_NO_ERROR && gdbm_errno != GDBM_ITEM_NOT_FOUND) {
                    raise_gdbm_error(module, "gdbm_exists() error");
                    return -1;
                }
            }
            // A signal handler may close the database.
            if (items % progress_interval == 0
                && (PyErr_CheckSignals() < 0 || !check_open(module, self))) {
                return -1;
            }
        }
        if (found < 0) {
            raise_dump_fault(module, reader, path);
            return -1;
        }
    }
    // Once a store has failed for want of room, GDBM refuses the deletions
    // that would undo the others: a load of new keys that cannot fit is
    // refused before the first store.  The new items cannot fit where their
    // bytes pass the free space and the whole file (whose free blocks GDBM
    // reuses) together.  Replaced values may reuse the room of the old ones,
    // so there is no such bound for them.
    struct statvfs fs;
    struct stat st;
    int fd = gdbm_fdesc(self->handle);
    unsigned long long room = 0;
    if (!replace && fstatvfs(fd, &fs) == 0 && fstat(fd, &st) == 0
        && (room = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize
                   + static_cast<unsigned long long>(st.st_size)) < need) {
        owned_ref text(PyUnicode_FromFormat(
            "No room for the load: its items take %llu bytes, and the free space "
            "and the database file together %llu", need, room));
        owned_ref args(text ? Py_BuildValue("(iOO)", ENOSPC, text.get(), path) : nullptr);
        if (args) {
            PyErr_SetObject(brimbal_state(module)->error_class, args.get());
        }
        return -1;
    }
    // The count goes out before the first store, so that a progress display
    // can show a share of the whole.
    if (on_count != Py_None) {
        owned_ref result(PyObject_CallFunction(on_count, "n", items));
        if (!result || !check_open(module, self)) {
            return -1;
        }
    }
    // The file's name, to undo the stores should the database be closed
    // under them.
    char *name = nullptr;
    if (get_option(self->handle, GDBM_GETDBNAME, name) < 0) {
        name = nullptr;
    }
    c_string filename(name);
    dump_reader reader(file.begin, file.size);
    (void)reader.start();
    self->cached_length = -1;
    undo_log log;
    Py_ssize_t stored = 0;
    int found;
    while ((found = reader.next(key, key_size, value, value_size)) == 1) {
        datum k = as_datum(key, key_size);
        errno = 0;
        gdbm_errno = GDBM_NO_ERROR;
        bool logged;
        if (replace) {
            datum old = gdbm_fetch(self->handle, k);
            if (old.dptr == nullptr && gdbm_errno != GDBM_ITEM_NOT_FOUND) {
                raise_gdbm_error(module, "gdbm_fetch() error");
                undo_load_lock_held(module, self, log, filename.get(), path, stored);
                return -1;
            }
            logged = log.add(k, old.dptr == nullptr ? nullptr : &old);
            std::free(old.dptr);
        }
        else {
            logged = log.add(k, nullptr);
        }
        if (!logged) {
            PyErr_NoMemory();
            undo_load_lock_held(module, self, log, filename.get(), path, stored);
            return -1;
        }
        errno = 0;
        int done = gdbm_store(self->handle, k, as_datum(value, value_size),
                              replace ? GDBM_REPLACE : GDBM_INSERT);
        if (done != 0) {
            if (done > 0) {
                PyErr_Format(brimbal_state(module)->error_class,
                             "%U: item %zd: key appears twice in the dump", path, stored + 1);
            }
            else {
                raise_gdbm_error(module, "gdbm_store() error");
            }
            // The failed store is logged too: undoing a store that did not
            // happen deletes nothing or puts back the same value.
            undo_load_lock_held(module, self, log, filename.get(), path, stored);
            return -1;
        }
        ++stored;
        if (stored % progress_interval == 0
            && !report_progress(module, self, progress, stored)) {
            undo_load_lock_held(module, self, log, filename.get(), path, stored);
            return -1;
        }
    }
    // The pass reads what the first one read, but may still run out of memory.
    if (found < 0) {
        raise_dump_fault(module, reader, path);
        undo_load_lock_held(module, self, log, filename.get(), path, stored);
        return -1;
    }
    return stored;
}

PyDoc_STRVAR(native_load__doc__,
"load($module, db, path, replace, progress, on_count=None, /)\n"
"--\n"
"\n"
"Store the items of the dump file at path (either of GDBM's formats) in\n"
"db; return how many.  A malformed or truncated dump, or, unless replace,\n"
"a key already in db, raises error before anything is stored.\n"
"progress(done) is called every few thousand items unless it is None;\n"
"on_count(items), once the dump is read and checked, before the first store.");

PyObject *native_load(PyObject *module, PyObject *args) noexcept
{
    PyObject *op, *path_arg, *progress, *on_count = Py_None;
    int replace;
    if (!PyArg_ParseTuple(args, "OOpO|O:load", &op, &path_arg, &replace, &progress,
                          &on_count)) {
        return nullptr;
    }
    database_object *self = database_of(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    PyObject *converted = nullptr;
    if (!PyUnicode_FSDecoder(path_arg, &converted)) {
        return nullptr;
    }
    owned_ref path(converted);
    owned_ref encoded(PyUnicode_EncodeFSDefault(converted));
    if (!encoded) {
        return nullptr;
    }
    dump_file file;
    errno = 0;
    if (!file.open(PyBytes_AS_STRING(encoded.get()))) {
        raise_file_fault(module, file, converted);
        return nullptr;
    }
    critical_section section(op);
    if (!check_open(module, self)) {
        return nullptr;
    }
    Py_ssize_t count = load_lock_held(module, self, file, converted, replace != 0, progress,
                                      on_count);
    return count < 0 ? nullptr : PyLong_FromSsize_t(count);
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
    if (PyModule_AddIntConstant(module, "WALK_CHECKED_FROM", brimbal::keys_checked_from) < 0) {
        return -1;
    }
    if (brimbal::add_database_base(module, state->brimbal_module) < 0) {
        return -1;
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
    {.ml_name = "stat", .ml_meth = as_cfunction(native_stat), .ml_flags = METH_O,
     .ml_doc = native_stat__doc__},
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
    {.ml_name = "extent_count", .ml_meth = as_cfunction(native_extent_count),
     .ml_flags = METH_O, .ml_doc = native_extent_count__doc__},
    {.ml_name = "copy_tolerant", .ml_meth = as_cfunction(native_copy_tolerant),
     .ml_flags = METH_VARARGS, .ml_doc = native_copy_tolerant__doc__},
    {.ml_name = "copy_snapshot", .ml_meth = as_cfunction(native_copy_snapshot),
     .ml_flags = METH_VARARGS, .ml_doc = native_copy_snapshot__doc__},
    {.ml_name = "close_snapshots", .ml_meth = as_cfunction(native_close_snapshots),
     .ml_flags = METH_VARARGS, .ml_doc = native_close_snapshots__doc__},
    {.ml_name = "needs_recovery", .ml_meth = as_cfunction(native_needs_recovery),
     .ml_flags = METH_O, .ml_doc = native_needs_recovery__doc__},
    {.ml_name = "raise_if_damaged", .ml_meth = as_cfunction(native_raise_if_damaged),
     .ml_flags = METH_O, .ml_doc = native_raise_if_damaged__doc__},
    {.ml_name = "recover", .ml_meth = as_cfunction(native_recover),
     .ml_flags = METH_VARARGS, .ml_doc = native_recover__doc__},
    {.ml_name = "check", .ml_meth = as_cfunction(native_check),
     .ml_flags = METH_O, .ml_doc = native_check__doc__},
    {.ml_name = "check_walk", .ml_meth = as_cfunction(native_check_walk),
     .ml_flags = METH_VARARGS, .ml_doc = native_check_walk__doc__},
    {.ml_name = "dump", .ml_meth = as_cfunction(native_dump),
     .ml_flags = METH_VARARGS, .ml_doc = native_dump__doc__},
    {.ml_name = "dump_header", .ml_meth = as_cfunction(native_dump_header),
     .ml_flags = METH_O, .ml_doc = native_dump_header__doc__},
    {.ml_name = "load", .ml_meth = as_cfunction(native_load),
     .ml_flags = METH_VARARGS, .ml_doc = native_load__doc__},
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
