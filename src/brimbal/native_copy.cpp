// brimbal._native: crash tolerance by snapshots of the file, reflink clones
// or copies, that take GDBM's steps in GDBM's order.
//
//     _native.copy_tolerant(db, even, odd, folder_fd, clone) -> copy_tolerant_result
//     _native.copy_snapshot(db, folder_fd, even, odd, even_fd, odd_fd, sync, history, left,
//                           clone, last) -> which snapshot is complete
//     _native.close_snapshots(db, even_fd, odd_fd)

#include "native_tolerance.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimbal::native {
namespace {

// --- A writer's snapshots, reflink clones of the file or, where the file
// system makes none, copies of it.  The same protocol as GDBM's own (see
// gdbm_failure_atomic()), so that gdbm_latest_snapshot() and restore()
// treat these snapshots as GDBM's; made and written through descriptors
// of the package's own, each checked before it is trusted.

// What a writer left of each of its two snapshots by copy, as the fstat of
// its descriptor gave it after the writer's last change of the file: kept
// in a bytearray that the caller holds for the pair's life (made by
// copy_tolerant(), passed to every copy_snapshot(), read and changed under
// the database's section).  A snapshot is trusted to hold what the writer
// put in it only while its descriptor shows the same inode, size, times and
// mode, with one link.  The change time is the proof that nothing touched
// it: every write, truncation, chmod, link, rename and unlink sets it, no
// user can set it back, and since the writer's own fstat came after its
// last change, the kernel gives the next change a time of its own even
// within the same clock tick (Linux's fine-grained timestamps, 6.13 on).
struct snapshot_left {
    unsigned long long device, inode;
    long long size, mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
    unsigned long long mode;
};

struct pair_left {
    snapshot_left snapshot[2];
};

snapshot_left left_from(const struct stat &st) noexcept
{
    return {.device = static_cast<unsigned long long>(st.st_dev),
            .inode = static_cast<unsigned long long>(st.st_ino),
            .size = static_cast<long long>(st.st_size),
            .mtime_sec = static_cast<long long>(st.st_mtim.tv_sec),
            .mtime_nsec = static_cast<long long>(st.st_mtim.tv_nsec),
            .ctime_sec = static_cast<long long>(st.st_ctim.tv_sec),
            .ctime_nsec = static_cast<long long>(st.st_ctim.tv_nsec),
            .mode = static_cast<unsigned long long>(st.st_mode)};
}

// Whether the file of `st` is the one the writer left as `left`, untouched.
bool is_as_left(const struct stat &st, const snapshot_left &left) noexcept
{
    snapshot_left now = left_from(st);
    return st.st_nlink == 1 && now.device == left.device && now.inode == left.inode
           && now.size == left.size && now.mtime_sec == left.mtime_sec
           && now.mtime_nsec == left.mtime_nsec && now.ctime_sec == left.ctime_sec
           && now.ctime_nsec == left.ctime_nsec && now.mode == left.mode;
}

// A writer's two snapshots by copy as one snapshot takes them: their
// descriptors (open for writing) and fstat, with what the writer left of
// them and the folder they are named in, where the pair has been out of the
// writer's hands since its last snapshot (else nullptr and -1: just made).
struct snapshot_pair {
    int fd[2] = {-1, -1};
    struct stat st[2];
    pair_left *left = nullptr;
    int folder = -1;
    const char *path[2] = {nullptr, nullptr};  // absolute, for the names and messages
    bool clone = false;  // reflink clones of the file, where copies otherwise
    bool last = false;   // the pair's last snapshot: what it leaves is looked at no more
    int made = -1;       // the snapshot that the last one taken completed

    const char *name(int i) const noexcept { return std::strrchr(path[i], '/') + 1; }

