// brimbal._native: GDBM's open options and maintenance calls, for the
// database objects of _brimbal.  The brimbal package offers them; this
// module only calls GDBM.
//
//     db = _native.open(filename, open_flags, mode, block_size, cache_size,
//                       mmap, map_size, lock_timeout[, fd]) # a _brimbal.gdbm
//     _native.parse_open_flags(flags) -> open_flags, as _brimbal.open reads them
//     _native.properties(db) -> properties_result(block_size, cache_size,
//                               memory_mapped, format, open_flags, filename, sync)
//     _native.stat(db) -> os.stat_result of the open file
//     _native.set_cache_size(db, size);  _native.set_sync(db, on)
//     _native.READER, WRITER, WRCREAT, NEWDB, SYNC, NOLOCK, NOMMAP, PREREAD,
//     XVERIFY, NUMSYNC, FAST: GDBM's open flags;  OPENMASK: the access bits
//     _native.park_snapshots(db, even, odd)
//     _native.latest_snapshot(even, odd) -> latest_snapshot_result(status, which, code)
//     _native.extent_count(db);  _native.keep_contiguous(db) -> bool
//     _native.copy_tolerant(db, even, odd, folder_fd, clone) -> copy_tolerant_result
//     _native.copy_snapshot(db, folder_fd, even, odd, even_fd, odd_fd, sync, history, left,
//                           clone, last) -> which snapshot is complete
//     _native.close_snapshots(db, even_fd, odd_fd, folder_fd=-1)
//     _native.needs_recovery(db);  _native.raise_if_damaged(db)
//     _native.recover(db, flags, ...) -> recover_result(recovered_keys, ..., backup)
//     _native.check(db) -> check_result(items, keys_walked, buckets,
//                                       free_space_ok, walk_ended, needs_recovery)
//     SNAPSHOT_*, RCVR_*: GDBM's snapshot statuses and recovery flags
//     _native.check_walk(db, visited);  WALK_CHECKED_FROM: the walk rule
//     _native.dump(db, fd, binary, progress) -> items written
//     _native.dump_header(path) -> {"format": "ascii"|"binary", ...}
//     _native.load(db, path, name, replace, progress, on_count) -> items stored
//     class _native.DatabaseBase: brimbal.Database's per-item operations
//
// Every call that takes a database object checks that it is one of
// _brimbal's (the type in the _brimbal module state of the calling
// interpreter), holds its critical section as _brimbal's own operations do,
// and refuses a closed object with _brimbal's closed error.
//
// The units, by concern: this one (state, exec, hooks); native_open.cpp
// (open, options, lock waiting); crash tolerance over native_tolerance.h:
// native_lease.cpp (the handle lent to a sync(), and sync()),
// native_reflink.cpp (GDBM's reflink snapshots, the file's extents),
// native_copy.cpp (snapshots by copy) over native_copy_content.cpp (the
// file's content read, written and copied, no call of the module's in it);
// native_fork.cpp (a forked process's close); native_recovery.cpp (recover
// and check); native_dump.cpp (dump and load) over dump_format.cpp (the two
// file formats, no Python in it); native_database.cpp, native_mapping.cpp
// and native_walk.cpp over native_database.h (DatabaseBase, the adapter's
// hot paths).

#include "native.h"

#include <cerrno>
#include <cstring>

