// _brimbal: a persistent mapping of byte strings, kept in a GDBM file.
//
//     db = _brimbal.open(filename, flags='r', mode=0o666)
//     db[key] = value;  db[key];  del db[key];  key in db;  len(db);  bool(db)
//     db.keys();  db.firstkey();  db.nextkey(key)
//     db.get(key, default=None);  db.setdefault(key, default=None)
//     db.clear();  db.reorganize();  db.sync();  db.close()
//     with _brimbal.open(filename, 'c') as db: ...
//     _brimbal.error (an OSError), _brimbal.open_flags, _brimbal._GDBM_VERSION
//
// Keys and values are str (stored as UTF-8) or read-only bytes-like objects;
// what comes back is always bytes.  Each operation on a database object runs
// in that object's critical section, so one GDBM handle is never driven by
// two threads at once.

#include "brimbal_capi.h"
#include "brimbal_database.h"
#include "brimbal_error.h"
#include "brimbal_map.h"
#include "brimbal_record.h"
#include "brimbal_walk.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using brimbal::as_cfunction;
using brimbal::critical_section;
using brimbal::database_object;
using brimbal::gdbm_failure;
using brimbal::map_can_fault;
using brimbal::module_state;
using brimbal::owned_ref;

// ---------------------------------------------------------------------------
// State

module_state *state_of_module(PyObject *module) noexcept
{
    return static_cast<module_state *>(PyModule_GetState(module));
}

module_state *state_of_type(PyTypeObject *type) noexcept
{
    return static_cast<module_state *>(PyType_GetModuleState(type));
}

database_object *as_database(PyObject *op) noexcept
{
    return reinterpret_cast<database_object *>(op);
}

// ---------------------------------------------------------------------------
// Helpers

// A datum returned by GDBM owns its dptr, which goes back through free().
class gdbm_buffer {
public:
    explicit gdbm_buffer(datum d) noexcept : d_(d) {}
    gdbm_buffer(const gdbm_buffer &) = delete;
    gdbm_buffer &operator=(const gdbm_buffer &) = delete;
    ~gdbm_buffer() { std::free(d_.dptr); }
    // A null dptr: GDBM found nothing, or failed (see found_nothing).
    explicit operator bool() const noexcept { return d_.dptr != nullptr; }
    const datum &get() const noexcept { return d_; }
    // Frees the current buffer only after `next` has been computed, since
    // gdbm_nextkey needs the current key to find its successor.
    void reset(datum next) noexcept
    {
        std::free(d_.dptr);
        d_ = next;
    }
    // Hands the current buffer to the caller, who frees it, and holds `next`.
    datum exchange(datum next) noexcept
    {
        datum current = d_;
        d_ = next;
        return current;
    }
    // Returns a new bytes object with a copy of the buffer, or null with an exception set.
    PyObject *to_bytes() const noexcept { return PyBytes_FromStringAndSize(d_.dptr, d_.dsize); }

private:
    datum d_;
};

// The interpreter's wording for a wrong count of positional arguments.
bool check_positional(const char *name, Py_ssize_t nargs, Py_ssize_t min, Py_ssize_t max) noexcept
{
    if (nargs < min) {
        PyErr_Format(PyExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", name,
                     min == max ? "" : "at least ", min, min == 1 ? "" : "s", nargs);
        return false;
    }
    if (nargs > max) {
        PyErr_Format(PyExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", name,
                     min == max ? "" : "at most ", max, max == 1 ? "" : "s", nargs);
        return false;
    }
    return true;
}

// The methods that take nothing refuse any argument, keywords included,
// before they look at the database.
bool refuse_arguments(const char *message, Py_ssize_t nargs, PyObject *kwnames) noexcept
{
    if (nargs == 0 && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0)) {
        return true;
    }
    PyErr_SetString(PyExc_TypeError, message);
    return false;
}

// Raises `error_class` for a failed GDBM call, as brimbal::raise_gdbm_error
// does for a call that sets errno.  The caller clears errno before the call.
void raise_gdbm_error(PyObject *error_class, const char *fixed_text,
                      const char *filename = nullptr) noexcept
{
    brimbal::raise_gdbm_error(error_class, gdbm_failure::call, fixed_text, filename);
}

// After a lookup that came back empty (see brimbal::nothing_found, which
// says why no lookup clears GDBM's code first): true if GDBM found nothing,
// else false with the error class of `type`'s module raised, so that a file
// GDBM cannot read never passes for a missing key or an empty database.
// `type` is the defining class, or for a slot the object's own type; the
// module state is looked up only to raise.
bool found_nothing(PyTypeObject *type, const char *fixed_text) noexcept
{
    if (brimbal::nothing_found()) {
        return true;
    }
    brimbal::raise_gdbm_error(state_of_type(type)->error_class, gdbm_failure::lookup,
                              fixed_text);
    return false;
}

// Every operation but close, __exit__ and __enter__ refuses a closed object.
bool check_open(database_object *self, module_state *state) noexcept
{
    return brimbal::check_open(self, state->error_class);
}

// The same check with the module state looked up only for the error: the
// hot paths need the state for nothing else.  `type` is the defining class,
// or for a slot the object's own type.
bool check_open(database_object *self, PyTypeObject *type) noexcept
{
    return self->handle != nullptr || check_open(self, state_of_type(type));
}

// The error class for a slot's failure, found through the object's type.
PyObject *error_class_of(PyObject *op) noexcept
{
    return state_of_type(Py_TYPE(op))->error_class;
}

