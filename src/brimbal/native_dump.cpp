// brimbal._native: dump and load, GDBM's walk and stores around the file
// formats of dump_format.cpp, whose fault codes become exceptions here.
//
//     _native.dump(db, fd, binary, progress) -> items written
//     _native.dump_header(path) -> {"format": "ascii"|"binary", ...}
//     _native.load(db, path, name, replace, progress, on_count) -> items stored

#include "native.h"
#include "dump_format.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace brimbal::native {
namespace {

using dump::byte_buffer;
using dump::dump_reader;
using dump::dump_writer;

// How many items pass between calls of the progress callback and checks for
// a signal.
constexpr Py_ssize_t progress_interval = 4096;

// Calls progress(done) if given, and lets a signal end the work; false with
// an exception set if either fails, or if the callback closed the database.
bool report_progress(PyObject *module, database_object *self, PyObject *progress,
                     Py_ssize_t done) noexcept
{
    if (PyErr_CheckSignals() < 0) {
        return false;
    }
    if (progress != Py_None) {
        owned_ref result(PyObject_CallFunction(progress, "n", done));
        if (!result) {
            return false;
        }
    }
    return check_open(module, self);
}

// Writes a dump to a file descriptor with the thread state released, since
// the reader of a pipe may be another thread of this process.  A signal
// whose handler raises ends the write.
class descriptor_sink final : public dump::byte_sink {
public:
    explicit descriptor_sink(int fd) noexcept : fd_(fd) {}
    int write(const unsigned char *bytes, size_t size) noexcept override
    {
        size_t done = 0;
        while (done < size) {
            ssize_t n;
            int saved;
            Py_BEGIN_ALLOW_THREADS
            n = ::write(fd_, bytes + done, size - done);
            saved = errno;
            Py_END_ALLOW_THREADS
            if (n >= 0) {
                done += static_cast<size_t>(n);
            }
            else if (saved != EINTR) {
                return saved;
            }
            // A signal that cuts a write short returns what was written,
            // not EINTR: its handler runs here all the same, before the
            // next write blocks.
            if (done < size && PyErr_CheckSignals() < 0) {
                interrupted = true;
                return EINTR;
            }
        }
        return 0;
    }

