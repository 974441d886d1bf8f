// GDBM's two flat-file formats (see dump_format.h): the writer of either,
// and the reader of either, which reads a dump held whole in memory.  No
// Python here: faults are codes, write failures errnos.

#include "dump_format.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>

#include <gdbm.h>

namespace brimbal::dump {

const char *fault_text(fault f) noexcept
{
    // The switch has no default, so a compiler that checks enum switches can point out a new fault
    // that lacks its words. A value outside the enumerators falls through to the text after it.
    switch (f) {
    case fault::none: return "no fault";
    case fault::out_of_memory: return "out of memory";
    case fault::empty_file: return "empty file, not a GDBM dump";
    case fault::not_a_dump: return "not a GDBM dump";
    case fault::truncated_header: return "truncated header";
    case fault::malformed_header: return "malformed header line";
    case fault::data_before_first_length: return "Base64 data before the first #:len line";
    case fault::data_without_length: return "Base64 data without a #:len line";
    case fault::malformed_parameters: return "malformed #: line";
    case fault::data_after_count: return "data after the #:count line";
    case fault::count_differs: return "#:count differs from the items read";
    case fault::no_count: return "no #:count line: the dump is cut short";
    case fault::key_without_value: return "key without a value";
    case fault::value_missing: return "value missing";
    case fault::length_cut_short: return "length cut short";
    case fault::length_too_large: return "length over the largest GDBM can store";
    case fault::datum_cut_short: return "datum cut short";
    case fault::bad_padding: return "bad Base64 padding";
    case fault::data_after_padding: return "Base64 data after its padding";
    case fault::not_base64: return "not a Base64 character";
    case fault::base64_cut_short: return "Base64 data cut short";
    case fault::datum_longer: return "datum longer than its #:len";
    case fault::datum_shorter: return "datum shorter than its #:len";
    }
    return "unknown fault";
}

// ---------------------------------------------------------------------------
// Writing

void dump_writer::put(const void *bytes, size_t size) noexcept
{
    // Input larger than the space left is split over several rounds, so a datum may exceed the
    // buffer. Once `error` is set the loop does nothing, so callers can make a run of puts and
    // test `error` afterwards. The last bytes stay in the buffer until flush() is called.
    const unsigned char *from = static_cast<const unsigned char *>(bytes);
    while (size > 0 && error == 0) {
        if (used_ == capacity && !flush()) {
            return;
        }
        size_t room = capacity - used_;
        size_t n = size < room ? size : room;
        std::memcpy(buffer_.data() + used_, from, n);
        used_ += n;
        from += n;
        size -= n;
    }
}

unsigned char *dump_writer::room(size_t size) noexcept
{
    // A size over the capacity gives null without setting `error`, while a failed write gives null
    // with it set. The returned space isn't counted in `used_` until commit(), so nothing else may
    // be put in between.
    if (size > capacity || error != 0) {
        return nullptr;
    }
    if (capacity - used_ < size && !flush()) {
        return nullptr;
    }
    return buffer_.data() + used_;
}

bool dump_writer::flush() noexcept
{
    // The sink isn't called again after a failure, which keeps the first errno in `error`. The
    // buffer is emptied either way: bytes that could not be written are dropped, and later calls
    // still find consistent space.
    if (used_ > 0 && error == 0) {
        error = sink_.write(buffer_.data(), used_);
    }
    used_ = 0;
    return error == 0;
}

constexpr char base64_digits[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// GDBM's dump line length.
constexpr size_t dump_line_length = 76;

// Writes `size` bytes as GDBM does: "#:len=N", then the Base64 text in lines
// of dump_line_length characters.
void put_ascii_datum(dump_writer &out, const unsigned char *bytes, size_t size) noexcept
{
    char line[32];
    std::snprintf(line, sizeof line, "#:len=%zu\n", size);
    out.put(line);
    // 57 bytes make one line of 76 characters.
    constexpr size_t per_line = dump_line_length / 4 * 3;
    // An empty datum skips this loop, leaving just its "#:len=0" line.
    while (size > 0) {
        size_t n = size < per_line ? size : per_line;
        // Room is asked for a whole line and its newline, 77 bytes, even when the last line is
        // shorter; commit() below then counts only what was written. Null here means that an
        // earlier or present write failed, and `error` already holds the reason.
        unsigned char *to = out.room(dump_line_length + 1);
        if (to == nullptr) {
            return;
        }
        unsigned char *start = to;
        size_t i = 0;
        // Three bytes become four digits of 6 bits each. "Man" is 0x4D616E, which splits into 19,
        // 22, 5 and 46 and gives "TWFu".
        for (; i + 3 <= n; i += 3) {
            unsigned v = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2];
            *to++ = static_cast<unsigned char>(base64_digits[v >> 18]);
            *to++ = static_cast<unsigned char>(base64_digits[(v >> 12) & 63]);
            *to++ = static_cast<unsigned char>(base64_digits[(v >> 6) & 63]);
            *to++ = static_cast<unsigned char>(base64_digits[v & 63]);
        }
        // One or two bytes can be left over only in the last line, since 57 is a multiple of 3.
        // The absent bytes count as zero bits and "=" fills the quad: "M" gives "TQ==" and "Ma"
        // gives "TWE=".
        if (i < n) {
            unsigned v = unsigned{bytes[i]} << 16;
            if (i + 1 < n) {
                v |= unsigned{bytes[i + 1]} << 8;
            }
            *to++ = static_cast<unsigned char>(base64_digits[v >> 18]);
            *to++ = static_cast<unsigned char>(base64_digits[(v >> 12) & 63]);
            *to++ = i + 1 < n ? static_cast<unsigned char>(base64_digits[(v >> 6) & 63]) : '=';
            *to++ = '=';
        }
        *to++ = '\n';
        out.commit(static_cast<size_t>(to - start));
        bytes += n;
        size -= n;
    }
}

// gdbm_export's length: the 32-bit count in network order, held in an
// unsigned long (so 8 bytes on 64-bit Linux, the other 4 zero), as GDBM's
// own tools on this machine write and read it.
using binary_length = unsigned long;

void put_binary_datum(dump_writer &out, const void *bytes, size_t size) noexcept
{
    // The size must fit in 32 bits. On 64-bit little-endian Linux a size of 3 is stored as the
    // bytes 0, 0, 0, 3 and then four zeros; binary_datum() undoes this with the same type, so the
    // two must change together.
    binary_length length = htonl(static_cast<uint32_t>(size));
    out.put(&length, sizeof length);
    out.put(bytes, size);
}

void put_binary_header(dump_writer &out) noexcept
{
    // The three puts add up to exactly four lines that start with "!", the version standing in the
    // third. start() finds the first datum by counting them, so a line added or removed here would
    // shift where the reader begins.
    out.put("!\r\n! GDBM FLAT FILE DUMP -- THIS IS NOT A TEXT FILE\r\n! ");
    out.put(gdbm_version);
    out.put("\r\n!\r\n");
}

// gdbm_dump's header, the name quoted where GDBM's reader would split it;
// a name that no quoting can carry is left out, and the loader is then given
// one.
void put_ascii_header(dump_writer &out, const char *name, const struct stat &st,
                      bool numsync) noexcept
{
    char line[512];
    time_t now = time(nullptr);
    char when[64];
    if (ctime_r(&now, when) == nullptr) {
        std::strcpy(when, "?\n");
    }
    // The format has no newline of its own because the text from ctime_r() ends with one, as does
    // the "?" used in its place.
    std::snprintf(line, sizeof line, "# GDBM dump file created by %s on %s", gdbm_version, when);
    out.put(line);
    out.put("#:version=1.1\n");
    // for_each_parameter() knows no escapes: a double quote would end the value early and a
    // newline would end the line. A comma, blank or tab is harmless once inside quotes.
    if (std::strpbrk(name, "\"\n") == nullptr) {
        bool quoted = std::strpbrk(name, ", \t") != nullptr;
        out.put(quoted ? "#:file=\"" : "#:file=");
        out.put(name);
        out.put(quoted ? "\"\n" : "\n");
    }
    // From here to the mode, the pieces form a single "#:" line: each ends in a comma, and the
    // mode brings the newline. An owner or group without a usable name simply adds no piece.
    std::snprintf(line, sizeof line, "#:uid=%lu,", static_cast<unsigned long>(st.st_uid));
    out.put(line);
    // Names with a comma would split the line: GDBM then falls back on the id.
    struct passwd pw_entry, *pw = nullptr;
    struct group gr_entry, *gr = nullptr;
    char names[4096];
    if (getpwuid_r(st.st_uid, &pw_entry, names, sizeof names, &pw) == 0 && pw != nullptr
        && std::strchr(pw->pw_name, ',') == nullptr) {
        std::snprintf(line, sizeof line, "user=%s,", pw->pw_name);
        out.put(line);
    }
    std::snprintf(line, sizeof line, "gid=%lu,", static_cast<unsigned long>(st.st_gid));
    out.put(line);
    // This lookup reuses `names`, where the passwd entry's strings live, so the user name has to
    // be written out before it.
    if (getgrgid_r(st.st_gid, &gr_entry, names, sizeof names, &gr) == 0 && gr != nullptr
        && std::strchr(gr->gr_name, ',') == nullptr) {
        std::snprintf(line, sizeof line, "group=%s,", gr->gr_name);
        out.put(line);
    }
    // The mask keeps the permission bits and drops the file type; three octal digits are always
    // written, so 0040 appears as "040".
    std::snprintf(line, sizeof line, "mode=%03o\n", static_cast<unsigned>(st.st_mode & 0777));
    out.put(line);
    out.put(numsync ? "#:format=numsync\n" : "#:format=standard\n");
    out.put("# End of header\n");
}

void put_ascii_end(dump_writer &out, long long count) noexcept
{
    // `count` is the number of key and value pairs, not of datums: length_line() compares it with
    // `items_`, which grows by one for each pair.
    char line[48];
    std::snprintf(line, sizeof line, "#:count=%lld\n# End of data\n", count);
    out.put(line);
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// One "#:" line's parameters, GDBM's way: name=value pairs split at commas,
// a value optionally in double quotes.  Calls `visit(name, value)` for each;
// false if a parameter has no "=".
template <typename Visit>
bool for_each_parameter(const unsigned char *line, const unsigned char *end, Visit visit) noexcept
{
    // The caller has checked that the line holds at least the two characters "#:", which are
    // skipped here.
    const unsigned char *p = line + 2;
    while (p < end) {
        while (p < end && (*p == ' ' || *p == '\t')) {
            ++p;
        }
        // Nothing but blanks after the last comma is accepted, so "#:uid=5," counts as well
        // formed, and so does a bare "#:".
        if (p == end) {
            break;
        }
        const unsigned char *name = p;
        while (p < end && *p != '=') {
            ++p;
        }
        // Parameters before the faulty one have been visited by now, so a visitor may have stored
        // values from a line that is then refused.
        if (p == end) {
            return false;
        }
        size_t name_size = static_cast<size_t>(p - name);
        ++p;
        const unsigned char *value = p;
        size_t value_size;
        // The quotes are left out of the value and commas inside them are kept: file="a,b",uid=5
        // gives the value a,b and then uid. Without a closing quote the value runs to the end of
        // the line, and text between a closing quote and the next comma is ignored.
        if (p < end && *p == '"') {
            value = ++p;
            while (p < end && *p != '"') {
                ++p;
            }
            value_size = static_cast<size_t>(p - value);
            if (p < end) {
                ++p;
            }
            while (p < end && *p != ',') {
                ++p;
            }
        }
        else {
            while (p < end && *p != ',') {
                ++p;
            }
            value_size = static_cast<size_t>(p - value);
        }
        visit(name, name_size, value, value_size);
        if (p < end) {
            ++p;  // the comma
        }
    }
    return true;
}

bool is_name(const unsigned char *name, size_t size, const char *expected) noexcept
{
    // The names point into the dump and have no terminating zero. Comparing sizes first keeps
    // memcmp() within both strings and stops "le" or "length" from passing for "len".
    return size == std::strlen(expected) && std::memcmp(name, expected, size) == 0;
}

// A decimal number of at most 10 digits that fits in an int; -1 otherwise.
long long parse_length(const unsigned char *digits, size_t size) noexcept
{
    // Ten digits are enough for INT_MAX, 2147483647, and cannot overflow the long long below.
    // Leading zeros count as digits, so an eleven-digit "00000000005" is refused.
    if (size == 0 || size > 10) {
        return -1;
    }
    long long n = 0;
    for (size_t i = 0; i < size; ++i) {
        if (digits[i] < '0' || digits[i] > '9') {
            return -1;
        }
        n = n * 10 + (digits[i] - '0');
    }
    return n <= INT_MAX ? n : -1;
}

// -1 for a byte outside Base64's alphabet.
struct base64_table {
    signed char value[256];
    constexpr base64_table() noexcept : value()
    {
        // Zero is the value of the digit "A", so the other bytes need a mark of their own. "="
        // keeps -1 too, and base64_lines() treats it separately.
        for (int i = 0; i < 256; ++i) {
            value[i] = -1;
        }
        for (int i = 0; i < 64; ++i) {
            value[static_cast<unsigned char>(base64_digits[i])] = static_cast<signed char>(i);
        }
    }
};
constexpr base64_table base64_values;

}  // namespace

bool dump_reader::start() noexcept
{
    // This test must come first, as the ones below read the byte at `at_`. On success `at_` is
    // left at the first datum's length, or at the "#:count" line of an ASCII dump without items,
    // for next() to read.
    if (at_ == end_) {
        return failed(fault::empty_file);
    }
    if (*at_ == '!') {
        binary = true;
        // gdbm_import's rule: four lines that start with "!", through the
        // newline that ends the fourth.
        int bangs = 0, newlines = 0;
        // With the header that put_binary_header() writes, the first three newlines raise
        // `newlines` to 3; at the fourth, `bangs` is 4 and both tests hold. The return comes after
        // `at_` has moved past that newline, so it stands on the first length.
        while (at_ < end_) {
            unsigned char c = *at_++;
            bangs += c == '!';
            if (c == '\n') {
                if (bangs > 3 && newlines > 2) {
                    return true;
                }
                ++newlines;
            }
        }
        return failed(fault::truncated_header);
    }
    if (*at_ != '#') {
        return failed(fault::not_a_dump);
    }
    // Every "#:" line before the first datum belongs to the header.
    while (at_ < end_) {
        const unsigned char *line = at_, *line_end = line_end_of(line);
        // A blank line is refused here too, since its first character is the newline.
        if (line[0] != '#') {
            return failed(fault::data_before_first_length);
        }
        bool parameters = line_end - line >= 2 && line[1] == ':';
        // The header ends where the data do, or where a dump of no items
        // gives its count.
        if (parameters
            && (has_parameter(line, line_end, "len") || has_parameter(line, line_end, "count"))) {
            return true;
        }
        // A "#:" line is parsed again here to keep its values; plain "#" comments are just passed
        // over.
        if (parameters
            && !for_each_parameter(line, line_end,
                                   [this](const unsigned char *name, size_t name_size,
                                          const unsigned char *value, size_t value_size) {
                                       keep_header(name, name_size, value, value_size);
                                   })) {
            return failed(fault::malformed_header);
        }
        advance(line_end);
    }
    // A header that runs to the end of the dump is no fault yet: the first next() then finds
    // neither a datum nor a count and reports `no_count`.
    return true;
}

int dump_reader::next(const unsigned char *&key, size_t &key_size, const unsigned char *&value,
                      size_t &value_size) noexcept
{
    if (binary) {
        // A binary dump carries no count, so its end is accepted wherever a key could start. An
        // end after the key is caught by binary_datum() as a missing value.
        if (at_ == end_) {
            return 0;
        }
        // These pointers lead into the dump itself, without a copy.
        return binary_datum(key, key_size) && binary_datum(value, value_size) ? 1 : -1;
    }
    // Key and value are decoded into separate buffers, so that reading the value doesn't overwrite
    // the key. Only the key may meet the end of the dump.
    int found = ascii_datum(key_buffer_, key, key_size, true);
    if (found <= 0) {
        return found;
    }
    if (ascii_datum(value_buffer_, value, value_size, false) <= 0) {
        return fault_code == fault::none ? fail(fault::key_without_value) : -1;
    }
    ++items_;
    return 1;
}

const unsigned char *dump_reader::line_end_of(const unsigned char *line) const noexcept
{
    // The result is the newline itself, or `end_` for a last line without one, so a line's text
    // never includes its newline.
    const void *newline = std::memchr(line, '\n', static_cast<size_t>(end_ - line));
    return newline == nullptr ? end_ : static_cast<const unsigned char *>(newline);
}

void dump_reader::advance(const unsigned char *line_end) noexcept
{
    // A last line without a newline must not take `at_` beyond `end_`. `line_` goes up in either
    // case, so after the last line it is one more than that line's number.
    at_ = line_end < end_ ? line_end + 1 : end_;
    ++line_;
}

int dump_reader::fail(fault what, bool at_end) noexcept
{
    (void)failed(what, at_end);
    return -1;
}

bool dump_reader::failed(fault what, bool at_end) noexcept
{
    // This and fail() report the current position: the offset of `at_` in a binary dump, the
    // current line in an ASCII one. Faults found after the reader has moved on go to failed_at()
    // with a place of their own.
    return failed_at(what, binary ? static_cast<size_t>(at_ - begin_) : line_, at_end);
}

bool dump_reader::failed_at(fault what, size_t place, bool at_end) noexcept
{
    fault_code = what;
    ran_out = at_end;
    where = place;
    return false;
}

bool dump_reader::has_parameter(const unsigned char *line, const unsigned char *line_end,
                                const char *name) const noexcept
{
    // The outcome of the parse is ignored, so a name found before a malformed part still counts.
    // "#:len=5,x" thus ends the header, and length_line() then refuses it as malformed.
    bool found = false;
    (void)for_each_parameter(line, line_end, [&](const unsigned char *n, size_t n_size,
                                                 const unsigned char *, size_t) {
        found = found || is_name(n, n_size, name);
    });
    return found;
}

void dump_reader::keep_header(const unsigned char *name, size_t name_size,
                              const unsigned char *value, size_t value_size) noexcept
{
    for (parameter &p : header) {
        // The first occurrence wins. An empty value still has a non-null pointer, so a later
        // duplicate doesn't replace it. Values are neither copied nor checked here: the dump must
        // outlive them, and they have no terminating zero.
        if (p.value == nullptr && is_name(name, name_size, p.name)) {
            p.value = value;
            p.size = value_size;
        }
    }
}

bool dump_reader::binary_datum(const unsigned char *&bytes, size_t &size) noexcept
{
    constexpr size_t field = sizeof(binary_length);
    // `at_` moves only once the whole datum is known to be present, so a fault's offset is that of
    // the datum's length field.
    if (static_cast<size_t>(end_ - at_) < field) {
        return failed(at_ == end_ ? fault::value_missing : fault::length_cut_short, true);
    }
    binary_length stored;
    // The field may lie at any address, since datums of any size come before it; memcpy() avoids
    // an unaligned read.
    std::memcpy(&stored, at_, field);
    uint32_t length = ntohl(static_cast<uint32_t>(stored));
    if (length > INT_MAX) {
        return failed(fault::length_too_large);
    }
    // The length is compared with what remains rather than added to a pointer, so a large one
    // cannot carry the sum past the dump. The first check ensures that the subtraction doesn't
    // wrap.
    if (static_cast<size_t>(end_ - at_) - field < length) {
        return failed(fault::datum_cut_short, true);
    }
    bytes = at_ + field;
    size = length;
    at_ += field + length;
    return true;
}

// One "#:len=N" line and its Base64 lines.  Returns 1, 0 where the data end
// (after checking the count), -1 on a fault.
int dump_reader::ascii_datum(byte_buffer &buffer, const unsigned char *&bytes, size_t &size,
                             bool may_end) noexcept
{
    // length_line() relies on -1 here to mean that no "len" has been seen.
    long long length = -1;
    size_t place = 0;  // where faults of the datum's length are reported
    int found = length_line(may_end, length, place);
    if (found <= 0) {
        return found;
    }
    size_t expected = static_cast<size_t>(length);
    // The extra bytes make even an empty datum allocate, so its pointer is not null. The buffer
    // may move as it grows, so `bytes` is taken from it afterwards.
    if (!buffer.reserve(expected + 3)) {
        return fail(fault::out_of_memory);
    }
    if (!base64_lines(buffer.data(), expected, place)) {
        return -1;
    }
    bytes = buffer.data();
    size = expected;
    return 1;
}

// Reads "#" lines up to the next "#:len=N": 1 with `length` and its line
// `place`; 0 where the data end, past a "#:count" line that matches the
// items read; -1 on a fault.
int dump_reader::length_line(bool may_end, long long &length, size_t &place) noexcept
{
    for (;;) {
        // Having passed a matching count is what makes the end a proper one. `at_` and `counted_`
        // stay as they are, so a further next() gives 0 again.
        if (at_ == end_) {
            if (!may_end) {
                return fail(fault::value_missing, true);
            }
            if (!counted_) {
                return fail(fault::no_count, true);
            }
            return 0;
        }
        const unsigned char *line = at_, *line_end = line_end_of(line);
        if (line[0] != '#') {
            return fail(fault::data_without_length);
        }
        if (line_end - line >= 2 && line[1] == ':') {
            long long count = -1;
            bool well_formed = for_each_parameter(
                line, line_end, [&](const unsigned char *name, size_t name_size,
                                    const unsigned char *value, size_t value_size) {
                    if (is_name(name, name_size, "len")) {
                        length = parse_length(value, value_size);
                        // -2 marks a parameter that is present but unusable, as against -1 for one
                        // that is absent; other names are ignored.
                        length = length < 0 ? -2 : length;
                    }
                    else if (is_name(name, name_size, "count")) {
                        count = parse_length(value, value_size);
                        count = count < 0 ? -2 : count;
                    }
                });
            if (!well_formed || length == -2 || count == -2) {
                return fail(fault::malformed_parameters);
            }
            if (length >= 0) {
                // A count closes the dump: after it only comments and other parameter lines may
                // follow.
                if (counted_) {
                    return fail(fault::data_after_count);
                }
                // The line is noted before advance(), so that a datum of the wrong length is
                // reported at its "#:len" line rather than after its data.
                place = line_;
                advance(line_end);
                return 1;
            }
            if (count >= 0) {
                // A count met while a value is awaited means that the last key has none.
                if (!may_end) {
                    return fail(fault::key_without_value);
                }
                if (count != items_) {
                    return fail(fault::count_differs);
                }
                counted_ = true;
            }
        }
        advance(line_end);
    }
}

// Decodes the Base64 lines up to the next "#" line or the end into `to`,
// which has room for `expected` bytes and 3 more: true where they hold
// exactly `expected` bytes, else false with the fault set (a wrong length
// reported at `length_place`, the "#:len" line).
bool dump_reader::base64_lines(unsigned char *to, size_t expected, size_t length_place) noexcept
{
    // `quad` and `held` carry over from line to line, so a group of four digits may be split by a
    // newline and lines may have any length.
    size_t written = 0;
    bool padded = false;
    unsigned quad = 0;
    int held = 0;
    while (at_ < end_ && *at_ != '#') {
        const unsigned char *line_end = line_end_of(at_);
        for (const unsigned char *p = at_; p < line_end; ++p) {
            int v = base64_values.value[*p];
            if (v >= 0 && padded) {
                return failed(fault::data_after_padding);
            }
            if (v >= 0) {
                quad = (quad << 6) | static_cast<unsigned>(v);
                if (++held < 4) {
                    continue;
                }
                // Checked before storing, so that text longer than announced never writes past
                // `expected`.
                if (written + 3 > expected) {
                    return failed_at(fault::datum_longer, length_place);
                }
                to[written] = static_cast<unsigned char>(quad >> 16);
                to[written + 1] = static_cast<unsigned char>(quad >> 8);
                to[written + 2] = static_cast<unsigned char>(quad);
                written += 3;
                held = 0;
                quad = 0;
                continue;
            }
            // Padding needs two or three digits before it, as a single digit holds too few bits
            // for a byte. After the first padding nothing but newlines may follow.
            if (*p != '=' || held < 2 || padded) {
                return failed(padded ? fault::data_after_padding : fault::not_base64);
            }
            padded = true;
            // "xx==" or "xxx=": the quad ends after its padding.
            int missing = 4 - held;
            // `p` stands on the first "=", and all the padding must be on the same line: two signs
            // after two digits, one after three.
            if (line_end - p < missing || (missing == 2 && p[1] != '=')) {
                return failed(fault::bad_padding);
            }
            // Two digits give one byte and three give two, hence `held` less one.
            if (written + static_cast<size_t>(held - 1) > expected) {
                return failed_at(fault::datum_longer, length_place);
            }
            // The shift puts the digits where a full quad would have them. For "TQ==" the digits
            // 19 and 16 make 1232, and 12 bits further left that is 0x4D0000, whose top byte is
            // "M".
            quad <<= 6 * missing;
            to[written++] = static_cast<unsigned char>(quad >> 16);
            if (held == 3) {
                to[written++] = static_cast<unsigned char>(quad >> 8);
            }
            // The loop's own increment passes the last "=", so one less is skipped here.
            p += missing - 1;
            held = 0;
            quad = 0;
        }
        advance(line_end);
    }
    // advance() has already counted the last data line, so the one at fault is `line_` less one.
    if (held != 0) {
        return failed_at(fault::base64_cut_short, line_ - 1, at_ == end_);
    }
    // More bytes than expected were refused above, so this means too few. If the dump also ends
    // here, `ran_out` tells a dump cut short from a wrong length.
    if (written != expected) {
        return failed_at(fault::datum_shorter, length_place, at_ == end_);
    }
    return true;
}

}  // namespace brimbal::dump
