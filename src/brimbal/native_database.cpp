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
//
// The units: this one (the state, the object and its check of _db, the
// type's methods and life, and its registration); native_mapping.cpp (the
// mapping's slots and the slow paths that they go to); native_walk.cpp
// (the key iterator), over native_database.h.

#include "native_database.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include <pthread.h>
#include <unistd.h>

namespace brimbal::native {
namespace {

// ---------------------------------------------------------------------------
// State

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
// The base object

bool is_forked(const base_object *self) noexcept
{
    return self->generation != fork_generation.load(std::memory_order_relaxed);
}

}  // namespace

bool refused_lock_held(const base_object *self) noexcept
{
    return is_forked(self) && !self->reader;
}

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

PyObject *call_method(PyObject *op, const char *name, PyObject *first,
                      PyObject *second) noexcept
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

namespace {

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
