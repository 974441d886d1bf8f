// The record that _brimbal and the brimbal package's companion module share:
// _brimbal's module state and its database object, through which the
// companion reaches a database object's GDBM handle.  The rules both apply
// alike are in the other brimbal_*.h headers.

#ifndef BRIMBAL_RECORD_H
#define BRIMBAL_RECORD_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gdbm.h>

namespace brimbal {

// One per _brimbal module object, so that every interpreter has its own type
// and error.
struct module_state {
    PyTypeObject *database_type;
    PyObject *error_class;
};

struct database_object {
    PyObject_HEAD
    Py_ssize_t cached_length;  // item count as last learned from GDBM; -1 if unknown
    GDBM_FILE handle;          // null once closed, and never non-null again
};

}  // namespace brimbal

#endif
