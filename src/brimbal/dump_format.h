// GDBM's two flat-file formats, written and read without Python: what goes
// wrong is told by a fault code (or an errno for a write), which the dump
// unit alone turns into an exception.
//
// The ASCII one (gdbm_dump's default):
//
//     # GDBM dump file created by GDBM version ... on ...
//     #:version=1.1
//     #:file=NAME
//     #:uid=N,user=NAME,gid=N,group=NAME,mode=644
//     #:format=standard            (or numsync)
//     # End of header
//     #:len=N                      then N bytes in Base64, 76 characters a
//     ...                          line, no line at all for an empty datum;
//     #:count=N                    key, value, key, value, ...
//     # End of data
//
// The binary one (gdbm_export's): four text lines starting with "!", then
// each key and value as a length (see binary_length) and the bytes.
// Both are written here as GDBM writes them, and read here rather than by
// GDBM's loader, which refuses empty keys (and, in the ASCII format, empty
// values) that its own dump writes.

#ifndef BRIMBAL_DUMP_FORMAT_H
#define BRIMBAL_DUMP_FORMAT_H

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace brimbal::dump {

// What a dump's reader found wrong.
enum class fault {
    none,
    out_of_memory,
    empty_file,
    not_a_dump,
    truncated_header,
    malformed_header,
    data_before_first_length,
    data_without_length,
    malformed_parameters,
    data_after_count,
    count_differs,
    no_count,
    key_without_value,
    value_missing,
    length_cut_short,
    length_too_large,
    datum_cut_short,
    bad_padding,
    data_after_padding,
    not_base64,
    base64_cut_short,
    datum_longer,
    datum_shorter,
};

// The fault's words, as a dump's error message gives them.
const char *fault_text(fault f) noexcept;

// A buffer from malloc(), grown on demand and freed on scope exit.
class byte_buffer {
public:
    byte_buffer() noexcept = default;
    byte_buffer(const byte_buffer &) = delete;
    byte_buffer &operator=(const byte_buffer &) = delete;
    ~byte_buffer() { std::free(data_); }
    // Room for at least `size` bytes; false (and the old contents kept) on
    // failure.
    bool reserve(size_t size) noexcept
    {
        if (size <= capacity_) {
            return true;
        }
        size_t grown = capacity_ * 2 > size ? capacity_ * 2 : size;
        void *moved = std::realloc(data_, grown);
        if (moved == nullptr) {
            return false;
        }
        data_ = static_cast<unsigned char *>(moved);
        capacity_ = grown;
        return true;
    }
    unsigned char *data() const noexcept { return data_; }

private:
    unsigned char *data_ = nullptr;
    size_t capacity_ = 0;
};

// Where a writer's bytes go: write() takes them all, or returns the errno
// that stopped it.  The dump unit's sink releases the thread state and
// lets signals in, which this unit knows nothing of.
class byte_sink {
public:
    virtual int write(const unsigned char *bytes, size_t size) noexcept = 0;

protected:
    ~byte_sink() = default;
};

// Buffered output to a sink; the first failure sticks in `error`.
class dump_writer {
public:
    explicit dump_writer(byte_sink &sink) noexcept : sink_(sink) {}
    dump_writer(const dump_writer &) = delete;
    dump_writer &operator=(const dump_writer &) = delete;
    bool open() noexcept { return buffer_.reserve(capacity); }
    void put(const void *bytes, size_t size) noexcept;
    void put(const char *text) noexcept { put(text, std::strlen(text)); }
    // Room for `size` bytes in the buffer, written by the caller and then
    // committed; null if the buffer cannot take that many.
    unsigned char *room(size_t size) noexcept;
    void commit(size_t size) noexcept { used_ += size; }
    bool flush() noexcept;

    int error = 0;  // errno of the first failed write

private:
    static constexpr size_t capacity = size_t{1} << 20;
    byte_sink &sink_;
    byte_buffer buffer_;
    size_t used_ = 0;
};

// gdbm_export's header.
void put_binary_header(dump_writer &out) noexcept;

// gdbm_dump's header for the file `name` of status `st`.
void put_ascii_header(dump_writer &out, const char *name, const struct stat &st,
                      bool numsync) noexcept;

// One key or value, in either format.
void put_ascii_datum(dump_writer &out, const unsigned char *bytes, size_t size) noexcept;
void put_binary_datum(dump_writer &out, const void *bytes, size_t size) noexcept;

// gdbm_dump's end, after `count` items.
void put_ascii_end(dump_writer &out, long long count) noexcept;

// Reads the items of a dump one at a time, in either format.  On a fault,
// start() returns false and next() -1, with `fault_code` saying what and
// `where` the line (ASCII) or byte offset (binary) it was found at.
class dump_reader {
public:
    dump_reader(const unsigned char *begin, size_t size) noexcept
        : begin_(begin), at_(begin), end_(begin + size)
    {
    }

    // Reads the header; false with the fault set if there is no dump.
    bool start() noexcept;

    // The next item into key and value (pointers valid until the next
    // call): 1, 0 at the end of the dump, -1 on a fault.
    int next(const unsigned char *&key, size_t &key_size, const unsigned char *&value,
             size_t &value_size) noexcept;

    // The header's parameters that the loader reads, empty where absent.
    struct parameter {
        const char *name;
        const unsigned char *value = nullptr;
        size_t size = 0;
    };
    parameter header[8] = {{"file"}, {"format"}, {"mode"}, {"uid"},
                           {"user"}, {"gid"},    {"group"}, {"version"}};

    bool binary = false;
    fault fault_code = fault::none;
    size_t where = 0;
    bool ran_out = false;  // whether the fault was the dump's end

private:
    const unsigned char *line_end_of(const unsigned char *line) const noexcept;
    void advance(const unsigned char *line_end) noexcept;
    int fail(fault what, bool at_end = false) noexcept;
    bool failed(fault what, bool at_end = false) noexcept;
    bool failed_at(fault what, size_t place, bool at_end = false) noexcept;
    bool has_parameter(const unsigned char *line, const unsigned char *line_end,
                       const char *name) const noexcept;
    void keep_header(const unsigned char *name, size_t name_size, const unsigned char *value,
                     size_t value_size) noexcept;
    bool binary_datum(const unsigned char *&bytes, size_t &size) noexcept;
    int ascii_datum(byte_buffer &buffer, const unsigned char *&bytes, size_t &size,
                    bool may_end) noexcept;
    int length_line(bool may_end, long long &length, size_t &place) noexcept;
    bool base64_lines(unsigned char *to, size_t expected, size_t length_place) noexcept;

    const unsigned char *begin_, *at_, *end_;
    size_t line_ = 1;
    long long items_ = 0;
    bool counted_ = false;
    byte_buffer key_buffer_, value_buffer_;
};

}  // namespace brimbal::dump

#endif
