// The C-API helpers that _brimbal and the brimbal package's companion module
// use alike: an owned reference, the object's critical section, the one cast
// of a method function into the method table, and a path argument read as
// bytes the C library takes.

#ifndef BRIMBAL_CAPI_H
#define BRIMBAL_CAPI_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

namespace brimbal {

// An owned reference, released when it goes out of scope unless handed on.
class owned_ref {
public:
    explicit owned_ref(PyObject *op = nullptr) noexcept : op_(op) {}
    owned_ref(const owned_ref &) = delete;
    owned_ref &operator=(const owned_ref &) = delete;
    ~owned_ref() { Py_XDECREF(op_); }
    PyObject *get() const noexcept { return op_; }
    PyObject *release() noexcept
    {
        PyObject *op = op_;
        op_ = nullptr;
        return op;
    }
    // Takes `op` over, releasing what was held.
    void reset(PyObject *op) noexcept
    {
        Py_XDECREF(op_);
        op_ = op;
    }
    explicit operator bool() const noexcept { return op_ != nullptr; }

private:
    PyObject *op_;
};

// Holds the object's critical section for the guard's lifetime; both modules
// take the same section of a database object.  Without a free-threaded
// build the interpreter's struct is incomplete and the section costs
// nothing, so the guard is empty.
class critical_section {
public:
#ifdef Py_GIL_DISABLED
    explicit critical_section(PyObject *op) noexcept { PyCriticalSection_Begin(&section_, op); }
    ~critical_section() { PyCriticalSection_End(&section_); }
#else
    explicit critical_section(PyObject *) noexcept {}
#endif
    critical_section(const critical_section &) = delete;
    critical_section &operator=(const critical_section &) = delete;

private:
#ifdef Py_GIL_DISABLED
    PyCriticalSection section_;
#endif
};

// Method functions enter the method table through the generic function type.
template <typename F>
PyCFunction as_cfunction(F *function) noexcept
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

// The method function that a method table holds, back as its own type.
template <typename F>
F from_cfunction(PyCFunction function) noexcept
{
    return reinterpret_cast<F>(reinterpret_cast<void (*)(void)>(function));
}

// Reads a path argument (str, bytes or os.PathLike) into `holder`, and
// `path` to its bytes.  False with the conversion's exception set, or with
// ValueError where the name holds a NUL, which the C library would cut at.
inline bool convert_path(PyObject *arg, owned_ref &holder, const char *&path) noexcept
{
    PyObject *converted = nullptr;
    if (!PyUnicode_FSConverter(arg, &converted)) {
        return false;
    }
    holder.reset(converted);
    path = PyBytes_AS_STRING(converted);
    if (std::strlen(path) != static_cast<size_t>(PyBytes_GET_SIZE(converted))) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return false;
    }
    return true;
}

}  // namespace brimbal

#endif
