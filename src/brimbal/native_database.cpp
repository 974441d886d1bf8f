// brimbal._native.DatabaseBase: brimbal.Database's per-item operations, at
// the cost of the _brimbal object that it wraps.
//
//     class DatabaseBase:                   # brimbal.Database's base
//         _db: _brimbal.gdbm                # the wrapped object
//         _version: int                     # bumped when the set of keys may change
//         _iterators: int                   # iterators that may still step
//         _busy: str | None                 # what dump() or load() is doing
//         _snapshots: tuple[str, str] | None  # crash tolerance's, else None
//         _reader: bool                     # whether _db is open for reading only
//         _opener: int                      # the process that made the object
//         _forked: bool                     # whether this is another process
//         db[key];  db[key] = value;  del db[key];  key in db;  len(db);  bool(db)
//         db.get(key, default=None, /)
//         iter(db);  db._iter_values();  db._iter_items()
//         db._run_held_still(doing, call, /, *args)   # dump() and load()
//         db._swap_db(db, /)                # refresh(): _db and _version at once
//         db._let_go()                      # a forked process's close of _db
//         db._held(call, /, *args)          # call(*args) once _db's handle is back
//         db.__exit__(*exc_info)            # close(), again where it raised
//
// Each operation calls the _brimbal type's own slot or method on _db.  What
// only the Python subclass knows stays there, and is called on the slow
// paths alone: a failure goes to its _failed(), _explain() or
// _write_failed(), a store while an iterator runs asks its _may_add(), and a
// deletion while dump() or load() runs meets its _refuse_change().
//
// In a process forked from the one that made the object, _db (read from
// Python or by any operation here) refuses a writer through the subclass's
// _refuse_forked(): the file, its snapshots and its lock are the opener's.
// A reader still reads; either is closed there by _let_go(), which lets go
// of the handle alone, and so is a _db that the object drops there.
//
// Without the GIL: the object's fields are read and written under its own
// critical section, held for the field alone and never across a call, so
// that a reader sees the _db that another thread set, whole, and the
// counts move one step at a time.  An iterator holds its own section for a
// whole step, its last key included; the calls into _brimbal take the
// wrapped object's, as _brimbal's own operations do.

#include "native.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include <pthread.h>
#include <unistd.h>

