/* failalloc: make the interpreter's Nth allocation fail, for tests.
 *
 *     failalloc.arm(n)      # allocation number n from now on returns NULL
 *     ...                   # the code under test
 *     failalloc.disarm()    # -> (allocations seen, whether one was failed)
 *
 * arm() wraps the allocators of the raw, "mem" and object domains; each
 * wrapper counts the calls that allocate (malloc, calloc, realloc) across all
 * three and fails only the nth, then hands every call on to the allocator it
 * wrapped, so memory taken before arming is freed by its own allocator.
 * disarm() puts the wrapped allocators back.  Test code only: it is built by
 * the test suite's fixture and never installed.
 */

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdatomic.h>

static const PyMemAllocatorDomain domains[] = {
    PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ,
};
#define DOMAINS (sizeof domains / sizeof domains[0])

static PyMemAllocatorEx wrapped[DOMAINS];
static int armed;
/* The raw domain may be called without the GIL: counters are atomic. */
static atomic_long seen;
static atomic_long target;
static atomic_int failed;

static int
should_fail(void)
{
    long n = atomic_fetch_add(&seen, 1) + 1;
    if (n == atomic_load(&target)) {
        atomic_store(&failed, 1);
        return 1;
    }
    return 0;
}

static void *
failing_malloc(void *ctx, size_t size)
{
    PyMemAllocatorEx *inner = ctx;
    return should_fail() ? NULL : inner->malloc(inner->ctx, size);
}

static void *
failing_calloc(void *ctx, size_t nelem, size_t elsize)
{
    PyMemAllocatorEx *inner = ctx;
    return should_fail() ? NULL : inner->calloc(inner->ctx, nelem, elsize);
}

static void *
failing_realloc(void *ctx, void *ptr, size_t size)
{
    PyMemAllocatorEx *inner = ctx;
    return should_fail() ? NULL : inner->realloc(inner->ctx, ptr, size);
}

static void
passing_free(void *ctx, void *ptr)
{
    PyMemAllocatorEx *inner = ctx;
    inner->free(inner->ctx, ptr);
}

static PyObject *
failalloc_arm(PyObject *module, PyObject *arg)
{
    long n = PyLong_AsLong(arg);
    if (n == -1 && PyErr_Occurred()) {
        return NULL;
    }
    if (n < 1) {
        PyErr_SetString(PyExc_ValueError, "n must be at least 1");
        return NULL;
    }
    if (armed) {
        PyErr_SetString(PyExc_RuntimeError, "already armed");
        return NULL;
    }
    atomic_store(&seen, 0);
    atomic_store(&failed, 0);
    atomic_store(&target, n);
    for (size_t i = 0; i < DOMAINS; i++) {
        PyMem_GetAllocator(domains[i], &wrapped[i]);
    }
    for (size_t i = 0; i < DOMAINS; i++) {
        PyMemAllocatorEx hook = {&wrapped[i], failing_malloc, failing_calloc,
                                 failing_realloc, passing_free};
        PyMem_SetAllocator(domains[i], &hook);
    }
    armed = 1;
    Py_RETURN_NONE;
}

static PyObject *
failalloc_disarm(PyObject *module, PyObject *unused)
{
    if (!armed) {
        PyErr_SetString(PyExc_RuntimeError, "not armed");
        return NULL;
    }
    for (size_t i = 0; i < DOMAINS; i++) {
        PyMem_SetAllocator(domains[i], &wrapped[i]);
    }
    armed = 0;
    return Py_BuildValue("lO", atomic_load(&seen), atomic_load(&failed) ? Py_True : Py_False);
}

static PyMethodDef failalloc_methods[] = {
    {"arm", failalloc_arm, METH_O, "arm(n): fail the nth allocation from now on."},
    {"disarm", failalloc_disarm, METH_NOARGS,
     "disarm() -> (allocations seen, whether one failed): restore the allocators."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef failalloc_module = {
    PyModuleDef_HEAD_INIT, "failalloc", NULL, -1, failalloc_methods,
};

PyMODINIT_FUNC
PyInit_failalloc(void)
{
    return PyModule_Create(&failalloc_module);
}
