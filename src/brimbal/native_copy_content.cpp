// brimbal._native: a file's content read and written exactly, in chunks
// between which a signal handler may run, and copied into a snapshot by
// copy, whole or only the blocks that differ.  No call of the module's is
// here: native_copy.cpp takes the snapshots, and native_reflink.cpp's
// keep_contiguous() writes a file out anew through these reads and writes.

#include "native_tolerance.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimbal::native {
namespace {

// Runs `step(done)`, one pread() or pwrite() of what is left once `done`
// bytes are through, until all `size` are; an early end (0) is EIO.
// Sets errno.
template <typename Step>
bool transfer_exactly(size_t size, Step step) noexcept
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = step(done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool read_exactly(int fd, char *buffer, size_t size, off_t offset) noexcept
{
    return transfer_exactly(size, [&](size_t done) noexcept {
        return pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
    });
}

bool write_exactly(int fd, const char *buffer, size_t size, off_t offset) noexcept
{
    return transfer_exactly(size, [&](size_t done) noexcept {
        return pwrite(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
    });
}

void flush_behind(int fd, off_t start, off_t length, off_t before) noexcept
{
#ifdef __linux__
    (void)sync_file_range(fd, start, length, SYNC_FILE_RANGE_WRITE);
    if (before > 0 && start >= before) {
        (void)sync_file_range(fd, start - before, before,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE
                                  | SYNC_FILE_RANGE_WAIT_AFTER);
    }
#else
    (void)fd, (void)start, (void)length, (void)before;
#endif
}

namespace {

// The most that one call of copy_file_range() copies, between two looks for
// a signal.
constexpr size_t copy_span = 8 << 20;

// Copies the whole of `from` over `to` from its start, then cuts `to` to the
// same length.  copy_file_range() where the kernel offers it between the two,
// else reads and writes.  Overwriting in place needs no new room on most
// file systems but for growth.  Sets errno.
bool copy_whole_file(int from, int to, released_thread *pause = nullptr) noexcept
{
    struct stat st;
    if (fstat(from, &st) != 0) {
        return false;
    }
    const off_t size = st.st_size;
    off_t done = 0;
    bool in_kernel = true;
    std::unique_ptr<char[]> buffer;
    while (done < size) {
        size_t wanted = static_cast<size_t>(size - done) < copy_chunk
                            ? static_cast<size_t>(size - done)
                            : copy_chunk;
        if (in_kernel) {
            loff_t in = done, out = done;
            size_t span = static_cast<size_t>(size - done) < copy_span
                              ? static_cast<size_t>(size - done)
                              : copy_span;
            ssize_t n = copy_file_range(from, &in, to, &out, span, 0);
            if (n > 0) {
                flush_behind(to, done, n, static_cast<off_t>(copy_span));
                done += n;
                if (!go_on(pause)) {
                    return false;
                }
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS
                && errno != EOPNOTSUPP && errno != ETXTBSY) {
                return false;
            }
            // Not offered here (or an early end, which a read tells apart).
            in_kernel = false;
        }
        if (!buffer) {
            buffer.reset(new (std::nothrow) char[copy_chunk]);
            if (!buffer) {
                errno = ENOMEM;
                return false;
            }
        }
        if (!read_exactly(from, buffer.get(), wanted, done)
            || !write_exactly(to, buffer.get(), wanted, done)) {
            return false;
        }
        flush_behind(to, done, static_cast<off_t>(wanted), static_cast<off_t>(copy_chunk));
        done += static_cast<off_t>(wanted);
        if (!go_on(pause)) {
            return false;
        }
    }
    return ftruncate(to, size) == 0;
}

// A descriptor open for reading on the complete snapshot open as `written`
// (for writing only), reopened through /proc so that no name is looked up
// in the folder, and checked to be the same file, with its size in `size`.
// -1 where it cannot be.
int reopen_for_reading(int written, off_t &size) noexcept
{
    char name[32];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", written);
    int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    struct stat reopened, st;
    if (fstat(fd, &reopened) != 0 || fstat(written, &st) != 0 || !S_ISREG(reopened.st_mode)
        || reopened.st_dev != st.st_dev || reopened.st_ino != st.st_ino) {
        close(fd);
        return -1;
    }
    size = reopened.st_size;
    return fd;
}

// Brings `target` up to the content of `from` and cuts it to its length,
// comparing `from` block by block, byte for byte, with `reference` (the
// complete snapshot, open for reading).  A block is written where it
// differs from the reference, where `changes` says that the target differs
// from the reference (when `known`), and everywhere when not `known`.  On
// return `changes` tells, for every block of `from`, whether the reference
// differs from it: what the reference lacks to be brought up to `from` at
// the next snapshot.  `changes` has a byte for every block of `from`, which
// is `size` bytes long, and `reference`, `reference_size`.  Sets errno.
bool update_snapshot(int from, int target, int reference, off_t reference_size, bool known,
                     unsigned char *changes, off_t size, released_thread *pause) noexcept
{
    std::unique_ptr<char[]> file(new (std::nothrow) char[copy_chunk]);
    std::unique_ptr<char[]> old(new (std::nothrow) char[copy_chunk]);
    if (!file || !old) {
        errno = ENOMEM;
        return false;
    }
    for (off_t start = 0; start < size; start += static_cast<off_t>(copy_chunk)) {
        size_t length = static_cast<size_t>(size - start) < copy_chunk
                            ? static_cast<size_t>(size - start)
                            : copy_chunk;
        size_t compared = 0;
        if (reference_size > start) {
            compared = static_cast<size_t>(reference_size - start) < length
                           ? static_cast<size_t>(reference_size - start)
                           : length;
        }
        if (!read_exactly(from, file.get(), length, start)
            || !read_exactly(reference, old.get(), compared, start)) {
            return false;
        }
        // Runs of blocks to write, each written whole once it ends.
        size_t run = 0, run_length = 0;
        for (size_t at = 0; at < length; at += copy_block) {
            size_t block = length - at < copy_block ? length - at : copy_block;
            // A block that the reference ends inside or before differs.
            bool differs = at + block > compared
                           || std::memcmp(file.get() + at, old.get() + at, block) != 0;
            unsigned char &change = changes[(start + static_cast<off_t>(at)) / copy_block];
            bool write = differs || !known || change != 0;
            change = differs;
            if (write) {
                if (run_length == 0) {
                    run = at;
                }
                run_length += block;
            }
            if (run_length != 0 && (!write || at + block == length)) {
                if (!write_exactly(target, file.get() + run, run_length,
                                   start + static_cast<off_t>(run))) {
                    return false;
                }
                run_length = 0;
            }
        }
        if (!go_on(pause)) {
            return false;
        }
    }
    return ftruncate(target, size) == 0;
}

}  // namespace

bool copy_into_snapshot(int fd, int target, int old, bool old_complete, PyObject *history,
                        char target_id, bool &learnt, released_thread *pause) noexcept
{
    learnt = false;
    if (history == nullptr) {
        return copy_whole_file(fd, target, pause);
    }
    char *state = PyByteArray_AS_STRING(history);
    const bool known = state[0] == target_id;
    state[0] = history_unknown;
    off_t reference_size = 0;
    int reference = old_complete ? reopen_for_reading(old, reference_size) : -1;
    struct stat st;
    if (reference < 0 || fstat(fd, &st) != 0) {
        if (reference >= 0) {
            close(reference);
        }
        return copy_whole_file(fd, target, pause);
    }
    const off_t size = st.st_size;
    const Py_ssize_t before = PyByteArray_GET_SIZE(history);
    const Py_ssize_t blocks = static_cast<Py_ssize_t>((size + copy_block - 1) / copy_block);
    auto resize = [&]() noexcept {
        if (PyByteArray_Resize(history, 1 + blocks) == 0) {
            return true;
        }
        PyErr_Clear();
        return false;
    };
    if (!(pause != nullptr ? pause->held(resize) : resize())) {
        // Nothing learnt: the file is copied whole.
        close(reference);
        return copy_whole_file(fd, target, pause);
    }
    auto *changes = reinterpret_cast<unsigned char *>(PyByteArray_AS_STRING(history)) + 1;
    // Blocks past the last size: the reference ends before them.
    if (1 + blocks > before) {
        std::memset(changes + (before - 1), 1, static_cast<size_t>(1 + blocks - before));
    }
    bool done = update_snapshot(fd, target, reference, reference_size, known, changes, size,
                                pause);
    int saved = errno;
    close(reference);
    errno = saved;
    learnt = done;
    return done;
}

}  // namespace brimbal::native
