// The rules for _brimbal's database objects that _brimbal and the brimbal
// package's companion module apply alike: the closed check and its message,
// how a new object is built, and how an open-flags string reads.

#ifndef BRIMBAL_DATABASE_H
#define BRIMBAL_DATABASE_H

#include "brimbal_error.h"
#include "brimbal_record.h"

#include <cstring>

namespace brimbal {

inline constexpr char closed_message[] = "GDBM object has already been closed";

// Every operation but close, __exit__ and __enter__ refuses a closed object.
inline bool check_open(const database_object *self, PyObject *error_class) noexcept
{
    if (self->handle == nullptr) {
        PyErr_SetString(error_class, closed_message);
        return false;
    }
    return true;
}

// A new database object of `type` with no handle and no count yet, tracked
// by the collector; null with MemoryError set.  Its deallocation closes the
// handle that the caller then puts in.
inline database_object *new_database_object(PyTypeObject *type) noexcept
{
    database_object *self = PyObject_GC_New(database_object, type);
    if (self == nullptr) {
        return nullptr;
    }
    self->cached_length = -1;
    self->handle = nullptr;
    PyObject_GC_Track(self);
    return self;
}

// The item count of the open database `self` as both modules keep it: the
// cached one where it is known, else GDBM's, then cached.  -1 with
// `error_class()`'s class raised, or OverflowError; the class is asked for
// only on failure, so that the hot paths look up no module state.  The
// caller holds the object's section.
template <typename ErrorClass>
Py_ssize_t count_items(database_object *self, ErrorClass error_class) noexcept
{
    if (self->cached_length >= 0) {
        return self->cached_length;
    }
    gdbm_count_t count;
    errno = 0;
    if (gdbm_count(self->handle, &count) < 0) {
        raise_gdbm_error(error_class(), gdbm_failure::call, "gdbm_count() error");
        return -1;
    }
    if (count > static_cast<gdbm_count_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "count exceeds PY_SSIZE_T_MAX");
        return -1;
    }
    self->cached_length = static_cast<Py_ssize_t>(count);
    return self->cached_length;
}

// The letters an open-flags string takes: one of the first four, then any
// of the rest.
inline constexpr char open_flag_letters[] = "rwcnfsu";

// The open flags' bits that say how the file is opened (reader, writer,
// create, new), the rest being modifiers.
inline constexpr int open_access_mask = GDBM_OPENMASK;

// Reads the flags argument of open() (its second) as a C string: false with
// TypeError for anything but a str, or ValueError for a NUL in it.
inline bool read_flags_argument(PyObject *arg, const char *&flags) noexcept
{
    if (!PyUnicode_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "open",
                     "argument 2", "str", arg == Py_None ? "None" : Py_TYPE(arg)->tp_name);
        return false;
    }
    Py_ssize_t size;
    flags = PyUnicode_AsUTF8AndSize(arg, &size);
    if (flags == nullptr) {
        return false;
    }
    if (std::strlen(flags) != static_cast<size_t>(size)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return false;
    }
    return true;
}

// Reads the flag string into GDBM open flags.  Returns false with
// `error_class` raised for a letter it does not take.
inline bool parse_open_flags(const char *flags, PyObject *error_class, int &out) noexcept
{
    switch (flags[0]) {
    case 'r': out = GDBM_READER; break;
    case 'w': out = GDBM_WRITER; break;
    case 'c': out = GDBM_WRCREAT; break;
    case 'n': out = GDBM_NEWDB; break;
    default:
        PyErr_SetString(error_class, "First flag must be one of 'r', 'w', 'c' or 'n'");
        return false;
    }
    for (const char *p = flags + 1; *p != '\0'; p++) {
        switch (*p) {
        case 'f': out |= GDBM_FAST; break;
        case 's': out |= GDBM_SYNC; break;
        case 'u': out |= GDBM_NOLOCK; break;
        default:
            PyErr_Format(error_class, "Flag '%c' is not supported.",
                         static_cast<int>(static_cast<unsigned char>(*p)));
            return false;
        }
    }
    return true;
}

// Whether a key or value is refused before its bytes are asked for: an
// object other than a str that exports no buffer, or whose buffer needs
// releasing (bytearray, memoryview, mmap), which PyArg_Parse's "s#" takes
// for mutable.
inline bool refused_as_item(PyObject *obj) noexcept
{
    if (PyUnicode_Check(obj)) {
        return false;
    }
    PyBufferProcs *procs = Py_TYPE(obj)->tp_as_buffer;
    return procs == nullptr || procs->bf_getbuffer == nullptr || procs->bf_releasebuffer != nullptr;
}

}  // namespace brimbal

#endif