namespace brimbal::native {
namespace {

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

// The state lives in a module object of its own, which the types made here
// refer to, so that an instance finds it from its type.
extern PyModuleDef state_def;

base_state *state_of(PyObject *holder) noexcept
{
    return static_cast<base_state *>(PyModule_GetState(holder));
}

// ---------------------------------------------------------------------------
// Forks

// Bumped in the child of every fork(), so that an object tells that it is
// used in a process other than the one that made it from one load, with no
// getpid() on the hot paths.  One for the process, whatever the interpreter.
std::atomic<unsigned long> fork_generation{0};

void count_fork() noexcept
{
    fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// Registers count_fork() once for the process: 0, or -1 with OSError set.
int watch_forks() noexcept
{
    static std::atomic<bool> watching{false};
    if (watching.exchange(true)) {
        return 0;
    }
    int failure = pthread_atfork(nullptr, nullptr, count_fork);
    if (failure != 0) {
        watching.store(false);
        errno = failure;
        PyErr_SetFromErrno(PyExc_OSError);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The base object and its slow paths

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

base_object *as_base(PyObject *op) noexcept
{
    return reinterpret_cast<base_object *>(op);
}

bool is_forked(const base_object *self) noexcept
{
    return self->generation != fork_generation.load(std::memory_order_relaxed);
}

// Whether _db must be refused: a writer in another process.  Called in the
// object's section.
bool refused_lock_held(const base_object *self) noexcept
{
    return is_forked(self) && !self->reader;
}

// Raises the subclass's refusal of a forked writer.  Returns null.
PyObject *refuse_forked(PyObject *op) noexcept;

// self._db as a new reference, or null with AttributeError where it is not
// set, or the refusal of a writer used by a forked process: the check that
// every use of the handle goes through, Python's included (the attribute's
// getter).
PyObject *wrapped(PyObject *op) noexcept
{
    PyObject *db;
    bool refused;
    {
        critical_section section(op);
        db = Py_XNewRef(as_base(op)->db);
        refused = refused_lock_held(as_base(op));
    }
    if (db == nullptr) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '_db'",
                     Py_TYPE(op)->tp_name);
        return nullptr;
    }
    if (refused) {
        Py_DECREF(db);
        return refuse_forked(op);
    }
    return db;
}

bool is_brimbal(const base_state *state, PyObject *db) noexcept
{
    return Py_TYPE(db) == state->brimbal_type;
}

// Lets go of `db` in a forked process (see let_go()); anything but a
// _brimbal object is closed by its own close().  False with the error set.
bool let_go_of(const base_state *state, PyObject *db) noexcept
{
    if (is_brimbal(state, db)) {
        return let_go(state->error_class, db);
    }
    owned_ref done(PyObject_CallMethod(db, "close", nullptr));
    return bool(done);
}

// Calls self.name(*args) with up to two arguments: a new reference, or null.
PyObject *call_method(PyObject *op, const char *name, PyObject *first = nullptr,
                      PyObject *second = nullptr) noexcept
{
    owned_ref method_name(PyUnicode_InternFromString(name));
    if (!method_name) {
        return nullptr;
    }
    PyObject *args[] = {op, first, second};
    size_t count = first == nullptr ? 1 : second == nullptr ? 2 : 3;
    return PyObject_VectorcallMethod(method_name.get(), args, count, nullptr);
}

PyObject *refuse_forked(PyObject *op) noexcept
{
    owned_ref done(call_method(op, "_refuse_forked"));
    if (done) {
        PyErr_SetString(PyExc_SystemError, "_refuse_forked() returned");
    }
    return nullptr;
}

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

// A failed read, with its exception set.  Only _brimbal's error is the
// subclass's business: it goes to self._failed() (a read can find damage,
// and what is on disk since the last commit must not become a snapshot),
// and then, with `explain`, is raised as self._explain(e) from None.
// Returns null.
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

// Refuses a deletion while dump() or load() runs, through the subclass's
// _refuse_change(), which words it.  false with the exception set.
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

// db[key] = value, or del db[key] where value is null.
int assign(const base_state *state, PyObject *db, PyObject *key, PyObject *value) noexcept
{
    if (is_brimbal(state, db)) {
        return with_handle(state, db, [&]() noexcept { return state->ass_subscript(db, key, value); });
    }
    return value != nullptr ? PyObject_SetItem(db, key, value) : PyObject_DelItem(db, key);
}

// ---------------------------------------------------------------------------
// The key iterator: keys, values or items in GDBM's order

enum class yields { keys, values, items };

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

// A new iterator over op's keys; it counts among op's _iterators until it
// ends or goes.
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

PyType_Spec iterator_spec = {
    .name = "brimbal._native.DatabaseIterator",
    .basicsize = sizeof(iterator_object),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE
             | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = iterator_slots,
};

// ---------------------------------------------------------------------------
// The base type: get, the iterators, then its slots

PyDoc_STRVAR(base_get__doc__,
"get($self, key, default=None, /)\n"
"--\n"
"\n"
"Return the value of key, or default if key is missing.");

PyObject *base_get(PyObject *op, PyObject *const *args, Py_ssize_t nargs) noexcept
{
    owned_ref db(wrapped(op));
    if (!db) {
        return nullptr;
    }
    const base_state *state = as_base(op)->state;
    PyObject *value;
    if (is_brimbal(state, db.get())) {
        value = with_handle(state, db.get(),
                            [&]() noexcept { return state->get(db.get(), args, nargs); });
    }
    else {
        owned_ref method(PyObject_GetAttrString(db.get(), "get"));
        value = method ? PyObject_Vectorcall(method.get(), args, nargs, nullptr) : nullptr;
    }
    return value != nullptr ? value : read_failed(op, false);
}

PyDoc_STRVAR(base_iter_values__doc__,
"_iter_values($self, /)\n"
"--\n"
"\n"
"An iterator over the values, in the keys' order.");

PyObject *base_iter_values(PyObject *op, PyObject *) noexcept
{
    return new_iterator(op, yields::values);
}

PyDoc_STRVAR(base_iter_items__doc__,
"_iter_items($self, /)\n"
"--\n"
"\n"
"An iterator over the (key, value) pairs, in the keys' order.");

PyObject *base_iter_items(PyObject *op, PyObject *) noexcept
{
    return new_iterator(op, yields::items);
}

PyObject *base_iter(PyObject *op) noexcept
{
    return new_iterator(op, yields::keys);
}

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

PyDoc_STRVAR(base_run_held_still__doc__,
"_run_held_still($self, doing, call, /, *args)\n"
"--\n"
"\n"
"call(*args) with _busy set to doing and the call counted among the\n"
"_iterators, both put back as it returns.");

// dump() and load(): while the call runs, changes through the object are
// refused and the stores' quick path meets _may_add().  The state is put back
// here rather than in Python code, where a signal handler's exception landing
// between the call's return and the reset would leave the object refusing
// every change, its close() included.
PyObject *base_run_held_still(PyObject *op, PyObject *const *args, Py_ssize_t nargs) noexcept
{
    if (nargs < 2) {
        PyErr_SetString(PyExc_TypeError, "_run_held_still() takes doing, call and its arguments");
        return nullptr;
    }
    if (!may_change(op)) {
        return nullptr;
    }
    base_object *self = as_base(op);
    PyObject *before;
    {
        critical_section section(op);
        before = self->busy;
        self->busy = Py_NewRef(args[0]);
        self->iterators += 1;
    }
    Py_XDECREF(before);
    PyObject *result = PyObject_Vectorcall(args[1], args + 2, static_cast<size_t>(nargs - 2),
                                           nullptr);
    PyObject *during;
    {
        critical_section section(op);
        during = self->busy;
        self->busy = Py_NewRef(Py_None);
        self->iterators -= 1;
    }
    Py_XDECREF(during);
    return result;
}

PyDoc_STRVAR(base_held__doc__,
"_held($self, call, /, *args)\n"
"--\n"
"\n"
"call(*args), a call of _db's own, once _db's handle is back from a sync()\n"
"of another thread.");

// The Python methods' calls of _db's own methods and of len() and bool()
// on it: the wait and the call in one step, which no other thread's
// sync() falls between unawares.
PyObject *base_held(PyObject *op, PyObject *const *args, Py_ssize_t nargs) noexcept
{
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "_held() takes a call and its arguments");
        return nullptr;
    }
    owned_ref db(wrapped(op));
    if (!db) {
        return nullptr;
    }
    return with_handle(as_base(op)->state, db.get(), [&]() noexcept {
        return PyObject_Vectorcall(args[0], args + 1, static_cast<size_t>(nargs - 1), nullptr);
    });
}

PyDoc_STRVAR(base_swap_db__doc__,
"_swap_db($self, db, /)\n"
"--\n"
"\n"
"Put db in place of _db and bump _version, both at once; the object\n"
"that was in place.");

// A snapshot view's refresh(): in two attribute stores, an iterator's step
// of another thread could fall between them.
PyObject *base_swap_db(PyObject *op, PyObject *db) noexcept
{
    base_object *self = as_base(op);
    critical_section section(op);
    PyObject *old = self->db;
    self->db = Py_NewRef(db);
    self->version += 1;
    if (old == nullptr) {
        Py_RETURN_NONE;
    }
    return old;
}

PyDoc_STRVAR(base_let_go__doc__,
"_let_go($self, /)\n"
"--\n"
"\n"
"Close _db in a process forked from the one that made the object, touching\n"
"nothing that the two share (see _native.let_go()).");

PyObject *base_let_go(PyObject *op, PyObject *) noexcept
{
    PyObject *held;
    {
        critical_section section(op);
        held = Py_XNewRef(as_base(op)->db);
    }
    owned_ref db(held);
    if (db && !let_go_of(as_base(op)->state, db.get())) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyDoc_STRVAR(base_exit__doc__,
"__exit__($self, /, *exc_info)\n"
"--\n"
"\n"
"Close the database, as close() does.");

// The with block's end, in C: a Python __exit__ can take a signal handler's
// exception as it begins, before it calls close(), and leave the database
// open.  close() is called again where it raised: one that a signal cut
// before its held step began did nothing, and one that completed does
// nothing again.  The first exception is raised, or the second with the
// first as its context.
PyObject *base_exit(PyObject *op, PyObject *const *, Py_ssize_t) noexcept
{
    owned_ref done(call_method(op, "close"));
    if (done) {
        Py_RETURN_NONE;
    }
    PyObject *first = PyErr_GetRaisedException();
    owned_ref again(call_method(op, "close"));
    if (!again) {
        PyObject *second = PyErr_GetRaisedException();
        PyException_SetContext(second, first);
        PyErr_SetRaisedException(second);
        return nullptr;
    }
    PyErr_SetRaisedException(first);
    return nullptr;
}

// get()'s entry, which __init_subclass__ hands on.
PyMethodDef get_method = {.ml_name = "get", .ml_meth = as_cfunction(base_get),
                          .ml_flags = METH_FASTCALL, .ml_doc = base_get__doc__};

PyDoc_STRVAR(base_init_subclass__doc__,
"__init_subclass__($cls, /, **kwargs)\n"
"--\n"
"\n"
"Give the subclass a get() of its own type, unless it has its own get().");

// The interpreter's quick call of a method written in C takes only instances
// of the method's own type: a subclass's instance would pay its generic call
// on every get(), some 150 instructions.  Each subclass that inherits this
// get() gets it again as a method of its own type.
PyObject *base_init_subclass(PyObject *cls, PyObject *args, PyObject *kwargs) noexcept
{
    PyObject *holder = PyType_GetModuleByDef(reinterpret_cast<PyTypeObject *>(cls), &state_def);
    if (holder == nullptr) {
        return nullptr;
    }
    owned_ref found(PyObject_GetAttrString(cls, "get"));
    if (!found) {
        return nullptr;
    }
    PyMethodDef *get = &get_method;
    if (Py_IS_TYPE(found.get(), &PyMethodDescr_Type)
        && reinterpret_cast<PyMethodDescrObject *>(found.get())->d_method->ml_meth == get->ml_meth) {
        owned_ref own(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls), get));
        if (!own || PyObject_SetAttrString(cls, "get", own.get()) < 0) {
            return nullptr;
        }
    }
    owned_ref next(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PySuper_Type),
                                                state_of(holder)->base_type, cls, nullptr));
    owned_ref method(next ? PyObject_GetAttrString(next.get(), "__init_subclass__") : nullptr);
    return method ? PyObject_Call(method.get(), args, kwargs) : nullptr;
}