    bool interrupted = false;  // whether a signal handler's exception ended it

private:
    int fd_;
};

// Raises error for the write that failed, unless a signal handler's own
// exception ended it.
void raise_write_error(PyObject *module, const dump_writer &out,
                       const descriptor_sink &sink) noexcept
{
    if (!sink.interrupted) {
        errno = out.error;
        PyErr_SetFromErrno(error_of(module));
    }
}

// The ASCII dump's header, from what GDBM and the file tell.  False with an
// exception set.
bool put_header(PyObject *module, database_object *self, dump_writer &out) noexcept
{
    char *name = nullptr;
    int format = 0;
    errno = 0;
    if (get_option(self->handle, GDBM_GETDBNAME, name) < 0
        || get_option(self->handle, GDBM_GETDBFORMAT, format) < 0) {
        raise_gdbm_error(module, "gdbm_setopt() error");
        return false;
    }
    struct stat st;
    int failed = fstat(gdbm_fdesc(self->handle), &st);
    if (failed == 0) {
        dump::put_ascii_header(out, name, st, format == GDBM_NUMSYNC);
    }
    std::free(name);
    if (failed != 0) {
        PyErr_SetFromErrno(error_of(module));
        return false;
    }
    return true;
}

// Writes every item of the database to `fd`.  Returns the item count, or -1
// with an exception set.  The writes let other threads run, and one of them
// may close the database: the handle is checked after each.
Py_ssize_t dump_lock_held(PyObject *module, database_object *self, int fd, bool binary,
                          PyObject *progress) noexcept
{
    descriptor_sink sink(fd);
    dump_writer out(sink);
    if (!out.open()) {
        PyErr_NoMemory();
        return -1;
    }
    if (binary) {
        dump::put_binary_header(out);
    }
    else if (!put_header(module, self, out)) {
        return -1;
    }
    Py_ssize_t count = 0;
    datum key = gdbm_firstkey(self->handle);
    while (key.dptr != nullptr) {
        datum value = gdbm_fetch(self->handle, key);
        if (value.dptr == nullptr) {
            std::free(key.dptr);
            raise_lookup_error(module, "gdbm_fetch() error");
            return -1;
        }
        const unsigned char *key_bytes = reinterpret_cast<unsigned char *>(key.dptr);
        const unsigned char *value_bytes = reinterpret_cast<unsigned char *>(value.dptr);
        if (binary) {
            dump::put_binary_datum(out, key_bytes, static_cast<size_t>(key.dsize));
            dump::put_binary_datum(out, value_bytes, static_cast<size_t>(value.dsize));
        }
        else {
            dump::put_ascii_datum(out, key_bytes, static_cast<size_t>(key.dsize));
            dump::put_ascii_datum(out, value_bytes, static_cast<size_t>(value.dsize));
        }
        std::free(value.dptr);
        ++count;
        if (out.error != 0) {
            std::free(key.dptr);
            raise_write_error(module, out, sink);
            return -1;
        }
        if (!check_open(module, self) || !check_walk(module, self, count)
            || (count % progress_interval == 0
                && !report_progress(module, self, progress, count))) {
            std::free(key.dptr);
            return -1;
        }
        datum next = gdbm_nextkey(self->handle, key);
        std::free(key.dptr);
        key = next;
    }
    // A walk that GDBM broke off must not pass for the whole dump.
    if (!nothing_found()) {
        raise_lookup_error(module, "gdbm_nextkey() error");
        return -1;
    }
    if (!binary) {
        dump::put_ascii_end(out, count);
    }
    if (!out.flush()) {
        raise_write_error(module, out, sink);
        return -1;
    }
    return count;
}

PyDoc_STRVAR(native_dump__doc__,
"dump($module, db, fd, binary, progress, /)\n"
"--\n"
"\n"
"Write every item of db to the file descriptor fd in GDBM's ASCII dump\n"
"format, or its binary one; return the item count.  progress(done) is\n"
"called every few thousand items unless it is None.");

PyObject *native_dump(PyObject *module, PyObject *args) noexcept
{
    PyObject *op, *progress;
    int fd, binary;
    if (!PyArg_ParseTuple(args, "OipO:dump", &op, &fd, &binary, &progress)) {
        return nullptr;
    }
    critical_section section(op);
    database_object *self = open_database(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    Py_ssize_t count = dump_lock_held(module, self, fd, binary != 0, progress);
    return count < 0 ? nullptr : PyLong_FromSsize_t(count);
}

// ---------------------------------------------------------------------------
// Reading a dump

// A dump file's bytes, read whole into memory.  The loader works on this
// private copy, never on a map of the file: another process that cuts the
// file short or rewrites it can then neither fault the load nor change the
// items between its checking pass and its stores.
class dump_file {
public:
    dump_file() noexcept = default;
    dump_file(const dump_file &) = delete;
    dump_file &operator=(const dump_file &) = delete;

    // Reads the regular file at `path`, every system call with the thread
    // state released.  False with errno set on failure (EINTR where a signal
    // handler raised, with its exception set), or with `fault` saying why
    // the file is no dump to read.
    bool open(const char *path) noexcept
    {
        int fd;
        int saved;
        // A FIFO opened without O_NONBLOCK waits for a writer.
        Py_BEGIN_ALLOW_THREADS
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        saved = errno;
        Py_END_ALLOW_THREADS
        if (fd < 0) {
            errno = saved;
            return false;
        }
        bool done = read_whole(fd);
        saved = errno;
        close(fd);
        errno = saved;
        return done;
    }

    const unsigned char *begin = reinterpret_cast<const unsigned char *>("");
    size_t size = 0;
    const char *fault = nullptr;
    bool interrupted = false;  // whether a signal handler's exception ended the read

private:
    bool read_whole(int fd) noexcept
    {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            return false;
        }
        // A device or a pipe has no end to read up to, and may give bytes
        // without end.
        if (!S_ISREG(st.st_mode)) {
            fault = "not a regular file";
            return false;
        }
        size_t expected = static_cast<size_t>(st.st_size);
        if (!data_.reserve(expected + 1)) {
            errno = ENOMEM;
            return false;
        }
        // One byte more than the size, to tell a file that grew.
        size_t used = 0;
        while (used <= expected) {
            ssize_t n;
            int saved;
            size_t want = expected + 1 - used;
            Py_BEGIN_ALLOW_THREADS
            n = read(fd, data_.data() + used, want < (size_t{1} << 24) ? want : size_t{1} << 24);
            saved = errno;
            Py_END_ALLOW_THREADS
            if (n < 0) {
                if (saved == EINTR && PyErr_CheckSignals() == 0) {
                    continue;
                }
                interrupted = saved == EINTR;
                errno = saved;
                return false;
            }
            if (n == 0) {
                break;
            }
            used += static_cast<size_t>(n);
        }
        if (used != expected) {
            fault = "the file changed while it was read";
            return false;
        }
        if (used > 0) {
            begin = data_.data();
        }
        size = used;
        return true;
    }

    byte_buffer data_;
};

// Raises error for a dump file that open() could not read.
void raise_file_fault(PyObject *module, const dump_file &file, PyObject *path) noexcept
{
    if (file.interrupted) {
        return;
    }
    if (file.fault != nullptr) {
        PyErr_Format(error_of(module), "%U: %s", path, file.fault);
        return;
    }
    PyErr_SetFromErrnoWithFilenameObject(error_of(module), path);
}


// Reads the dump file named by `arg` into `file`, with its name as a str in
// `path` for the messages.  False with an exception set.
bool read_dump_file(PyObject *module, PyObject *arg, owned_ref &path, dump_file &file) noexcept
{
    PyObject *converted = nullptr;
    if (!PyUnicode_FSDecoder(arg, &converted)) {
        return false;
    }
    path.reset(converted);
    owned_ref encoded(PyUnicode_EncodeFSDefault(converted));
    if (!encoded) {
        return false;
    }
    errno = 0;
    if (!file.open(PyBytes_AS_STRING(encoded.get()))) {
        raise_file_fault(module, file, converted);
        return false;
    }
    return true;
}

// Raises error for the reader's fault in `path`: "<path>: line N: ..." or
// "<path>: offset N: ...".  The one place a format's fault becomes an
// exception.
void raise_dump_fault(PyObject *module, const dump_reader &reader, PyObject *path) noexcept
{
    if (reader.fault_code == dump::fault::out_of_memory) {
        PyErr_NoMemory();
        return;
    }
    PyErr_Format(error_of(module), "%U: %s %zu: %s%s", path, reader.binary ? "offset" : "line",
                 reader.where, dump::fault_text(reader.fault_code),
                 reader.ran_out ? " (the dump is truncated)" : "");
}

PyDoc_STRVAR(native_dump_header__doc__,
"dump_header($module, path, /)\n"
"--\n"
"\n"
"The header of the dump file at path: a dict with \"format\" (\"ascii\" or\n"
"\"binary\") and the ASCII header's parameters (file, format as\n"
"\"dbformat\", mode, uid, user, gid, group, version) that it has.");

PyObject *native_dump_header(PyObject *module, PyObject *arg) noexcept
{
    owned_ref name;
    dump_file file;
    if (!read_dump_file(module, arg, name, file)) {
        return nullptr;
    }
    PyObject *converted = name.get();
    dump_reader reader(file.begin, file.size);
    if (!reader.start()) {
        raise_dump_fault(module, reader, converted);
        return nullptr;
    }
    owned_ref result(Py_BuildValue("{ss}", "format", reader.binary ? "binary" : "ascii"));
    if (!result) {
        return nullptr;
    }
    for (const dump_reader::parameter &p : reader.header) {
        if (p.value == nullptr) {
            continue;
        }
        owned_ref value(PyUnicode_DecodeFSDefaultAndSize(reinterpret_cast<const char *>(p.value),
                                                         static_cast<Py_ssize_t>(p.size)));
        const char *key = std::strcmp(p.name, "format") == 0 ? "dbformat" : p.name;
        if (!value || PyDict_SetItemString(result.get(), key, value.get()) < 0) {
            return nullptr;
        }
    }
    return result.release();
}


// ---------------------------------------------------------------------------
// Loading

// GDBM's store wants a non-null pointer even for an empty datum.
datum as_datum(const unsigned char *bytes, size_t size) noexcept
{
    static char empty[1];
    datum d;
    d.dptr = size == 0 ? empty : reinterpret_cast<char *>(const_cast<unsigned char *>(bytes));
    d.dsize = static_cast<int>(size);
    return d;
}

// A C string from GDBM, given back through free().
struct free_deleter {
    void operator()(char *p) const noexcept { std::free(p); }
};
using c_string = std::unique_ptr<char, free_deleter>;

// How a message of the load shows a key: its repr, cut after 64 bytes, so
// that a user can find it.  A new reference, or null with an exception set.
PyObject *key_repr(const unsigned char *key, size_t size) noexcept
{
    constexpr size_t shown = 64;
    owned_ref bytes(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(key),
                                              static_cast<Py_ssize_t>(size < shown ? size
                                                                                   : shown)));
    owned_ref repr(bytes ? PyObject_Repr(bytes.get()) : nullptr);
    if (!repr || size <= shown) {
        return repr.release();
    }
    return PyUnicode_FromFormat("%U...", repr.get());
}