// The bytes of a key or value.  They are borrowed from a bytes or str
// argument, and held through a buffer view for any other exporter: memory
// exported from Python code (a __buffer__ method) may live no longer than
// the view, so the view is kept until GDBM is done with the bytes.
class item {
public:
    // Only the view's owner is set: hold() fills the rest, and the view of an
    // exact bytes or str is never touched, so the hot path writes no more.
    item() noexcept { view_.obj = nullptr; }
    item(const item &) = delete;
    item &operator=(const item &) = delete;
    ~item()
    {
        if (view_.obj != nullptr) {
            PyBuffer_Release(&view_);
        }
    }
    void borrow(const char *data, Py_ssize_t size) noexcept
    {
        data_ = data;
        size_ = size;
    }
    // Returns false with the exporter's exception set.
    bool hold(PyObject *obj) noexcept
    {
        if (PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) < 0) {
            return false;
        }
        borrow(static_cast<const char *>(view_.buf), view_.len);
        return true;
    }
    const char *data() const noexcept { return data_; }
    Py_ssize_t size() const noexcept { return size_; }

private:
    const char *data_ = nullptr;
    Py_ssize_t size_ = 0;
    Py_buffer view_;
};

// The rest of convert_item: neither an exact bytes nor a str.
bool convert_other_item(PyObject *obj, item &out) noexcept
{
    if (brimbal::refused_as_item(obj)) {
        const char *data;
        Py_ssize_t size;
        if (PyArg_Parse(obj, "s#", &data, &size) == 0) {
            return false;
        }
        out.borrow(data, size);
        return true;
    }
    return out.hold(obj);
}

// Converts a key or value as PyArg_Parse's "s#" does: a str gives its UTF-8
// form, a read-only bytes-like object its own bytes.  The parser itself runs
// only to word a refusal; it would let go of an exporter's view too early.
// Returns false with the conversion's exception set.  Inline, so that exact
// bytes and str, the common keys, cost no call.
inline bool convert_item(PyObject *obj, item &out) noexcept
{
    if (PyBytes_CheckExact(obj)) {
        out.borrow(PyBytes_AS_STRING(obj), PyBytes_GET_SIZE(obj));
        return true;
    }
    if (PyUnicode_Check(obj)) {
        Py_ssize_t size;
        const char *data = PyUnicode_AsUTF8AndSize(obj, &size);
        out.borrow(data, size);
        return data != nullptr;
    }
    return convert_other_item(obj, out);
}

// An assignment words its refusal of a key or value as its own TypeError,
// but a failed allocation stays a MemoryError: the item itself was fine.
void refuse_assigned_item() noexcept
{
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_SetString(PyExc_TypeError, "gdbm mappings have bytes or string indices only");
    }
}

// GDBM keeps lengths in an int; longer items would be silently truncated.
bool check_datum_size(Py_ssize_t size) noexcept
{
    if (size > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "size does not fit in an int");
        return false;
    }
    return true;
}

// GDBM reads through a datum and never writes, so the cast is safe.
datum as_datum(const item &it) noexcept
{
    return datum{const_cast<char *>(it.data()), static_cast<int>(it.size())};
}