    // Whether snapshot i's name in its folder still names its descriptor's file.
    bool named(int i) const noexcept
    {
        struct stat at;
        return fstatat(folder, name(i), &at, AT_SYMLINK_NOFOLLOW) == 0
               && at.st_dev == st[i].st_dev && at.st_ino == st[i].st_ino;
    }
};

// Why renew_snapshot() failed, for the message.
constexpr const char *renew_failed =
    "is no longer the snapshot this writer left (another process changed, moved, linked or "
    "replaced it), and a new one could not be made in its place";

// Puts a new, empty snapshot at snapshot i's name, in place of whatever is
// there (the writer's file with another link, or a file another process
// put there: the name is the writer's, and what was there was stale), made
// exclusively at the folder's descriptor without following a link, with
// the mode of a snapshot in progress; its descriptor takes the old one's
// number, and its name is made durable.  Sets errno.
bool renew_snapshot(snapshot_pair &pair, int i) noexcept
{
    struct stat at;
    if (fstatat(pair.folder, pair.name(i), &at, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(at.st_mode)) {
            errno = EISDIR;
            return false;
        }
        if (unlinkat(pair.folder, pair.name(i), 0) != 0 && errno != ENOENT) {
            return false;
        }
    } else if (errno != ENOENT) {
        return false;
    }
    int fresh = openat(pair.folder, pair.name(i),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IWUSR);
    if (fresh < 0) {
        return false;
    }
    // The new file and its name made durable before it takes the old one's place.
    bool done = fstat(fresh, &pair.st[i]) == 0 && fsync(fresh) == 0 && fsync(pair.folder) == 0
                && dup3(fresh, pair.fd[i], O_CLOEXEC) >= 0;
    int saved = errno;
    close(fresh);
    errno = saved;
    return done;
}

// One snapshot of the file open as `fd`, GDBM's steps in GDBM's order: the
// snapshot to write (the one not complete; even when neither is) is marked
// write-only, "in progress", and that made durable; its content brought up
// to the file's (copy_into_snapshot()), made durable; the mark read-only,
// "complete", made durable; then the other one marked write-only,
// "obsolete", and made durable.  A crash at any point leaves one complete
// snapshot, or two whose counts of syncs tell the later.  `history` as
// copy_into_snapshot() takes it: it names the snapshot that the next one
// goes into once this one is complete, and nothing after a failure.
//
// Where the pair has been out of the writer's hands (pair.left), which one
// is complete is what the writer left, and neither is taken on trust: the
// stale one must be as left and still at its name, or it is written whole
// (made anew first where its name no longer names it alone); the complete
// one serves as the reference only if it is as left, and where it is not,
// its name is checked once the new one is complete, and made anew (empty,
// obsolete) where it no longer names it alone, so that restore() finds the
// new snapshot beside nothing but the writer's own.  The pair's record is
// then what the writer leaves.  Sets errno, and `why` where the failure is
// that a snapshot could not be made anew (its index in `which`).  With
// `pause`, the copy lets go of the thread state between its chunks (see
// copy_into_snapshot()).
bool take_copy_snapshot(int fd, snapshot_pair &pair, PyObject *history, const char *&why,
                        int &which, released_thread *pause = nullptr) noexcept
{
    why = nullptr;
    bool complete[2];
    for (int i = 0; i < 2; i++) {
        complete[i] = ((pair.left != nullptr ? pair.left->snapshot[i].mode : pair.st[i].st_mode)
                       & S_IRUSR) != 0;
    }
    int target = 0, old = 1;
    char target_id = history_even, old_id = history_odd;
    if (complete[0] && !complete[1]) {
        target = 1;
        old = 0;
        target_id = history_odd;
        old_id = history_even;
    }
    bool old_complete = complete[old];
    bool old_as_left = true;
    if (pair.left != nullptr) {
        bool target_as_left = is_as_left(pair.st[target], pair.left->snapshot[target]);
        bool named = pair.named(target);
        if (!target_as_left || !named) {
            if (history != nullptr) {
                // Every block written, whatever the history says.
                PyByteArray_AS_STRING(history)[0] = history_unknown;
            }
            if ((!named || pair.st[target].st_nlink != 1) && !renew_snapshot(pair, target)) {
                why = renew_failed;
                which = target;
                return false;
            }
        }
        old_as_left = is_as_left(pair.st[old], pair.left->snapshot[old]);
        old_complete = old_complete && old_as_left;
    }
    bool learnt = false;
    // GDBM's order, each step made durable before the next: the stale
    // snapshot's mark "being written" (0200), its content, its mark
    // "complete" (0400), and then the other snapshot's mark "being
    // written", so that one snapshot alone is complete at every moment
    // but the last.
    bool done = fchmod(pair.fd[target], S_IWUSR) == 0 && fsync(pair.fd[target]) == 0
                && (pair.clone ? ioctl(pair.fd[target], FICLONE, fd) == 0
                               : copy_into_snapshot(fd, pair.fd[target], pair.fd[old],
                                                    old_complete, history, target_id, learnt,
                                                    pause))
                && fsync(pair.fd[target]) == 0 && fchmod(pair.fd[target], S_IRUSR) == 0
                && fsync(pair.fd[target]) == 0;
    if (done && !old_as_left
        && (fstat(pair.fd[old], &pair.st[old]) != 0 || pair.st[old].st_nlink != 1
            || !pair.named(old))) {
        done = renew_snapshot(pair, old);
        if (!done) {
            why = renew_failed;
            which = old;
        }
    } else if (done) {
        done = fchmod(pair.fd[old], S_IWUSR) == 0 && fsync(pair.fd[old]) == 0;
    }
    if (history != nullptr) {
        PyByteArray_AS_STRING(history)[0] = done && learnt ? old_id : history_unknown;
    }
    if (done) {
        pair.made = target;
    }
    if (done && pair.left != nullptr && !pair.last) {
        // What the writer leaves, looked at after its last change of each.
        for (int i = 0; i < 2 && done; i++) {
            done = fstat(pair.fd[i], &pair.st[i]) == 0;
            pair.left->snapshot[i] = left_from(pair.st[i]);
        }
    }
    return done;
}

// Raises _brimbal's error from errno for a failed snapshot.
void raise_snapshot_error(PyObject *module) noexcept
{
    PyErr_SetFromErrno(error_of(module));
}

// Raises _brimbal's error from errno for a snapshot at `path` that `why`
// tells of, naming it.
void raise_snapshot_error(PyObject *module, const char *path, const char *why) noexcept
{
    int code = errno;
    PyObject *args = Py_BuildValue("(iNN)", code,
                                   PyUnicode_FromFormat("%s %s: %s", path, why,
                                                        std::strerror(code)),
                                   PyUnicode_DecodeFSDefault(path));
    if (args != nullptr) {
        PyErr_SetObject(error_of(module), args);
        Py_DECREF(args);
    }
}

// Whether `st` (the fstat of a descriptor) is still the file it was opened
// as, `left`: not a number that a close let another file take, nor a
// parked one.
bool is_same_file(const struct stat &st, const snapshot_left &left) noexcept
{
    return S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_dev) == left.device
           && static_cast<unsigned long long>(st.st_ino) == left.inode;
}