// Raises error for a store of the load that failed: where errno tells why
// (a full disk, above all), naming the database `name`, as the rule of
// raise_gdbm_error for a call would with a file name.
void raise_store_error(PyObject *module, PyObject *name) noexcept
{
    if (errno != 0) {
        PyErr_SetFromErrnoWithFilenameObject(error_of(module), name);
        return;
    }
    raise_gdbm_error(module, "gdbm_store() error");
}

// What a load has stored, so that it can be undone: for each store, its key
// and what the key held before (nothing, or the value it replaced).  Each
// entry is the key's bytes, the old value's, then their sizes, so that the
// log reads back from its end, last store first.
class undo_log {
public:
    // Records a store of `key` over `old` (null where the key was new);
    // false if there is no memory for it.
    bool add(datum key, const datum *old) noexcept
    {
        size_t key_size = static_cast<size_t>(key.dsize);
        size_t old_size = old == nullptr ? 0 : static_cast<size_t>(old->dsize);
        trailer t{key_size, old == nullptr ? -1 : static_cast<Py_ssize_t>(old_size)};
        if (!bytes_.reserve(used_ + key_size + old_size + sizeof t)) {
            return false;
        }
        unsigned char *to = bytes_.data() + used_;
        if (key_size > 0) {
            std::memcpy(to, key.dptr, key_size);
        }
        if (old_size > 0) {
            std::memcpy(to + key_size, old->dptr, old_size);
        }
        std::memcpy(to + key_size + old_size, &t, sizeof t);
        used_ += key_size + old_size + sizeof t;
        return true;
    }

