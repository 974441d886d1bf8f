// The native base of brimbal.Database, made in _database_base.cpp and added
// to the companion module by its exec step.

#ifndef BRIMBAL_DATABASE_BASE_H
#define BRIMBAL_DATABASE_BASE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brimbal {

// Adds DatabaseBase to `module`, over the database type of `brimbal_module`
// (the _brimbal module whose state the companion has checked).  0, or -1
// with an exception set.
int add_database_base(PyObject *module, PyObject *brimbal_module) noexcept;

}  // namespace brimbal

#endif