// The pair's record in `left` (a bytearray of copy_tolerant()'s), or
// nullptr with ValueError set.
pair_left *left_of(PyObject *left) noexcept
{
    if (PyByteArray_GET_SIZE(left) != static_cast<Py_ssize_t>(sizeof(pair_left))) {
        PyErr_SetString(PyExc_ValueError, "left is not a record made by copy_tolerant()");
        return nullptr;
    }
    // A bytearray's buffer has malloc()'s alignment.
    return reinterpret_cast<pair_left *>(PyByteArray_AS_STRING(left));
}

PyDoc_STRVAR(native_copy_snapshot__doc__,
"copy_snapshot($module, db, folder_fd, even, odd, even_fd, odd_fd, sync,\n"
"              history, left, clone=False, last=False, /)\n"
"--\n"
"\n"
"Take a snapshot of db's file by copying it (with clone, by a reflink\n"
"clone of it) into whichever of the\n"
"snapshots even and odd (open as even_fd and odd_fd, named in the folder\n"
"open as folder_fd) the writer left stale, in the order GDBM takes its\n"
"own.  left, copy_tolerant_result.left, is what the writer left of each;\n"
"a snapshot that is no longer so (its size, times, mode or links changed,\n"
"or its name names another file or none) is not trusted: the stale one is\n"
"written whole, made anew at its name where the name no longer names it\n"
"alone, and a complete one is not used to tell what to write and is made\n"
"anew, empty, once the new one is complete, where its name no longer\n"
"names it alone.  Where a snapshot cannot be made anew, error says so and\n"
"names it.  history, a bytearray that the caller keeps for the pair (one\n"
"zero byte at first), lets a snapshot write only the blocks in which the\n"
"one it replaces differs from the file; the first snapshot of a pair, and\n"
"one after a failure, copies the file whole.  With sync, gdbm_sync() comes\n"
"first, in the same section, and no snapshot is taken if it fails or\n"
"finds the file damaged.  A descriptor that is no longer the snapshot it\n"
"was opened as (device and inode) raises error with EBADF before\n"
"anything is written.  With last (the writer's clean close), what the\n"
"snapshot leaves is not recorded in left, which no snapshot reads again.\n"
"Returns which snapshot is now the complete one: 0 for even, 1 for odd.");