    // Puts back what the stores replaced and deletes the keys they added,
    // last first; returns how many stores GDBM would not undo.
    Py_ssize_t undo(GDBM_FILE handle) noexcept
    {
        Py_ssize_t refused = 0;
        size_t at = used_;
        while (at > 0) {
            trailer t;
            at -= sizeof t;
            std::memcpy(&t, bytes_.data() + at, sizeof t);
            size_t old_size = t.old_size < 0 ? 0 : static_cast<size_t>(t.old_size);
            at -= t.key_size + old_size;
            datum key = as_datum(bytes_.data() + at, t.key_size);
            bool undone;
            if (t.old_size < 0) {
                undone = gdbm_delete(handle, key) == 0 || gdbm_errno == GDBM_ITEM_NOT_FOUND;
            }
            else {
                datum old = as_datum(bytes_.data() + at + t.key_size, old_size);
                undone = gdbm_store(handle, key, old, GDBM_REPLACE) == 0;
            }
            refused += !undone;
        }
        return refused;
    }

private:
    struct trailer {
        size_t key_size;
        Py_ssize_t old_size;  // -1 where the key was new
    };
    byte_buffer bytes_;
    size_t used_ = 0;
};

// Undoes a load that failed with an exception set.  A database closed under
// the load (by a progress callback, a signal handler or another thread) is
// opened again by `filename` for the undo.  Where GDBM refuses (the file
// needs recovery, or the disk is full), replaces the exception with one that
// says what is left, and how to get back, with the first as its cause.
void undo_load_lock_held(PyObject *module, database_object *self, undo_log &log,
                         const char *filename, PyObject *path, PyObject *name,
                         Py_ssize_t stored) noexcept
{
    PyObject *cause = PyErr_GetRaisedException();
    self->cached_length = -1;
    GDBM_FILE handle = self->handle;
    bool reopened = false;
    if (handle == nullptr && filename != nullptr) {
        handle = gdbm_open(filename, 0, GDBM_WRITER | GDBM_NOMMAP, 0, nullptr);
        reopened = handle != nullptr;
    }
    Py_ssize_t left = stored;
    bool needs_recovery = false;
    if (handle != nullptr) {
        // The log also holds the store that failed, if one did.
        Py_ssize_t refused = log.undo(handle);
        left = refused < stored ? refused : stored;
        needs_recovery = gdbm_needs_recovery(handle) != 0;
    }
    if (reopened && gdbm_close(handle) != 0) {
        left = stored;
    }
    if (left == 0) {
        PyErr_SetRaisedException(cause);
        return;
    }
    const char *why = handle == nullptr ? "the database was closed during the load"
                      : needs_recovery ? "GDBM refuses every change until the file is recovered"
                                       : "GDBM refused to undo them";
    PyErr_Format(error_of(module),
                 "%U: the load of %U failed and %zd of the %zd items it stored stay in the "
                 "database (%s): once there is room, recover() it if it needs recovery "
                 "(which drops what GDBM cannot read back), then load the dump again with "
                 "replace=True to finish the load",
                 name, path, left, stored, why);
    PyObject *raised = PyErr_GetRaisedException();
    PyException_SetCause(raised, Py_NewRef(cause));
    PyException_SetContext(raised, cause);
    PyErr_SetRaisedException(raised);
}

