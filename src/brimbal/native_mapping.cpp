// brimbal._native.DatabaseBase's mapping: its slots, each through the _brimbal
// type's own slot on _db, and the subclass's methods that they go to on the
// slow paths (see native_database.cpp).
//
//     db[key];  db[key] = value;  del db[key];  key in db;  len(db);  bool(db)

#include "native_database.h"

namespace brimbal::native {
namespace {

// ---------------------------------------------------------------------------
// The slow paths

// self.name(handled[, extra]) while `handled` is being dealt with: an
// exception that the call raises gets `handled` as its context, as one
// raised in an except clause does.  A new reference, or null.
PyObject *call_handler(PyObject *op, const char *name, PyObject *handled,
                       PyObject *extra = nullptr) noexcept
{
    PyObject *result = call_method(op, name, handled, extra);
    if (result == nullptr) {
        PyObject *raised = PyErr_GetRaisedException();
        if (raised != handled) {
            PyException_SetContext(raised, Py_NewRef(handled));
        }
        PyErr_SetRaisedException(raised);
    }
    return result;
}

// Raises `explained` (stolen) as `raise explained from None` does in the
// except clause that handles `handled`.
void raise_from_none(PyObject *explained, PyObject *handled) noexcept
{
    if (!PyExceptionInstance_Check(explained)) {
        Py_DECREF(explained);
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        explained = PyErr_GetRaisedException();
    }
    PyException_SetCause(explained, nullptr);
    if (explained != handled) {
        PyException_SetContext(explained, Py_NewRef(handled));
    }
    PyErr_SetRaisedException(explained);
}

}  // namespace

PyObject *read_failed(PyObject *op, bool explain) noexcept
{
    if (!PyErr_ExceptionMatches(as_base(op)->state->error_class)) {
        return nullptr;
    }
    owned_ref e(PyErr_GetRaisedException());
    owned_ref done(call_handler(op, "_failed", e.get()));
    if (!done) {
        return nullptr;
    }
    if (!explain) {
        PyErr_SetRaisedException(e.release());
        return nullptr;
    }
    PyObject *explained = call_handler(op, "_explain", e.get());
    if (explained != nullptr) {
        raise_from_none(explained, e.get());
    }
    return nullptr;
}

namespace {

// A failed change, with its exception set (any exception, KeyboardInterrupt
// included: a store cut short can still have damaged the file): raised as
// self._write_failed(e, change) decides, e itself where it hands e back,
// else what it hands back, from None.  Returns -1.
int write_failed(PyObject *op, const char *change) noexcept
{
    owned_ref e(PyErr_GetRaisedException());
    owned_ref what(PyUnicode_FromString(change));
    if (!what) {
        return -1;
    }
    PyObject *explained = call_handler(op, "_write_failed", e.get(), what.get());
    if (explained == nullptr) {
        return -1;
    }
    if (explained == e.get()) {
        Py_DECREF(explained);
        PyErr_SetRaisedException(e.release());
        return -1;
    }
    raise_from_none(explained, e.get());
    return -1;
}

Py_ssize_t running_iterators(PyObject *op) noexcept
{
    critical_section section(op);
    return as_base(op)->iterators;
}

void bump_version(PyObject *op) noexcept
{
    critical_section section(op);
    as_base(op)->version += 1;
}

// Whether storing `key` may add it, as far as a running iterator cares:
// with none running, nothing is looked up; else the subclass's _may_add()
// decides (and refuses the change while a dump or load runs).  -1 on error.
int may_add(PyObject *op, PyObject *key) noexcept
{
    if (running_iterators(op) == 0) {
        return 0;
    }
    owned_ref answer(call_method(op, "_may_add", key));
    return answer ? PyObject_IsTrue(answer.get()) : -1;
}

}  // namespace

bool may_change(PyObject *op) noexcept
{
    PyObject *held;
    {
        critical_section section(op);
        held = Py_XNewRef(as_base(op)->busy);
    }
    owned_ref busy(held);
    int refused = busy ? PyObject_IsTrue(busy.get()) : 0;
    if (refused < 0) {
        return false;
    }
    if (refused == 0) {
        return true;
    }
    owned_ref done(call_method(op, "_refuse_change"));
    return bool(done);
}

namespace {

// After a change through a crash-tolerant object: the damage that GDBM
// recorded without failing the call, raised by the companion's own check.
bool check_damage(PyObject *op, PyObject *db) noexcept
{
    bool tolerant;
    {
        critical_section section(op);
        PyObject *snapshots = as_base(op)->snapshots;
        tolerant = snapshots != nullptr && snapshots != Py_None;
    }
    if (!tolerant) {
        return true;
    }
    owned_ref done(PyObject_CallOneArg(as_base(op)->state->raise_if_damaged, db));
    return bool(done);
}

// db[key] = value, or del db[key] where value is null.
int assign(const base_state *state, PyObject *db, PyObject *key, PyObject *value) noexcept
{
    if (is_brimbal(state, db)) {
        return with_handle(state, db, [&]() noexcept { return state->ass_subscript(db, key, value); });
    }
    return value != nullptr ? PyObject_SetItem(db, key, value) : PyObject_DelItem(db, key);
}

}  // namespace

// ---------------------------------------------------------------------------
// The slots

PyObject *base_subscript(PyObject *op, PyObject *key) noexcept
{
    owned_ref db(wrapped(op));
    if (!db) {
        return nullptr;
    }
    const base_state *state = as_base(op)->state;
    PyObject *value =
        is_brimbal(state, db.get())
            ? with_handle(state, db.get(), [&]() noexcept { return state->subscript(db.get(), key); })
            : PyObject_GetItem(db.get(), key);
    return value != nullptr ? value : read_failed(op, true);
}

// len(db): _brimbal's count (cached where it is known); a failure of
// _brimbal's is raised as self._explain(e) from None.
Py_ssize_t base_length(PyObject *op) noexcept
{
    owned_ref db(wrapped(op));
    if (!db) {
        return -1;
    }
    const base_state *state = as_base(op)->state;
    Py_ssize_t count =
        is_brimbal(state, db.get())
            ? with_handle(state, db.get(), [&]() noexcept { return state->length(db.get()); })
            : PyObject_Length(db.get());
    if (count >= 0 || !PyErr_ExceptionMatches(state->error_class)) {
        return count;
    }
    owned_ref e(PyErr_GetRaisedException());
    PyObject *explained = call_handler(op, "_explain", e.get());
    if (explained != nullptr) {
        raise_from_none(explained, e.get());
    }
    return -1;
}

// bool(db): _brimbal's own test, which looks for one key where len() would
// count them all.
int base_bool(PyObject *op) noexcept
{
    owned_ref db(wrapped(op));
    if (!db) {
        return -1;
    }
    return with_handle(as_base(op)->state, db.get(),
                       [&]() noexcept { return PyObject_IsTrue(db.get()); });
}

namespace {

// Whether item is of a type a store takes (str or a buffer that needs no
// release); false with TypeError naming it as what ("key" or "value")
// otherwise.
bool storable(PyObject *item, const char *what) noexcept
{
    if (PyBytes_CheckExact(item) || !brimbal::refused_as_item(item)) {
        return true;
    }
    if (PyObject_CheckBuffer(item)) {
        PyErr_Format(PyExc_TypeError,
                     "a %s must be bytes, a read-only bytes-like object or str, not '%.100s', "
                     "whose bytes may change: store bytes(%s), a copy of them",
                     what, Py_TYPE(item)->tp_name, what);
        return false;
    }
    PyErr_Format(PyExc_TypeError, "a %s must be bytes, a bytes-like object or str, not '%.100s'",
                 what, Py_TYPE(item)->tp_name);
    return false;
}

int store(PyObject *op, PyObject *key, PyObject *value) noexcept
{
    // _brimbal words a refused key and a refused value alike ("indices");
    // the package names which it was, before anything is tried.
    if (!storable(key, "key") || !storable(value, "value")) {
        return -1;
    }
    int added = may_add(op, key);
    if (added < 0) {
        return -1;
    }
    owned_ref db(wrapped(op));
    if (!db || assign(as_base(op)->state, db.get(), key, value) < 0) {
        return write_failed(op, "store");
    }
    if (added != 0) {
        bump_version(op);
    }
    return check_damage(op, db.get()) ? 0 : write_failed(op, "store");
}

int delete_key(PyObject *op, PyObject *key) noexcept
{
    if (!may_change(op)) {
        return -1;
    }
    owned_ref db(wrapped(op));
    if (!db || assign(as_base(op)->state, db.get(), key, nullptr) < 0) {
        return write_failed(op, "delete");
    }
    bump_version(op);
    return check_damage(op, db.get()) ? 0 : write_failed(op, "delete");
}

}  // namespace

int base_ass_subscript(PyObject *op, PyObject *key, PyObject *value) noexcept
{
    return value != nullptr ? store(op, key, value) : delete_key(op, key);
}

int base_contains(PyObject *op, PyObject *key) noexcept
{
    if (!PyBytes_Check(key) && !PyUnicode_Check(key)) {
        // Other buffers are looked up, as Mapping's own test does, so that
        // `in` agrees with db[key].
        owned_ref value(PyObject_GetItem(op, key));
        if (value) {
            return 1;
        }
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    owned_ref db(wrapped(op));
    if (!db) {
        return -1;
    }
    const base_state *state = as_base(op)->state;
    return is_brimbal(state, db.get())
               ? with_handle(state, db.get(), [&]() noexcept { return state->contains(db.get(), key); })
               : PySequence_Contains(db.get(), key);
}

}  // namespace brimbal::native
