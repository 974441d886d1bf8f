// brimbal._native: opening a file with GDBM's options, waiting for another
// process's lock, and the options of an open database.
//
//     _native.open(filename, open_flags, mode, block_size, cache_size, mmap,
//                  map_size, lock_timeout, fd=-1) -> a _brimbal.gdbm
//     _native.parse_open_flags(flags) -> GDBM's open flags
//     _native.properties(db) -> properties_result;  _native.stat(db)
//     _native.set_cache_size(db, size);  _native.set_sync(db, on)

#include "native.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>

namespace brimbal::native {
namespace {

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
"     map_size, lock_timeout, fd=-1, /)\n"
"--\n"
"\n"
"Open a GDBM file with options and return a _brimbal database object.\n"
"\n"
"open_flags are GDBM's (this module's constants); block_size 0 takes\n"
"GDBM's default; cache_size and map_size -1 keep GDBM's; mmap is -1 for\n"
"the map wherever a write into it cannot fault, 0 for none, 1 for the map\n"
"but never on a writer where it can fault; lock_timeout is the seconds to\n"
"wait for another process's lock, negative for none.  NUMSYNC in\n"
"open_flags converts a writer's existing file of the standard format.\n"
"An fd other than -1 is read in place of the named file, which names it:\n"
"GDBM gets a duplicate of it, tried once whatever lock_timeout says.  A\n"
"descriptor is only read: open_flags other than a reader's raise ValueError\n"
"before anything is done with it.");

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
    PyObject *filename;
    int flags, mode, block_size, mmap;
    long long cache_size, map_size;
    double lock_timeout;
    int fd = -1;
    if (!PyArg_ParseTuple(args, "OiiiLiLd|i:open", &filename, &flags, &mode, &block_size,
                          &cache_size, &mmap, &map_size, &lock_timeout, &fd)) {
        return nullptr;
    }
    owned_ref name;
    const char *path;
    if (!convert_path(filename, name, path)) {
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
    if (fd != -1) {
        // A writer through a descriptor would store into whatever file it
        // is (another database's, one a writer of this process maps), or
        // empty it for "n", behind the lock of the name it is given.
        if ((flags & open_access_mask) != GDBM_READER) {
            PyErr_SetString(PyExc_ValueError,
                            "a database opened from a descriptor is opened for reading only: "
                            "open_flags must be a reader's");
            return nullptr;
        }
        // GDBM owns the duplicate from here on, and closes it on a failed
        // open too (GDBM_CLOERROR), which is why the open is tried once.
        spec.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (spec.fd < 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            return nullptr;
        }
        flags |= GDBM_CLOERROR;
        lock_timeout = -1.0;
    }
    GDBM_FILE handle = open_waiting(module, path, flags, spec, lock_timeout);
    if (handle == nullptr) {
        return nullptr;
    }
    database_object *wrapped = new_database_object(brimbal_state(module)->database_type);
    if (wrapped == nullptr) {
        (void)gdbm_close(handle);
        return nullptr;
    }
    // From here on the object owns the handle, and its deallocation closes it.
    wrapped->handle = handle;
    owned_ref db(reinterpret_cast<PyObject *>(wrapped));
    errno = 0;
    // The map goes before anything is written through it.  As in _brimbal's
    // open, a file that needs recovery keeps it: GDBM refuses every option
    // there and writes nothing to such a file.
    if ((flags & open_access_mask) != GDBM_READER && mmap != 0 && !gdbm_needs_recovery(handle)
        && !drop_map_where_it_can_fault(handle)) {
        raise_gdbm_error(module, "gdbm_setopt() error");
        return nullptr;
    }
    // GDBM takes NUMSYNC only when it creates the file: an existing file of
    // the standard format is converted here, as the caller asked.
    int format = 0;
    if ((flags & GDBM_NUMSYNC) && (flags & open_access_mask) != GDBM_READER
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

PyDoc_STRVAR(native_parse_open_flags__doc__,
"parse_open_flags($module, flags, /)\n"
"--\n"
"\n"
"GDBM's open flags for a flag string such as 'c' or 'wfu', refused as\n"
"_brimbal.open refuses it; flags & OPENMASK is how the file is opened.");

PyObject *native_parse_open_flags(PyObject *module, PyObject *arg) noexcept
{
    const char *flags;
    int open_flags;
    if (!read_flags_argument(arg, flags)
        || !parse_open_flags(flags, error_of(module), open_flags)) {
        return nullptr;
    }
    return PyLong_FromLong(open_flags);
}

// ---------------------------------------------------------------------------
// Properties

PyDoc_STRVAR(native_properties__doc__,
"properties($module, db, /)\n"
"--\n"
"\n"
"What GDBM reports of an open database, a properties_result: block_size,\n"
"cache_size, memory_mapped, format, open_flags, filename, sync; format is\n"
"0 for the standard format and NUMSYNC for the extended one.");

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
    return new_record(state_of_module(module)->properties_type,
                      Py_BuildValue("inOiiOi", block_size, static_cast<Py_ssize_t>(cache_size),
                                    mapped ? Py_True : Py_False, format, flags, name.get(),
                                    sync));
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

PyStructSequence_Field properties_fields[] = {
    {"block_size", "the file's block size in bytes"},
    {"cache_size", "how many buckets GDBM keeps in memory"},
    {"memory_mapped", "whether GDBM reads and writes the file through a map"},
    {"format", "0 for the standard format, NUMSYNC for the extended one"},
    {"open_flags", "the flags GDBM has the file open with"},
    {"filename", "the name GDBM opened the file by"},
    {"sync", "whether GDBM flushes to the disk after every change"},
    {nullptr, nullptr},
};

}  // namespace

PyStructSequence_Desc properties_desc = {
    .name = "brimbal._native.properties_result",
    .doc = "What GDBM reports of an open database.",
    .fields = properties_fields,
    .n_in_sequence = 7,
};

PyMethodDef open_methods[] = {
    {.ml_name = "open", .ml_meth = as_cfunction(native_open),
     .ml_flags = METH_VARARGS, .ml_doc = native_open__doc__},
    {.ml_name = "parse_open_flags", .ml_meth = as_cfunction(native_parse_open_flags),
     .ml_flags = METH_O, .ml_doc = native_parse_open_flags__doc__},
    {.ml_name = "properties", .ml_meth = as_cfunction(native_properties),
     .ml_flags = METH_O, .ml_doc = native_properties__doc__},
    {.ml_name = "stat", .ml_meth = as_cfunction(native_stat), .ml_flags = METH_O,
     .ml_doc = native_stat__doc__},
    {.ml_name = "set_cache_size", .ml_meth = as_cfunction(native_set_cache_size),
     .ml_flags = METH_VARARGS, .ml_doc = native_set_cache_size__doc__},
    {.ml_name = "set_sync", .ml_meth = as_cfunction(native_set_sync),
     .ml_flags = METH_VARARGS, .ml_doc = native_set_sync__doc__},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace brimbal::native