// Whether a load must look each key up first: without `replace`, a key
// already in the database refuses the load.  Into an empty database (the
// new file of brimbal.load) no key can be there: the lookups are skipped,
// and a key twice in the dump is still caught by the stores.  False with an
// exception set where GDBM cannot tell.
bool must_look_up(PyObject *module, database_object *self, bool replace,
                  bool &look_up) noexcept
{
    look_up = false;
    if (replace) {
        return true;
    }
    datum first = gdbm_firstkey(self->handle);
    if (first.dptr != nullptr) {
        std::free(first.dptr);
        look_up = true;
        return true;
    }
    if (nothing_found()) {
        return true;
    }
    raise_lookup_error(module, "gdbm_firstkey() error");
    return false;
}

// The checking pass: reads the whole dump, and with `look_up` refuses a key
// already in the database, so that a malformed dump changes nothing.  Counts
// the items and the bytes of their keys and values.  False with an exception
// set.
bool check_dump(PyObject *module, database_object *self, const dump_file &file,
                PyObject *path, PyObject *name, bool look_up, Py_ssize_t &items,
                unsigned long long &need) noexcept
{
    dump_reader reader(file.begin, file.size);
    if (!reader.start()) {
        raise_dump_fault(module, reader, path);
        return false;
    }
    const unsigned char *key, *value;
    size_t key_size, value_size;
    int found;
    while ((found = reader.next(key, key_size, value, value_size)) == 1) {
        ++items;
        need += key_size + value_size;
        if (look_up && gdbm_exists(self->handle, as_datum(key, key_size))) {
            owned_ref shown(key_repr(key, key_size));
            if (shown) {
                PyErr_Format(error_of(module), "%U: item %zd: key %U is already in %U", path,
                             items, shown.get(), name);
            }
            return false;
        }
        if (look_up && !nothing_found()) {
            raise_lookup_error(module, "gdbm_exists() error");
            return false;
        }
        // A signal handler may close the database.
        if (items % progress_interval == 0
            && (PyErr_CheckSignals() < 0 || !check_open(module, self))) {
            return false;
        }
    }
    if (found < 0) {
        raise_dump_fault(module, reader, path);
        return false;
    }
    return true;
}

