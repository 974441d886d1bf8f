// brimbal._native: what GDBM can tell of a file, and its rebuild.
//
//     _native.needs_recovery(db);  _native.raise_if_damaged(db)
//     _native.drop_map(db): the map a rebuild leaves where the map is off
//     _native.recover(db, flags, max_failed_keys, max_failed_buckets,
//                     max_failures) -> recover_result
//     _native.check(db) -> check_result
//     _native.check_walk(db, visited)

#include "native.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <sys/vfs.h>

namespace brimbal::native {
namespace {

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

PyDoc_STRVAR(native_drop_map__doc__,
"drop_map($module, db, /)\n"
"--\n"
"\n"
"Unmap the rebuilt file that GDBM's reorganize or recover leaves mapped\n"
"under db when db's map is off, so that db's syncs flush the file whole.");

// GDBM's rebuild hands the new file's map to the handle but not the switch
// that says it is off, and GDBM_SETMMAP with the switch as it is changes
// nothing.  While that map stays, GDBM's sync flushes with msync() over the
// rebuilt file's first size only, never with fsync(): what the file gained
// since (its header already on the disk) may never be, and a power cut
// after the snapshots go leaves a header beyond the end of its file.  The
// switch turned on keeps the map GDBM holds (it maps anew only where it
// holds none, and failing to is then no map to drop); turned off, the map
// goes.  Both turns sync first, which takes GDBM's own snapshots where they
// are armed: call this only where they are parked or gone.
PyObject *native_drop_map(PyObject *module, PyObject *op) noexcept
{
    critical_section section(op);
    database_object *self = open_database(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    GDBM_FILE handle = self->handle;
    int mapped = 0;
    errno = 0;
    if (get_option(handle, GDBM_GETMMAP, mapped) < 0) {
        raise_gdbm_error(module, "gdbm_setopt() error");
        return nullptr;
    }
    if (mapped || set_option(handle, GDBM_SETMMAP, 1) < 0) {
        Py_RETURN_NONE;
    }
    errno = 0;
    if (set_option(handle, GDBM_SETMMAP, 0) < 0) {
        raise_gdbm_error(module, "gdbm_setopt() error");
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
"return a recover_result: recovered_keys, recovered_buckets, failed_keys,\n"
"failed_buckets, duplicate_keys, backup (the old file's new name, or None).  flags are the RCVR_ constants;\n"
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
                PyErr_SetObject(error_of(module), error_args.get());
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
    if (!drop_map_where_it_can_fault(handle)) {
        raise_gdbm_error(module, "gdbm_setopt() error");
        return nullptr;
    }
    return new_record(state_of_module(module)->recover_type,
                      Py_BuildValue("nnnnnO", static_cast<Py_ssize_t>(report.recovered_keys),
                                    static_cast<Py_ssize_t>(report.recovered_buckets),
                                    static_cast<Py_ssize_t>(report.failed_keys),
                                    static_cast<Py_ssize_t>(report.failed_buckets),
                                    static_cast<Py_ssize_t>(report.duplicate_keys),
                                    backup.get()));
}

PyDoc_STRVAR(native_check__doc__,
"check($module, db, /)\n"
"--\n"
"\n"
"What GDBM can tell of db's file without changing it, a check_result:\n"
"items, keys_walked, buckets, free_space_ok, walk_ended, needs_recovery.  items is GDBM's\n"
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
        walk_ended = nothing_found();
    }
    return new_record(state_of_module(module)->check_type,
                      Py_BuildValue("LLLOOO", items, walked, buckets,
                                    free_space_ok ? Py_True : Py_False,
                                    walk_ended ? Py_True : Py_False,
                                    gdbm_needs_recovery(handle) ? Py_True : Py_False));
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

PyStructSequence_Field recover_fields[] = {
    {"recovered_keys", "the keys GDBM copied into the rebuilt file"},
    {"recovered_buckets", "the buckets it read them from"},
    {"failed_keys", "the keys it could not read"},
    {"failed_buckets", "the buckets it could not read"},
    {"duplicate_keys", "the keys it found more than once"},
    {"backup", "the old file's new name where a backup was asked for, else None"},
    {nullptr, nullptr},
};

PyStructSequence_Field check_fields[] = {
    {"items", "GDBM's count of the items, -1 where it cannot count"},
    {"keys_walked", "the keys that a walk passed"},
    {"buckets", "GDBM's count of the buckets, -1 where it cannot count"},
    {"free_space_ok", "whether the free-space lists are sound"},
    {"walk_ended", "whether the walk ended as a walk of a sound file does"},
    {"needs_recovery", "whether GDBM now refuses the file until a recover()"},
    {nullptr, nullptr},
};

}  // namespace

PyStructSequence_Desc recover_desc = {
    .name = "brimbal._native.recover_result",
    .doc = "What a recover() counted.",
    .fields = recover_fields,
    .n_in_sequence = 6,
};

PyStructSequence_Desc check_desc = {
    .name = "brimbal._native.check_result",
    .doc = "What GDBM can tell of a file without changing it.",
    .fields = check_fields,
    .n_in_sequence = 6,
};

PyMethodDef recovery_methods[] = {
    {.ml_name = "needs_recovery", .ml_meth = as_cfunction(native_needs_recovery),
     .ml_flags = METH_O, .ml_doc = native_needs_recovery__doc__},
    {.ml_name = "raise_if_damaged", .ml_meth = as_cfunction(native_raise_if_damaged),
     .ml_flags = METH_O, .ml_doc = native_raise_if_damaged__doc__},
    {.ml_name = "drop_map", .ml_meth = as_cfunction(native_drop_map),
     .ml_flags = METH_O, .ml_doc = native_drop_map__doc__},
    {.ml_name = "recover", .ml_meth = as_cfunction(native_recover),
     .ml_flags = METH_VARARGS, .ml_doc = native_recover__doc__},
    {.ml_name = "check", .ml_meth = as_cfunction(native_check),
     .ml_flags = METH_O, .ml_doc = native_check__doc__},
    {.ml_name = "check_walk", .ml_meth = as_cfunction(native_check_walk),
     .ml_flags = METH_VARARGS, .ml_doc = native_check_walk__doc__},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace brimbal::native
