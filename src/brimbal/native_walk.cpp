// brimbal._native.DatabaseBase's walks: the key iterator of iter(db),
// db._iter_values() and db._iter_items(), keys, values or items in GDBM's
// order (see native_database.cpp).

#include "native_database.h"

namespace brimbal::native {
namespace {

struct iterator_object {
    PyObject_HEAD
    PyObject *database;    // the object walked; null once cleared
    PyObject *key;         // the key given last; null before the first step
    Py_ssize_t version;    // the database's _version when the walk began
    Py_ssize_t visited;    // keys given so far, for the walk rule
    yields kind;
    bool done;
    bool counted;          // whether this iterator is one of the database's _iterators
};

iterator_object *as_iterator(PyObject *op) noexcept
{
    return reinterpret_cast<iterator_object *>(op);
}

// Leaves the database's count of iterators that may still step, once.
void release(iterator_object *it) noexcept
{
    if (!it->counted || it->database == nullptr) {
        return;
    }
    it->counted = false;
    critical_section section(it->database);
    as_base(it->database)->iterators -= 1;
}

}  // namespace

PyObject *new_iterator(PyObject *op, yields kind) noexcept
{
    base_object *self = as_base(op);
    iterator_object *it = PyObject_GC_New(iterator_object, self->state->iterator_type);
    if (it == nullptr) {
        return nullptr;
    }
    it->database = Py_NewRef(op);
    it->key = nullptr;
    it->visited = 0;
    it->kind = kind;
    it->done = false;
    {
        critical_section section(op);
        it->version = self->version;
        self->iterators += 1;
    }
    it->counted = true;
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject *>(it);
}

namespace {

// The key after `previous` (the first key where it is null), None at the
// end: a new reference, or null with the exception set.
PyObject *step(const base_state *state, PyObject *db, PyObject *previous) noexcept
{
    if (is_brimbal(state, db)) {
        return with_handle(state, db, [&]() noexcept {
            return previous == nullptr
                       ? state->firstkey(db, state->brimbal_type, nullptr, 0, nullptr)
                       : state->nextkey(db, state->brimbal_type, &previous, 1, nullptr);
        });
    }
    return previous == nullptr ? PyObject_CallMethod(db, "firstkey", nullptr)
                               : PyObject_CallMethod(db, "nextkey", "O", previous);
}

// The item count that the walk rule compares with, as the companion's
// check_walk() counts it: _brimbal's own len(), the closed check included.
Py_ssize_t walk_count(const base_state *state, PyObject *db) noexcept
{
    if (!is_brimbal(state, db)) {
        PyErr_Format(PyExc_TypeError, "expected a _brimbal.gdbm object, not %.100s",
                     Py_TYPE(db)->tp_name);
        return -1;
    }
    return with_handle(state, db, [&]() noexcept { return state->length(db); });
}

// What the walk gives for `key`: the key, its value, or both.
PyObject *yielded(iterator_object *it, PyObject *database, owned_ref &key) noexcept
{
    if (it->kind == yields::keys) {
        return key.release();
    }
    // Through the object's own lookup, so that a failure is explained as db[key]'s is.
    owned_ref value(PyObject_GetItem(database, key.get()));
    if (!value || it->kind == yields::values) {
        return value.release();
    }
    PyObject *pair = PyTuple_New(2);
    if (pair != nullptr) {
        PyTuple_SET_ITEM(pair, 0, key.release());
        PyTuple_SET_ITEM(pair, 1, value.release());
    }
    return pair;
}

// Whether the set of keys may have changed since `it` began: RuntimeError
// raised, then and at every later step, as a dict's iterator does.  Called
// in the database's critical section.
bool changed_during_iteration(iterator_object *it) noexcept
{
    if (as_base(it->database)->version == it->version) {
        return false;
    }
    release(it);
    PyErr_SetString(PyExc_RuntimeError, "database changed during iteration");
    return true;
}

// The caller holds the iterator's section; the database's is taken for its
// fields alone, and _brimbal's calls take the wrapped object's.
PyObject *iterator_next_lock_held(iterator_object *it) noexcept
{
    if (it->done || it->database == nullptr) {
        return nullptr;
    }
    owned_ref database(Py_NewRef(it->database));
    PyObject *op = database.get();
    const base_state *state = as_base(op)->state;
    // The version and the object walked are read together: _swap_db() (a
    // snapshot view's refresh()) changes both at once, and a step must
    // never take the new object with the old version, walking it on from
    // a key of the old one.
    owned_ref db;
    bool refused;
    {
        critical_section section(op);
        if (changed_during_iteration(it)) {
            return nullptr;
        }
        db.reset(Py_XNewRef(as_base(op)->db));
        refused = refused_lock_held(as_base(op));
    }
    if (refused) {
        return refuse_forked(op);
    }
    if (!db) {
        db.reset(wrapped(op));
        if (!db) {
            return nullptr;
        }
    }
    owned_ref key(step(state, db.get(), it->key));
    if (!key) {
        return read_failed(op, true);
    }
    if (key.get() == Py_None) {
        it->done = true;
        release(it);
        return nullptr;
    }
    it->visited += 1;
    if (!brimbal::check_walk(state->error_class, it->visited,
                             [&] { return walk_count(state, db.get()); })) {
        return nullptr;
    }
    Py_XSETREF(it->key, Py_NewRef(key.get()));
    owned_ref result(yielded(it, op, key));
    if (!result || it->kind == yields::keys) {
        return result.release();
    }
    // A value is looked up through the object as db[key] is, which may
    // meet the object that a refresh() of another thread put in place
    // meanwhile: the step then raises rather than pair a key of one commit
    // with the value of another.
    critical_section section(op);
    return changed_during_iteration(it) ? nullptr : result.release();
}

PyObject *iterator_next(PyObject *op) noexcept
{
    critical_section section(op);
    return iterator_next_lock_held(as_iterator(op));
}

// Visits the type, the database walked (which can hold the iterator) and
// the last key.
int iterator_traverse(PyObject *op, visitproc visit, void *arg) noexcept
{
    iterator_object *it = as_iterator(op);
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(it->database);
    Py_VISIT(it->key);
    return 0;
}

// The count is left before the database goes, so that a cycle's collection
// leaves it right.
int iterator_clear(PyObject *op) noexcept
{
    iterator_object *it = as_iterator(op);
    release(it);
    Py_CLEAR(it->database);
    Py_CLEAR(it->key);
    return 0;
}

void iterator_dealloc(PyObject *op) noexcept
{
    PyTypeObject *type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    (void)iterator_clear(op);
    type->tp_free(op);
    Py_DECREF(type);
}

PyType_Slot iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(iterator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(iterator_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(iterator_clear)},
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(iterator_next)},
    {0, nullptr},
};

}  // namespace

PyType_Spec iterator_spec = {
    .name = "brimbal._native.DatabaseIterator",
    .basicsize = sizeof(iterator_object),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE
             | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = iterator_slots,
};

}  // namespace brimbal::native