// Once a store has failed for want of room, GDBM refuses the deletions that
// would undo the others: a load of new keys that cannot fit is refused
// before the first store.  The new items cannot fit where their bytes pass
// the free space and the whole file (whose free blocks GDBM reuses)
// together.  Replaced values may reuse the room of the old ones, so there is
// no such bound for them.  False with the error raised.
bool check_room(PyObject *module, database_object *self, PyObject *path, PyObject *name,
                unsigned long long need) noexcept
{
    struct statvfs fs;
    struct stat st;
    int fd = gdbm_fdesc(self->handle);
    if (fstatvfs(fd, &fs) != 0 || fstat(fd, &st) != 0) {
        return true;
    }
    unsigned long long room = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize
                              + static_cast<unsigned long long>(st.st_size);
    if (room >= need) {
        return true;
    }
    owned_ref text(PyUnicode_FromFormat(
        "No room for the load of %U: its items take %llu bytes, and the free space "
        "and the database file together %llu", path, need, room));
    owned_ref args(text ? Py_BuildValue("(iOO)", ENOSPC, text.get(), name) : nullptr);
    if (args) {
        PyErr_SetObject(error_of(module), args.get());
    }
    return false;
}

// The stores, each logged first so that a pass that fails or is interrupted
// is undone.  Returns the items stored, or -1 with an exception set.
Py_ssize_t store_items(PyObject *module, database_object *self, const dump_file &file,
                       PyObject *path, PyObject *name, bool replace,
                       PyObject *progress) noexcept
{
    // The file's name, to undo the stores should the database be closed
    // under them.
    char *opened = nullptr;
    if (get_option(self->handle, GDBM_GETDBNAME, opened) < 0) {
        opened = nullptr;
    }
    c_string filename(opened);
    dump_reader reader(file.begin, file.size);
    (void)reader.start();
    self->cached_length = -1;
    undo_log log;
    Py_ssize_t stored = 0;
    auto undo = [&]() noexcept -> Py_ssize_t {
        undo_load_lock_held(module, self, log, filename.get(), path, name, stored);
        return -1;
    };
    const unsigned char *key, *value;
    size_t key_size, value_size;
    int found;
    while ((found = reader.next(key, key_size, value, value_size)) == 1) {
        datum k = as_datum(key, key_size);
        bool logged;
        if (replace) {
            datum old = gdbm_fetch(self->handle, k);
            if (old.dptr == nullptr && !nothing_found()) {
                raise_lookup_error(module, "gdbm_fetch() error");
                return undo();
            }
            logged = log.add(k, old.dptr == nullptr ? nullptr : &old);
            std::free(old.dptr);
        }
        else {
            logged = log.add(k, nullptr);
        }
        if (!logged) {
            PyErr_NoMemory();
            return undo();
        }
        errno = 0;
        int done = gdbm_store(self->handle, k, as_datum(value, value_size),
                              replace ? GDBM_REPLACE : GDBM_INSERT);
        if (done != 0) {
            if (done > 0) {
                owned_ref shown(key_repr(key, key_size));
                if (shown) {
                    PyErr_Format(error_of(module),
                                 "%U: item %zd: key %U appears twice in the dump", path,
                                 stored + 1, shown.get());
                }
            }
            else {
                raise_store_error(module, name);
            }
            // The failed store is logged too: undoing a store that did not
            // happen deletes nothing or puts back the same value.
            return undo();
        }
        ++stored;
        if (stored % progress_interval == 0
            && !report_progress(module, self, progress, stored)) {
            return undo();
        }
    }
    // The pass reads what the first one read, but may still run out of memory.
    if (found < 0) {
        raise_dump_fault(module, reader, path);
        return undo();
    }
    return stored;
}