PyObject *base_new(PyTypeObject *type, PyObject *, PyObject *) noexcept
{
    PyObject *holder = PyType_GetModuleByDef(type, &state_def);
    if (holder == nullptr) {
        return nullptr;
    }
    base_object *self = reinterpret_cast<base_object *>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    self->state = state_of(holder);
    self->db = nullptr;
    self->version = 0;
    self->iterators = 0;
    self->busy = Py_NewRef(Py_None);
    self->snapshots = Py_NewRef(Py_None);
    self->generation = fork_generation.load(std::memory_order_relaxed);
    self->opener = static_cast<long>(getpid());
    self->reader = 0;
    return reinterpret_cast<PyObject *>(self);
}

// The _db attribute, whose getter is the check of wrapped().
PyObject *base_get_db(PyObject *op, void *) noexcept
{
    return wrapped(op);
}

int base_set_db(PyObject *op, PyObject *value, void *) noexcept
{
    critical_section section(op);
    Py_XSETREF(as_base(op)->db, Py_XNewRef(value));
    return 0;
}

PyObject *base_get_forked(PyObject *op, void *) noexcept
{
    return PyBool_FromLong(is_forked(as_base(op)));
}

// Visits the type (instances keep their heap type alive), the wrapped
// object and the state fields that hold objects.
int base_traverse(PyObject *op, visitproc visit, void *arg) noexcept
{
    base_object *self = as_base(op);
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->db);
    Py_VISIT(self->busy);
    Py_VISIT(self->snapshots);
    return 0;
}