PyObject *copy_snapshot_lock_held(PyObject *module, PyObject *op, snapshot_pair &pair,
                                  int sync, PyObject *history) noexcept
{
    database_object *self = open_database(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < 2; i++) {
        if (fstat(pair.fd[i], &pair.st[i]) != 0
            || !is_same_file(pair.st[i], pair.left->snapshot[i])) {
            errno = EBADF;
            raise_snapshot_error(module);
            return nullptr;
        }
    }
    GDBM_FILE handle = self->handle;
    if (raise_recorded_damage(module, handle)) {
        return nullptr;
    }
    // The flush and the copy run with the handle lent and the thread state
    // released; the damage checks and the errors, with both back.
    handle_lease lease(self);
    if (sync) {
        if (sync_released(handle) < 0) {
            raise_gdbm_error(module, "gdbm_sync() error");
            return nullptr;
        }
        // A header that gdbm_sync() could not write marks the file damaged
        // and the call returns as if it had worked.
        if (raise_recorded_damage(module, handle)) {
            return nullptr;
        }
    }
    const char *why;
    int which = 0;
    bool taken, interrupted;
    {
        released_thread pause;
        taken = take_copy_snapshot(gdbm_fdesc(handle), pair, history, why, which, &pause);
        interrupted = pause.interrupted;
        pause.attach();
    }
    if (interrupted) {
        // The snapshot being written is still marked in progress: the
        // complete one is the last commit.
        note_on_raised(commit_not_made);
        return nullptr;
    }
    if (!taken) {
        if (why != nullptr) {
            raise_snapshot_error(module, pair.path[which], why);
        } else {
            raise_snapshot_error(module);
        }
        return nullptr;
    }
    if (PyErr_CheckSignals() < 0) {
        // A clone is made in one call, after the flush, as GDBM's are.
        note_on_raised(pair.clone ? flush_made : commit_made);
        return nullptr;
    }
    return PyLong_FromLong(pair.made);
}

