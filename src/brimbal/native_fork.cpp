// brimbal._native: the close of a database object that a forked process
// inherited, touching nothing of the opener's.
//
//     _native.let_go(db)                 # a forked process's close

#include "native.h"
#include "native_tolerance.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace brimbal::native {
namespace {

// Points `fd` at /dev/null, where the fd table may be full: with no free
// slot, closing `fd` leaves it the only one, which the open then takes.
bool point_at_null(int fd) noexcept
{
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0 && errno == EMFILE) {
        (void)close(fd);
        null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    if (null_fd < 0) {
        return false;
    }
    if (null_fd == fd) {
        return true;
    }
    int placed = dup3(null_fd, fd, O_CLOEXEC);
    int saved = errno;
    (void)close(null_fd);
    errno = saved;
    return placed >= 0;
}

}  // namespace

// GDBM's descriptors are shared with the process that opened the file, and
// so are the flock() lock and the snapshots they hold: gdbm_close() syncs,
// snapshots (fchmod() of a snapshot that may be the opener's last commit)
// and unlocks, each of them the opener's.  Its own snapshot descriptors are
// closed first (drop_gdbm_snapshots()); and the
// file's descriptor is pointed at /dev/null, which takes no fsync(), so
// that gdbm_close() takes no snapshot either, and unlocks and closes
// /dev/null.  The close then frees GDBM's memory by db's own close().
bool let_go(PyObject *error_class, PyObject *op) noexcept
{
    {
        critical_section section(op);
        GDBM_FILE handle = reinterpret_cast<database_object *>(op)->handle;
        if (handle == nullptr) {
            return true;
        }
        int saved_errno = errno;
        int saved_code = gdbm_errno;
        (void)drop_gdbm_snapshots(handle);
        gdbm_clear_error(handle);
        if (!point_at_null(gdbm_fdesc(handle))) {
            PyErr_SetFromErrno(error_class);
            return false;
        }
        errno = saved_errno;
        gdbm_errno = saved_code;
    }
    owned_ref done(PyObject_CallMethod(op, "close", nullptr));
    return bool(done);
}

namespace {

PyDoc_STRVAR(native_let_go__doc__,
"let_go($module, db, /)\n"
"--\n"
"\n"
"Close db in a process forked from the one that opened it, touching\n"
"nothing of the opener's: no sync, no snapshot, no unlock of the lock that\n"
"both processes share.  A closed db is left as it is.");

PyObject *native_let_go(PyObject *module, PyObject *op) noexcept
{
    if (database_of(module, op) == nullptr || !let_go(error_of(module), op)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef fork_methods[] = {
    {.ml_name = "let_go", .ml_meth = as_cfunction(native_let_go), .ml_flags = METH_O,
     .ml_doc = native_let_go__doc__},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace brimbal::native