// Returns a new bytes object for a key from GDBM, None where GDBM found
// none, or null with the error class of `defining_class`'s module raised.
// The key's buffer is freed in every case.
PyObject *key_or_none(datum key, PyTypeObject *defining_class, const char *fixed_text) noexcept
{
    gdbm_buffer buffer(key);
    if (buffer) {
        return buffer.to_bytes();
    }
    if (!found_nothing(defining_class, fixed_text)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// GDBM's memory map: a rebuild without it (the rule is in brimbal_map.h)

// A C string from GDBM or malloc, given back through free().
struct free_deleter {
    void operator()(char *p) const noexcept { std::free(p); }
};
using c_string = std::unique_ptr<char, free_deleter>;

// Copies every item of `from` into `to`.  Returns false with errno (or 0,
// and gdbm_errno) telling why.
bool copy_items(GDBM_FILE from, GDBM_FILE to) noexcept
{
    for (gdbm_buffer key(gdbm_firstkey(from)); key; key.reset(gdbm_nextkey(from, key.get()))) {
        gdbm_buffer value(gdbm_fetch(from, key.get()));
        if (!value) {
            errno = brimbal::errno_of_gdbm();
            return false;
        }
        int stored = gdbm_store(to, key.get(), value.get(), GDBM_INSERT);
        if (stored < 0) {
            errno = brimbal::errno_of_gdbm();
            return false;
        }
        if (brimbal::recorded_damage(to)) {
            return false;
        }
        // A walk that comes back to a key never ends: a damaged directory
        // sends a later slot back to an earlier bucket.
        if (stored > 0) {
            errno = 0;
            gdbm_errno = GDBM_BAD_DIR_ENTRY;
            return false;
        }
    }
    if (gdbm_errno != GDBM_ITEM_NOT_FOUND) {
        errno = brimbal::errno_of_gdbm();
        return false;
    }
    return true;
}

// Opens a GDBM file on the new, empty file `fd`, with `old`'s block size and
// flags, the map off, and fills it with `old`'s items, cache size, sync mode,
// owner and mode.  The file is named `name` (`old`'s own: it takes that name
// once complete).  Returns the new handle, or null with errno (or 0, and
// gdbm_errno) telling why; `fd` is closed then.
GDBM_FILE copy_database(GDBM_FILE old, int fd, const char *name) noexcept
{
    int block_size = 0, flags = 0, sync_mode = 0, cache_auto = 0;
    size_t cache_size = 0;
    struct stat meta;
    if (gdbm_setopt(old, GDBM_GETBLOCKSIZE, &block_size, sizeof block_size) != 0
        || gdbm_setopt(old, GDBM_GETFLAGS, &flags, sizeof flags) != 0
        || gdbm_setopt(old, GDBM_GETSYNCMODE, &sync_mode, sizeof sync_mode) != 0
        || gdbm_setopt(old, GDBM_GETCACHEAUTO, &cache_auto, sizeof cache_auto) != 0
        || gdbm_setopt(old, GDBM_GETCACHESIZE, &cache_size, sizeof cache_size) != 0) {
        errno = brimbal::errno_of_gdbm();
        (void)close(fd);
        return nullptr;
    }
    if (fstat(gdbm_fdesc(old), &meta) != 0) {
        int saved = errno;
        (void)close(fd);
        errno = saved;
        return nullptr;
    }
    // Filled without a flush per store, flushed once at the end, and only
    // then given the old handle's sync mode; locked as the old file is.
    int kept = flags & (GDBM_NOLOCK | GDBM_CLOEXEC | GDBM_NUMSYNC);
    errno = 0;
    GDBM_FILE fresh = gdbm_fd_open(fd, name, block_size,
                                   GDBM_WRCREAT | GDBM_NOMMAP | GDBM_CLOERROR | kept, nullptr);
    if (fresh == nullptr) {
        errno = brimbal::errno_of_gdbm();
        return nullptr;
    }
    errno = 0;
    bool done = copy_items(old, fresh);
    if (done) {
        errno = 0;
        done = (cache_auto != 0
                || gdbm_setopt(fresh, GDBM_SETCACHESIZE, &cache_size, sizeof cache_size) == 0)
               && gdbm_sync(fresh) == 0;
        if (!done) {
            errno = brimbal::errno_of_gdbm();
        }
        // gdbm_sync() answers with its fsync() alone: the writes before it
        // may have failed, leaving the copy needing recovery.
        else if (brimbal::recorded_damage(fresh)) {
            done = false;
        }
        else if (gdbm_setopt(fresh, GDBM_SETSYNCMODE, &sync_mode, sizeof sync_mode) != 0) {
            done = false;
            errno = brimbal::errno_of_gdbm();
        }
    }
    // As GDBM's own rebuild does (gdbm_copy_meta).
    if (done && (fchown(fd, meta.st_uid, meta.st_gid) != 0 || fchmod(fd, meta.st_mode & 0777) != 0)) {
        done = false;
    }
    if (!done) {
        int saved_errno = errno;
        int saved_code = gdbm_errno;
        (void)gdbm_close(fresh);
        errno = saved_errno;
        gdbm_errno = saved_code;
        return nullptr;
    }
    return fresh;
}

// reorganize() where the map could fault.  GDBM's own rebuild writes its new
// file through a map, with no way to ask for none; this one takes the same
// steps through GDBM's public calls with the map off: a copy beside the file
// (its name and ".XXXXXX"), renamed over it once complete.  Returns the new
// handle, open and locked under the database's name, for the caller to put
// in place of `old`; or null with errno (or 0, and gdbm_errno) telling why,
// the copy removed and `old` and its file as they were.
GDBM_FILE rebuild_without_map(GDBM_FILE old) noexcept
{
    char *raw_name = nullptr;
    if (gdbm_setopt(old, GDBM_GETDBNAME, &raw_name, sizeof raw_name) != 0) {
        errno = brimbal::errno_of_gdbm();
        return nullptr;
    }
    c_string name(raw_name);
    static const char suffix[] = ".XXXXXX";
    size_t length = std::strlen(name.get());
    c_string temporary(static_cast<char *>(std::malloc(length + sizeof suffix)));
    if (!temporary) {
        errno = ENOMEM;
        return nullptr;
    }
    std::memcpy(temporary.get(), name.get(), length);
    std::memcpy(temporary.get() + length, suffix, sizeof suffix);
    int fd = mkostemp(temporary.get(), O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    GDBM_FILE fresh = copy_database(old, fd, name.get());
    if (fresh != nullptr && std::rename(temporary.get(), name.get()) == 0) {
        return fresh;
    }
    int saved_errno = errno;
    int saved_code = gdbm_errno;
    if (fresh != nullptr) {
        (void)gdbm_close(fresh);
    }
    (void)unlink(temporary.get());
    errno = saved_errno;
    gdbm_errno = saved_code;
    return nullptr;
}

// ---------------------------------------------------------------------------
// The gdbm type: lifecycle

PyDoc_STRVAR(database_close__doc__,
"close($self, /)\n"
"--\n"
"\n"
"Close the database.");

// Shared by close() and __exit__(): no closed check, and closing twice is a no-op.
void close_database(PyObject *op) noexcept
{
    critical_section section(op);
    database_object *self = as_database(op);
    if (self->handle != nullptr) {
        (void)gdbm_close(self->handle);
    }
    self->handle = nullptr;
}

PyObject *database_close(PyObject *op, PyObject *) noexcept
{
    close_database(op);
    Py_RETURN_NONE;
}

PyObject *database_enter(PyObject *op, PyObject *) noexcept
{
    return Py_NewRef(op);
}

// Returns None, a false value, so a with block never swallows its exception.
PyObject *database_exit(PyObject *op, PyObject *) noexcept
{
    close_database(op);
    Py_RETURN_NONE;
}

// Runs only once no reference is left, so it needs no critical section.
void database_dealloc(PyObject *op) noexcept
{
    PyTypeObject *type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    database_object *self = as_database(op);
    if (self->handle != nullptr) {
        (void)gdbm_close(self->handle);
    }
    type->tp_free(op);
    Py_DECREF(type);
}

// Visits the type, the object's only reference, so the collector can see
// that instances keep their heap type (and through it the module) alive.
int database_traverse(PyObject *op, visitproc visit, void *arg) noexcept
{
    Py_VISIT(Py_TYPE(op));
    return 0;
}

// ---------------------------------------------------------------------------
// The gdbm type: item access and size

int database_contains(PyObject *op, PyObject *key) noexcept
{
    critical_section section(op);
    database_object *self = as_database(op);
    if (!check_open(self, Py_TYPE(op))) {
        return -1;
    }
    // Only bytes and str are taken, both borrowed: no view to hold, so no
    // item.  No type is both, so testing bytes first changes no answer.
    const char *data;
    Py_ssize_t size;
    if (PyBytes_Check(key)) {
        data = PyBytes_AS_STRING(key);
        size = PyBytes_GET_SIZE(key);
    }
    else if (PyUnicode_Check(key)) {
        data = PyUnicode_AsUTF8AndSize(key, &size);
        if (data == nullptr) {
            return -1;
        }
    }
    else {
        PyErr_Format(PyExc_TypeError, "gdbm key must be bytes or string, not %.100s",
                     Py_TYPE(key)->tp_name);
        return -1;
    }
    // Refused rather than truncated, which could match a different key.
    if (!check_datum_size(size)) {
        return -1;
    }
    int found = gdbm_exists(self->handle, datum{const_cast<char *>(data), static_cast<int>(size)});
    if (found == 0 && !found_nothing(Py_TYPE(op), "gdbm_exists() error")) {
        return -1;
    }
    return found;
}

// The number of items of the open database `op` (see brimbal::count_items);
// the caller holds the object's section.
Py_ssize_t count_items(PyObject *op, database_object *self) noexcept
{
    return brimbal::count_items(self, [op] { return error_class_of(op); });
}

Py_ssize_t database_length(PyObject *op) noexcept
{
    critical_section section(op);
    database_object *self = as_database(op);
    if (!check_open(self, Py_TYPE(op))) {
        return -1;
    }
    return count_items(op, self);
}

// Asks GDBM for one key, never for a count: counting walks the whole file.
int database_bool(PyObject *op) noexcept
{
    critical_section section(op);
    database_object *self = as_database(op);
    if (!check_open(self, Py_TYPE(op))) {
        return -1;
    }
    if (self->cached_length >= 0) {
        return self->cached_length > 0;
    }
    gdbm_buffer first(gdbm_firstkey(self->handle));
    if (first) {
        return 1;
    }
    if (!found_nothing(Py_TYPE(op), "gdbm_firstkey() error")) {
        return -1;
    }
    self->cached_length = 0;
    return 0;
}

enum class fetch_result { found, missing, failed };

// Looks up the key of `size` bytes at `data`, as fetch_item says.
inline fetch_result fetch_converted(PyObject *op, const char *data, Py_ssize_t size,
                                    PyObject **value) noexcept
{
    database_object *self = as_database(op);
    if (!check_datum_size(size) || !check_open(self, Py_TYPE(op))) {
        return fetch_result::failed;
    }
    gdbm_buffer found(gdbm_fetch(self->handle,
                                 datum{const_cast<char *>(data), static_cast<int>(size)}));
    if (!found) {
        return found_nothing(Py_TYPE(op), "gdbm_fetch() error") ? fetch_result::missing
                                                                : fetch_result::failed;
    }
    *value = found.to_bytes();
    return *value != nullptr ? fetch_result::found : fetch_result::failed;
}

// Looks `key` up.  On `found`, *value is a new bytes object; on `failed`, an
// exception is set; on `missing`, nothing is set, so get() and setdefault()
// need not build and discard a KeyError.  Inlined, to spare the fetch, get()
// and setdefault() a call.
[[gnu::always_inline]] inline fetch_result fetch_item(PyObject *op, PyObject *key,
                                                      PyObject **value) noexcept
{
    critical_section section(op);
    // The direct path, as convert_item's but without an item: an exact bytes
    // or a str lends its bytes and holds no view to release.
    if (PyBytes_CheckExact(key)) {
        return fetch_converted(op, PyBytes_AS_STRING(key), PyBytes_GET_SIZE(key), value);
    }
    if (PyUnicode_Check(key)) {
        Py_ssize_t size;
        const char *data = PyUnicode_AsUTF8AndSize(key, &size);
        return data != nullptr ? fetch_converted(op, data, size, value) : fetch_result::failed;
    }
    item k;
    if (!convert_other_item(key, k)) {
        return fetch_result::failed;
    }
    return fetch_converted(op, k.data(), k.size(), value);
}

PyObject *database_subscript(PyObject *op, PyObject *key) noexcept
{
    PyObject *value = nullptr;
    if (fetch_item(op, key, &value) == fetch_result::missing) {
        PyErr_SetObject(PyExc_KeyError, key);
    }
    return value;
}

// Stores `value` under `key`, or deletes `key` when `value` is null.
int database_ass_subscript(PyObject *op, PyObject *key, PyObject *value) noexcept
{
    critical_section section(op);
    database_object *self = as_database(op);
    item k;
    if (!convert_item(key, k)) {
        refuse_assigned_item();
        return -1;
    }
    if (!check_datum_size(k.size()) || !check_open(self, Py_TYPE(op))) {
        return -1;
    }
    // Dropped before GDBM is asked, and whatever it answers: a failed call
    // may still have changed the file.
    self->cached_length = -1;
    if (value == nullptr) {
        // A deletion writes as a store does, and fails as one does: a
        // reader's refusal sets no errno, a full disk sets ENOSPC.
        errno = 0;
        if (gdbm_delete(self->handle, as_datum(k)) >= 0) {
            return brimbal::raise_recorded_damage(error_class_of(op), self->handle) ? -1 : 0;
        }
        if (gdbm_errno == GDBM_ITEM_NOT_FOUND) {
            PyErr_SetObject(PyExc_KeyError, key);
        }
        else {
            raise_gdbm_error(error_class_of(op), "gdbm_delete() error");
        }
        return -1;
    }
    item v;
    if (!convert_item(value, v)) {
        refuse_assigned_item();
        return -1;
    }
    // A value exported by Python code may have run anything, closing this
    // object or caching a count included.
    if (!check_datum_size(v.size()) || !check_open(self, Py_TYPE(op))) {
        return -1;
    }
    self->cached_length = -1;
    errno = 0;
    if (gdbm_store(self->handle, as_datum(k), as_datum(v), GDBM_REPLACE) >= 0) {
        return brimbal::raise_recorded_damage(error_class_of(op), self->handle) ? -1 : 0;
    }
    raise_gdbm_error(error_class_of(op), "gdbm_store() error");
    return -1;
}

// ---------------------------------------------------------------------------
// The gdbm type: key traversal

PyDoc_STRVAR(database_keys__doc__,
"keys($self, /)\n"
"--\n"
"\n"
"Get a list of all keys in the database.");

PyObject *database_keys(PyObject *op, PyTypeObject *defining_class, PyObject *const *,
                        Py_ssize_t nargs, PyObject *kwnames) noexcept
{
    if (!refuse_arguments("keys() takes no arguments", nargs, kwnames)) {
        return nullptr;
    }
    critical_section section(op);
    database_object *self = as_database(op);
    module_state *state = state_of_type(defining_class);
    if (Py_TYPE(op) != state->database_type) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    if (!check_open(self, state)) {
        return nullptr;
    }
    owned_ref list(PyList_New(0));
    if (!list) {
        return nullptr;
    }
    for (gdbm_buffer key(gdbm_firstkey(self->handle)); key;
         key.reset(gdbm_nextkey(self->handle, key.get()))) {
        owned_ref bytes(key.to_bytes());
        if (!bytes || PyList_Append(list.get(), bytes.get()) < 0) {
            return nullptr;
        }
        // Not database_length: a nested section would let other threads
        // in mid-walk on interpreters before 3.14.
        if (!brimbal::check_walk(state->error_class, PyList_GET_SIZE(list.get()),
                                 [&] { return count_items(op, self); })) {
            return nullptr;
        }
    }
    // A walk that GDBM broke off must not pass for the whole list.
    if (!found_nothing(defining_class, PyList_GET_SIZE(list.get()) == 0
                                           ? "gdbm_firstkey() error"
                                           : "gdbm_nextkey() error")) {
        return nullptr;
    }
    return list.release();
}

PyDoc_STRVAR(database_firstkey__doc__,
"firstkey($self, /)\n"
"--\n"
"\n"
"Return the starting key for the traversal.\n"
"\n"
"Together with nextkey(), this method visits every key in the database.\n"
"The keys come in the order of GDBM's internal hash values, not sorted\n"
"by key.");

PyObject *database_firstkey(PyObject *op, PyTypeObject *defining_class, PyObject *const *,
                            Py_ssize_t nargs, PyObject *kwnames) noexcept
{
    if (!refuse_arguments("firstkey() takes no arguments", nargs, kwnames)) {
        return nullptr;
    }
    critical_section section(op);
    database_object *self = as_database(op);
    if (!check_open(self, defining_class)) {
        return nullptr;
    }
    return key_or_none(gdbm_firstkey(self->handle), defining_class, "gdbm_firstkey() error");
}

// Parses nextkey's one positional-only argument as the interpreter's parser
// would with "s#:nextkey", so that its refusals read as the parser's own.
// The common call, one exact bytes or str, needs no argument tuple.
bool parse_nextkey_argument(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                            item &out) noexcept
{
    Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs == 1 && nkw == 0 && (PyBytes_CheckExact(args[0]) || PyUnicode_CheckExact(args[0]))) {
        return convert_item(args[0], out);
    }
    owned_ref positional(PyTuple_New(nargs));
    if (!positional) {
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; i++) {
        PyTuple_SET_ITEM(positional.get(), i, Py_NewRef(args[i]));
    }
    owned_ref keywords(nkw > 0 ? PyDict_New() : nullptr);
    if (nkw > 0) {
        if (!keywords) {
            return false;
        }
        for (Py_ssize_t i = 0; i < nkw; i++) {
            if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
                return false;
            }
        }
    }
    // One nameless entry makes the parameter positional-only.
    static char positional_only[] = "";
    static char *const keyword_list[] = {positional_only, nullptr};
    PyObject *key;
    if (!PyArg_ParseTupleAndKeywords(positional.get(), keywords.get(), "O:nextkey", keyword_list,
                                     &key)) {
        return false;
    }
    if (brimbal::refused_as_item(key)) {
        // Only to word the refusal: "s#" asks such an object for nothing.
        const char *data;
        Py_ssize_t size;
        if (!PyArg_ParseTupleAndKeywords(positional.get(), keywords.get(), "s#:nextkey",
                                         keyword_list, &data, &size)) {
            return false;
        }
        out.borrow(data, size);
        return true;
    }
    return convert_item(key, out);
}

PyDoc_STRVAR(database_nextkey__doc__,
"nextkey($self, key, /)\n"
"--\n"
"\n"
"Returns the key that follows key in the traversal.\n"
"\n"
"This prints every key of the database db without building a list of\n"
"them all:\n"
"\n"
"    key = db.firstkey()\n"
"    while key is not None:\n"
"        print(key)\n"
"        key = db.nextkey(key)");

PyObject *database_nextkey(PyObject *op, PyTypeObject *defining_class, PyObject *const *args,
                           Py_ssize_t nargs, PyObject *kwnames) noexcept
{
    item k;
    // No stored key can be this long; refused rather than truncated.
    if (!parse_nextkey_argument(args, nargs, kwnames, k) || !check_datum_size(k.size())) {
        return nullptr;
    }
    critical_section section(op);
    database_object *self = as_database(op);
    if (!check_open(self, defining_class)) {
        return nullptr;
    }
    return key_or_none(gdbm_nextkey(self->handle, as_datum(k)), defining_class,
                       "gdbm_nextkey() error");
}

// ---------------------------------------------------------------------------
// The gdbm type: get and setdefault

PyDoc_STRVAR(database_get__doc__,
"get($self, key, default=None, /)\n"
"--\n"
"\n"
"Get the value for key, or default if not present.");

// Holds no section of its own: the lookup is atomic by itself.
PyObject *database_get(PyObject *op, PyObject *const *args, Py_ssize_t nargs) noexcept
{
    if (!check_positional("get", nargs, 1, 2)) {
        return nullptr;
    }
    PyObject *value = nullptr;
    if (fetch_item(op, args[0], &value) == fetch_result::missing) {
        return Py_NewRef(nargs == 2 ? args[1] : Py_None);
    }
    return value;
}

PyDoc_STRVAR(database_setdefault__doc__,
"setdefault($self, key, default=None, /)\n"
"--\n"
"\n"
"Get value for key, or set it to default and return default if not present.");

PyObject *database_setdefault(PyObject *op, PyObject *const *args, Py_ssize_t nargs) noexcept
{
    if (!check_positional("setdefault", nargs, 1, 2)) {
        return nullptr;
    }
    PyObject *key = args[0];
    PyObject *default_value = nargs == 2 ? args[1] : Py_None;
    // One section across the lookup, the store and the re-read, and the key
    // converted once.  Nested sections on the object would not do: before
    // 3.14 a free-threaded interpreter releases the outer one to enter them.
    critical_section section(op);
    database_object *self = as_database(op);
    item k;
    if (!convert_item(key, k)) {
        return nullptr;
    }
    PyObject *value = nullptr;
    switch (fetch_converted(op, k.data(), k.size(), &value)) {
    case fetch_result::found:
        return value;
    case fetch_result::failed:
        return nullptr;
    case fetch_result::missing:
        break;
    }
    // As an assignment does: the count is dropped before the value is
    // converted, whether or not the store then happens.
    self->cached_length = -1;
    item v;
    if (!convert_item(default_value, v)) {
        refuse_assigned_item();
        return nullptr;
    }
    if (!check_datum_size(v.size()) || !check_open(self, Py_TYPE(op))) {
        return nullptr;
    }
    // A default exported by Python code may have let another thread store
    // the key meanwhile: GDBM_INSERT keeps that value, which is returned.
    self->cached_length = -1;
    errno = 0;
    if (gdbm_store(self->handle, as_datum(k), as_datum(v), GDBM_INSERT) < 0) {
        raise_gdbm_error(error_class_of(op), "gdbm_store() error");
        return nullptr;
    }
    if (brimbal::raise_recorded_damage(error_class_of(op), self->handle)) {
        return nullptr;
    }
    // What the database now holds, never the default object itself.
    if (fetch_converted(op, k.data(), k.size(), &value) == fetch_result::missing) {
        PyErr_SetObject(PyExc_KeyError, key);
    }
    return value;
}

// ---------------------------------------------------------------------------
// The gdbm type: whole-database maintenance

PyDoc_STRVAR(database_reorganize__doc__,
"reorganize($self, /)\n"
"--\n"
"\n"
"Reorganize the database.\n"
"\n"
"After many deletions, call this to shrink the space that the GDBM file\n"
"takes.  GDBM shortens a database file by no other means: otherwise the\n"
"space that deletions free is kept for reuse by pairs added later.");

PyObject *database_reorganize(PyObject *op, PyTypeObject *defining_class, PyObject *const *,
                              Py_ssize_t nargs, PyObject *kwnames) noexcept
{
    if (!refuse_arguments("reorganize() takes no arguments", nargs, kwnames)) {
        return nullptr;
    }
    critical_section section(op);
    database_object *self = as_database(op);
    module_state *state = state_of_type(defining_class);
    if (!check_open(self, state)) {
        return nullptr;
    }
    // Of a damaged file GDBM copies only what it can read, so the count
    // may change.
    self->cached_length = -1;
    // A handle that needs recovery is refused by either rebuild alike.
    if (map_can_fault(gdbm_fdesc(self->handle))) {
        GDBM_FILE fresh = rebuild_without_map(self->handle);
        if (fresh == nullptr) {
            raise_gdbm_error(state->error_class, "gdbm_reorganize() error");
            return nullptr;
        }
        // The old file is gone from its name: its close writes nowhere that
        // is read again, and what it answers does not matter.
        (void)gdbm_close(self->handle);
        self->handle = fresh;
    }
    else {
        errno = 0;
        if (gdbm_reorganize(self->handle) < 0) {
            raise_gdbm_error(state->error_class, "gdbm_reorganize() error");
            return nullptr;
        }
    }
    // Neither new file needs its map dropped: the module's own has none,
    // and GDBM's is a fresh file, sharing no blocks, where the old one's map
    // could not fault either.
    Py_RETURN_NONE;
}

PyDoc_STRVAR(database_sync__doc__,
"sync($self, /)\n"
"--\n"
"\n"
"Flush the database to the disk file.\n"
"\n"
"For a database opened in fast mode, this forces all data not yet\n"
"written out to the disk.");

PyObject *database_sync(PyObject *op, PyTypeObject *defining_class, PyObject *const *,
                        Py_ssize_t nargs, PyObject *kwnames) noexcept
{
    if (!refuse_arguments("sync() takes no arguments", nargs, kwnames)) {
        return nullptr;
    }
    critical_section section(op);
    database_object *self = as_database(op);
    module_state *state = state_of_type(defining_class);
    if (!check_open(self, state)) {
        return nullptr;
    }
    // A flush that failed leaves the data off the disk: the caller must know.
    errno = 0;
    if (gdbm_sync(self->handle) < 0) {
        raise_gdbm_error(state->error_class, "gdbm_sync() error");
        return nullptr;
    }
    // gdbm_sync() answers with its fsync() alone: the writes before it may
    // have failed.
    if (brimbal::raise_recorded_damage(state->error_class, self->handle)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyDoc_STRVAR(database_clear__doc__,
"clear($self, /)\n"
"--\n"
"\n"
"Remove all items from the database.");

// Keys that clear() has walked past and will delete next, in GDBM's buffers.
// Bounded both in count and in bytes, so that clearing a database of any
// size or key length holds little memory.
class key_batch {
public:
    key_batch() noexcept = default;
    key_batch(const key_batch &) = delete;
    key_batch &operator=(const key_batch &) = delete;
    ~key_batch() { drop(); }
    bool full() const noexcept { return count_ == capacity || bytes_ >= byte_limit; }
    // Takes the buffer over; the batch must not be full.
    void add(datum key) noexcept
    {
        keys_[count_++] = key;
        bytes_ += static_cast<size_t>(key.dsize);
    }
    int size() const noexcept { return count_; }
    const datum &operator[](int i) const noexcept { return keys_[i]; }
    void drop() noexcept
    {
        for (int i = 0; i < count_; i++) {
            std::free(keys_[i].dptr);
        }
        count_ = 0;
        bytes_ = 0;
    }

private:
    static constexpr int capacity = 1024;
    static constexpr size_t byte_limit = size_t{1} << 20;
    datum keys_[capacity];
    int count_ = 0;
    size_t bytes_ = 0;
};

PyObject *database_clear(PyObject *op, PyTypeObject *defining_class, PyObject *const *,
                         Py_ssize_t nargs, PyObject *kwnames) noexcept
{
    if (!refuse_arguments("clear() takes no arguments", nargs, kwnames)) {
        return nullptr;
    }
    critical_section section(op);
    database_object *self = as_database(op);
    module_state *state = state_of_type(defining_class);
    if (!check_open(self, state)) {
        return nullptr;
    }
    self->cached_length = -1;
    // Restarting from the first key after each deletion would re-read every
    // bucket emptied so far.  Instead each pass walks the keys once, a batch
    // at a time: the key after a batch is kept, the batch deleted, and the
    // walk goes on from that key, which gdbm_nextkey finds wherever the
    // deletions moved it.  A deletion may move a later key of its bucket
    // ahead of that point, where the walk misses it; so passes go on until
    // one finds no first key.
    key_batch batch;
    for (;;) {
        gdbm_buffer cursor(gdbm_firstkey(self->handle));
        if (!cursor) {
            if (!found_nothing(defining_class, "gdbm_firstkey() error")) {
                return nullptr;
            }
            Py_RETURN_NONE;
        }
        while (cursor) {
            while (cursor && !batch.full()) {
                batch.add(cursor.exchange(gdbm_nextkey(self->handle, cursor.get())));
            }
            // A walk that GDBM broke off must not pass for the end of the keys.
            if (!cursor && !found_nothing(defining_class, "gdbm_nextkey() error")) {
                return nullptr;
            }
            for (int i = 0; i < batch.size(); i++) {
                // A key already gone (a damaged directory can show one twice)
                // is what clear() wants.
                int deleted = gdbm_delete(self->handle, batch[i]);
                if (deleted < 0 && gdbm_errno != GDBM_ITEM_NOT_FOUND) {
                    brimbal::raise_gdbm_error(state->error_class, gdbm_failure::fixed,
                                              "cannot delete item from database");
                    return nullptr;
                }
                if (deleted == 0
                    && brimbal::raise_recorded_damage(state->error_class, self->handle,
                                                      gdbm_failure::fixed,
                                                      "cannot delete item from database")) {
                    return nullptr;
                }
            }
            batch.drop();
        }
    }
}

// ---------------------------------------------------------------------------
// The gdbm type: tables and spec

PyMethodDef database_methods[] = {
    {.ml_name = "close", .ml_meth = as_cfunction(database_close),
     .ml_flags = METH_NOARGS, .ml_doc = database_close__doc__},
    {.ml_name = "keys", .ml_meth = as_cfunction(database_keys),
     .ml_flags = METH_METHOD | METH_FASTCALL | METH_KEYWORDS, .ml_doc = database_keys__doc__},
    {.ml_name = "firstkey", .ml_meth = as_cfunction(database_firstkey),
     .ml_flags = METH_METHOD | METH_FASTCALL | METH_KEYWORDS, .ml_doc = database_firstkey__doc__},
    {.ml_name = "nextkey", .ml_meth = as_cfunction(database_nextkey),
     .ml_flags = METH_METHOD | METH_FASTCALL | METH_KEYWORDS, .ml_doc = database_nextkey__doc__},
    {.ml_name = "reorganize", .ml_meth = as_cfunction(database_reorganize),
     .ml_flags = METH_METHOD | METH_FASTCALL | METH_KEYWORDS, .ml_doc = database_reorganize__doc__},
    {.ml_name = "sync", .ml_meth = as_cfunction(database_sync),
     .ml_flags = METH_METHOD | METH_FASTCALL | METH_KEYWORDS, .ml_doc = database_sync__doc__},
    {.ml_name = "get", .ml_meth = as_cfunction(database_get),
     .ml_flags = METH_FASTCALL, .ml_doc = database_get__doc__},
    {.ml_name = "setdefault", .ml_meth = as_cfunction(database_setdefault),
     .ml_flags = METH_FASTCALL, .ml_doc = database_setdefault__doc__},
    {.ml_name = "clear", .ml_meth = as_cfunction(database_clear),
     .ml_flags = METH_METHOD | METH_FASTCALL | METH_KEYWORDS, .ml_doc = database_clear__doc__},
    {.ml_name = "__enter__", .ml_meth = as_cfunction(database_enter),
     .ml_flags = METH_NOARGS, .ml_doc = nullptr},
    {.ml_name = "__exit__", .ml_meth = as_cfunction(database_exit),
     .ml_flags = METH_VARARGS, .ml_doc = nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyDoc_STRVAR(database__doc__,
"This object represents a GDBM database.\n"
"It behaves like a mapping (a dictionary), except that its keys and\n"
"values are always immutable bytes-like objects or strings.  Printing\n"
"it shows neither keys nor values, and it has no items() or values()\n"
"method.\n"
"\n"
"It also offers operations of its own, such as firstkey, nextkey,\n"
"reorganize and sync.");

PyType_Slot database_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(database_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(database_traverse)},
    {Py_tp_methods, database_methods},
    {Py_sq_contains, reinterpret_cast<void *>(database_contains)},
    {Py_mp_length, reinterpret_cast<void *>(database_length)},
    {Py_mp_subscript, reinterpret_cast<void *>(database_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void *>(database_ass_subscript)},
    {Py_nb_bool, reinterpret_cast<void *>(database_bool)},
    {Py_tp_doc, const_cast<char *>(database__doc__)},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE: the type cannot be subclassed.
PyType_Spec database_spec = {
    .name = "_brimbal.gdbm",
    .basicsize = sizeof(database_object),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE
             | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = database_slots,
};

// ---------------------------------------------------------------------------
// The module: open

PyDoc_STRVAR(brimbal_open__doc__,
"open($module, filename, flags='r', mode=0o666, /)\n"
"--\n"
"\n"
"Open a dbm database and return a dbm object.\n"
"\n"
"filename is the name of the database file.\n"
"\n"
"flags is 'r' to open an existing database for reading only (the\n"
"default), 'w' to open an existing database for reading and writing,\n"
"'c' to create the database if it does not exist, or 'n' to always\n"
"create a new, empty database.\n"
"\n"
"Some GDBM versions support additional flags, which must be appended to\n"
"one of those four; the module constant open_flags is the string of\n"
"valid additional flags.  'f' opens the database in fast mode: changed\n"
"data is not written to disk after every change, which makes writes\n"
"faster but may leave the database inconsistent if the program crashes\n"
"while it is open; sync() forces unwritten data to disk.  's' makes\n"
"every database operation synchronous to disk.  'u' turns off locking\n"
"of the database file.\n"
"\n"
"mode is the Unix mode of the file, used only when the database has to\n"
"be created; it defaults to octal 0o666.");

PyObject *brimbal_open(PyObject *module, PyObject *const *args, Py_ssize_t nargs) noexcept
{
    if (!check_positional("open", nargs, 1, 3)) {
        return nullptr;
    }
    const char *flags = "r";
    int mode = 0666;
    if (nargs >= 2) {
        if (!brimbal::read_flags_argument(args[1], flags)) {
            return nullptr;
        }
        if (nargs == 3) {
            mode = PyLong_AsInt(args[2]);
            if (mode == -1 && PyErr_Occurred()) {
                return nullptr;
            }
        }
    }
    module_state *state = state_of_module(module);
    int open_flags;
    if (!brimbal::parse_open_flags(flags, state->error_class, open_flags)) {
        return nullptr;
    }
    owned_ref name;
    const char *path;
    if (!brimbal::convert_path(args[0], name, path)) {
        return nullptr;
    }
    database_object *self = brimbal::new_database_object(state->database_type);
    if (self == nullptr) {
        return nullptr;
    }
    errno = 0;
    self->handle = gdbm_open(path, 0, open_flags, mode, nullptr);
    // A writer's map goes before anything is written through it: GDBM
    // writes a new file's first blocks with write(2), and maps it last.
    // Readers keep theirs, since reading needs no new block.
    // A file that needs recovery takes no option, and GDBM refuses every
    // write to it: its map stays, unused.
    if (self->handle == nullptr
        || ((open_flags & brimbal::open_access_mask) != GDBM_READER
            && !gdbm_needs_recovery(self->handle)
            && !brimbal::drop_map_where_it_can_fault(self->handle))) {
        raise_gdbm_error(state->error_class, "gdbm_open() error", path);
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(self);
}

// ---------------------------------------------------------------------------
// The module: start-up and hooks

int brimbal_exec(PyObject *module) noexcept
{
    module_state *state = state_of_module(module);
    state->database_type = reinterpret_cast<PyTypeObject *>(
        PyType_FromModuleAndSpec(module, &database_spec, nullptr));
    if (state->database_type == nullptr) {
        return -1;
    }
    state->error_class = PyErr_NewException("_brimbal.error", PyExc_OSError, nullptr);
    if (state->error_class == nullptr) {
        return -1;
    }
    if (PyModule_AddType(module, reinterpret_cast<PyTypeObject *>(state->error_class)) < 0) {
        return -1;
    }
    if (PyModule_AddStringConstant(module, "open_flags", brimbal::open_flag_letters) < 0) {
        return -1;
    }
    // PyModule_Add takes the new reference and also reports a failed build.
    PyObject *version = Py_BuildValue("iii", GDBM_VERSION_MAJOR, GDBM_VERSION_MINOR,
                                      GDBM_VERSION_PATCH);
    return PyModule_Add(module, "_GDBM_VERSION", version) < 0 ? -1 : 0;
}

// Visits the state's two references, so the collector can break the cycle
// between the module and its type.
int brimbal_traverse(PyObject *module, visitproc visit, void *arg) noexcept
{
    module_state *state = state_of_module(module);
    Py_VISIT(state->error_class);
    Py_VISIT(state->database_type);
    return 0;
}

int brimbal_clear(PyObject *module) noexcept
{
    module_state *state = state_of_module(module);
    Py_CLEAR(state->error_class);
    Py_CLEAR(state->database_type);
    return 0;
}

void brimbal_free(void *module) noexcept
{
    (void)brimbal_clear(static_cast<PyObject *>(module));
}

PyMethodDef brimbal_methods[] = {
    {.ml_name = "open", .ml_meth = as_cfunction(brimbal_open),
     .ml_flags = METH_FASTCALL, .ml_doc = brimbal_open__doc__},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot brimbal_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(brimbal_exec)},
    // Each module object has its own type, error and state.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    // Without this slot a free-threaded interpreter would turn the GIL back on.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyDoc_STRVAR(brimbal__doc__,
"This module provides an interface to the GNU DBM (GDBM) library.\n"
"\n"
"It resembles the dbm module, but uses GDBM instead, for some extra\n"
"functionality.  The file formats of GDBM and of dbm's library are\n"
"incompatible.\n"
"\n"
"GDBM objects behave like mappings (dictionaries), except that their keys\n"
"and values are always immutable bytes-like objects or strings.\n"
"\n"
"Printing a GDBM object shows none of its keys and values, and the\n"
"mapping methods that list all items or all values are not supported.");

PyModuleDef brimbal_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_brimbal",
    .m_doc = brimbal__doc__,
    .m_size = sizeof(module_state),
    .m_methods = brimbal_methods,
    .m_slots = brimbal_slots,
    .m_traverse = brimbal_traverse,
    .m_clear = brimbal_clear,
    .m_free = brimbal_free,
};

}  // namespace

// The only exported symbol (PyMODINIT_FUNC carries the C linkage).
PyMODINIT_FUNC PyInit__brimbal(void)
{
    return PyModuleDef_Init(&brimbal_module);
}