PyObject *native_copy_snapshot(PyObject *module, PyObject *args) noexcept
{
    PyObject *op, *history, *left;
    PyObject *even_name = nullptr, *odd_name = nullptr;
    snapshot_pair pair;
    int sync, clone = 0, last = 0;
    if (!PyArg_ParseTuple(args, "OiO&O&iipYY|pp:copy_snapshot", &op, &pair.folder,
                          PyUnicode_FSConverter, &even_name, PyUnicode_FSConverter, &odd_name,
                          &pair.fd[0], &pair.fd[1], &sync, &history, &left, &clone, &last)) {
        Py_XDECREF(even_name);
        return nullptr;
    }
    owned_ref even(even_name), odd(odd_name);
    pair.clone = clone != 0;
    pair.last = last != 0;
    pair.path[0] = PyBytes_AS_STRING(even.get());
    pair.path[1] = PyBytes_AS_STRING(odd.get());
    if (std::strchr(pair.path[0], '/') == nullptr || std::strchr(pair.path[1], '/') == nullptr) {
        PyErr_SetString(PyExc_ValueError, "the snapshots' names must be absolute");
        return nullptr;
    }
    if (PyByteArray_GET_SIZE(history) == 0) {
        // Nothing to keep it in: every snapshot copies the file whole.
        history = nullptr;
    }
    critical_section section(op);
    // Inside the section: the record is read and changed there alone.
    pair.left = left_of(left);
    return pair.left != nullptr ? copy_snapshot_lock_held(module, op, pair, sync, history)
                                : nullptr;
}

PyDoc_STRVAR(native_close_snapshots__doc__,
"close_snapshots($module, db, even_fd, odd_fd, folder_fd=-1, /)\n"
"--\n"
"\n"
"Close the descriptors of db's snapshots made by copy (and of their folder,\n"
"where given), inside db's section (db may be closed), so that no\n"
"copy_snapshot() is using them meanwhile.");

PyObject *native_close_snapshots(PyObject *module, PyObject *args) noexcept
{
    PyObject *op;
    int even, odd, folder = -1;
    if (!PyArg_ParseTuple(args, "Oii|i:close_snapshots", &op, &even, &odd, &folder)) {
        return nullptr;
    }
    database_object *self = database_of(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    critical_section section(op);
    // Not while a copy_snapshot() of another thread writes through them.
    if (!wait_for_handle(error_of(module), self)) {
        return nullptr;
    }
    int failure = 0;
    for (int fd : {even, odd, folder}) {
        if (fd >= 0 && close(fd) != 0 && errno != EINTR) {
            failure = errno;
        }
    }
    if (failure != 0) {
        errno = failure;
        return PyErr_SetFromErrno(error_of(module));
    }
    Py_RETURN_NONE;
}

PyDoc_STRVAR(native_copy_tolerant__doc__,
"copy_tolerant($module, db, even, odd, folder_fd, clone=False, /)\n"
"--\n"
"\n"
"Make every sync() of db a commit point, as GDBM's gdbm_failure_atomic()\n"
"does, with\n"
"snapshots even and odd (which must not exist) made by copying the file,\n"
"or with clone by reflink clones of it: both are made write-only at the\n"
"descriptor of their folder folder_fd and their names made durable by one\n"
"flush of it, the first\n"
"snapshot is taken, and a file of the standard format is then converted\n"
"to numsync, synced and snapshotted again.  The map is turned off.\n"
"Returns the snapshots' descriptors, a copy_tolerant_result (even_fd,\n"
"odd_fd), which the caller closes, with what the writer left of each\n"
"(its attribute left, for copy_snapshot()); on an error none is left\n"
"open.");

// Creates the snapshot `path` (absolute) exclusively, write-only, at the
// descriptor of its folder and without following a link, so that nothing
// another user put at the name or on the way to it is written.  Sets errno.
int create_beside(int folder, const char *path) noexcept
{
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr || slash[1] == '\0') {
        errno = EINVAL;
        return -1;
    }
    return openat(folder, slash + 1, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  S_IWUSR);
}