namespace brimbal::native {

// ---------------------------------------------------------------------------
// What the units share

Py_ssize_t count_items(PyObject *module, database_object *self) noexcept
{
    return brimbal::count_items(self, [module] { return error_of(module); });
}

bool check_walk(PyObject *module, database_object *self, Py_ssize_t visited) noexcept
{
    return brimbal::check_walk(error_of(module), visited,
                               [&] { return count_items(module, self); });
}

bool raise_recorded_damage(PyObject *module, GDBM_FILE handle) noexcept
{
    return brimbal::raise_recorded_damage(error_of(module), handle);
}

PyObject *new_record(PyTypeObject *type, PyObject *values) noexcept
{
    owned_ref items(values);
    if (!items) {
        return nullptr;
    }
    PyObject *record = PyStructSequence_New(type);
    if (record == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(values); i++) {
        PyStructSequence_SetItem(record, i, Py_NewRef(PyTuple_GET_ITEM(values, i)));
    }
    return record;
}

namespace {

// ---------------------------------------------------------------------------
// The module

// The record types, each made anew for every module object and added to it
// under its own name.  A unit that brings a type of its own adds a row.
struct record_type {
    PyTypeObject *native_state::*slot;
    PyStructSequence_Desc *desc;
};

const record_type record_types[] = {
    {&native_state::properties_type, &properties_desc},
    {&native_state::check_type, &check_desc},
    {&native_state::recover_type, &recover_desc},
    {&native_state::latest_snapshot_type, &latest_snapshot_desc},
    {&native_state::copy_tolerant_type, &copy_tolerant_desc},
};

// The units' functions, in the order the sketch above lists them.
PyMethodDef *const method_tables[] = {open_methods,   reflink_methods,  lease_methods,
                                      copy_methods,   fork_methods,     recovery_methods,
                                      dump_methods};

int add_constants(PyObject *module) noexcept
{
    struct constant {
        const char *name;
        int value;
    };
    static const constant constants[] = {
        {"READER", GDBM_READER},   {"WRITER", GDBM_WRITER},   {"WRCREAT", GDBM_WRCREAT},
        {"NEWDB", GDBM_NEWDB},     {"SYNC", GDBM_SYNC},       {"NOLOCK", GDBM_NOLOCK},
        {"NOMMAP", GDBM_NOMMAP},   {"PREREAD", GDBM_PREREAD}, {"XVERIFY", GDBM_XVERIFY},
        {"NUMSYNC", GDBM_NUMSYNC}, {"FAST", GDBM_FAST}, {"OPENMASK", open_access_mask},
        {"SNAPSHOT_OK", GDBM_SNAPSHOT_OK}, {"SNAPSHOT_BAD", GDBM_SNAPSHOT_BAD},
        {"SNAPSHOT_ERR", GDBM_SNAPSHOT_ERR}, {"SNAPSHOT_SAME", GDBM_SNAPSHOT_SAME},
        {"SNAPSHOT_SUSPICIOUS", GDBM_SNAPSHOT_SUSPICIOUS},
        {"RCVR_MAX_FAILED_KEYS", GDBM_RCVR_MAX_FAILED_KEYS},
        {"RCVR_MAX_FAILED_BUCKETS", GDBM_RCVR_MAX_FAILED_BUCKETS},
        {"RCVR_MAX_FAILURES", GDBM_RCVR_MAX_FAILURES}, {"RCVR_BACKUP", GDBM_RCVR_BACKUP},
        {"RCVR_FORCE", GDBM_RCVR_FORCE},
        {"WALK_CHECKED_FROM", static_cast<int>(keys_checked_from)},
    };
    for (const constant &c : constants) {
        if (PyModule_AddIntConstant(module, c.name, c.value) < 0) {
            return -1;
        }
    }
    return 0;
}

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
        || def->m_size != static_cast<Py_ssize_t>(sizeof(module_state))) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError, "_brimbal is not the module brimbal was built with");
        return -1;
    }
    for (PyMethodDef *table : method_tables) {
        if (PyModule_AddFunctions(module, table) < 0) {
            return -1;
        }
    }
    for (const record_type &r : record_types) {
        PyTypeObject *type = PyStructSequence_NewType(r.desc);
        state->*r.slot = type;
        if (type == nullptr || PyModule_AddType(module, type) < 0) {
            return -1;
        }
    }
    if (add_database_base(module, state->brimbal_module) < 0) {
        return -1;
    }
    return add_constants(module);
}

// Visits the module of _brimbal and the record types that the state holds.
int native_traverse(PyObject *module, visitproc visit, void *arg) noexcept
{
    native_state *state = state_of_module(module);
    Py_VISIT(state->brimbal_module);
    for (const record_type &r : record_types) {
        Py_VISIT(state->*r.slot);
    }
    return 0;
}

int native_clear(PyObject *module) noexcept
{
    native_state *state = state_of_module(module);
    Py_CLEAR(state->brimbal_module);
    for (const record_type &r : record_types) {
        Py_CLEAR(state->*r.slot);
    }
    return 0;
}

void native_free(void *module) noexcept
{
    (void)native_clear(static_cast<PyObject *>(module));
}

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
    .m_methods = nullptr,
    .m_slots = native_slots,
    .m_traverse = native_traverse,
    .m_clear = native_clear,
    .m_free = native_free,
};

}  // namespace
}  // namespace brimbal::native

// The only exported symbol (PyMODINIT_FUNC carries the C linkage).
PyMODINIT_FUNC PyInit__native(void)
{
    return PyModuleDef_Init(&brimbal::native::native_module);
}