// A _db dropped in a forked process (the subclass's close() did not run, or
// failed) is let go of before it goes, rather than closed by its own
// deallocation, which would sync, snapshot and unlock the opener's file.
int base_clear(PyObject *op) noexcept
{
    base_object *self = as_base(op);
    if (self->db != nullptr && is_forked(self)) {
        PyObject *raised = PyErr_GetRaisedException();
        if (!let_go_of(self->state, self->db)) {
            PyErr_WriteUnraisable(self->db);
        }
        PyErr_SetRaisedException(raised);
    }
    Py_CLEAR(self->db);
    Py_CLEAR(self->busy);
    Py_CLEAR(self->snapshots);
    return 0;
}

void base_dealloc(PyObject *op) noexcept
{
    PyTypeObject *type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    (void)base_clear(op);
    type->tp_free(op);
    Py_DECREF(type);
}

PyMethodDef base_methods[] = {
    get_method,
    {.ml_name = "_iter_values", .ml_meth = as_cfunction(base_iter_values),
     .ml_flags = METH_NOARGS, .ml_doc = base_iter_values__doc__},
    {.ml_name = "_iter_items", .ml_meth = as_cfunction(base_iter_items),
     .ml_flags = METH_NOARGS, .ml_doc = base_iter_items__doc__},
    {.ml_name = "__exit__", .ml_meth = as_cfunction(base_exit), .ml_flags = METH_FASTCALL,
     .ml_doc = base_exit__doc__},
    {.ml_name = "_run_held_still", .ml_meth = as_cfunction(base_run_held_still),
     .ml_flags = METH_FASTCALL, .ml_doc = base_run_held_still__doc__},
    {.ml_name = "_held", .ml_meth = as_cfunction(base_held), .ml_flags = METH_FASTCALL,
     .ml_doc = base_held__doc__},
    {.ml_name = "_swap_db", .ml_meth = as_cfunction(base_swap_db), .ml_flags = METH_O,
     .ml_doc = base_swap_db__doc__},
    {.ml_name = "_let_go", .ml_meth = as_cfunction(base_let_go), .ml_flags = METH_NOARGS,
     .ml_doc = base_let_go__doc__},
    {.ml_name = "__init_subclass__", .ml_meth = as_cfunction(base_init_subclass),
     .ml_flags = METH_CLASS | METH_VARARGS | METH_KEYWORDS, .ml_doc = base_init_subclass__doc__},
    {nullptr, nullptr, 0, nullptr},
};