// Loads the dump in `file` into the database: the checking pass, the room
// check for new keys, the count to on_count, then the stores.  Returns the
// item count, or -1 with an exception set.
Py_ssize_t load_lock_held(PyObject *module, database_object *self, const dump_file &file,
                          PyObject *path, PyObject *name, bool replace, PyObject *progress,
                          PyObject *on_count) noexcept
{
    bool look_up;
    Py_ssize_t items = 0;
    unsigned long long need = 0;  // the bytes of the dump's keys and values
    if (!must_look_up(module, self, replace, look_up)
        || !check_dump(module, self, file, path, name, look_up, items, need)
        || (!replace && !check_room(module, self, path, name, need))) {
        return -1;
    }
    // The count goes out before the first store, so that a progress display
    // can show a share of the whole.
    if (on_count != Py_None) {
        owned_ref result(PyObject_CallFunction(on_count, "n", items));
        if (!result || !check_open(module, self)) {
            return -1;
        }
    }
    return store_items(module, self, file, path, name, replace, progress);
}

PyDoc_STRVAR(native_load__doc__,
"load($module, db, path, name, replace, progress, on_count=None, /)\n"
"--\n"
"\n"
"Store the items of the dump file at path (either of GDBM's formats) in\n"
"db, whose file errors call name; return how many.  A malformed or truncated dump, or, unless replace,\n"
"a key already in db, raises error before anything is stored.\n"
"progress(done) is called every few thousand items unless it is None;\n"
"on_count(items), once the dump is read and checked, before the first store.");

PyObject *native_load(PyObject *module, PyObject *args) noexcept
{
    PyObject *op, *path_arg, *name, *progress, *on_count = Py_None;
    int replace;
    if (!PyArg_ParseTuple(args, "OOUpO|O:load", &op, &path_arg, &name, &replace, &progress,
                          &on_count)) {
        return nullptr;
    }
    database_object *self = database_of(module, op);
    if (self == nullptr) {
        return nullptr;
    }
    owned_ref path;
    dump_file file;
    if (!read_dump_file(module, path_arg, path, file)) {
        return nullptr;
    }
    PyObject *converted = path.get();
    critical_section section(op);
    if (!check_open(module, self)) {
        return nullptr;
    }
    Py_ssize_t count = load_lock_held(module, self, file, converted, name, replace != 0,
                                      progress, on_count);
    return count < 0 ? nullptr : PyLong_FromSsize_t(count);
}
}  // namespace

PyMethodDef dump_methods[] = {
    {.ml_name = "dump", .ml_meth = as_cfunction(native_dump),
     .ml_flags = METH_VARARGS, .ml_doc = native_dump__doc__},
    {.ml_name = "dump_header", .ml_meth = as_cfunction(native_dump_header),
     .ml_flags = METH_O, .ml_doc = native_dump_header__doc__},
    {.ml_name = "load", .ml_meth = as_cfunction(native_load),
     .ml_flags = METH_VARARGS, .ml_doc = native_load__doc__},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace brimbal::native
