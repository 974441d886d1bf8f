// What the units of brimbal._native share: the module's state, the way to
// _brimbal's state through it, the checks every call that takes a database
// object makes, and the method tables and record types that the module's
// exec step puts in the module.  Private to the companion.

#ifndef BRIMBAL_NATIVE_H
#define BRIMBAL_NATIVE_H

#include "brimbal_capi.h"
#include "brimbal_database.h"
#include "brimbal_error.h"
#include "brimbal_map.h"
#include "brimbal_record.h"
#include "brimbal_walk.h"

namespace brimbal::native {

using brimbal::gdbm_failure;

// One per module object: each interpreter reaches its own _brimbal, and has
// its own record types.
struct native_state {
    PyObject *brimbal_module;  // the _brimbal module of this interpreter
    PyTypeObject *properties_type;
    PyTypeObject *check_type;
    PyTypeObject *recover_type;
    PyTypeObject *latest_snapshot_type;
    PyTypeObject *copy_tolerant_type;
};

inline native_state *state_of_module(PyObject *module) noexcept
{
    return static_cast<native_state *>(PyModule_GetState(module));
}

// _brimbal's state, reached through the module this one imported.
inline module_state *brimbal_state(PyObject *module) noexcept
{
    return static_cast<module_state *>(PyModule_GetState(state_of_module(module)->brimbal_module));
}

// _brimbal's error, which every failure of this module raises.
inline PyObject *error_of(PyObject *module) noexcept
{
    return brimbal_state(module)->error_class;
}

// Raises _brimbal's error for a failed GDBM call, by the rule in
// brimbal_error.h for a call that sets errno.  The caller clears errno
// before the call.
inline void raise_gdbm_error(PyObject *module, const char *fixed_text,
                             const char *filename = nullptr) noexcept
{
    brimbal::raise_gdbm_error(error_of(module), gdbm_failure::call, fixed_text, filename);
}

// Raises _brimbal's error after a lookup whose empty answer was no "nothing
// found" (brimbal::nothing_found).
inline void raise_lookup_error(PyObject *module, const char *fixed_text) noexcept
{
    brimbal::raise_gdbm_error(error_of(module), gdbm_failure::lookup, fixed_text);
}

// `op` as a _brimbal database object, or null with TypeError set.  Only the
// type is checked: the caller then takes the section and checks the handle.
inline database_object *database_of(PyObject *module, PyObject *op) noexcept
{
    if (Py_TYPE(op) != brimbal_state(module)->database_type) {
        PyErr_Format(PyExc_TypeError, "expected a _brimbal.gdbm object, not %.100s",
                     Py_TYPE(op)->tp_name);
        return nullptr;
    }
    return reinterpret_cast<database_object *>(op);
}

// --- The handle lent to a sync()
//
// A sync() runs its long I/O (GDBM's flush and snapshot, the copy into a
// snapshot, the rewrite of an aged file) with the thread state released,
// so that the process's other threads run meanwhile.  For that time the
// database object's handle is lent to it (handle_lease in
// native_tolerance.h): the object's handle is null, so that a _brimbal
// operation called on it from elsewhere finds it closed rather than drive
// the handle at the same time, and the object is among the lent ones, for
// which every call of this module waits.  The lease is the object's own
// lock: threads that use other databases never wait for it.

// Waits, with the thread state released, while the handle of `self` is
// lent to a sync() of another thread; true once it is back, or at once
// where it is not lent (a closed object included).  False with an
// exception set: a signal handler's, or `error_class` where the sync() is
// this thread's own (a signal handler that uses the database meanwhile).
// Called with the thread state held, in self's section where the caller
// holds one: after a true return no sync() takes the handle before the
// caller releases the thread state or the section.
bool wait_for_handle(PyObject *error_class, database_object *self) noexcept;

// Whether the handle of `self` is lent to a sync() now.  Called in self's
// section.
bool handle_lent(const database_object *self) noexcept;

// Refuses a closed object with _brimbal's own closed error, once its handle
// is back from a sync() of another thread.
inline bool check_open(PyObject *module, database_object *self) noexcept
{
    return wait_for_handle(error_of(module), self) && brimbal::check_open(self, error_of(module));
}

// `op` as an open _brimbal database object, or null with the error set.  The
// caller holds `op`'s section first, so that no other thread closes it
// between this check and the caller's GDBM calls.
inline database_object *open_database(PyObject *module, PyObject *op) noexcept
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

// The database's item count as _brimbal keeps it: the cached one where it
// is known, else GDBM's, then cached.  -1 with the error set on failure.
Py_ssize_t count_items(PyObject *module, database_object *self) noexcept;

// The walk rule for a walk of self's keys that has passed `visited` of them.
bool check_walk(PyObject *module, database_object *self, Py_ssize_t visited) noexcept;

// Raises the error that GDBM recorded when it found the file damaged, and
// returns true, if it has; else returns false.
bool raise_recorded_damage(PyObject *module, GDBM_FILE handle) noexcept;

// A new record of `type` (one of the state's record types) with the items
// of `values`, a tuple that it takes over; null with an exception set,
// also where `values` is null.
PyObject *new_record(PyTypeObject *type, PyObject *values) noexcept;

// Closes `op`, an open _brimbal object of a process forked from the one
// that opened it, without touching what the two share (the file, its
// snapshots, its lock): see native_fork.cpp.  A closed object is left
// as it is.  False with `error_class` (or close()'s exception) raised.
bool let_go(PyObject *error_class, PyObject *op) noexcept;

// Adds DatabaseBase, brimbal.Database's native base, to `module`, over the
// database type of `brimbal_module` (the _brimbal module whose state the
// exec step has checked).  0, or -1 with an exception set.
int add_database_base(PyObject *module, PyObject *brimbal_module) noexcept;

// Each unit's functions, sentinel-ended, and its record types.
extern PyMethodDef open_methods[];
extern PyMethodDef reflink_methods[];
extern PyMethodDef lease_methods[];
extern PyMethodDef copy_methods[];
extern PyMethodDef fork_methods[];
extern PyMethodDef recovery_methods[];
extern PyMethodDef dump_methods[];
extern PyStructSequence_Desc properties_desc;
extern PyStructSequence_Desc check_desc;
extern PyStructSequence_Desc recover_desc;
extern PyStructSequence_Desc latest_snapshot_desc;
extern PyStructSequence_Desc copy_tolerant_desc;

}  // namespace brimbal::native

#endif