// The state that the subclass's Python code reads and writes as attributes.
PyMemberDef base_members[] = {
    {.name = "_version", .type = Py_T_PYSSIZET, .offset = offsetof(base_object, version),
     .flags = 0, .doc = "Bumped whenever the set of keys may have changed."},
    {.name = "_iterators", .type = Py_T_PYSSIZET, .offset = offsetof(base_object, iterators),
     .flags = 0, .doc = "How many iterators may still step."},
    {.name = "_busy", .type = Py_T_OBJECT_EX, .offset = offsetof(base_object, busy),
     .flags = 0, .doc = "What dump() or load() is doing while it runs, else None."},
    {.name = "_snapshots", .type = Py_T_OBJECT_EX, .offset = offsetof(base_object, snapshots),
     .flags = 0, .doc = "The snapshots' names while crash tolerance is on, else None."},
    {.name = "_reader", .type = Py_T_BOOL, .offset = offsetof(base_object, reader), .flags = 0,
     .doc = "Whether _db is open for reading only."},
    {.name = "_opener", .type = Py_T_LONG, .offset = offsetof(base_object, opener),
     .flags = Py_READONLY, .doc = "The process that made the object."},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef base_getset[] = {
    {.name = "_db", .get = base_get_db, .set = base_set_db,
     .doc = "The wrapped _brimbal object; refused to a forked process where it is a writer.",
     .closure = nullptr},
    {.name = "_forked", .get = base_get_forked, .set = nullptr,
     .doc = "Whether this process is not the one that made the object.", .closure = nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyDoc_STRVAR(base__doc__,
"The per-item operations of brimbal.Database over its _brimbal object.");

PyType_Slot base_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(base_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(base_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(base_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(base_clear)},
    {Py_tp_iter, reinterpret_cast<void *>(base_iter)},
    {Py_tp_methods, base_methods},
    {Py_tp_members, base_members},
    {Py_tp_getset, base_getset},
    {Py_sq_contains, reinterpret_cast<void *>(base_contains)},
    {Py_mp_length, reinterpret_cast<void *>(base_length)},
    {Py_nb_bool, reinterpret_cast<void *>(base_bool)},
    {Py_mp_subscript, reinterpret_cast<void *>(base_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void *>(base_ass_subscript)},
    {Py_tp_doc, const_cast<char *>(base__doc__)},
    {0, nullptr},
};

// A mapping for pattern matching too: the flag comes from the first base
// alone, and this one is Database's.
PyType_Spec base_spec = {
    .name = "brimbal._native.DatabaseBase",
    .basicsize = sizeof(base_object),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC
             | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_MAPPING,
    .slots = base_slots,
};

// ---------------------------------------------------------------------------
// The state's module and the registration

// Visits the references the state owns.
int state_traverse(PyObject *holder, visitproc visit, void *arg) noexcept
{
    base_state *state = state_of(holder);
    Py_VISIT(state->brimbal_module);
    Py_VISIT(state->raise_if_damaged);
    Py_VISIT(state->iterator_type);
    Py_VISIT(state->base_type);
    return 0;
}

int state_clear(PyObject *holder) noexcept
{
    base_state *state = state_of(holder);
    Py_CLEAR(state->brimbal_module);
    Py_CLEAR(state->raise_if_damaged);
    Py_CLEAR(state->iterator_type);
    Py_CLEAR(state->base_type);
    return 0;
}

void state_free(void *holder) noexcept
{
    (void)state_clear(static_cast<PyObject *>(holder));
}

PyModuleDef state_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "brimbal._native.database_base",
    .m_doc = nullptr,
    .m_size = sizeof(base_state),
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = state_traverse,
    .m_clear = state_clear,
    .m_free = state_free,
};

// The function of `type`'s method `name`, where its calling convention is `flags`.
PyCFunction method_of(PyTypeObject *type, const char *name, int flags) noexcept
{
    for (const PyMethodDef *method = type->tp_methods; method != nullptr && method->ml_name != nullptr;
         method++) {
        if (std::strcmp(method->ml_name, name) == 0 && method->ml_flags == flags) {
            return method->ml_meth;
        }
    }
    return nullptr;
}

// Fills in _brimbal's type, error and entry points; false with ImportError
// set where one is not as this module was built with.
bool take_brimbal(base_state *state, PyObject *brimbal_module) noexcept
{
    state->brimbal_module = Py_NewRef(brimbal_module);
    auto *brimbal = static_cast<brimbal::module_state *>(PyModule_GetState(brimbal_module));
    PyTypeObject *type = brimbal->database_type;
    state->brimbal_type = type;
    state->error_class = brimbal->error_class;
    constexpr int with_class = METH_METHOD | METH_FASTCALL | METH_KEYWORDS;
    state->subscript = reinterpret_cast<binaryfunc>(PyType_GetSlot(type, Py_mp_subscript));
    state->ass_subscript =
        reinterpret_cast<objobjargproc>(PyType_GetSlot(type, Py_mp_ass_subscript));
    state->contains = reinterpret_cast<objobjproc>(PyType_GetSlot(type, Py_sq_contains));
    state->length = reinterpret_cast<lenfunc>(PyType_GetSlot(type, Py_mp_length));
    state->get = from_cfunction<PyCFunctionFast>(method_of(type, "get", METH_FASTCALL));
    state->firstkey = from_cfunction<PyCMethod>(method_of(type, "firstkey", with_class));
    state->nextkey = from_cfunction<PyCMethod>(method_of(type, "nextkey", with_class));
    if (PyErr_Occurred() || state->subscript == nullptr || state->ass_subscript == nullptr
        || state->contains == nullptr || state->length == nullptr || state->get == nullptr
        || state->firstkey == nullptr || state->nextkey == nullptr) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError, "_brimbal is not the module brimbal was built with");
        return false;
    }
    return true;
}

}  // namespace

int add_database_base(PyObject *module, PyObject *brimbal_module) noexcept
{
    if (watch_forks() < 0) {
        return -1;
    }
    owned_ref holder(PyModule_Create(&state_def));
    if (!holder) {
        return -1;
    }
    base_state *state = state_of(holder.get());
    if (!take_brimbal(state, brimbal_module)) {
        return -1;
    }
    state->raise_if_damaged = PyObject_GetAttrString(module, "raise_if_damaged");
    if (state->raise_if_damaged == nullptr) {
        return -1;
    }
    state->iterator_type = reinterpret_cast<PyTypeObject *>(
        PyType_FromModuleAndSpec(holder.get(), &iterator_spec, nullptr));
    if (state->iterator_type == nullptr) {
        return -1;
    }
    owned_ref base(PyType_FromModuleAndSpec(holder.get(), &base_spec, nullptr));
    if (!base) {
        return -1;
    }
    if (PyModule_AddType(module, reinterpret_cast<PyTypeObject *>(base.get())) < 0) {
        return -1;
    }
    state->base_type = base.release();
    return 0;
}

}  // namespace brimbal::native
