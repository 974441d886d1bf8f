// brimbal._native: the handle lent to a sync() (see native.h), and sync()
// itself, GDBM's flush with the thread state released.
//
//     _native.sync(db)                      # gdbm_sync(), the thread state released

#include "native_tolerance.h"

#include <cerrno>
#include <ctime>

#include <pthread.h>

namespace brimbal::native {
namespace {

// The lent handles of the process, few at any time: every interpreter's
// objects are here, told apart by their address.  The lock is held for a
// look or a change of the list alone, never while waiting for anything
// else.
pthread_mutex_t lease_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t lease_returned = PTHREAD_COND_INITIALIZER;
lease_node *leases = nullptr;

// The lease of `db`, or null.  Called with lease_lock held.
lease_node *find_lease(const database_object *db) noexcept
{
    lease_node *lease = leases;
    while (lease != nullptr && lease->db != db) {
        lease = lease->next;
    }
    return lease;
}

// How long a waiter sleeps between two looks for a signal: a Ctrl-C of the
// main thread, waiting for another thread's sync(), lands that soon.
constexpr long wait_slice_ns = 10'000'000;

}  // namespace

handle_lease::handle_lease(database_object *self) noexcept
    : self_(self), handle_(self->handle), node_{self, PyThread_get_thread_ident(), nullptr}
{
    pthread_mutex_lock(&lease_lock);
    node_.next = leases;
    leases = &node_;
    pthread_mutex_unlock(&lease_lock);
    self->handle = nullptr;
}

handle_lease::~handle_lease()
{
    self_->handle = handle_;
    pthread_mutex_lock(&lease_lock);
    lease_node **link = &leases;
    while (*link != &node_) {
        link = &(*link)->next;
    }
    *link = node_.next;
    pthread_cond_broadcast(&lease_returned);
    pthread_mutex_unlock(&lease_lock);
}

bool handle_lent(const database_object *self) noexcept
{
    if (self->handle != nullptr) {
        return false;
    }
    pthread_mutex_lock(&lease_lock);
    bool lent = find_lease(self) != nullptr;
    pthread_mutex_unlock(&lease_lock);
    return lent;
}

bool wait_for_handle(PyObject *error_class, database_object *self) noexcept
{
    if (self->handle != nullptr) {
        return true;
    }
    const unsigned long me = PyThread_get_thread_ident();
    for (;;) {
        pthread_mutex_lock(&lease_lock);
        lease_node *lease = find_lease(self);
        bool own = lease != nullptr && lease->owner == me;
        pthread_mutex_unlock(&lease_lock);
        if (lease == nullptr) {
            return true;
        }
        if (own) {
            PyErr_SetString(error_class, "the database is being synced by this thread (a signal "
                                         "handler cannot use it until the sync() ends)");
            return false;
        }
        // The section, if held, is given up with the thread state, so that
        // the sync() takes it back between its chunks and at its end.
        Py_BEGIN_ALLOW_THREADS
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += wait_slice_ns;
        if (until.tv_nsec >= 1'000'000'000) {
            until.tv_sec += 1;
            until.tv_nsec -= 1'000'000'000;
        }
        pthread_mutex_lock(&lease_lock);
        while (find_lease(self) != nullptr
               && pthread_cond_timedwait(&lease_returned, &lease_lock, &until) == 0) {
        }
        pthread_mutex_unlock(&lease_lock);
        Py_END_ALLOW_THREADS
        if (PyErr_CheckSignals() < 0) {
            return false;
        }
    }
}

void note_on_raised(const char *note) noexcept
{
    PyObject *raised = PyErr_GetRaisedException();
    owned_ref done(PyObject_CallMethod(raised, "add_note", "s", note));
    if (!done) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(raised);
}

int sync_released(GDBM_FILE handle) noexcept
{
    int synced, saved;
    Py_BEGIN_ALLOW_THREADS
    errno = 0;
    synced = gdbm_sync(handle);
    saved = errno;
    Py_END_ALLOW_THREADS
    errno = saved;
    return synced;
}

namespace {

PyDoc_STRVAR(native_sync__doc__,
"sync($module, db, /)\n"
"--\n"
"\n"
"db.sync() with the thread state released: GDBM's flush while the\n"
"process's other threads run.  Their calls on db through this package wait\n"
"for it to end.");

PyObject *native_sync(PyObject *module, PyObject *op) noexcept
{
    critical_section section(op);
    database_object *self = open_database(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    GDBM_FILE handle = self->handle;
    int synced;
    {
        handle_lease lease(self);
        synced = sync_released(handle);
    }
    // A flush that failed leaves the data off the disk: the caller must know.
    if (synced < 0) {
        raise_gdbm_error(module, "gdbm_sync() error");
        return nullptr;
    }
    // A header that gdbm_sync() could not write marks the file damaged
    // and the call returns as if it had worked.
    if (raise_recorded_damage(module, handle)) {
        return nullptr;
    }
    // A Ctrl-C that came during the flush lands now, once it is over.
    if (PyErr_CheckSignals() < 0) {
        note_on_raised(flush_made);
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef lease_methods[] = {
    {.ml_name = "sync", .ml_meth = as_cfunction(native_sync), .ml_flags = METH_O,
     .ml_doc = native_sync__doc__},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace brimbal::native
