// What the units of brimbal._native.DatabaseBase share: the state and the
// object, the check that every use of _db goes through, the calls of the
// subclass's methods, and the wait for a handle lent to a sync().  Private
// to the companion.

#ifndef BRIMBAL_NATIVE_DATABASE_H
#define BRIMBAL_NATIVE_DATABASE_H

#include "native.h"

#include <type_traits>

namespace brimbal::native {

// ---------------------------------------------------------------------------
// State

// One per companion module: the _brimbal that it checked, and that type's
// own entry points, which the operations call without a lookup.
struct base_state {
    PyObject *brimbal_module;     // keeps the type and the error below alive
    PyTypeObject *brimbal_type;   // _brimbal.gdbm
    PyObject *error_class;        // _brimbal.error
    PyObject *raise_if_damaged;   // the companion's own damage check
    PyTypeObject *iterator_type;
    PyObject *base_type;          // DatabaseBase
    binaryfunc subscript;
    objobjargproc ass_subscript;
    objobjproc contains;
    lenfunc length;
    PyCFunctionFast get;
    PyCMethod firstkey;
    PyCMethod nextkey;
};

// ---------------------------------------------------------------------------
// The base object, and the check of _db (native_database.cpp)

struct base_object {
    PyObject_HEAD
    base_state *state;     // of the type's module, which the type keeps alive
    PyObject *db;          // _db; null until the subclass sets it
    Py_ssize_t version;    // _version
    Py_ssize_t iterators;  // _iterators
    PyObject *busy;        // _busy
    PyObject *snapshots;   // _snapshots
    unsigned long generation;  // fork_generation when the object was made
    long opener;           // _opener, the process that made it
    char reader;           // _reader
};

inline base_object *as_base(PyObject *op) noexcept
{
    return reinterpret_cast<base_object *>(op);
}

inline bool is_brimbal(const base_state *state, PyObject *db) noexcept
{
    return Py_TYPE(db) == state->brimbal_type;
}

// Whether _db must be refused: a writer in another process.  Called in the
// object's section.
bool refused_lock_held(const base_object *self) noexcept;

// Raises the subclass's refusal of a forked writer.  Returns null.
PyObject *refuse_forked(PyObject *op) noexcept;

// self._db as a new reference, or null with AttributeError where it is not
// set, or the refusal of a writer used by a forked process: the check that
// every use of the handle goes through, Python's included (the attribute's
// getter).
PyObject *wrapped(PyObject *op) noexcept;

// Calls self.name(*args) with up to two arguments: a new reference, or null.
PyObject *call_method(PyObject *op, const char *name, PyObject *first = nullptr,
                      PyObject *second = nullptr) noexcept;

// ---------------------------------------------------------------------------
// The subclass's slow paths (native_mapping.cpp)

// A failed read, with its exception set.  Only _brimbal's error is the
// subclass's business: it goes to self._failed() (a read can find damage,
// and what is on disk since the last commit must not become a snapshot),
// and then, with `explain`, is raised as self._explain(e) from None.
// Returns null.
PyObject *read_failed(PyObject *op, bool explain) noexcept;

// Refuses a deletion while dump() or load() runs, through the subclass's
// _refuse_change(), which words it.  false with the exception set.
bool may_change(PyObject *op) noexcept;

// ---------------------------------------------------------------------------
// The handle lent to a sync()

// The failure value of a call through with_handle().
constexpr bool call_failed(PyObject *result) noexcept { return result == nullptr; }
constexpr bool call_failed(int result) noexcept { return result < 0; }

// `call()` on `db`, the wrapped object, once its handle is back from a
// sync() of another thread that has it lent (see native.h), and again
// where the call failed because such a sync() took the handle between the
// wait and the call (the call then found the object closed and did
// nothing).  Returns what the call returns, or its failure value where the
// wait fails.
template <typename Call>
auto with_handle(const base_state *state, PyObject *db, Call call) noexcept -> decltype(call())
{
    using result_type = decltype(call());
    if (!is_brimbal(state, db)) {
        return call();
    }
    auto *raw = reinterpret_cast<database_object *>(db);
    for (;;) {
        {
            critical_section section(db);
            if (!wait_for_handle(state->error_class, raw)) {
                if constexpr (std::is_pointer_v<result_type>) {
                    return nullptr;
                }
                else {
                    return -1;
                }
            }
        }
        result_type result = call();
        if (!call_failed(result)) {
            return result;
        }
        bool lent;
        {
            critical_section section(db);
            lent = handle_lent(raw);
        }
        if (!lent) {
            return result;
        }
        PyErr_Clear();
    }
}

// ---------------------------------------------------------------------------
// The mapping's slots (native_mapping.cpp)

PyObject *base_subscript(PyObject *op, PyObject *key) noexcept;
Py_ssize_t base_length(PyObject *op) noexcept;
int base_bool(PyObject *op) noexcept;
int base_ass_subscript(PyObject *op, PyObject *key, PyObject *value) noexcept;
int base_contains(PyObject *op, PyObject *key) noexcept;

// ---------------------------------------------------------------------------
// The key iterator (native_walk.cpp)

enum class yields { keys, values, items };

// A new iterator over op's keys; it counts among op's _iterators until it
// ends or goes.
PyObject *new_iterator(PyObject *op, yields kind) noexcept;

extern PyType_Spec iterator_spec;

}  // namespace brimbal::native

#endif