PyObject *copy_tolerant_lock_held(PyObject *module, database_object *self,
                                  const snapshot_arguments &given) noexcept
{
    GDBM_FILE handle = self->handle;
    int format = 0;
    if (!begin_crash_tolerance(module, handle, format)) {
        return nullptr;
    }
    const char *paths[2] = {given.even_path(), given.odd_path()};
    int fds[2] = {-1, -1};
    auto fail = [&](const char *filename) noexcept -> PyObject * {
        int saved = errno;
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
        errno = saved;
        if (filename != nullptr) {
            PyErr_SetFromErrnoWithFilename(error_of(module), filename);
        }
        return nullptr;
    };
    for (int i = 0; i < 2; i++) {
        fds[i] = create_beside(given.folder, paths[i]);
        if (fds[i] < 0) {
            return fail(paths[i]);
        }
    }
    // Makes both names durable: a crash from here on leaves two snapshots,
    // write-only, beside the file until the first is complete.  Their
    // folder already holds the database file, whose own name the caller
    // made durable, so nothing above it changes.
    if (fsync(given.folder) != 0) {
        return fail(paths[0]);
    }
    // Just made: nothing to check them against.  Each copies the file
    // whole: with the handle lent and the thread state released, as a
    // sync() by copy.  False with the error raised.
    snapshot_pair pair;
    pair.fd[0] = fds[0];
    pair.fd[1] = fds[1];
    pair.clone = given.clone != 0;
    const char *why;
    int which;
    auto snapshot = [&]() noexcept {
        bool taken, interrupted;
        {
            handle_lease lease(self);
            released_thread pause;
            taken = fstat(fds[0], &pair.st[0]) == 0 && fstat(fds[1], &pair.st[1]) == 0
                    && take_copy_snapshot(gdbm_fdesc(handle), pair, nullptr, why, which, &pause);
            interrupted = pause.interrupted;
            pause.attach();
        }
        if (!taken && !interrupted) {
            raise_snapshot_error(module);
        }
        return taken;
    };
    if (!snapshot()) {
        return fail(nullptr);
    }
    if (format != GDBM_NUMSYNC) {
        if (!convert_to_numsync(module, handle) || !snapshot()) {
            return fail(nullptr);
        }
    }
    // What the writer leaves, looked at after its last change of each.
    pair_left left;
    for (int i = 0; i < 2; i++) {
        if (fstat(fds[i], &pair.st[i]) != 0) {
            return fail(paths[i]);
        }
        left.snapshot[i] = left_from(pair.st[i]);
    }
    PyObject *record = new_record(
        state_of_module(module)->copy_tolerant_type,
        Py_BuildValue("iiN", fds[0], fds[1],
                      PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(&left),
                                                    sizeof left)));
    return record != nullptr ? record : fail(nullptr);
}

PyObject *native_copy_tolerant(PyObject *module, PyObject *args) noexcept
{
    return with_snapshot_arguments(module, args, "OO&O&i|p:copy_tolerant", copy_tolerant_lock_held);
}

PyStructSequence_Field copy_tolerant_fields[] = {
    {"even_fd", "the even snapshot's descriptor, open for writing"},
    {"odd_fd", "the odd snapshot's descriptor, open for writing"},
    {"left", "what the writer left of each snapshot, for copy_snapshot()"},
    {nullptr, nullptr},
};

}  // namespace

PyStructSequence_Desc copy_tolerant_desc = {
    .name = "brimbal._native.copy_tolerant_result",
    .doc = "The descriptors of two snapshots made by copy.",
    .fields = copy_tolerant_fields,
    .n_in_sequence = 2,
};

PyMethodDef copy_methods[] = {
    {.ml_name = "copy_tolerant", .ml_meth = as_cfunction(native_copy_tolerant),
     .ml_flags = METH_VARARGS, .ml_doc = native_copy_tolerant__doc__},
    {.ml_name = "copy_snapshot", .ml_meth = as_cfunction(native_copy_snapshot),
     .ml_flags = METH_VARARGS, .ml_doc = native_copy_snapshot__doc__},
    {.ml_name = "close_snapshots", .ml_meth = as_cfunction(native_close_snapshots),
     .ml_flags = METH_VARARGS, .ml_doc = native_close_snapshots__doc__},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace brimbal::native
